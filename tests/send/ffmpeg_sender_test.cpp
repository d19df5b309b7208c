// The FFmpeg sender's pieces that need no sound: the argument list and the
// statistics writer that turns FFmpeg's standard error into log lines and
// the TX byte counter.
#include "send/ffmpeg_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr const char* kURL = "srt://localhost:8890?mode=caller&transtype=live&latency=300000";

// What FFmpeg 5.1 and 7.1 write, with "-loglevel level+verbose", once the
// MPEG-TS muxer behind the fifo has started: its SRT output is open.
constexpr const char* kOpenedLine = "[mpegts @ 0x55d0c8a1a900] [verbose] service 1 using PCR in pid=256, pcr_period=96ms\n";

struct Collected {
  std::string log;
  std::atomic<int64_t> bytes{0};
  int openedCalls = 0;
  send::sendStatsWriter writer;
  explicit Collected(send::FFmpegStats stats = send::FFmpegStats::muxPre)
      : writer([this](std::string_view t) { log += t; }, bytes, stats, [this] { ++openedCalls; }) {}
  // FFmpeg's SRT output has opened.
  void open() {
    writer.Write(kOpenedLine);
    EXPECT_TRUE(writer.opened());
    EXPECT_TRUE(log.empty()) << log;
  }
};

TEST(FFmpegSenderArgsTest, ProductListHasEveryArgumentInItsPlace) {
  const auto a = send::ffmpegSenderArgs("Microfone (USB)", "estudio_1", 128, kURL);
  // The product's list: verbose, tagged logging without the progress line
  // (for the line that tells the SRT output is open), and -nostdin only
  // where FFmpeg is not asked to finish through its standard input.
  std::vector<std::string> want = {"-hide_banner"};
  if (send::ffmpegStopInput().empty()) want.push_back("-nostdin");
  for (const char* arg : {"-loglevel", "level+verbose", "-nostats", "-thread_queue_size", "1024"}) want.push_back(arg);
  const auto capture = send::captureInputArgs("Microfone (USB)");
  want.insert(want.end(), capture.begin(), capture.end());
  for (const char* arg :
       {"-filter_complex",
        "[0:a:0]aformat=sample_fmts=s16:sample_rates=48000:channel_layouts=mono,asplit=2[tx][meter]", "-map",
        "[tx]", "-vn", "-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k", "-stats_mux_pre", "pipe:2",
        "-stats_mux_pre_fmt", "SV_TX:{size}", "-f", "fifo", "-fifo_format", "mpegts", "-queue_size", "24",
        "-drop_pkts_on_overflow", "1", "-muxdelay", "0", "-muxpreload", "0", "-format_opts",
        "mpegts_flags=+resend_headers:srt_streamid=publish\\:estudio_1:timeout=5000000", kURL, "-map", "[meter]",
        "-vn", "-c:a", "pcm_s16le", "-flush_packets", "1", "-f", "s16le", "pipe:1"}) {
    want.push_back(arg);
  }
  EXPECT_EQ(a, want);
  ASSERT_EQ(capture.size(), 6u);
#ifdef _WIN32
  EXPECT_EQ(send::ffmpegStopInput(), "q");
  EXPECT_EQ(a.size(), 52u);
  EXPECT_EQ(capture[1], "dshow");
  EXPECT_EQ(capture[5], "audio=Microfone (USB)");
#else
  EXPECT_EQ(send::ffmpegStopInput(), "");
  EXPECT_EQ(a.size(), 53u);
  EXPECT_EQ(capture[1], "pulse");
  EXPECT_EQ(capture[5], "Microfone (USB)");
#endif
}

TEST(FFmpegSenderArgsTest, OlderFFmpegCountsPacketsThroughDebugLines) {
  const auto a = send::ffmpegSenderArgs("x", "estudio", 96, kURL, send::FFmpegStats::debugTs);
  auto has = [&](const std::string& s) { return std::find(a.begin(), a.end(), s) != a.end(); };
  EXPECT_FALSE(has("-stats_mux_pre"));
  EXPECT_TRUE(has("-debug_ts"));
  EXPECT_TRUE(has("-nostats"));  // a progress line without line feeds would flood the log
  const auto level = std::find(a.begin(), a.end(), "-loglevel");
  ASSERT_NE(level, a.end());
  EXPECT_EQ(*(level + 1), "repeat+level+verbose");
  EXPECT_EQ(a.back(), "pipe:1");
  EXPECT_TRUE(has("96k"));
  EXPECT_TRUE(has(send::srtFormatOptions("estudio")));
}

TEST(FFmpegSenderArgsTest, SendIDCannotAddOptions) {
  // A hand-edited config.ini may hold anything; FFmpeg's option strings
  // treat "\" as an escape, ":" and "=" as separators and "'" as a quote.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"estudio-1.b_2", "estudio-1.b_2"},
      {"x:timeout=1", "x\\:timeout\\=1"},
      {"a\\", "a\\\\"},
      {"'q'", "\\'q\\'"},
      {" sp ", "\\ sp\\ "},
  };
  for (const auto& [id, escaped] : cases) {
    EXPECT_EQ(send::escapeFFmpegOptionValue(id), escaped) << id;
    EXPECT_EQ(send::srtFormatOptions(id),
              "mpegts_flags=+resend_headers:srt_streamid=publish\\:" + escaped + ":timeout=5000000");
  }
}

// With a passphrase: where FFmpeg may be told it (Windows), its SRT output's
// options carry it, escaped like the ID; elsewhere (Linux, where every
// local user reads /proc/PID/cmdline) no argument holds any of it and the
// transport stream goes to the engine's pipe. The rest of the list is the
// product's either way.
TEST(FFmpegSenderArgsTest, PassphraseReachesFFmpegOnlyWhereItsCommandLineIsPrivate) {
  const core::LinkSecret secret{*core::Passphrase::from("frase:com=sinais 1"), *core::KeyLength::fromBytes(32)};
  const auto plain = send::ffmpegSenderArgs("x", "estudio", 96, kURL);
  const auto a = send::ffmpegSenderArgs("x", "estudio", 96, kURL, send::FFmpegStats::muxPre, secret);
  ASSERT_EQ(a.size(), plain.size());
  const auto optionsAt = std::find(plain.begin(), plain.end(), "-format_opts") - plain.begin() + 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (static_cast<std::ptrdiff_t>(i) == optionsAt || static_cast<std::ptrdiff_t>(i) == optionsAt + 1) continue;
    EXPECT_EQ(a[i], plain[i]) << i;
  }
  if (send::ffmpegTakesPassphraseOnCommandLine()) {
    EXPECT_EQ(a[optionsAt], send::srtFormatOptions("estudio") + ":passphrase=frase\\:com\\=sinais\\ 1:pbkeylen=32");
    EXPECT_EQ(a[optionsAt + 1], kURL);
  } else {
    for (const auto& arg : a) EXPECT_EQ(arg.find("frase"), std::string::npos) << arg;
    EXPECT_EQ(a[optionsAt], "mpegts_flags=+resend_headers");
    EXPECT_EQ(a[optionsAt + 1], send::kEnginePublishesURL);
  }
}

TEST(SendStatsWriterTest, StatisticsAndDiagnosticLines) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    int64_t bytes;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"number split across writes", {"SV_TX:12", "34\n"}, 1234, ""},
      {"space and CR", {"SV_TX: 250\r\n"}, 250, ""},
      {"several in one block", {"SV_TX:1\nSV_TX:2\nSV_TX:3\n"}, 6, ""},
      {"not a number", {"SV_TX:abc\nSV_TX:12x\nSV_TX:\n"}, 0, ""},
      {"zero and negative", {"SV_TX:0\nSV_TX:-5\n"}, 0, ""},
      {"diagnostic keeps its CR", {"[srt @ 0x1] Connection refused\r\n"}, 0, "[srt @ 0x1] Connection refused\r\n"},
      {"no colon is a diagnostic", {"SV_TX 12\n"}, 0, "SV_TX 12\n"},
      {"mixed, line completed later", {"warn one\nSV_TX:7\nwarn", " two\n"}, 7, "warn one\nwarn two\n"},
      // A nonsense size stops the counter at its largest value instead of
      // wrapping it round to a negative total (found by the fuzzer).
      {"no wrap past the largest count", {"SV_TX:9223372036854775807\nSV_TX:1\nSV_TX:370\n"},
       std::numeric_limits<int64_t>::max(), ""},
  };
  for (const auto& c : cases) {
    Collected w;
    w.open();
    for (const auto& b : c.blocks) EXPECT_EQ(w.writer.Write(b), b.size()) << c.name;
    EXPECT_EQ(w.bytes.load(), c.bytes) << c.name;
    EXPECT_EQ(w.log, c.log) << c.name;
    EXPECT_TRUE(w.writer.pending().empty()) << c.name;
  }
}

TEST(SendStatsWriterTest, LongRunWithoutLineFeedGoesToTheLogUnchanged) {
  Collected w;
  std::string block(70000, 'x');
  for (std::size_t i = 0; i < block.size(); i += 97) block[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(w.writer.Write(block), block.size());
  EXPECT_TRUE(w.writer.pending().empty());
  EXPECT_EQ(w.log, block);

  // Below the limit the text waits for its line feed.
  EXPECT_EQ(w.writer.Write(std::string(1000, 'y')), 1000u);
  EXPECT_EQ(w.writer.pending().size(), 1000u);
  EXPECT_EQ(w.log.size(), block.size());
}

TEST(SendStatsWriterTest, DebugLinesOfAnOlderFFmpeg) {
  // As FFmpeg 5.1 writes them with -debug_ts and "-loglevel repeat+level+verbose"
  // once its SRT output is open: the AAC branch's packets (about 270 bytes
  // per 21.3 ms) count, the PCM copy's (2048 bytes per 21.3 ms) and every
  // other info or verbose line do not; warnings reach the log as they would
  // read without the level tag.
  const std::string text =
      std::string(kOpenedLine) +
      "[info] Stream mapping:\n"
      "[info] muxer <- type:audio pkt_pts:0 pkt_pts_time:0 pkt_dts:0 pkt_dts_time:0 duration:1024 "
      "duration_time:0.0213333 size:2048\n"
      "[info] muxer <- type:audio pkt_pts:-1024 pkt_pts_time:-0.0213333 pkt_dts:-1024 pkt_dts_time:-0.0213333 "
      "duration:1024 duration_time:0.0213333 size:299\n"
      "[mpegts @ 0x55adf34a78c0] [warning] frame size not set\r\n"
      "[info] encoder -> type:audio pkt_pts:0 pkt_pts_time:0 size:370\n"
      "[info] muxer <- type:audio pkt_pts:0 pkt_pts_time:0 pkt_dts:0 pkt_dts_time:0 duration:1024 "
      "duration_time:0.0213333 size:370\n"
      "[error] Error opening input files: No such entity\n"
      "no tag at all\n";
  // Split at every position a pipe might cut it.
  for (std::size_t cut : {std::size_t{1}, std::size_t{37}, text.size() / 2}) {
    Collected c(send::FFmpegStats::debugTs);
    c.writer.Write(text.substr(0, cut));
    c.writer.Write(text.substr(cut));
    EXPECT_EQ(c.bytes.load(), 299 + 370) << cut;
    EXPECT_EQ(c.openedCalls, 1) << cut;
    EXPECT_EQ(c.log,
              "[mpegts @ 0x55adf34a78c0] frame size not set\r\n"
              "Error opening input files: No such entity\n"
              "no tag at all\n")
        << cut;
  }
}

// FFmpeg hands its packets to the fifo muxer before the SRT output is open
// (and whether or not it ever opens); only the MPEG-TS muxer behind the fifo
// tells that it is. Lines as FFmpeg 5.1 wrote them to an address where
// nothing listened, then to a listener.
TEST(SendStatsWriterTest, PacketsCountOnlyOnceTheSrtOutputIsOpen) {
  const std::string failing =
      "[info] Output #0, fifo, to 'srt://127.0.0.9:8890?mode=caller&transtype=live&latency=300000':\n"
      "[graph_0_in_0_0 @ 0x555c044d5c40] [verbose] tb:1/48000 samplefmt:s16 samplerate:48000 chlayout:mono\n"
      "[fifo @ 0x555c044c7840] [warning] FIFO queue full\n"
      "[srt @ 0x7f49a4000f40] [error] Connection to srt://127.0.0.9:8890 failed: Input/output error\n"
      "[fifo @ 0x555c044c7840] [error] Error opening srt://127.0.0.9:8890: Input/output error\n"
      "[error] av_interleaved_write_frame(): Input/output error\n"
      "[verbose] No more output streams to write to, finishing.\n"
      "    Last message repeated 1 times\n"
      "[AVIOContext @ 0x555c044d23c0] [verbose] Statistics: 34615296 bytes written, 0 seeks, 16902 writeouts\n";
  const std::string failingLog =
      "[fifo @ 0x555c044c7840] FIFO queue full\n"
      "[srt @ 0x7f49a4000f40] Connection to srt://127.0.0.9:8890 failed: Input/output error\n"
      "[fifo @ 0x555c044c7840] Error opening srt://127.0.0.9:8890: Input/output error\n"
      "av_interleaved_write_frame(): Input/output error\n";
  const std::string opened =
      "[mpegts @ 0x56007721a900] [warning] frame size not set\n"
      "[mpegts @ 0x56007721a900] [verbose] muxrate VBR, sdt every 500 ms, pat/pmt every 100 ms\n";
  const std::string aacPacket =
      "[info] muxer <- type:audio pkt_pts:0 pkt_pts_time:0 pkt_dts:0 pkt_dts_time:0 duration:1024 "
      "duration_time:0.0213333 size:300\n";
  const struct {
    send::FFmpegStats mode;
    std::string packet;
  } modes[] = {{send::FFmpegStats::muxPre, "SV_TX:300\n"}, {send::FFmpegStats::debugTs, aacPacket}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode == send::FFmpegStats::muxPre ? "muxPre" : "debugTs");
    Collected w(m.mode);
    w.writer.Write(m.packet + m.packet);
    w.writer.Write(failing);
    w.writer.Write(m.packet);
    EXPECT_FALSE(w.writer.opened());
    EXPECT_EQ(w.openedCalls, 0);
    EXPECT_EQ(w.bytes.load(), 0);
    EXPECT_EQ(w.log, failingLog);

    Collected ok(m.mode);
    ok.writer.Write(m.packet);
    ok.writer.Write(opened);
    EXPECT_TRUE(ok.writer.opened());
    EXPECT_EQ(ok.openedCalls, 1);
    EXPECT_EQ(ok.bytes.load(), 0);
    ok.writer.Write(m.packet + m.packet + opened);
    EXPECT_EQ(ok.openedCalls, 1);
    EXPECT_EQ(ok.bytes.load(), 600);
    EXPECT_EQ(ok.log, "[mpegts @ 0x56007721a900] frame size not set\n[mpegts @ 0x56007721a900] frame size not set\n");
  }
}

// Verbose chatter stays out of the log, including FFmpeg's note that it
// folded repeats of such a line; the same note after a warning is kept,
// and a bracket that is not a level tag is part of the line.
TEST(SendStatsWriterTest, OnlyWarningsAndErrorsReachTheLog) {
  Collected w;
  w.writer.Write(
      "[info] Stream mapping:\n"
      "[auto_aresample_0 @ 0x56] [verbose] ch:1 chl:mono fmt:s16 r:48000Hz -> ch:1 chl:mono fmt:fltp r:48000Hz\n"
      "    Last message repeated 2 times\n"
      "[dshow @ 0x1] [warning] real-time buffer too full! frame dropped!\n"
      "    Last message repeated 5 times\n"
      "[debug] x\n[trace] y\n"
      "[fatal] Conversion failed!\n"
      "[srt] not a level\n");
  EXPECT_EQ(w.log,
            "[dshow @ 0x1] real-time buffer too full! frame dropped!\n"
            "    Last message repeated 5 times\n"
            "Conversion failed!\n"
            "[srt] not a level\n");
}

}  // namespace
