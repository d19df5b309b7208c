// The engine as a front uses it: made with a folder and an observer, all
// three links started with typed requests, and destroyed while they retry
// against an audio server that is not there (127.0.0.90, where nothing
// listens). Destroying it is the whole shutdown: it must end promptly and
// give back every thread and descriptor it took, and a task that never
// ends must not hold it (a relay on 127.0.0.131 for that case).
#include "app/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "audio/input_names.h"
#include "base/clock.h"
#include "support/event_counter.h"
#include "support/link_state_print.h"
#include "support/process_usage.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EngineTest : public fixture::FolderTest<> {
 protected:
  app::EngineOptions options() const {
    app::EngineOptions o;
    o.logDir = dir_;
    o.server.host = "127.0.0.90";
    return o;
  }

  static core::StreamId id(const char* text) { return *core::StreamId::from(text); }

  // Starts all three links and waits until each has failed an attempt.
  void runAllLinksUntilTheyRetry(app::Engine& engine) {
    ASSERT_TRUE(engine.send().start(send::SendRequest{std::string(audio::kSystemDefaultInput), id("ida"),
                                                      core::Codec::opus, core::Bitrate(), core::Latency()}));
    ASSERT_TRUE(
        engine.receivers().start(core::LinkId::receive1, receive::ReceiveRequest{id("volta"), core::Latency(), {}}));
    ASSERT_TRUE(
        engine.receivers().start(core::LinkId::receive2, receive::ReceiveRequest{id("volta2"), core::Latency(), {}}));
    ASSERT_TRUE(fixture::waitUntil(
        [&] {
          return engine.send().state.load() == core::LinkState::failed &&
                 engine.receivers().link(core::LinkId::receive1).state.load() == core::LinkState::failed &&
                 engine.receivers().link(core::LinkId::receive2).state.load() == core::LinkState::failed;
        },
        30s))
        << "send " << engine.send().state.load() << ", receive "
        << engine.receivers().link(core::LinkId::receive1).state.load()
        << " " << engine.receivers().link(core::LinkId::receive2).state.load();
  }
};

// Every link's snapshot holds what its last start asked for and why its
// last attempt failed, while it retries and after "Parar".
TEST_F(EngineTest, SnapshotsShowEachLinkAsItWasStartedAndWhyItFailed) {
  fixture::EventCounter events;
  app::Engine engine(options(), events);
  ASSERT_TRUE(engine.send().start(send::SendRequest{std::string(audio::kSystemDefaultInput), id("ida"),
                                                    core::Codec::opus, *core::Bitrate::fromKbps(64),
                                                    *core::Latency::fromMS(400)}));
  ASSERT_TRUE(engine.receivers().start(core::LinkId::receive2,
                                       receive::ReceiveRequest{id("volta2"), *core::Latency::fromMS(300), {}}));
  ASSERT_TRUE(fixture::waitUntil(
      [&] {
        const core::LinkSnapshots all = engine.snapshots(base::unixMillis());
        return all[core::LinkId::send].state == core::LinkState::failed &&
               all[core::LinkId::receive2].state == core::LinkState::failed;
      },
      30s));

  const core::LinkSnapshots all = engine.snapshots(base::unixMillis());
  const core::LinkSnapshot& send = all[core::LinkId::send];
  EXPECT_EQ(send.link, core::LinkId::send);
  EXPECT_TRUE(send.active);
  EXPECT_EQ(send.id, "ida");
  EXPECT_EQ(send.codec, "opus");
  EXPECT_EQ(send.bitrateKbps, 64);
  EXPECT_EQ(send.latencyMS, 400);
  EXPECT_FALSE(send.lastError.empty());
  EXPECT_FALSE(send.srt.has_value()) << "no socket ever connected";

  const core::LinkSnapshot& receive = all[core::LinkId::receive2];
  EXPECT_EQ(receive.link, core::LinkId::receive2);
  EXPECT_TRUE(receive.active);
  EXPECT_EQ(receive.id, "volta2");
  EXPECT_EQ(receive.latencyMS, 300);
  EXPECT_FALSE(receive.lastError.empty());
  // The failure the snapshot gives is the one the session log has.
  EXPECT_NE(fixture::readFile(dir_ / "divadir.log").find("Falha na recepção IP: " + receive.lastError),
            std::string::npos)
      << receive.lastError;

  const core::LinkSnapshot& idle = all[core::LinkId::receive1];
  EXPECT_EQ(idle.state, core::LinkState::stopped);
  EXPECT_FALSE(idle.active);
  EXPECT_TRUE(idle.id.empty());

  engine.stopAllLinks();
  const core::LinkSnapshots stopped = engine.snapshots(base::unixMillis());
  for (const core::LinkId link : core::kAllLinks) {
    EXPECT_EQ(stopped[link].state, core::LinkState::stopped) << core::linkIndex(link);
    EXPECT_FALSE(stopped[link].active) << core::linkIndex(link);
  }
  EXPECT_EQ(stopped[core::LinkId::send].id, "ida") << "the last start's values stay";
}

TEST_F(EngineTest, DestroyedWhileEveryLinkRetriesEndsPromptlyAndGivesEverythingBack) {
  // The first round loads the libraries and starts the process-wide helper
  // threads that stay (the shared timer); the second is measured.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const fixture::Usage before = fixture::settledUsage(1s, 10s);
    fixture::EventCounter events;
    Clock::time_point stopAt;
    {
      app::Engine engine(options(), events);
      runAllLinksUntilTheyRetry(engine);
      ASSERT_FALSE(HasFatalFailure());
      stopAt = Clock::now();
    }
    EXPECT_LT(Clock::now() - stopAt, 8s) << "two 3 s waits at most, and nothing to wait for here";
    EXPECT_GE(events.linkChanges.load(), 6) << "every link reported its connecting and failed states";
    if (round == 1) {
      fixture::Usage after = fixture::usageNow();
      fixture::waitUntil([&] { return (after = fixture::usageNow()) == before; }, 30s);
      EXPECT_EQ(after, before);
    }
  }
  // Each link logged its failed attempts in this engine's folder.
  const std::string log = fixture::readFile(dir_ / "divadir.log");
  EXPECT_NE(log.find("Envio Opus nativo: "), std::string::npos) << log;
  EXPECT_NE(log.find("Falha na recepção IP: "), std::string::npos) << log;
}

// A receive link whose player does not come back from its stop (a library
// call that hangs; the scripted libVLC of tests/receive/fake_vlc holds it
// for 60 s): destroying the engine waits a bounded time for it, writes why
// it gave up into the session log and ends the process with the stuck exit
// code, instead of hanging until the call returns. The relay on
// 127.0.0.131 accepts the link as a reader.
//
// The stuck player's libVLC is loaded from the runtime directory (a copy of
// the fake one, as the window program's extracted archive would hold it).
// A directory that the front made for this run (the window program's) is
// removed before the process ends: on Linux a loaded library stays mapped
// and a running program stays on disk until its last user is gone, so the
// stuck task cannot be harmed. One the engine was merely pointed at (the
// headless runner's own folder) stays.
TEST_F(EngineTest, ATaskThatNeverEndsCannotHoldTheShutdown) {
  auto relay = fixture::RelayProcess::start({.address = "127.0.0.131"});
  ASSERT_TRUE(relay) << relay.error().text;
  struct Case {
    const char* name;
    bool owned;
  };
  for (const Case c : {Case{"extracted for this run", true}, Case{"the program's own folder", false}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path runtime = dir_ / (c.owned ? "extraido" : "proprio");
    std::filesystem::copy(DIVADIR_FAKE_VLC_RUNTIME, runtime, std::filesystem::copy_options::recursive);
    const std::filesystem::path log = dir_ / c.name / "divadir.log";
    std::filesystem::create_directories(log.parent_path());
    app::EngineOptions o = options();
    o.logDir = log.parent_path();
    o.server.host = "127.0.0.131";
    o.runtimeDir = runtime;
    o.ownsRuntimeDir = c.owned;

    const auto t0 = Clock::now();
    EXPECT_EXIT(
        {
          void* fake = ::dlopen((runtime / "vlc" / "libvlc.so.5").c_str(), RTLD_NOW);
          if (!fake) std::_Exit(10);
          const auto configure = reinterpret_cast<void (*)(int, int, int)>(::dlsym(fake, "fakevlc_configure"));
          const auto alive = reinterpret_cast<int (*)()>(::dlsym(fake, "fakevlc_alive"));
          const auto hangNextStop = reinterpret_cast<void (*)(int)>(::dlsym(fake, "fakevlc_hang_next_stop"));
          if (!configure || !alive || !hangNextStop) std::_Exit(11);
          configure(0, 3, 0);  // a player that plays and decodes nothing
          fixture::EventCounter events;
          {
            app::Engine engine(o, events);
            if (!engine.receivers().start(core::LinkId::receive1,
                                          receive::ReceiveRequest{id("volta"), core::Latency(), {}}))
              std::_Exit(12);
            // The instance, the media and the player are made.
            if (!fixture::waitUntil([&] { return alive() >= 3; }, 30s)) std::_Exit(13);
            hangNextStop(60000);
          }
        },
        ::testing::ExitedWithCode(app::kStuckExitCode), "");
    // closeNativeAudio's 3 s, then kTaskEndWait.
    EXPECT_LT(Clock::now() - t0, 30s);
    const std::string text = fixture::readFile(log);
    EXPECT_NE(text.find("Encerramento: a recepção"), std::string::npos) << text;
    EXPECT_NE(text.find("o programa sai sem esperar"), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::exists(runtime), !c.owned);
  }
}

TEST_F(EngineTest, ReportsQueuedUpdateNoticesToItsObserver) {
  fixture::EventCounter events;
  app::Engine engine(options(), events);
  EXPECT_TRUE(engine.updateNotices().send(core::updateNotice{nullptr, "aviso"}));
  EXPECT_EQ(events.notices.load(), 1);
  ASSERT_TRUE(engine.updateNotices().tryTake());
}

}  // namespace
