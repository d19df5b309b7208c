// The test server's sockets on Windows: Winsock, plain HTTP only (no TLS
// library is at hand in the cross build).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "support/https_server.h"

namespace testsupport {

namespace {

// Does not own the socket; serveConnection() closes it. Winsock takes lengths as int, so each call
// is capped at 1 MiB and write() loops over the remainder.
class PlainStream final : public TestHttpServer::Stream {
 public:
  explicit PlainStream(SOCKET s) : s_(s) {}
  size_t read(char* buf, size_t n) override {
    const int r = ::recv(s_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    // SOCKET_ERROR is -1, so errors and a closed connection alike are reported as 0.
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  bool write(std::string_view data) override {
    while (!data.empty()) {
      const int r = ::send(s_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), 0);
      if (r <= 0) return false;
      data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

 private:
  SOCKET s_;
};

}  // namespace

// One thread accepts and each connection gets a worker. `mu` guards `open` and `workers`; the
// sockets in `open` are those that stop() may still have to wake.
struct TestHttpServer::Impl {
  TestHttpServer* server = nullptr;
  bool winsockUp = false;
  SOCKET listenSocket = INVALID_SOCKET;
  std::thread acceptThread;
  std::mutex mu;
  std::set<SOCKET> open;
  std::vector<std::thread> workers;

  ~Impl() {
    // The socket must be closed while Winsock is still up, so WSACleanup comes last.
    if (listenSocket != INVALID_SOCKET) ::closesocket(listenSocket);
    if (winsockUp) WSACleanup();
  }

  void acceptLoop() {
    while (!server->stopping()) {
      WSAPOLLFD p{};
      p.fd = listenSocket;
      p.events = POLLRDNORM;
      // Waits at most 50 ms at a time, so the stop flag is seen without any client connecting.
      if (WSAPoll(&p, 1, 50) <= 0) continue;
      const SOCKET s = ::accept(listenSocket, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      // The new worker cannot erase its socket before it is inserted, as it needs this lock for
      // that.
      std::lock_guard lock(mu);
      if (server->stopping()) {
        ::closesocket(s);
        break;
      }
      open.insert(s);
      workers.emplace_back([this, s] { serveConnection(s); });
    }
  }

  void serveConnection(SOCKET s) {
    // With no delay set, pause() is skipped; a delay cut short by a stop goes straight to closing.
    if (server->options().handshakeDelay.count() == 0 || server->pause(server->options().handshakeDelay)) {
      PlainStream stream(s);
      server->serve(stream);
      ::shutdown(s, SD_SEND);
    }
    // Removing and closing under one lock keeps stop() from shutting down a handle value that
    // Winsock has already given out again.
    std::lock_guard lock(mu);
    open.erase(s);
    ::closesocket(s);
  }

  void stop() {
    // The order matters: the flag ends the loop and the pauses, the join fixes the list of
    // workers, and the shutdown then wakes those blocked in recv or send.
    server->requestStop();
    if (acceptThread.joinable()) acceptThread.join();
    std::vector<std::thread> joinThese;
    {
      std::lock_guard lock(mu);
      for (SOCKET s : open) ::shutdown(s, SD_BOTH);
      joinThese.swap(workers);
    }
    // Joined without the lock, which each worker takes once more before it ends.
    for (auto& t : joinThese) t.join();
  }
};

TestHttpServer::TestHttpServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

base::Result<std::unique_ptr<TestHttpServer>> TestHttpServer::start(Options options, Handler handler) {
  // Options::tls is true by default, so callers here must set it to false.
  if (options.tls) return base::fail("servidor de teste: TLS só no Linux");
  std::unique_ptr<TestHttpServer> server(new TestHttpServer(std::move(options), std::move(handler)));
  auto impl = std::make_unique<Impl>();
  impl->server = server.get();
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return base::fail("servidor de teste: WSAStartup");
  // Set only after WSAStartup succeeded, so that ~Impl calls WSACleanup exactly when it is owed,
  // on the failing returns below as well.
  impl->winsockUp = true;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->options_.port);
  if (::inet_pton(AF_INET, server->options_.address.c_str(), &addr.sin_addr) != 1)
    return base::fail("endereço inválido: " + server->options_.address);
  impl->listenSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Serves as input and output: getsockname puts the real port into addr, so a requested port 0 is
  // known afterwards.
  int len = sizeof addr;
  if (impl->listenSocket == INVALID_SOCKET ||
      ::bind(impl->listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listenSocket, 16) != 0 ||
      ::getsockname(impl->listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    char why[64];
    // The code is read before returning, because the cleanup in ~Impl makes further Winsock calls
    // that could replace it.
    std::snprintf(why, sizeof why, "servidor de teste: erro %d", WSAGetLastError());
    return base::fail(why);
  }
  server->port_ = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  // Started last, when the socket listens and port_ is set; no failing return follows that would
  // leave the thread running.
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  server->impl_ = std::move(impl);
  return server;
}

TestHttpServer::~TestHttpServer() {
  // Joins the threads while the handler, the mutex and the request list they use still exist.
  if (impl_) impl_->stop();
  impl_.reset();
}

}  // namespace testsupport
