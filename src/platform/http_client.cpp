// The portable half of the HTTP client: the redirect chain, the body cap and
// the sink. The platform files do one request at a time (http_transport.h).
#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/http_transport.h"

namespace platform {

namespace http {

// Other 3xx codes, such as 304, are ordinary final answers.
bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Error requestError(std::string_view detail) {
  std::string text = "falha na requisição HTTP: ";
  text += detail;
  return base::Error(std::move(text));
}

namespace {

struct UrlParts {
  std::string scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

// The cast matters: passing a negative char to the cctype functions is undefined behaviour.
bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Never fails; what is not recognised ends up in the path. The order counts: the fragment goes
// first, so that a ':' , '/' or '?' inside it is not taken for a delimiter.
UrlParts split(std::string_view s) {
  UrlParts u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  // A scheme is letters etc. up to the first ':' that comes before any '/', '?'.
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    // In "a/b:c" the '/' before the colon is not a scheme character, so the whole text stays a
    // path.
    for (size_t i = 0; i < colon; ++i) ok = ok && schemeChar(s[i], i == 0);
    if (ok) {
      u.scheme.assign(s.substr(0, colon));
      s.remove_prefix(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t end = s.find_first_of("/?");
    u.authority.emplace(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.query.emplace(s.substr(q + 1));
    s = s.substr(0, q);
  }
  u.path.assign(s);
  return u;
}

// Consumes the input from the front and builds the result in `out`. For "/b/../d", "/b" is copied,
// then "/../" leaves "/d" to read and cuts "/b" off again, giving "/d". A ".." with nothing left
// to cut is dropped.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two of the three characters, so the second slash stays to begin the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Skips a leading slash in the search, so one step moves a segment together with the slash
      // before it and leaves the next slash in the input.
      const size_t start = in.front() == '/' ? 1 : 0;
      const size_t next = in.find('/', start);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

std::string join(const UrlParts& u) {
  std::string out = u.scheme;
  out += ':';
  if (u.authority) {
    out += "//";
    out += *u.authority;
  }
  out += u.path;
  if (u.query) {
    out += '?';
    out += *u.query;
  }
  return out;
}

}  // namespace

std::string resolveReference(const std::string& baseUrl, const std::string& reference) {
  const UrlParts base = split(baseUrl);
  // The transports pass an empty result on as an empty location, and get() then treats the 3xx as
  // the final response.
  if (base.scheme.empty() || !base.authority) return {};
  const UrlParts ref = split(reference);
  UrlParts t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    t.scheme = base.scheme;
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = removeDotSegments(ref.path);
      t.query = ref.query;
    } else {
      t.authority = base.authority;
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.front() == '/') {
          t.path = removeDotSegments(ref.path);
        } else {
          std::string merged;
          if (base.path.empty()) {
            merged = "/";
            merged += ref.path;
          } else {
            const size_t slash = base.path.rfind('/');
            // The last segment of the base path is replaced: "/b/c" with "../d" merges to
            // "/b/../d", which resolves to "/d".
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = ref.query;
      }
    }
  }
  if (t.authority && !t.path.empty() && t.path.front() != '/') {
    std::string rooted(1, '/');
    rooted += t.path;
    t.path = std::move(rooted);
  }
  return join(t);
}

}  // namespace http

struct HttpClient::Impl {
  std::unique_ptr<http::Transport> transport;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->transport = http::makeTransport(options_);
}

HttpClient::~HttpClient() = default;

// Runs the sink version with a sink that collects in memory. It has no `accept`, so the body is
// read whatever the status; on an error the part already collected is discarded.
base::Result<HttpResponse> HttpClient::get(const HttpRequest& request, std::stop_token token) {
  std::string body;
  HttpBodySink sink;
  sink.write = [&body](std::span<const char> data) -> base::Status {
    body.append(data.data(), data.size());
    return {};
  };
  auto r = get(request, std::move(token), sink);
  if (r) r->body = std::move(body);
  return r;
}

base::Result<HttpResponse> HttpClient::get(const HttpRequest& request, std::stop_token token,
                                           const HttpBodySink& sink) {
  if (token.stop_requested()) return std::unexpected(base::stopError(token));
  // Computed once, before the first hop, so redirects share one time budget instead of each
  // getting a new one.
  const base::Deadline deadline =
      options_.overallTimeout.count() > 0 ? base::deadlineIn(options_.overallTimeout) : base::kNoDeadline;

  std::vector<std::string> via;
  std::string url = request.url;
  for (;;) {
    via.push_back(url);
    HttpResponse response;
    response.url = url;
    std::string next;
    std::optional<base::Error> sinkError;

    http::Hop hop{url, request.headers, deadline, token, {}, {}, request.postBody ? &*request.postBody : nullptr};
    // False ends the hop without making it an error: fetch still succeeds, and the code after it
    // decides from `next` what to do.
    hop.head = [&](int status, const std::string& location) {
      response.status = status;
      if (http::isRedirectStatus(status) && !location.empty()) {
        next = location;
        return false;  // a redirect's own body is of no interest
      }
      return !sink.accept || sink.accept(status);
    };
    hop.body = [&](std::span<const char> data) {
      // Cannot wrap below zero, since data is cut to `room` before it is counted. With a limit of
      // 10 and 8 bytes read, a chunk of 5 hands on 2 and sets `truncated`. A body of exactly 10 is
      // not truncated; only a further byte shows that there was more.
      const std::uint64_t room = request.bodyLimit - response.bodyBytes;
      const bool over = data.size() > room;
      if (over) data = data.first(static_cast<size_t>(room));
      if (!data.empty() && sink.write) {
        if (auto w = sink.write(data); !w) {
          sinkError = w.error();
          return false;
        }
      }
      response.bodyBytes += data.size();
      if (over) {
        response.truncated = true;
        return false;
      }
      return true;
    };

    const base::Status fetched = impl_->transport->fetch(hop);
    // Looked at before `fetched`, because a transfer ended by the sink's refusal comes back from
    // the transport as a success.
    if (sinkError) return std::unexpected(*sinkError);
    if (!fetched) return std::unexpected(fetched.error());
    // A POST is never repeated at another address: what the body says was
    // meant for the one the caller chose.
    if (next.empty() || request.postBody) return response;

    if (options_.redirectRule) {
      // A caller's rule replaces the default limit, so it must bound the chain itself. `via`
      // already holds the address that sent this redirect.
      if (auto allowed = options_.redirectRule(next, via); !allowed) return std::unexpected(allowed.error());
    } else if (via.size() >= static_cast<size_t>(kDefaultRequestLimit)) {
      return std::unexpected(base::Error(kTooManyRedirectsText));
    }
    url = std::move(next);
  }
}

}  // namespace platform
