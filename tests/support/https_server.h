// A small HTTP(S) server on a loopback address for the HTTP client and the
// DNS-over-HTTPS tests: canned responses chosen per request by a handler,
// with delays where a test needs a slow server, and a record of every
// request it read.
//
// TLS (Linux only): each server makes its own certificate authority and a
// server certificate signed by it at start-up, with OpenSSL; caFile() is
// that authority's PEM file, for HttpClientOptions::extraCaFile. On Windows
// the server speaks plain HTTP only.
//
//   auto server = testsupport::TestHttpServer::start({.tls = true}, [](const auto& req) {
//     return testsupport::CannedResponse{.status = 200, .body = "{}"};
//   });
//   ASSERT_TRUE(server) << server.error().text;
//   client.get({.url = (*server)->url("/x")}, {});
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace testsupport {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as announced by Content-Length (empty without)

  // The value of the first header of that name (any letter case); empty
  // when there is none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // Waits after the request was read, before the status line goes out.
  std::chrono::milliseconds delayBeforeHead{0};
  // Waits after the first half of the body.
  std::chrono::milliseconds delayInBody{0};
  // The Content-Length announced; empty: the body's own length. A larger
  // value makes a body cut short (the connection closes after `body`).
  std::optional<std::uint64_t> declaredLength;
};

class TestHttpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // a loopback address, 127.0.0.0/8
    std::uint16_t port = 0;              // 0: any free port
    bool tls = true;
    // Waits after accepting a connection before the TLS handshake starts.
    std::chrono::milliseconds handshakeDelay{0};
    // Names the server certificate is good for (DNS names and IP literals).
    std::vector<std::string> certificateNames = {"localhost", "127.0.0.1"};
  };
  using Handler = std::function<CannedResponse(const ReceivedRequest&)>;

  static base::Result<std::unique_ptr<TestHttpServer>> start(Options options, Handler handler);

  ~TestHttpServer();  // stops serving, joins every thread, removes its files
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:41234"
  std::string endpoint() const;
  // "https://127.0.0.1:41234" + path (http:// without TLS)
  std::string url(std::string_view path) const;
  // A host name or literal other than the address, e.g. "localhost".
  std::string url(std::string_view host, std::string_view path) const;
  std::filesystem::path caFile() const { return caFile_; }

  std::vector<ReceivedRequest> requests() const;
  std::size_t requestCount() const;

  // For the platform side (https_server_openssl.cpp, https_server_win.cpp).
  struct Impl;
  struct Stream {  // one connection, after any TLS handshake
    virtual ~Stream() = default;
    virtual std::size_t read(char* buf, std::size_t n) = 0;  // 0: end of stream or error
    virtual bool write(std::string_view data) = 0;
  };
  void serve(Stream& stream);                   // reads one request, answers it
  bool pause(std::chrono::milliseconds d);      // false: the server is stopping
  bool stopping() const;
  const Options& options() const { return options_; }

 private:
  TestHttpServer(Options options, Handler handler);
  void requestStop();

  Options options_;
  Handler handler_;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path caFile_;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
