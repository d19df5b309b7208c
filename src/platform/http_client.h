// A small HTTP(S) client for the two places that talk to web servers: the
// DNS-over-HTTPS lookup of the audio server and the self-update. Only GET,
// only what those need: request headers, time limits, a direct connection
// (proxy settings of the system and of the environment are ignored), the
// system's certificate verification, a cap on the body, a rule asked before
// every redirect, and cancellation by token.
//
//   platform::HttpClient client({.handshakeTimeout = 1s, .overallTimeout = 2s});
//   auto r = client.get({.url = url, .headers = {{"Accept", "application/dns-json"}}}, token);
//   if (!r) return std::unexpected(r.error());       // transport error, time-out, stop
//   if (r->status != 200) ...; use(r->body);           // at most bodyLimit bytes
//
// Connections are kept between the requests of one client (redirect hops
// reuse them) and closed when the client is destroyed. A client serves one
// request at a time; threads that fetch at once use a client each.
//
// Linux: libcurl. Windows: WinHTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Asked before a redirect is followed, with the address it leads to and the
// addresses already requested in this exchange (the first is the original
// one). An error refuses the redirect; the request then fails with that
// error, without reading the redirect's body.
using RedirectRule = std::function<base::Status(const std::string& next, std::span<const std::string> via)>;

// What a client without a rule of its own does: at most ten requests in one
// exchange, so nine redirects in a row; the tenth is refused.
inline constexpr int kDefaultRequestLimit = 10;
inline constexpr const char* kTooManyRedirectsText = "redirecionamentos demais";

struct HttpClientOptions {
  // Bounds setting up a connection: the TCP connect and the TLS handshake
  // together. Zero: only the overall limit applies.
  std::chrono::milliseconds handshakeTimeout{0};
  // Bounds one whole exchange: connections, redirects and the body. When it
  // passes, the request fails with base::deadlineError(). Zero: no limit.
  std::chrono::milliseconds overallTimeout{0};
  // Empty: the default rule (kDefaultRequestLimit).
  RedirectRule redirectRule;
  // For tests only: also trust the certificate authority in this PEM file
  // (the system's authorities stay trusted). Empty in the product.
  std::filesystem::path extraCaFile;
};

struct HttpRequest {
  std::string url;  // absolute http:// or https:// address
  std::vector<HttpHeader> headers;
  // At most this many body bytes are read; the rest is never fetched.
  std::uint64_t bodyLimit = 64 * 1024;
  // Set: the request is a POST with this body (its type goes in `headers`).
  // A POST's redirect is not followed: the caller gets the 3xx status.
  std::optional<std::string> postBody;
};

struct HttpResponse {
  int status = 0;
  std::string url;             // the address that gave this response, after redirects
  std::string body;            // get() without a sink: the body, at most bodyLimit bytes
  std::uint64_t bodyBytes = 0; // bytes read and handed on
  bool truncated = false;      // the body was longer than bodyLimit
};

// Receives the body of the final response as it arrives (for downloads that
// go to disk instead of memory).
struct HttpBodySink {
  // Called once, with the final status, before any body byte. False leaves
  // the body unread (get still succeeds with that status). Empty: read it.
  std::function<bool(int status)> accept;
  // An error stops the transfer; get then fails with that error.
  std::function<base::Status(std::span<const char> data)> write;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();  // closes the idle connections
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET (or the request's POST), following redirects under the rule. A stopped token ends it at
  // once with base::stopError(token); the overall limit with
  // base::deadlineError(); anything else that keeps a response from arriving
  // is an error whose text begins with "falha na requisição HTTP". A status
  // that is not 2xx is not an error: the caller looks at it.
  base::Result<HttpResponse> get(const HttpRequest& request, std::stop_token token);
  base::Result<HttpResponse> get(const HttpRequest& request, std::stop_token token, const HttpBodySink& sink);

  const HttpClientOptions& options() const { return options_; }

  struct Impl;

 private:
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Helpers shared by the platform versions (and tested on their own).
namespace http {

// The status codes after which a Location header is followed.
bool isRedirectStatus(int status);

// `reference` (a Location value) resolved against `base`, RFC 3986 section
// 5; the fragment is dropped. Empty when either is unusable.
std::string resolveReference(const std::string& base, const std::string& reference);

}  // namespace http

}  // namespace platform
