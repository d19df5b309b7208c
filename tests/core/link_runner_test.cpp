#include "core/link_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/link_values.h"
#include "support/link_state_print.h"
#include "support/test_folder.h"

namespace {

using namespace std::chrono_literals;

// Records the state at every change it is told of.
class StateRecorder final : public core::LinkEvents {
 public:
  explicit StateRecorder(const std::atomic<core::LinkState>& state) : state_(state) {}
  void linkChanged(core::LinkId link) override {
    links.push_back(link);
    seen.push_back(state_.load());
  }
  void inputsScanned() override {}
  void outputsScanned() override {}
  void updateNoticeWaiting() override {}

  std::vector<core::LinkId> links;
  std::vector<core::LinkState> seen;

 private:
  const std::atomic<core::LinkState>& state_;
};

struct Link {
  std::mutex mu;
  std::atomic<core::LinkState> state{core::LinkState::stopped};
  std::string lastError;
  StateRecorder events{state};
  bool live = true;

  core::LinkRecord record() { return {core::LinkId::receive2, mu, state, lastError, events}; }
};

// Every attempt's end shows its state, logs its error under the loop's
// prefix when it asks to, becomes the last error, and is followed by the one
// retry pause; the loop ends when the run does, writing nothing more.
TEST(LinkRun, EachAttemptIsFollowedByItsStateItsLogLineAndTheRetryPause) {
  fixture::TempFolder dir;
  Link link;
  std::vector<std::chrono::milliseconds> pauses;
  const core::LinkRun run(
      link.record(), [&] { return link.live; },
      [&](std::chrono::milliseconds pause) {
        pauses.push_back(pause);
        return true;
      });
  const std::vector<core::AttemptEnd> ends = {
      {core::LinkState::failed, "sem resposta", true},
      {core::LinkState::ffmpegNotStarted, "não iniciou", false},
      {core::LinkState::failed, "", true},
  };
  std::size_t attempts = 0;
  int connectingCalls = 0;
  int failedCalls = 0;
  run.run({dir.path(), "Falha de teste", [&] { ++connectingCalls; }, [&] { ++failedCalls; }},
          [&]() -> std::optional<core::AttemptEnd> {
            EXPECT_EQ(link.state.load(), core::LinkState::connecting);
            if (attempts == ends.size()) {
              link.live = false;  // stopped during the attempt
              return std::nullopt;
            }
            return ends[attempts++];
          });

  const std::vector<core::LinkState> want = {
      core::LinkState::connecting, core::LinkState::failed,     core::LinkState::connecting,
      core::LinkState::ffmpegNotStarted, core::LinkState::connecting, core::LinkState::failed,
      core::LinkState::connecting,
  };
  EXPECT_EQ(link.events.seen, want);
  EXPECT_EQ(link.events.links, std::vector<core::LinkId>(want.size(), core::LinkId::receive2));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, core::kRetryPause));
  EXPECT_EQ(connectingCalls, 4);
  EXPECT_EQ(failedCalls, 3);
  EXPECT_EQ(link.lastError, "");  // the last attempt just ended

  const std::string log = fixture::readFile(dir.path() / "divadir.log");
  EXPECT_NE(log.find("Falha de teste: sem resposta\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("não iniciou"), std::string::npos) << "an attempt that asked for no log line:\n" << log;
  EXPECT_EQ(fixture::countOf(log, "Falha de teste"), 1u) << log;
}

// Once the run has ended (a stop reset the link), nothing it does reaches the
// link: no state, no last error, no change told, and its loop stops.
TEST(LinkRun, AnEndedRunWritesNothing) {
  fixture::TempFolder dir;
  Link link;
  int pauses = 0;
  const core::LinkRun run(
      link.record(), [&] { return link.live; },
      [&](std::chrono::milliseconds) {
        ++pauses;
        return true;
      });
  ASSERT_TRUE(run.setState(core::LinkState::connected));
  link.live = false;
  link.state.store(core::LinkState::stopped);  // what a stop writes
  int acts = 0;
  EXPECT_FALSE(run.setState(core::LinkState::failed, [&] { ++acts; }));
  EXPECT_FALSE(run.ifLive([&] { ++acts; }));
  EXPECT_EQ(acts, 0);
  EXPECT_EQ(link.state.load(), core::LinkState::stopped);

  // Stopped during the attempt, which still came back with a failure.
  link.live = true;
  run.run({dir.path(), "Falha de teste", {}, {}}, [&]() -> std::optional<core::AttemptEnd> {
    link.live = false;
    link.state.store(core::LinkState::stopped);
    return core::AttemptEnd{core::LinkState::failed, "tarde demais", true};
  });
  EXPECT_EQ(link.state.load(), core::LinkState::stopped);
  EXPECT_EQ(link.lastError, "");
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(fixture::readFile(dir.path() / "divadir.log").find("tarde demais"), std::string::npos);
  EXPECT_EQ(link.events.seen, (std::vector<core::LinkState>{core::LinkState::connected, core::LinkState::connecting}));
}

// A refusal for the link's encryption comes back on every retry until
// someone changes a passphrase: the log has it once, and again only when
// the cause changes or the link connected in between. The link's state and
// last error show it every time; other failures are logged every time.
TEST(LinkRun, AnEncryptionRefusalIsLoggedOncePerCause) {
  fixture::TempFolder dir;
  Link link;
  const core::LinkRun run(link.record(), [&] { return link.live; }, [](std::chrono::milliseconds) { return true; });
  const std::string wrong = std::string("falha ao conectar: ") + core::kWrongPassphraseText;
  const std::string required = std::string("falha ao conectar: ") + core::kPassphraseRequiredText;
  struct Step {
    std::string error;
    bool connects;  // the attempt connected before it failed
  };
  const std::vector<Step> steps = {{wrong, false},          {wrong, false},  {wrong, false}, {required, false},
                                   {required, false},       {wrong, false},  {wrong, true},  {wrong, false},
                                   {"sem resposta", false}, {"sem resposta", false}};
  std::size_t at = 0;
  std::vector<std::string> lastErrors;
  run.run({dir.path(), "Falha de teste", {}, {}}, [&]() -> std::optional<core::AttemptEnd> {
    if (at > 0) lastErrors.push_back(link.lastError);
    if (at == steps.size()) {
      link.live = false;
      return std::nullopt;
    }
    const Step& step = steps[at++];
    if (step.connects) EXPECT_TRUE(run.setState(core::LinkState::connected));
    return core::AttemptEnd{core::LinkState::failed, step.error, true};
  });
  std::vector<std::string> want;
  for (const Step& s : steps) want.push_back(s.error);
  EXPECT_EQ(lastErrors, want);

  const std::string log = fixture::readFile(dir.path() / "divadir.log");
  // wrong, required, wrong (the cause changed), wrong (after a connection).
  EXPECT_EQ(fixture::countOf(log, core::kWrongPassphraseText), 3u) << log;
  EXPECT_EQ(fixture::countOf(log, core::kPassphraseRequiredText), 1u) << log;
  EXPECT_EQ(fixture::countOf(log, "Falha de teste: sem resposta\n"), 2u) << log;
}

}  // namespace
