// The HTTP side of the test server: read one request, answer it from the
// handler. Sockets and TLS are in the platform files beside this one.
#include "support/https_server.h"

#include "base/integer.h"

#include <cstdio>

#include "base/text.h"

namespace testsupport {

// An empty result can also mean a header sent with an empty value; hasHeader() tells the two
// apart.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::equalFoldASCII(k, name)) return v;
  return {};
}

bool ReceivedRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::equalFoldASCII(k, name)) return true;
  return false;
}

std::string TestHttpServer::endpoint() const {
  std::string e = options_.address;
  e += ':';
  e += std::to_string(port_);
  return e;
}

std::string TestHttpServer::url(std::string_view path) const { return url(options_.address, path); }

std::string TestHttpServer::url(std::string_view host, std::string_view path) const {
  std::string u = options_.tls ? "https://" : "http://";
  u += host;
  u += ':';
  u += std::to_string(port_);
  u += path;
  return u;
}

std::vector<ReceivedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t TestHttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool TestHttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's last value, so the negation gives true after a full wait and
  // false as soon as requestStop() wakes it, or at once if the stop came earlier.
  return !stopCv_.wait_for(lock, d, [&] { return stopping_; });
}

bool TestHttpServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void TestHttpServer::requestStop() {
  {
    // The flag changes under the lock so that a pause() between testing it and falling asleep
    // cannot miss the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
}

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Runs on the connection's own worker thread and handles a single request. Returning early, on a
// broken request or a stop, sends nothing more; the caller then closes the connection.
void TestHttpServer::serve(Stream& stream) {
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the head can pass 64 KiB by at most one buffer of 4096 bytes.
    if (head.size() > 64 * 1024) return;
    const size_t n = stream.read(buf, sizeof buf);
    if (n == 0) return;
    head.append(buf, n);
  }
  // Bytes read past the blank line already belong to the body; they must be saved before head is
  // cut.
  std::string rest = head.substr(end + 4);
  head.resize(end);

  ReceivedRequest req;
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.rfind(' ');
  // With "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
  // "/a". A line with a single space finds the same one twice and is dropped.
  if (sp1 == std::string::npos || sp2 == sp1) return;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    // The last header has no line end, since head was cut before the blank line; npos then takes
    // the rest of the text and ends the loop.
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(line.substr(0, colon), base::trimSpace(line.substr(colon + 1)));
  }
  // A body of the announced length (a POST's), at most 1 MiB.
  if (const auto length = base::parseInteger(req.header("Content-Length"));
      length && *length > 0 && *length <= 1024 * 1024) {
    // Part or all of the body may have come with the head, in which case fewer reads or none are
    // needed. Bytes beyond the announced length are dropped below.
    while (rest.size() < static_cast<size_t>(*length)) {
      const size_t n = stream.read(buf, sizeof buf);
      // A client that closes before sending the whole body gets no answer, and its request is not
      // recorded.
      if (n == 0) return;
      rest.append(buf, n);
    }
    req.body = rest.substr(0, static_cast<size_t>(*length));
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler and the delays, so a test can see the request while its answer
    // is still pending.
    requests_.push_back(req);
  }

  // Called without the lock, so a handler may call requests() itself. Connections are served in
  // parallel, so state shared by handler calls needs its own protection.
  const CannedResponse resp = handler_(req);
  if (resp.delayBeforeHead.count() > 0 && !pause(resp.delayBeforeHead)) return;

  char statusLine[96];
  std::snprintf(statusLine, sizeof statusLine, "HTTP/1.1 %d %s\r\n", resp.status, reasonPhrase(resp.status));
  std::string out = statusLine;
  for (const auto& [k, v] : resp.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(resp.declaredLength.value_or(resp.body.size()));
  out += "\r\n";
  out += "Connection: close\r\n\r\n";
  // With a body delay, 5 bytes go out as 2 and then 3. A 1-byte body gives half = 0, so the head
  // goes alone first; an empty body has no second part and skips the delay.
  const size_t half = resp.delayInBody.count() > 0 ? resp.body.size() / 2 : resp.body.size();
  out.append(resp.body, 0, half);
  if (!stream.write(out)) return;
  if (half < resp.body.size()) {
    if (!pause(resp.delayInBody)) return;
    stream.write(std::string_view(resp.body).substr(half));
  }
}

}  // namespace testsupport
