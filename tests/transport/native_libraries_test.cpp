// The binding of the real libopus and libsrt: loading once, the shared
// table, the integer socket options, and the release at shutdown.
#include "transport/native_libraries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
using transport::NativeAudio;
using transport::NativeAudioAPI;
using transport::NativeLibraryFiles;
using transport::NativeLinks;
using transport::SrtSocket;

// Where the product would find the libraries: on Windows opus.dll and
// srt.dll beside the test runner (a release build's runtime folder supplies
// them), on Linux the system's sonames.
NativeLibraryFiles productFiles() {
  return transport::nativeLibraryFiles(std::filesystem::path(DIVADIR_BINARY_DIR) / "bin");
}

// Tries the first libopus name and up to two libsrt names. Tests that need the real libraries skip
// when this is false, so a build without them skips those tests instead of failing them.
bool productLibrariesPresent() {
  const auto files = productFiles();
  return platform::DynamicLibrary::open(files.opus.front()).has_value() &&
         (platform::DynamicLibrary::open(files.srt.front()).has_value() ||
          (files.srt.size() > 1 && platform::DynamicLibrary::open(files.srt[1]).has_value()));
}

// The folder is not created by these tests, so opening the path fails. The file name stays in the
// path, letting a test recognise from the error text which library was missing.
std::string missingFile(const char* name) {
  return (std::filesystem::temp_directory_path() / "divadir-absent" / name).string();
}

// Stands for a program with no running links: cancelling does nothing and both waits succeed at
// once, so close() can go straight to the release.
NativeLinks idleLinks() {
  return NativeLinks{[] {}, [](base::Deadline) { return true; }, [](base::Deadline) { return true; }};
}

// Loads both libraries before each test and releases them after it. Tests borrow the function
// table through api_, which belongs to audio_ and must not be used once that is closed.
class RealLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so the bodies may use api_ without checking it.
    if (!productLibrariesPresent()) GTEST_SKIP() << "libopus/libsrt not available to this build";
    auto r = audio_.load();
    ASSERT_TRUE(r) << r.error().text;
    api_ = *r;
  }
  void TearDown() override {
    // TearDown runs after a skipped or failed SetUp too; api_ is then still null and there is
    // nothing to close.
    if (api_) {
      EXPECT_TRUE(audio_.close(idleLinks()));
    }
  }

  NativeAudio audio_{productFiles()};
  const NativeAudioAPI* api_ = nullptr;
};

TEST_F(RealLibraries, ConcurrentFirstCallersShareOneTable) {
  // A separate object, because the fixture's own audio_ has already been loaded and could not show
  // a first load under contention.
  NativeAudio fresh(productFiles());
  // Each thread writes only its own slot, so no lock is needed, and the inner scope joins them all
  // before the slots are read. A failed load leaves its slot null.
  std::vector<const NativeAudioAPI*> seen(4, nullptr);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&, i] {
        auto r = fresh.load();
        if (r) seen[i] = *r;
      });
  }
  ASSERT_NE(seen[0], nullptr);
  // The same address for everyone means the table was built once and shared, not once per caller.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  const NativeAudioAPI& t = *seen[0];
  EXPECT_TRUE(t.opus.isOpen());
  EXPECT_TRUE(t.srt.isOpen());
  // The casts to a plain pointer let functions of different types sit in one list; a null entry
  // would be an export that was never bound.
  for (const void* f : {(const void*)t.encoderCreate, (const void*)t.encoderCtl, (const void*)t.encode,
                        (const void*)t.encoderDestroy, (const void*)t.createSocket, (const void*)t.setOpt,
                        (const void*)t.connect, (const void*)t.send, (const void*)t.closeSocket})
    EXPECT_NE(f, nullptr);
  EXPECT_EQ(fresh.state(), NativeAudio::State::loaded);
  EXPECT_TRUE(fresh.close(idleLinks()));
  EXPECT_EQ(fresh.state(), NativeAudio::State::released);
  EXPECT_FALSE(fresh.holdsOpus());
  // Release is final: a later load reports the closed transport and does not open the libraries
  // again.
  auto again = fresh.load();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "transporte de áudio encerrado");
}

// Encodes a tone the way the send session does (48 kHz mono, audio
// application, CBR 96 kbit/s, complexity 5, 20 ms frames) and decodes it
// with libopus' own decoder: what comes back is the same tone.
TEST_F(RealLibraries, OpusEncoderRoundTrip) {
  using OpusDecoder = void;
  using DecoderCreateFn = OpusDecoder*(std::int32_t, int, int*);
  using DecodeFn = int(OpusDecoder*, const unsigned char*, std::int32_t, std::int16_t*, int, int);
  using DecoderDestroyFn = void(OpusDecoder*);

  // Starts at a value other than kOpusOK, so the check below passes only if the encoder wrote its
  // status.
  int code = -1;
  transport::OpusEncoder* enc = api_->encoderCreate(48000, 1, transport::kOpusApplicationAudio, &code);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(code, transport::kOpusOK);
  EXPECT_EQ(api_->encoderCtl(enc, transport::kOpusSetBitrateRequest, 96 * 1000), transport::kOpusOK);
  EXPECT_EQ(api_->encoderCtl(enc, transport::kOpusSetVBRRequest, 0), transport::kOpusOK);
  EXPECT_EQ(api_->encoderCtl(enc, transport::kOpusSetComplexityRequest, 5), transport::kOpusOK);
  // The starting values differ from the expected 96000, 0 and 5, so a getter that reported success
  // without writing anything would be caught.
  std::int32_t bitrate = 0, vbr = -1, complexity = 0;
  EXPECT_EQ(api_->encoderCtl(enc, transport::kOpusGetBitrateRequest, &bitrate), transport::kOpusOK);
  EXPECT_EQ(api_->encoderCtl(enc, transport::kOpusGetVBRRequest, &vbr), transport::kOpusOK);
  EXPECT_EQ(api_->encoderCtl(enc, transport::kOpusGetComplexityRequest, &complexity), transport::kOpusOK);
  EXPECT_EQ(bitrate, 96000);
  EXPECT_EQ(vbr, 0);
  EXPECT_EQ(complexity, 5);

  // The table binds only the encoder side, so the decoder functions are looked up by name here.
  // This handle has to stay open as long as the pointers taken from it are used.
  auto opus = platform::DynamicLibrary::open(productFiles().opus.front());
  ASSERT_TRUE(opus) << opus.error().text;
  auto decoderCreate = opus->function<DecoderCreateFn>("opus_decoder_create");
  auto decode = opus->function<DecodeFn>("opus_decode");
  auto decoderDestroy = opus->function<DecoderDestroyFn>("opus_decoder_destroy");
  ASSERT_TRUE(decoderCreate && decode && decoderDestroy);
  OpusDecoder* dec = (*decoderCreate)(48000, 1, &code);
  ASSERT_NE(dec, nullptr);

  const auto input = tone::sineSamples(997.0, -12.0, 48000);
  std::vector<std::int16_t> output;
  std::vector<unsigned char> packet(4000);
  // 960 samples are 20 ms at 48 kHz. The condition lets only whole frames through, since the
  // encoder takes no partial one; a shorter remainder is left out.
  for (std::size_t at = 0; at + 960 <= input.size(); at += 960) {
    const std::int32_t n = api_->encode(enc, input.data() + at, 960, packet.data(), 4000);
    ASSERT_GT(n, 0);
    // Constant bit rate: 96 kbit/s × 20 ms = 240 bytes every frame.
    EXPECT_EQ(n, 240);
    std::int16_t pcm[960];
    // The final 0 turns off forward error correction, so each packet is decoded as a normal frame.
    // The capacity of 960 is counted in samples, not bytes.
    const int got = (*decode)(dec, packet.data(), n, pcm, 960, 0);
    ASSERT_EQ(got, 960);
    output.insert(output.end(), pcm, pcm + got);
  }
  (*decoderDestroy)(dec);
  api_->encoderDestroy(enc);

  // Measures only a middle stretch, because the codec's delay and its settling distort the
  // beginning of the decoded signal.
  const auto steady = tone::window(output, 0.2, 0.8);
  // The codec is lossy, so frequency and level are compared within 1 Hz and 1 dB, not sample by
  // sample.
  EXPECT_NEAR(tone::measureFrequency(steady), 997.0, 1.0);
  EXPECT_NEAR(tone::rmsDbfs(steady), tone::sineRmsDbfs(-12.0), 1.0);
}

// option() sets what the links set; libsrt reads each back as it was given.
TEST_F(RealLibraries, OptionSetsTheLinkOptions) {
  using GetSockFlagFn = int(SrtSocket, int, void*, int*);
  // The getter is not a member of the table, so it is fetched by name from the libsrt that the
  // table already holds.
  auto getFlag = api_->srtFunction<GetSockFlagFn>("srt_getsockflag");
  ASSERT_TRUE(getFlag) << getFlag.error().text;

  struct Case {
    int option;
    std::int32_t value;
    bool readable;  // SRTO_TRANSTYPE is write-only
  };
  // The transmission type comes first because setting it resets other options, payload size among
  // them, to the defaults of that mode. Set last, it could undo the values before it.
  const Case cases[] = {
      {transport::kSrtoTransType, transport::kSrttLive, false},
      {transport::kSrtoSender, 1, true},
      {transport::kSrtoLatency, 300, true},
      {transport::kSrtoConnTimeo, 1500, true},
      {transport::kSrtoSndTimeo, 500, true},
      {transport::kSrtoRcvTimeo, 200, true},
      {transport::kSrtoPayloadSize, transport::kSrtLivePayloadSize, true},
  };
  const SrtSocket s = api_->createSocket();
  ASSERT_GE(s, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    auto r = api_->option(s, c.option, c.value);
    ASSERT_TRUE(r) << r.error().text;
    if (!c.readable) continue;
    std::int32_t back = 0;
    // Passed in as the room available and handed back as the size written, so it is reset for each
    // option.
    int len = sizeof back;
    ASSERT_GE((*getFlag)(s, c.option, &back, &len), 0);
    // libsrt hands SRTO_SENDER back as a one-byte bool.
    if (len == 1) back &= 0xFF;
    EXPECT_EQ(back, c.value);
  }

  ASSERT_TRUE(api_->setStreamID(s, "publish:estudio_1"));
  // 512 bytes is the longest stream ID that SRT allows.
  char id[512] = {};
  int len = sizeof id;
  ASSERT_GE((*getFlag)(s, transport::kSrtoStreamID, id, &len), 0);
  // The returned length bounds the string, so the comparison does not depend on a terminating
  // zero.
  EXPECT_EQ(std::string(id, static_cast<std::size_t>(len)), "publish:estudio_1");
  api_->closeSocket(s);
}

TEST_F(RealLibraries, RefusedOptionNamesItsNumber) {
  struct Case {
    int option;
    std::int32_t value;
    const char* text;
  };
  // The text carries the option's number and nothing about the value, so a refused payload size
  // reads 49 whether it was too large or otherwise invalid.
  const Case cases[] = {
      {transport::kSrtoPayloadSize, 100000, "opção de conexão 49 rejeitada"},  // larger than one UDP packet
      {transport::kSrtoTransType, 7, "opção de conexão 50 rejeitada"},          // no such type
      {9999, 1, "opção de conexão 9999 rejeitada"},                            // no such option
  };
  const SrtSocket s = api_->createSocket();
  ASSERT_GE(s, 0);
  for (const Case& c : cases) {
    auto r = api_->option(s, c.option, c.value);
    ASSERT_FALSE(r) << c.option;
    EXPECT_EQ(r.error().text, c.text);
  }
  api_->closeSocket(s);
  // A closed socket refuses everything.
  auto r = api_->option(s, transport::kSrtoLatency, 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "opção de conexão 23 rejeitada");
}

TEST(NativeAudioLoad, SrtAlreadyStartedCountsAsSuccess) {
  if (!productLibrariesPresent()) GTEST_SKIP() << "libopus/libsrt not available to this build";
  const auto files = productFiles();
  auto srt = platform::DynamicLibrary::open(files.srt.front());
  // Falls back to the second name just as productLibrariesPresent does, otherwise a machine that
  // has only that one would pass the check and fail here.
  if (!srt && files.srt.size() > 1) srt = platform::DynamicLibrary::open(files.srt[1]);
  ASSERT_TRUE(srt);
  auto startup = srt->function<transport::SrtStartupFn>("srt_startup");
  auto cleanup = srt->function<transport::SrtCleanupFn>("srt_cleanup");
  ASSERT_TRUE(startup && cleanup);
  // Accepts any non-negative answer, as libsrt may already be running in this process.
  ASSERT_GE((*startup)(), 0);
  // The premise: a second start-up now answers 1.
  ASSERT_EQ((*startup)(), 1);
  (*cleanup)();

  {
    // One start-up by the test is still outstanding: two were made and one cleaned up. The load
    // therefore gets the answer 1 from libsrt and must take it as success. Its close() undoes only
    // its own start-up, and the last cleanup balances the test's.
    NativeAudio audio(files);
    auto r = audio.load();
    ASSERT_TRUE(r) << r.error().text;
    const SrtSocket s = (*r)->createSocket();
    EXPECT_GE(s, 0);
    (*r)->closeSocket(s);
    EXPECT_TRUE(audio.close(idleLinks()));
  }
  (*cleanup)();
}

TEST(NativeAudioLoad, MissingSrtKeepsOpusAndTheSameError) {
  if (!productLibrariesPresent()) GTEST_SKIP() << "libopus not available to this build";
  NativeLibraryFiles files = productFiles();
  // libopus stays real, so the load gets past it and stops at libsrt.
  files.srt = {missingFile("srt.dll")};
  NativeAudio audio(files);
  auto first = audio.load();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().text.find("srt.dll"), std::string::npos) << first.error().text;
  // libopus was opened before libsrt failed and is kept, even though the load as a whole reports
  // an error.
  EXPECT_TRUE(audio.holdsOpus());
  EXPECT_EQ(audio.state(), NativeAudio::State::failed);
  // Never retried: every later attempt gets the same error.
  for (int i = 0; i < 3; ++i) {
    auto again = audio.load();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
  }
  // Shutdown releases nothing after a failed load.
  audio.close(idleLinks());
  // close() does not turn a failed state into a released one, so the reason for the failure is
  // still on record afterwards.
  EXPECT_TRUE(audio.holdsOpus());
  EXPECT_EQ(audio.state(), NativeAudio::State::failed);
}

// A folder without libopus: the sender's load fails with libopus' own load
// error, every time, while the receive side loads libsrt alone; libsrt,
// started, is cleaned up and released at shutdown.
TEST(NativeAudioLoad, MissingOpusLeavesLibsrtToTheReceiveSide) {
  if (!productLibrariesPresent()) GTEST_SKIP() << "libsrt not available to this build";
  NativeLibraryFiles files = productFiles();
  files.opus = {missingFile("opus.dll")};
  NativeAudio audio(files);
  // The sender's load comes first on purpose: its failure must not prevent loadSrt() on the same
  // object from succeeding.
  auto sending = audio.load();
  ASSERT_FALSE(sending);
  EXPECT_NE(sending.error().text.find("opus.dll"), std::string::npos) << sending.error().text;

  auto receiving = audio.loadSrt();
  ASSERT_TRUE(receiving) << receiving.error().text;
  const SrtSocket s = (*receiving)->createSocket();
  EXPECT_GE(s, 0);
  (*receiving)->closeSocket(s);
  EXPECT_TRUE(audio.holdsSrt());
  EXPECT_FALSE(audio.holdsOpus());

  auto again = audio.load();
  ASSERT_FALSE(again);
  // Having libsrt loaded in the meantime does not change the sender's error.
  EXPECT_EQ(again.error(), sending.error());
  // A second request returns the same pointer, so libsrt is not bound again.
  EXPECT_EQ(audio.loadSrt().value(), *receiving);

  audio.close(idleLinks());
  // Unlike libopus after a missing libsrt, a libsrt that loaded successfully is released here
  // although the sender's load had failed.
  EXPECT_FALSE(audio.holdsSrt());
}

// libsrt missing: both sides fail with the same load error.
TEST(NativeAudioLoad, MissingSrtFailsBothSidesAlike) {
  NativeLibraryFiles files = productFiles();
  files.srt = {missingFile("srt.dll")};
  NativeAudio audio(files);
  // Needs no real library, so this half runs on every build; only the sender's half below depends
  // on libopus being present.
  auto receiving = audio.loadSrt();
  ASSERT_FALSE(receiving);
  EXPECT_NE(receiving.error().text.find("srt.dll"), std::string::npos) << receiving.error().text;
  if (!productLibrariesPresent()) return;  // the sender would stop at libopus first
  auto sending = audio.load();
  ASSERT_FALSE(sending);
  EXPECT_EQ(sending.error(), receiving.error());
}

TEST(NativeAudioLoad, MissingOpusIsTheSystemsLoadError) {
  // Both files are absent, so an error naming opus.dll also shows that libopus is tried first.
  NativeAudio audio({{missingFile("opus.dll")}, {missingFile("srt.dll")}});
  auto r = audio.load();
  ASSERT_FALSE(r);
  const std::string& text = r.error().text;
  EXPECT_NE(text.find("opus.dll"), std::string::npos) << text;
  // The path alone would satisfy the search above; the extra length shows that the system's
  // explanation was added to it.
  EXPECT_GT(text.size(), missingFile("opus.dll").size()) << "the system's reason is missing: " << text;
  EXPECT_FALSE(audio.holdsOpus());
}

TEST(NativeAudioLoad, MissingExportIsTheLookupError) {
  if (!productLibrariesPresent()) GTEST_SKIP() << "libsrt not available to this build";
  NativeLibraryFiles files = productFiles();
  files.opus = files.srt;  // loads, but exports none of libopus' functions
  NativeAudio audio(files);
  auto r = audio.load();
  ASSERT_FALSE(r);
  // Opening succeeded, so the failure comes from looking up the first missing function, and the
  // error names it.
  EXPECT_NE(r.error().text.find("opus_encoder_create"), std::string::npos) << r.error().text;
}

// closeNativeAudio's waits: the native send task, then the receive
// sessions; either one stuck past its limit leaves everything loaded.
TEST(NativeAudioClose, ReleasesOnlyWhenEveryLinkHasEnded) {
  if (!productLibrariesPresent()) GTEST_SKIP() << "libopus/libsrt not available to this build";
  struct Case {
    const char* name;
    bool sendEnds;
    bool receiveEnds;
    // True only if both waits end in time; it is also what close() must return.
    bool released;
  };
  const Case cases[] = {
      {"both end", true, true, true},
      {"send task stuck", false, true, false},
      {"receive session stuck", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeAudio audio(productFiles());
    auto r = audio.load();
    ASSERT_TRUE(r) << r.error().text;
    const NativeAudioAPI* api = *r;

    // wait() gives false when the deadline passes with the signal still open, which is how a link
    // that never ends is played.
    base::Signal sendEnded, receiveIdle;  // a stuck link never closes its signal
    std::atomic<bool> cancelled{false};
    // Written without a lock, so it depends on close() making its calls one after another.
    std::vector<std::string> order;
    NativeLinks links{
        [&] {
          cancelled = true;
          order.push_back("cancel");
          // The send task ends only in response to the cancel. If close() waited before
          // cancelling, even the row where both end would time out.
          if (c.sendEnds) sendEnded.close();  // the send task ends once told to
        },
        [&](base::Deadline d) {
          order.push_back("send");
          return sendEnded.wait(d);
        },
        [&](base::Deadline d) {
          order.push_back("receive");
          if (c.receiveEnds) receiveIdle.close();
          return receiveIdle.wait(d);
        }};
    const auto t0 = std::chrono::steady_clock::now();
    // A limit of 200 ms in place of the default keeps the stuck rows short; the 10 s bound below
    // leaves ample room for slow machines.
    EXPECT_EQ(audio.close(links, 200ms), c.released);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(cancelled);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "cancel");
    if (!c.sendEnds) {
      // Two entries are the cancel and the wait for the send task. Once that wait fails nothing
      // can be released, so the receive sessions are not waited for.
      EXPECT_EQ(order.size(), 2u) << "receive sessions waited for after a stuck send";
    }

    if (c.released) {
      EXPECT_EQ(audio.state(), NativeAudio::State::released);
      EXPECT_FALSE(audio.holdsOpus());
    } else {
      EXPECT_EQ(audio.state(), NativeAudio::State::kept);
      EXPECT_TRUE(audio.holdsOpus());
      // libsrt was neither cleaned up nor unloaded: the stuck link's socket
      // calls still work, and the table is still handed out.
      const SrtSocket s = api->createSocket();
      EXPECT_GE(s, 0);
      api->closeSocket(s);
      auto again = audio.load();
      ASSERT_TRUE(again);
      // The pointer given out before close() stays valid, so a link still running can go on using
      // it.
      EXPECT_EQ(*again, api);
      // What the stuck link would leave to the end of the process; the test
      // process goes on, so balance libsrt's start-up here.
      auto cleanup = api->srtFunction<transport::SrtCleanupFn>("srt_cleanup");
      ASSERT_TRUE(cleanup);
      (*cleanup)();
    }
  }
}

// Nothing is ever loaded here, yet both waits are still called, so the default limits can be
// observed without the libraries.
TEST(NativeAudioClose, WaitsThreeSecondsForEach) {
  NativeAudio audio({{missingFile("opus.dll")}, {missingFile("srt.dll")}});
  std::vector<std::chrono::steady_clock::duration> limits;
  NativeLinks links{[] {},
                    [&](base::Deadline d) {
                      // Measures the time left when the wait begins. It can only be at or just
                      // under the limit, because the deadline was fixed slightly earlier; the
                      // lower bound of 2.5 s allows for that gap.
                      limits.push_back(d - std::chrono::steady_clock::now());
                      return true;
                    },
                    [&](base::Deadline d) {
                      limits.push_back(d - std::chrono::steady_clock::now());
                      return true;
                    }};
  audio.close(links);
  ASSERT_EQ(limits.size(), 2u);
  for (auto l : limits) {
    EXPECT_LE(l, 3s);
    EXPECT_GT(l, 2500ms);
  }
}

// Closing an unused object counts as a successful release and is just as final: the later load is
// refused with the same text as after a real release, and libopus is not opened.
TEST(NativeAudioClose, BeforeAnyUseReleasesNothingAndLoadsNothingAfter) {
  NativeAudio audio(productFiles());
  EXPECT_TRUE(audio.close(idleLinks()));
  EXPECT_FALSE(audio.holdsOpus());
  EXPECT_EQ(audio.state(), NativeAudio::State::released);
  auto r = audio.load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "transporte de áudio encerrado");
  EXPECT_FALSE(audio.holdsOpus());
}

}  // namespace
