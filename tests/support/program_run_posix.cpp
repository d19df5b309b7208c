/*
 * Starts a program with a copied and adjusted environment, its standard error going to a file, and
 * polls until it ends or the deadline kills it. The file is read back only after a normal end or a
 * death by signal within the deadline; the other outcomes add a test failure and return the
 * default result.
 */
#include "support/program_run_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace fixture {

namespace fs = std::filesystem;

ProgramRun runProgram(const fs::path& exePath, const std::vector<std::string>& args, const fs::path& tmpdir,
                      const fs::path& errFile) {
  const std::string exe = exePath.string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // No display: the program's messages then go to standard error only (with
    // one, a dialog would wait for a click that no test gives).
    if (v.rfind("TMPDIR=", 0) != 0 && v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0)
      env.emplace_back(*e);
  }
  // The inherited TMPDIR was left out above, so the child finds just this one.
  env.push_back("TMPDIR=" + tmpdir.string());
  std::vector<char*> envp, argv;
  // The pointers go into the strings' own storage, so they are taken once the vector has stopped
  // growing.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno.
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ProgramRun run;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << exe << ": " << rc;
    return run;
  }
  // A generous deadline against a hang, not a speed check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    // With WNOHANG the result is 0 while the program still runs.
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, so that no zombie stays behind.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Follows the shell's convention: a death by SIGSEGV (11) gives 139.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(errFile, std::ios::binary);
  run.errorOutput.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

}  // namespace fixture
