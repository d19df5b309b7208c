/*
 * Speaks to a server over bare IPv4 sockets, so a test controls every byte sent. connectTo() opens
 * the socket for both ways of use. rawExchange(), which httpGet() calls with a request it has put
 * together, does one whole exchange and closes the socket itself. A RawConnection owns its socket
 * until it is destroyed or moved from. Apart from these, residentKiB() reads the process's own
 * memory use from /proc.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace fixture {

namespace {

using Clock = std::chrono::steady_clock;

base::Result<int> connectTo(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return base::fail("not an IPv4 address: " + host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may change errno, so it is saved first.
    const int e = errno;
    ::close(fd);
    return base::fail(std::string("connect: ") + std::strerror(e));
  }
  return fd;
}

}  // namespace

base::Result<RawResponse> rawExchange(const std::string& host, uint16_t port, const std::string& request,
                                      std::chrono::milliseconds timeout) {
  auto fd = connectTo(host, port);
  if (!fd) return std::unexpected(fd.error());
  // Set once, after connecting, so time spent sending counts too and an answer that trickles in
  // cannot extend the wait.
  const auto deadline = Clock::now() + timeout;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
    // kill the test process.
    const ssize_t n = ::send(*fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse mid-way; read what it said
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[16384];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::close(*fd);
      return base::fail("no end of the answer in time");
    }
    pollfd p{*fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    // A reset ends the answer just as a close does, and what came before it is still parsed.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  RawResponse r;
  const size_t end = got.find("\r\n\r\n");
  // Without a blank line `end` is npos, so all that came counts as headers and the body stays
  // empty.
  r.headers = got.substr(0, end);
  if (end != std::string::npos) r.body = got.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the number is read from index 9.
  // Anything shorter or different leaves status 0.
  if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12) r.status = std::atoi(got.c_str() + 9);
  return r;
}

base::Result<RawResponse> httpGet(const std::string& host, uint16_t port, const std::string& path,
                                  const std::vector<std::string>& headers, const std::string& method) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  return rawExchange(host, port, req + "\r\n");
}

base::Result<RawConnection> RawConnection::open(const std::string& host, uint16_t port) {
  auto fd = connectTo(host, port);
  if (!fd) return std::unexpected(fd.error());
  return RawConnection(*fd);
}

// The moved-from object is left with -1, so only one of the two closes the descriptor.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawConnection::closedByServer(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  // Peeks without taking the byte: 0 means an orderly close, and an error other than "nothing to
  // read" means the connection is gone.
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  // An answer (an error status) before the close: read past it.
  char buf[4096];
  // Throws away whatever has arrived. Running out of data without an end means the server still
  // holds the connection open, so the result is false.
  while (true) {
    const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 6 characters of "VmRSS:"; atol passes over the blanks and stops at the unit.
    // Without such a line the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace fixture
