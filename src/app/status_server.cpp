/*
 * Answers read-only HTTP requests through one libmicrohttpd daemon, after turning the address and
 * token digest from text into checked values. The endpoint from parseStatusAddress goes to
 * StatusServer::start, which starts the daemon and then a watchdog thread. The daemon reports
 * connections to onConnection and requests to onRequest, which checks method, path and token in
 * that order before asking StatusContent for a text. Daemon and watchdog share the list of
 * connections, guarded by mu. Only a reference to the content is kept, so it must outlive the
 * server.
 */
#include "app/status_server.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include <microhttpd.h>
// The socket address records: microhttpd.h brings the socket API's own
// headers on both systems; these add the IP ones it leaves out.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "app/status_page.h"
#include "base/integer.h"
#include "base/text.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

base::Result<uint16_t> parsePort(std::string_view text) {
  auto n = base::parseInteger(text);
  if (!n || *n < 0 || *n > 65535 || text.empty() || text.front() == '+' || text.front() == '-') {
    return base::fail("porta inválida no endereço de status: " + std::string(text));
  }
  return static_cast<uint16_t>(*n);
}

// Four decimal numbers of 0 to 255 without leading zeros.
bool strictDottedDecimal(std::string_view s) {
  int parts = 0;
  while (true) {
    // n counts the leading digits of what is left. "127.1" ends with parts at 2 and fails,
    // "1.2.3.4." fails on the dot after the fourth part, and "010" fails for its leading zero
    // while a lone "0" passes.
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    if (std::stoi(std::string(s.substr(0, n))) > 255) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    if (s[0] != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

bool isIPv4Loopback(const in_addr& a) {
  return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

base::Result<StatusEndpoint> parseStatusAddress(std::string_view text) {
  const std::string given(text);
  const auto bad = [&given] { return base::fail("endereço de status inválido (use host:porta): " + given); };
  StatusEndpoint e;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // "[::1]:9100" has close at 4, so the host is the 3 characters from 1 and the port starts at
    // 6. The size test keeps "[::1]" alone from being read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    e.ipv6 = true;
  } else {
    const size_t colon = text.rfind(':');
    // A second colon means an IPv6 literal without brackets, such as "::1:9100", where host and
    // port cannot be told apart.
    if (colon == std::string_view::npos || text.find(':') != colon) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parsePort(port);
  if (!p) return std::unexpected(p.error());
  e.port = *p;
  e.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  if (e.ipv6) {
    in6_addr a{};
    if (inet_pton(AF_INET6, e.host.c_str(), &a) != 1) return bad();
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    e.loopback = std::memcmp(&a, &loop, sizeof a) == 0;
  } else {
    // Strict dotted decimal only: the resolvers' old forms ("127.1", octal,
    // hexadecimal) would bind another address than the one written.
    in_addr a{};
    if (!strictDottedDecimal(e.host) || inet_pton(AF_INET, e.host.c_str(), &a) != 1) return bad();
    e.loopback = isIPv4Loopback(a);
  }
  return e;
}

base::Result<platform::Sha256Digest> parseTokenDigest(std::string_view hex) {
  platform::Sha256Digest d{};
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != d.size() * 2) return base::fail("status_token_sha256 deve ter 64 dígitos hexadecimais");
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::fail("status_token_sha256 deve ter 64 dígitos hexadecimais");
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
    d[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return d;
}

base::Result<platform::Sha256Digest> tokenDigest(std::string_view token) {
  platform::Sha256 hash;
  hash.update(std::span<const char>(token.data(), token.size()));
  return hash.finish();
}

bool tokenMatches(std::string_view presented, const platform::Sha256Digest& want) {
  // Compared as digests: the time depends neither on the token's length nor
  // on the first differing byte.
  auto got = tokenDigest(presented);
  if (!got) return false;
  unsigned diff = 0;
  // OR-ing the XORs keeps every difference while the loop still runs over all bytes; leaving at
  // the first mismatch would let the time show how much agreed.
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned>((*got)[i] ^ want[i]);
  return diff == 0;
}

// ---- the server ------------------------------------------------------------

struct StatusServer::Impl {
  // One TCP connection, for the request deadline.
  struct Tracked {
    MHD_socket fd;
    Clock::time_point deadline;
    // Set once the socket has been shut down, so that later rounds of watch leave the entry alone
    // until onConnection removes it.
    bool cut = false;
  };

  StatusContent& content;
  std::optional<platform::Sha256Digest> token;
  StatusLimits limits;
  MHD_Daemon* daemon = nullptr;
  std::mutex mu;  // guards connections
  std::list<Tracked> connections;
  std::condition_variable_any wake;
  std::jthread watchdog;  // cuts off connections past their deadline

  Impl(StatusContent& c, std::optional<platform::Sha256Digest> t, StatusLimits l)
      : content(c), token(t), limits(l) {}

  // Called by libmicrohttpd as a connection opens and closes. The entry's address is kept as the
  // socket context, which works because a std::list never moves its elements when others come or
  // go. A connection whose descriptor cannot be had stays untracked, with a null context that the
  // close branch and requestArrived both accept.
  static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard lock(self->mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info == nullptr) return;
      self->connections.push_back({info->connect_fd, Clock::now() + self->limits.requestDeadline});
      *socketContext = &self->connections.back();
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext != nullptr) {
      // Called before libmicrohttpd closes the socket: once the entry is gone
      // the watchdog can no longer touch a descriptor number that may be reused.
      auto* tracked = static_cast<Tracked*>(*socketContext);
      self->connections.remove_if([tracked](const Tracked& t) { return &t == tracked; });
      *socketContext = nullptr;
    }
  }

  // A request arrived whole on `connection`: the next one has its own deadline.
  void requestArrived(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    std::lock_guard lock(mu);
    static_cast<Tracked*>(info->socket_context)->deadline = Clock::now() + limits.requestDeadline;
  }

  // Body of the watchdog thread. The lock is released only while waiting, so no entry can vanish
  // during a pass over the list, and a descriptor found there has not been closed yet.
  void watch(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      // The predicate is never true, so this is a 250 ms pause that a stop request ends early; a
      // connection may thus outlive its deadline by about that long.
      wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
      const auto now = Clock::now();
      for (Tracked& t : connections) {
        if (!t.cut && now >= t.deadline) {
          // Shutting the socket down (not closing it) makes libmicrohttpd's
          // own poll see the end and close the connection on its thread.
          t.cut = true;
#ifdef _WIN32
          ::shutdown(t.fd, SD_BOTH);
#else
          ::shutdown(t.fd, SHUT_RDWR);
#endif
        }
      }
    }
  }

  // Builds and queues one answer. The body is copied because the string dies on return while the
  // sending goes on later; MHD_destroy_response gives up only this function's reference, as the
  // queued answer holds its own.
  static MHD_Result reply(MHD_Connection* connection, unsigned status, std::string_view type, std::string body,
                          bool authenticate = false) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", std::string(type).c_str());
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; "
                            "img-src 'self'; frame-ancestors 'none'");
    if (authenticate) MHD_add_response_header(r, "WWW-Authenticate", "Bearer realm=\"divadir\"");
    const MHD_Result ok = MHD_queue_response(connection, status, r);
    MHD_destroy_response(r);
    return ok;
  }

  bool authorised(MHD_Connection* connection) const {
    if (!token) return true;
    const char* h = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Authorization");
    if (h == nullptr) return false;
    std::string_view v(h);
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme is compared without regard to case, the token exactly. "<=" refuses "Bearer "
    // with nothing behind it, and a second space would count as part of the token.
    if (v.size() <= kBearer.size() || !base::equalFoldASCII(v.substr(0, kBearer.size()), kBearer)) return false;
    return tokenMatches(v.substr(kBearer.size()), *token);
  }

  // libmicrohttpd calls this more than once for a request with a body: first with the headers,
  // then with the data. *requestContext starts null for each request and tells the calls apart.
  // The answer is queued in the first call, before any body is read.
  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char* /*version*/, const char* /*uploadData*/, size_t* uploadSize,
                              void** requestContext) {
    auto* self = static_cast<Impl*>(cls);
    if (*requestContext == nullptr) {
      // First call: the line and the headers are in.
      *requestContext = self;
      self->requestArrived(connection);
    } else if (*uploadSize != 0) {
      // A body nobody asked for: dropped; the answer is already queued.
      *uploadSize = 0;
      return MHD_YES;
    }
    const std::string_view m(method), path(url);
    if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
      return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                   "Somente leitura: use GET.\n");
    }
    // The page and its script hold nothing of the links: they are served to
    // anyone, so that a browser can load them and then ask for the token.
    if (path == "/") return reply(connection, MHD_HTTP_OK, "text/html; charset=utf-8", std::string(kStatusPageHtml));
    if (path == "/pagina.js") {
      return reply(connection, MHD_HTTP_OK, "text/javascript; charset=utf-8", std::string(kStatusPageScript));
    }
    const bool known = path == "/status" || path == "/metrics" || path == "/historico";
    // Comes before the token check, so an unknown path gets 404 with or without a token.
    if (!known) return reply(connection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "Não encontrado.\n");
    if (!self->authorised(connection)) {
      return reply(connection, MHD_HTTP_UNAUTHORIZED, "text/plain; charset=utf-8", "Token ausente ou inválido.\n",
                   true);
    }
    if (path == "/status") return reply(connection, MHD_HTTP_OK, "application/json", self->content.statusJson());
    if (path == "/metrics") {
      return reply(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", self->content.metricsText());
    }
    return reply(connection, MHD_HTTP_OK, "application/json", self->content.historyJson());
  }
};

base::Result<std::unique_ptr<StatusServer>> StatusServer::start(const StatusEndpoint& endpoint,
                                                                 std::optional<platform::Sha256Digest> token,
                                                                 StatusContent& content, StatusLimits limits) {
  const std::string where = endpoint.ipv6 ? "[" + endpoint.host + "]:" + std::to_string(endpoint.port)
                                          : endpoint.host + ":" + std::to_string(endpoint.port);
  if (!endpoint.loopback && !token) {
    return base::fail("o servidor de status em " + where +
                      " exige um token (status_token_sha256): sem ele, só em endereço local (127.0.0.1)");
  }
  auto impl = std::make_unique<Impl>(content, token, limits);
  sockaddr_storage addr{};
  if (endpoint.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(endpoint.port);
    inet_pton(AF_INET6, endpoint.host.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(endpoint.port);
    inet_pton(AF_INET, endpoint.host.c_str(), &a->sin_addr);
  }
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
  if (endpoint.ipv6) flags |= MHD_USE_IPv6;
  // With MHD_OPTION_SOCK_ADDR, the address and port in addr are the ones bound. The options pass
  // through a C variable argument list, which knows no expected types: the casts must give exactly
  // what libmicrohttpd reads, size_t for the memory limit and unsigned for the other numbers.
  impl->daemon = MHD_start_daemon(
      flags, endpoint.port, nullptr, nullptr, &Impl::onRequest, impl.get(),
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits.connections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(limits.perAddress),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits.memoryPerConnection),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idleSeconds),
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, impl.get(),
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    return base::fail("não foi possível abrir o servidor de status em " + where +
                      " (endereço em uso ou indisponível)");
  }
  // The raw pointer stays valid when impl is moved into the server, since only the owner changes.
  // Connections accepted before this line already wait in the list with their deadlines.
  impl->watchdog = std::jthread([p = impl.get()](std::stop_token stop) { p->watch(stop); });
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(impl)));
}

StatusServer::StatusServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusServer::~StatusServer() {
  // The daemon first: it closes every connection (each told to onConnection)
  // and joins its thread; then the watchdog, which has nothing left to cut.
  MHD_stop_daemon(impl_->daemon);
  impl_->watchdog.request_stop();
  // Assigning an empty jthread joins the old one, before impl_ goes with the mutex and list that
  // thread uses.
  impl_->watchdog = {};
}

uint16_t StatusServer::port() const {
  // Asks the daemon rather than the endpoint, since a requested port 0 ends up as whatever the
  // system picked. The result is 0 when the daemon cannot tell.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info == nullptr ? 0 : info->port;
}

}  // namespace app
