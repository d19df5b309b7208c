// The local update site (tools/update-site) as a process of its own, for
// the update tests: a folder it serves from, its rules file, the log of the
// requests it read, and the certificate authority only the tests trust.
//
// Linux starts build/linux/bin/divadir-update-site directly. Under Wine the
// Windows tests start the same Linux program (Wine runs host programs when
// asked to), so WinHTTP meets the very same site; on Windows proper there is
// no such program and available() is false.
//
//   auto site = testsupport::UpdateSiteProcess::start();
//   (*site)->write("updates.json", manifest);
//   (*site)->setRules(R"({"/updates.json": {"status": 404}})");
//   ... https://localhost:<port()>/updates.json, trusting caFile() ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testsupport {

class UpdateSiteProcess {
 public:
  static bool available();
  // Why not, for a skip message.
  static std::string unavailableReason();

  // On `port`, or on any free one (0). A real program that knows no port
  // reaches the site on 443, which takes a user allowed to listen there.
  static base::Result<std::unique_ptr<UpdateSiteProcess>> start(std::uint16_t port = 0);

  ~UpdateSiteProcess();  // stops the site and removes its folder
  UpdateSiteProcess(const UpdateSiteProcess&) = delete;
  UpdateSiteProcess& operator=(const UpdateSiteProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // The folder served, as this process names it: "updates.json" and
  // "releases/..." inside it.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }

  // Writes a file under root() (folders made as needed).
  void write(std::string_view relativePath, std::string_view content) const;
  // Replaces the rules (site.h); "{}" for none.
  void setRules(std::string_view json) const;
  // Request lines read so far ("GET /updates.json"), oldest first.
  std::vector<std::string> requests() const;
  // The headers of the last request read ("User-Agent: ...").
  std::vector<std::string> lastHeaders() const;
  void clearRequests() const;

 private:
  UpdateSiteProcess() = default;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;   // the test's folder: root/, rules, log, ca.pem, ready, stop
  std::filesystem::path root_;
  std::intptr_t process_ = 0;   // pid, or a process HANDLE on Windows
};

}  // namespace testsupport
