// The test server's sockets and TLS on Linux: POSIX sockets, OpenSSL, and
// a certificate authority made afresh for every server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "platform/name_resolver.h"
#include "support/https_server.h"

namespace testsupport {

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue.
std::string opensslError(const char* what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL both certificates: "hash" is computed from the subject's public key,
  // and "keyid" is copied from the issuer's subject key identifier. Both must therefore be set
  // before the extension that needs them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by `issuerKey` (itself when issuer is null).
X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                      const std::vector<std::pair<int, std::string>>& extensions) {
  X509* cert = X509_new();
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive in DER without a 17th byte; 0x9c as first byte
  // becomes 0x1c.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starts an hour in the past, so a clock slightly behind still accepts the certificate; it runs
  // out two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Sonvale testes"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // Verification links a certificate to its authority by this name, so it must equal the issuer's
  // subject exactly; a self-signed one names itself.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  for (const auto& [nid, value] : extensions) {
    if (!addExtension(cert, issuer ? issuer : cert, nid, value)) {
      X509_free(cert);
      return nullptr;
    }
  }
  // Signing comes last because the signature covers all fields and extensions set above. The call
  // returns the signature's size, 0 on failure.
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

bool writePem(const std::filesystem::path& file, X509* cert) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose comes first in the condition so the file is closed even after a failed write. Its
  // result counts because buffered data may fail only when flushed.
  return std::fclose(f) == 0 && ok;
}

// Borrows the descriptor; serveConnection() closes it.
class PlainStream final : public TestHttpServer::Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  size_t read(char* buf, size_t n) override {
    const ssize_t r = ::recv(fd_, buf, n, 0);
    // An orderly close (0) and an error (-1) both become 0, the end of stream that serve()
    // expects.
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  bool write(std::string_view data) override {
    while (!data.empty()) {
      // send may take only part of the data, so the loop drops what was sent and goes on with the
      // rest.
      const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r <= 0) return false;
      data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

 private:
  int fd_;
};

class TlsStream final : public TestHttpServer::Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  size_t read(char* buf, size_t n) override {
    // OpenSSL takes lengths as int, so larger sizes are clamped; write() loops until the rest has
    // gone too.
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  bool write(std::string_view data) override {
    while (!data.empty()) {
      const int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)));
      if (r <= 0) return false;
      data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

 private:
  SSL* ssl_;
};

}  // namespace

// The accept thread hands each connection to a worker thread, which runs the delay, the handshake
// and serve(). `mu` guards openFds and workers, which the accept thread, the workers and stop()
// share. The server's own mutex guards the stop flag and the request record. stop() must have
// joined all threads before this object goes away, since they use it through raw pointers.
struct TestHttpServer::Impl {
  TestHttpServer* server = nullptr;
  int listenFd = -1;
  SSL_CTX* tls = nullptr;
  std::thread acceptThread;
  std::mutex mu;
  std::set<int> openFds;             // connections still being served
  std::vector<std::thread> workers;  // one per accepted connection

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (tls) SSL_CTX_free(tls);
  }

  void acceptLoop() {
    while (!server->stopping()) {
      pollfd p{listenFd, POLLIN, 0};
      // The 50 ms limit lets the loop notice a stop even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      // Held over both the insert and the thread's start: the worker needs the same lock to erase
      // its descriptor, so it cannot do so before the insert.
      std::lock_guard lock(mu);
      if (server->stopping()) {
        ::close(fd);
        break;
      }
      openFds.insert(fd);
      // Finished threads stay in the list until stop() joins them.
      workers.emplace_back([this, fd] { serveConnection(fd); });
    }
  }

  void serveConnection(int fd) {
    // A stop during the delay makes pause() return false, and the connection is closed without a
    // handshake.
    if (server->options().handshakeDelay.count() == 0 || server->pause(server->options().handshakeDelay)) {
      if (tls) {
        SSL* ssl = SSL_new(tls);
        if (ssl) {
          // SSL_set_fd leaves ownership of the descriptor here, so SSL_free does not close it.
          SSL_set_fd(ssl, fd);
          if (SSL_accept(ssl) == 1) {
            TlsStream stream(ssl);
            server->serve(stream);
            // Sends the TLS close notice, so the client can tell a finished connection from a
            // broken one, also after a body shorter than announced.
            SSL_shutdown(ssl);
          }
          SSL_free(ssl);
        }
      } else {
        PlainStream stream(fd);
        server->serve(stream);
      }
    }
    // Erase and close share one lock hold. Otherwise stop() could shut down a number that was
    // closed here and already reused for something else.
    std::lock_guard lock(mu);
    openFds.erase(fd);
    ::close(fd);
  }

  void stop() {
    // Setting the flag first ends both the accept loop and any pause(). Once the accept thread is
    // joined, no new worker can appear.
    server->requestStop();
    if (acceptThread.joinable()) acceptThread.join();
    std::vector<std::thread> joinThese;
    {
      std::lock_guard lock(mu);
      // Wakes reads and handshakes that wait on a client.
      for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out and joined after the lock is released, because each worker needs
      // `mu` to finish; joining under it would deadlock.
      joinThese.swap(workers);
    }
    for (auto& t : joinThese) t.join();
  }
};

TestHttpServer::TestHttpServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

base::Result<std::unique_ptr<TestHttpServer>> TestHttpServer::start(Options options, Handler handler) {
  // A client that hangs up mid-answer must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<TestHttpServer> server(new TestHttpServer(std::move(options), std::move(handler)));
  auto impl = std::make_unique<Impl>();
  impl->server = server.get();
  // `options` has been moved from; from here on only the server's own copy holds the values.
  const Options& opt = server->options_;

  std::random_device rd;
  // Process id and a random number keep servers of parallel test runs, and several in one process,
  // in separate folders.
  server->dir_ = std::filesystem::temp_directory_path() /
                 ("sonvale-https-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::error_code ec;
  std::filesystem::create_directories(server->dir_, ec);
  if (ec) return base::fail("pasta do servidor de teste: " + ec.message());

  if (opt.tls) {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    if (!caKey || !serverKey) return base::fail(opensslError("chaves de teste"));
    X509* ca = makeCertificate(caKey, "Sonvale CA de teste", nullptr, caKey,
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
    std::string altNames;
    for (const auto& n : opt.certificateNames) {
      if (!altNames.empty()) altNames += ",";
      altNames += (platform::parseIpAddress(n) ? "IP:" : "DNS:") + n;
    }
    X509* leaf = ca ? makeCertificate(serverKey, opt.certificateNames.empty() ? "servidor" : opt.certificateNames[0],
                                      ca, caKey,
                                      {{NID_basic_constraints, "CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "serverAuth"},
                                       {NID_subject_key_identifier, "hash"},
                                       {NID_authority_key_identifier, "keyid"},
                                       {NID_subject_alt_name, altNames}})
                    : nullptr;
    std::string failure;
    if (!ca || !leaf) failure = opensslError("certificados de teste");
    server->caFile_ = server->dir_ / "ca.pem";
    if (failure.empty() && !writePem(server->caFile_, ca)) failure = "ca.pem não gravado";
    if (failure.empty()) {
      impl->tls = SSL_CTX_new(TLS_server_method());
      // The certificate goes in before the key, which OpenSSL then checks against it.
      if (!impl->tls || SSL_CTX_use_certificate(impl->tls, leaf) != 1 ||
          SSL_CTX_use_PrivateKey(impl->tls, serverKey) != 1)
        failure = opensslError("contexto TLS");
    }
    // The context holds its own references to the leaf and its key, so these can be released on
    // success too. The authority's key is gone afterwards; only its certificate remains, in
    // ca.pem. The free functions accept null.
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
    if (!failure.empty()) {
      std::filesystem::remove_all(server->dir_, ec);
      return base::fail(failure);
    }
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opt.port);
  // inet_pton with AF_INET takes dotted IPv4 text only; a host name such as "localhost" fails
  // here.
  if (::inet_pton(AF_INET, opt.address.c_str(), &addr.sin_addr) != 1)
    return base::fail("endereço inválido: " + opt.address);
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd >= 0 && opt.port != 0) {
    // A fixed port is taken again at once after a restart.
    const int one = 1;
    ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // getsockname overwrites addr with the bound address, which is how port 0 turns into the port
  // the system picked.
  socklen_t len = sizeof addr;
  if (impl->listenFd < 0 || ::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listenFd, 16) != 0 ||
      ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is turned into text before remove_all, whose own system calls could change it.
    const std::string why = std::strerror(errno);
    std::filesystem::remove_all(server->dir_, ec);
    return base::fail("servidor de teste: " + why);
  }
  server->port_ = ntohs(addr.sin_port);
  // The thread keeps the object's address, which stays the same when the unique_ptr is moved into
  // the server.
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  server->impl_ = std::move(impl);
  return server;
}

TestHttpServer::~TestHttpServer() {
  // The threads must end before impl_ is released. impl_ is null when start() failed early; then
  // only the folder is left to remove.
  if (impl_) impl_->stop();
  impl_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
