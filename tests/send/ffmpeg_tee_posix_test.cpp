// The AAC link's two paths where FFmpeg publishes on both itself (the
// Windows program, whose FFmpeg has no pipe to the engine): the tee output
// arguments, checked here with Debian's FFmpeg, which has the same tee and
// fifo muxers, against two real relays. A passphrase with every character
// the option lists treat specially reaches both relays whole, and each
// path's stream is a tone FFmpeg reads back.
//
// Loopback addresses 127.0.0.31 to .34 are this file's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/link_values.h"
#include "send/ffmpeg_sender.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::ChildProcess;

constexpr const char* kURLA = "srt://127.0.0.31:8890?mode=caller&transtype=live&latency=300000";

TEST(FFmpegTeeOutput, EachPathItsFifoAndStreamID) {
  const send::FFmpegPathB b{"srt://10.0.0.2:8890?mode=caller&transtype=live&latency=300000", "estudio_b"};
  const std::vector<std::string> want = {
      "-f", "tee", "-use_fifo", "1", "-fifo_options",
      "queue_size=24:drop_pkts_on_overflow=1:attempt_recovery=1:recover_any_error=1:recovery_wait_time=1.5",
      "-muxdelay", "0", "-muxpreload", "0",
      "[f=mpegts:onfail=ignore:mpegts_flags=+resend_headers:srt_streamid=publish\\\\\\:estudio:timeout=5000000]" +
          std::string(kURLA) +
          "|[f=mpegts:onfail=ignore:mpegts_flags=+resend_headers:srt_streamid=publish\\\\\\:estudio_b:"
          "timeout=5000000]srt://10.0.0.2:8890?mode=caller&transtype=live&latency=300000"};
  EXPECT_EQ(send::ffmpegTeeOutputArgs(kURLA, "estudio", b), want);

  // On Linux the engine publishes both paths: FFmpeg writes to its pipe,
  // with none of the paths' addresses on its command line.
  const auto args = send::ffmpegSenderArgs("x", "estudio", 96, kURLA, send::FFmpegStats::muxPre, std::nullopt, b);
  if (!send::ffmpegPublishesBothPaths()) {
    EXPECT_NE(std::find(args.begin(), args.end(), std::string(send::kEnginePublishesURL)), args.end());
    for (const std::string& arg : args) EXPECT_EQ(arg.find("srt://"), std::string::npos) << arg;
  }
}

class FFmpegTeeTest : public fixture::FolderTest<> {
 protected:
  std::unique_ptr<fixture::RelayProcess> relay(const std::string& address, const std::string& passphraseFile = {}) {
    auto r = fixture::RelayProcess::start({.address = address, .passphraseFile = passphraseFile});
    EXPECT_TRUE(r) << r.error().text;
    return r ? std::move(*r) : nullptr;
  }

  // FFmpeg encoding a 1 kHz sine to AAC as the sender does, out through
  // the tee of both paths.
  std::unique_ptr<ChildProcess> publish(const std::string& a, const std::string& b,
                                        const std::optional<core::LinkSecret>& secret) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                                     "-i", "sine=frequency=1000:sample_rate=48000", "-t", "20", "-map", "0:a",
                                     "-ac", "1", "-c:a", "aac", "-b:a", "96k"};
    const auto tee = send::ffmpegTeeOutputArgs("srt://" + a + ":8890?mode=caller&transtype=live&latency=300000",
                                               "estudio",
                                               {"srt://" + b + ":8890?mode=caller&transtype=live&latency=300000",
                                                "estudio_b"},
                                               secret);
    argv.insert(argv.end(), tee.begin(), tee.end());
    auto p = ChildProcess::start(argv, {.name = "ffmpeg tee"});
    EXPECT_TRUE(p) << p.error().text;
    return p ? std::move(*p) : nullptr;
  }
};

TEST_F(FFmpegTeeTest, BothPathsCarryTheTone) {
  auto a = relay("127.0.0.31");
  auto b = relay("127.0.0.32");
  ASSERT_TRUE(a && b);
  auto sender = publish("127.0.0.31", "127.0.0.32", std::nullopt);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(a->waitForLine("accepted publisher \"estudio\"", 15s)) << a->output() << sender->output();
  ASSERT_TRUE(b->waitForLine("accepted publisher \"estudio_b\"", 15s)) << b->output() << sender->output();
  for (const auto& [address, id] : {std::pair{"127.0.0.31", "estudio"}, std::pair{"127.0.0.32", "estudio_b"}}) {
    const fs::path out = dir_ / (std::string(id) + ".raw");
    auto reader = ChildProcess::start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                       std::string("srt://") + address + ":8890?streamid=read:" + id +
                                           "&mode=caller&transtype=live",
                                       "-t", "3", "-f", "s16le", "-ac", "1", "-ar", "48000", "-y", out.string()},
                                      {.name = std::string("reader ") + id});
    ASSERT_TRUE(reader) << reader.error().text;
    const auto st = (*reader)->waitForExit(45s);
    ASSERT_TRUE(st && st->cleanExit()) << (*reader)->output();
    const auto samples = tone::readRawPCM(out);
    ASSERT_TRUE(samples);
    const auto mid = tone::window(*samples, 0.5, 2.0);
    ASSERT_GE(mid.size(), static_cast<std::size_t>(tone::kSampleRate)) << id;
    EXPECT_NEAR(tone::medianFrequency(mid), 1000.0, 1.0) << id;
  }
}

TEST_F(FFmpegTeeTest, APassphraseReachesBothPathsWhole) {
  const std::string text = "a:b|c\\d=e f&g'h[i]j";
  const fs::path file = dir_ / "senha";
  std::ofstream(file) << text << "\n";
  auto a = relay("127.0.0.33", file.string());
  auto b = relay("127.0.0.34", file.string());
  ASSERT_TRUE(a && b);
  auto passphrase = core::Passphrase::from(text);
  ASSERT_TRUE(passphrase);
  auto sender = publish("127.0.0.33", "127.0.0.34", core::LinkSecret{*passphrase, core::KeyLength::orDefault(0)});
  ASSERT_TRUE(sender);
  EXPECT_TRUE(a->waitForLine("accepted publisher \"estudio\"", 15s)) << a->output() << sender->output();
  EXPECT_TRUE(b->waitForLine("accepted publisher \"estudio_b\"", 15s)) << b->output() << sender->output();
}

}  // namespace
