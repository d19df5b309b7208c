/*
 * Runs the site as a child process and learns its port from a file. start() lays out the folder
 * and the rules before spawning, then polls until a nonzero port can be read, the child exits or
 * 60 seconds pass. The destructor ends the child and removes the folder, using process_ and dir_
 * to tell how far start() got.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_folder.h"
#include "support/update_site_process.h"

extern char** environ;

namespace testsupport {

namespace {

std::filesystem::path program() {
#ifdef DIVADIR_UPDATE_SITE_BIN
  return DIVADIR_UPDATE_SITE_BIN;
#else
  return {};
#endif
}

}  // namespace

bool UpdateSiteProcess::available() { return !program().empty() && std::filesystem::exists(program()); }

std::string UpdateSiteProcess::unavailableReason() { return "divadir-update-site was not built"; }

base::Result<std::unique_ptr<UpdateSiteProcess>> UpdateSiteProcess::start(std::uint16_t port) {
  if (!available()) return base::fail(unavailableReason());
  // From here on an early return destroys this object, and its destructor cleans up whatever has
  // been recorded in it so far.
  std::unique_ptr<UpdateSiteProcess> site(new UpdateSiteProcess);
  auto dir = fixture::makeTempFolder("divadir-update-site-");
  if (!dir) return std::unexpected(dir.error());
  site->dir_ = *dir;
  site->root_ = site->dir_ / "site";
  std::filesystem::create_directories(site->root_ / "releases");
  site->setRules("{}");

  std::vector<std::string> args = {program().string(), "--root", site->root_.string(), "--port", std::to_string(port),
                                   "--name", "localhost", "--name", "127.0.0.1",
                                   "--ca-out", site->caFile().string(), "--rules", (site->dir_ / "rules.json").string(),
                                   "--ready-file", (site->dir_ / "ready").string(),
                                   "--log", (site->dir_ / "requests.log").string(),
                                   // Never outlives a test run, whatever happens to the test.
                                   "--for", "900"};
  // These pointers borrow the strings in args, so args must not change or go away before the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its greeting line is for people; the test reads the ready file.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail("divadir-update-site não iniciou: " + std::to_string(rc));
  site->process_ = pid;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::ifstream ready(site->dir_ / "ready");
    unsigned listening = 0;
    // Extraction fails while the file is absent or empty, so each round opens it afresh.
    if (ready >> listening && listening != 0) {
      site->port_ = static_cast<std::uint16_t>(listening);
      return site;
    }
    int status = 0;
    // With WNOHANG this returns 0 while the child runs. Once it returns the pid the child is
    // reaped and the number may be reused, so process_ is zeroed to keep the destructor from
    // signalling it.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      site->process_ = 0;
      return base::fail("divadir-update-site terminou ao iniciar");
    }
    if (std::chrono::steady_clock::now() > until) return base::fail("divadir-update-site não ficou pronto");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

UpdateSiteProcess::~UpdateSiteProcess() {
  if (process_ > 0) {
    const pid_t pid = static_cast<pid_t>(process_);
    kill(pid, SIGTERM);
    int status = 0;
    // Waiting without WNOHANG reaps the child and holds back the folder's removal until it has
    // ended.
    waitpid(pid, &status, 0);
  }
  if (!dir_.empty()) fixture::removeTempFolder(dir_);
}

}  // namespace testsupport
