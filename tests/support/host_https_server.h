// Windows tests under Wine: an HTTPS server run by the host's `openssl`
// command. The cross build has no TLS library to make a server of its own,
// but Wine starts Linux programs when asked to, so the host makes a
// certificate authority, a server certificate, and serves fixed files with
// `openssl s_server -HTTP` on a loopback port. On Windows proper there is no
// such host: available() is false and tests skip.
//
// Wine's certificate check does not match IP addresses in a certificate's
// subject alternative names, so tests reach the server as "localhost".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

class HostHttpsServer {
 public:
  struct File {
    std::string target;  // the request target without its leading "/", query included
    std::string body;    // answered with status 200 and its Content-Length
  };

  static bool available();

  // The server ends by itself after `connections` connections, and after
  // 60 s in any case, so nothing of it outlives the test that started it.
  static base::Result<std::unique_ptr<HostHttpsServer>> start(const std::vector<std::string>& certificateNames,
                                                              const std::vector<File>& files, int connections);

  ~HostHttpsServer();  // the folder goes when the server ends
  HostHttpsServer(const HostHttpsServer&) = delete;
  HostHttpsServer& operator=(const HostHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }         // signed the server certificate
  std::filesystem::path otherCaFile() const { return dir_ / "other.pem"; }  // an unrelated authority

 private:
  HostHttpsServer() = default;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace testsupport
