// The child process layer, with this test program itself as the child: run
// with the helper test enabled it acts on the arguments after "--" (prints
// them back, writes to its standard error, sleeps, reads its standard
// input), so every check goes through a real process start, real pipes and
// the platform's own argument parsing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/child_process_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kArgTag = "ARG:";

std::string hexOf(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The arguments for a run of the helper below with `mode` and `rest`.
std::vector<std::string> helperArgs(std::vector<std::string> rest) {
  std::vector<std::string> args = {"--gtest_also_run_disabled_tests",
                                   "--gtest_filter=ChildProcessHelper.DISABLED_Act", "--"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

platform::ChildSpec helperSpec(std::vector<std::string> rest) {
  platform::ChildSpec spec;
  spec.program = childtest::ownExecutable();
  spec.args = helperArgs(std::move(rest));
  return spec;
}

std::string readAll(base::ByteStream& s) {
  std::string out;
  std::uint8_t buf[1000];
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// Set by the helper's "stoppable" mode when it is asked to end.
std::atomic<bool> g_stopAsked{false};
extern "C" void onStopSignal(int) { g_stopAsked.store(true); }

// Collects what the copier delivers; checked only after wait().
struct Collected {
  std::mutex mu;
  std::string text;
  std::function<void(std::span<const std::uint8_t>)> sink() {
    return [this](std::span<const std::uint8_t> b) {
      std::lock_guard lock(mu);
      text.append(reinterpret_cast<const char*>(b.data()), b.size());
    };
  }
};

}  // namespace

// The child's side. Disabled, so it only runs when a test starts it.
TEST(ChildProcessHelper, DISABLED_Act) {
  const std::vector<std::string> all = childtest::ownArguments();
  std::size_t at = 0;
  while (at < all.size() && all[at] != "--") ++at;
  ASSERT_LT(at + 1, all.size());
  const std::string mode = all[at + 1];
  if (mode == "argv") {
    for (std::size_t i = at + 2; i < all.size(); ++i) std::printf("%s%s\n", kArgTag, hexOf(all[i]).c_str());
    std::fflush(stdout);
  } else if (mode == "stderr") {
    // A long stream in small writes, then a distinct exit status, without
    // gtest's own ending.
    const int count = std::atoi(all.at(at + 2).c_str());
    for (int i = 0; i < count; ++i) std::fprintf(stderr, "line %06d\n", i);
    std::fflush(stderr);
    std::fputs("to stdout\n", stdout);
    std::fflush(stdout);
    std::_Exit(3);
  } else if (mode == "sleep") {
    std::this_thread::sleep_for(60s);
  } else if (mode == "spawn") {
    // A child of its own, whose identifier goes to standard output; then
    // this process waits to be killed.
    auto child = platform::ChildProcess::start(helperSpec({"sleep"}));
    if (!child) std::_Exit(4);
    std::printf("PID:%u\n", (*child)->id());
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
  } else if (mode == "stoppable") {
    // Ends on its own, with status 0, when asked either way the layer asks:
    // SIGTERM, or "q" on its standard input.
    std::signal(SIGTERM, onStopSignal);
    std::thread([] {
      for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (c == 'q') g_stopAsked.store(true);
      }
    }).detach();
    std::printf("READY\n");
    std::fflush(stdout);
    for (int i = 0; i < 6000 && !g_stopAsked.load(); ++i) std::this_thread::sleep_for(10ms);
    std::printf(g_stopAsked.load() ? "STOPPED\n" : "NOT ASKED\n");
    std::fflush(stdout);
    std::_Exit(g_stopAsked.load() ? 0 : 5);
  } else if (mode == "stdin") {
    std::size_t n = 0;
    while (std::fgetc(stdin) != EOF) ++n;
    std::printf("STDIN:%zu\n", n);
    std::fflush(stdout);
    std::_Exit(0);
  }
}

TEST(ChildProcessTest, ArgumentsArriveUnchanged) {
  // What a capture device name or a path can hold: spaces, quotes,
  // backslashes in every position, an empty argument, non-ASCII text.
  const std::vector<std::string> tricky = {
      "plain",
      "",
      "audio=Microfone (Realtek \"HD\" Audio)",
      "C:\\Program Files\\Sonvale\\",
      "trailing backslash\\",
      "\\\\server\\share\\",
      "a\\\\\"b",
      "\"",
      "\\",
      "\\\"",
      " leading and trailing ",
      "tab\there",
      "entrada ação [entrada 2]",
      "mpegts_flags=+resend_headers:srt_streamid=publish\\:x:timeout=5000000",
  };
  std::vector<std::string> rest = {"argv"};
  rest.insert(rest.end(), tricky.begin(), tricky.end());
  auto spec = helperSpec(rest);
  spec.stdoutMode = platform::ChildStdout::pipe;
  auto child = platform::ChildProcess::start(std::move(spec));
  ASSERT_TRUE(child) << child.error().text;
  const std::string out = readAll((*child)->output());
  EXPECT_TRUE((*child)->wait().success()) << out;

  std::vector<std::string> got;
  std::size_t pos = 0;
  while ((pos = out.find(kArgTag, pos)) != std::string::npos) {
    const auto end = out.find_first_of("\r\n", pos);
    got.push_back(unhex(out.substr(pos + 4, end - pos - 4)));
    pos = end;
  }
  EXPECT_EQ(got, tricky) << out;
}

TEST(ChildProcessTest, StandardErrorIsFullyDeliveredBeforeTheWaitEnds) {
  Collected err;
  auto spec = helperSpec({"stderr", "20000"});
  spec.onStderr = err.sink();
  spec.stdoutMode = platform::ChildStdout::pipe;
  auto child = platform::ChildProcess::start(std::move(spec));
  ASSERT_TRUE(child) << child.error().text;
  const std::string out = readAll((*child)->output());
  const platform::ChildExit exit = (*child)->wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 3);
  EXPECT_NE(out.find("to stdout"), std::string::npos);

  std::lock_guard lock(err.mu);
  EXPECT_EQ(err.text.find("to stdout"), std::string::npos) << "standard output leaked into standard error";
  const auto first = err.text.find("line 000000");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(err.text.find("line 019999", first), std::string::npos) << "the end of standard error was lost";
  // 20000 lines of 12 bytes (a Windows C runtime writes CR LF).
  EXPECT_GE(err.text.size() - first, 20000u * 12u);
}

TEST(ChildProcessTest, StandardOutputCanJoinStandardError) {
  Collected err;
  auto spec = helperSpec({"stderr", "10"});
  spec.onStderr = err.sink();
  spec.stdoutMode = platform::ChildStdout::toStderr;
  auto child = platform::ChildProcess::start(std::move(spec));
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ((*child)->wait().code, 3);
  std::lock_guard lock(err.mu);
  EXPECT_NE(err.text.find("line 000009"), std::string::npos);
  EXPECT_NE(err.text.find("to stdout"), std::string::npos);
}

TEST(ChildProcessTest, StandardInputIsTheNullDevice) {
  auto spec = helperSpec({"stdin"});
  spec.stdoutMode = platform::ChildStdout::pipe;
  auto child = platform::ChildProcess::start(std::move(spec));
  ASSERT_TRUE(child) << child.error().text;
  const auto exit = (*child)->waitUntil(base::deadlineIn(60s));
  ASSERT_TRUE(exit) << "the child waited for input that never comes";
  EXPECT_NE(readAll((*child)->output()).find("STDIN:0"), std::string::npos);
}

// A child asked to stop ends by itself (it can close what it holds), not
// killed; asking twice asks once.
TEST(ChildProcessTest, ARequestedStopLetsTheChildEndByItself) {
  auto spec = helperSpec({"stoppable"});
  spec.stdoutMode = platform::ChildStdout::pipe;
  spec.stopInput = "q";
  auto child = platform::ChildProcess::start(std::move(spec));
  ASSERT_TRUE(child) << child.error().text;
  std::string out;
  std::uint8_t buf[256];
  while (out.find("READY") == std::string::npos) {
    auto n = (*child)->output().read(buf);
    ASSERT_TRUE(n && *n > 0) << "the helper said nothing: " << out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_FALSE((*child)->waitUntil(base::deadlineIn(200ms))) << "ended before it was asked";
  (*child)->requestStop();
  (*child)->requestStop();
  out += readAll((*child)->output());
  const auto exit = (*child)->waitUntil(base::deadlineIn(30s));
  ASSERT_TRUE(exit) << "the child did not end when asked: " << out;
  EXPECT_TRUE(exit->success()) << exit->describe() << "\n" << out;
  EXPECT_NE(out.find("STOPPED"), std::string::npos) << out;
  (*child)->requestStop();  // after the end: harmless
}

TEST(ChildProcessTest, KillFromAnotherThreadEndsTheWaitAndTheOutput) {
  auto spec = helperSpec({"sleep"});
  spec.stdoutMode = platform::ChildStdout::pipe;
  auto child = platform::ChildProcess::start(std::move(spec));
  ASSERT_TRUE(child) << child.error().text;
  platform::ChildProcess& c = **child;

  EXPECT_FALSE(c.waitUntil(base::deadlineIn(300ms))) << "a sleeping child reported as ended";
  std::jthread killer([&] {
    std::this_thread::sleep_for(100ms);
    c.kill();
  });
  const std::string out = readAll(c.output());  // ends with the child
  const auto exit = c.waitUntil(base::deadlineIn(30s));
  ASSERT_TRUE(exit) << "the killed child did not end";
  EXPECT_FALSE(exit->exited);
  c.kill();  // after the end: harmless
  EXPECT_FALSE(c.wait().exited);
}

TEST(ChildProcessTest, MissingProgramIsAStartError) {
  platform::ChildSpec spec;
  spec.program = childtest::ownExecutable().parent_path() / "no-such-program-here.exe";
  spec.stdoutMode = platform::ChildStdout::pipe;
  auto child = platform::ChildProcess::start(std::move(spec));
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().text.find("no-such-program-here"), std::string::npos) << child.error().text;
}

// A program that dies without killing its child (a crash, a kill from
// outside) takes the child with it: FFmpeg must not go on publishing on its
// own. The helper starts a grandchild and is then killed the hard way.
TEST(ChildProcessTest, AChildEndsWhenItsParentIsKilled) {
  auto spec = helperSpec({"spawn"});
  spec.stdoutMode = platform::ChildStdout::pipe;
  auto parent = platform::ChildProcess::start(std::move(spec));
  ASSERT_TRUE(parent) << parent.error().text;
  // gtest's own lines come first; the helper's is "PID:<n>".
  std::string out;
  std::uint8_t buf[256];
  const auto said = [&] {
    const auto tag = out.find("PID:");
    return tag != std::string::npos && out.find('\n', tag) != std::string::npos;
  };
  while (!said()) {
    auto n = (*parent)->output().read(buf);
    ASSERT_TRUE(n && *n > 0) << "the helper said nothing: " << out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  const auto at = out.find("PID:");
  const auto pid = static_cast<std::uint32_t>(std::stoul(out.substr(at + 4)));
  ASSERT_GT(pid, 0u);
  EXPECT_EQ(platform::waitForProcessEnd(pid, 0ms), platform::ProcessWait::stillRunning);

  (*parent)->kill();
  (void)(*parent)->wait();
  const auto end = platform::waitForProcessEnd(pid, 20s);
  EXPECT_TRUE(end == platform::ProcessWait::ended || end == platform::ProcessWait::noSuchProcess)
      << "the grandchild outlived its parent";
}

TEST(ChildProcessTest, DestroyingARunningChildKillsIt) {
  auto spec = helperSpec({"sleep"});
  auto child = platform::ChildProcess::start(std::move(spec));
  ASSERT_TRUE(child) << child.error().text;
  const auto before = std::chrono::steady_clock::now();
  child->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}
