// The FFmpeg sender's pieces that need no sound: the argument list and the
// statistics writer that turns FFmpeg's standard error into log lines and
// the TX byte counter.
#include "send/ffmpeg_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr const char* kURL = "srt://localhost:8890?mode=caller&transtype=live&latency=300000";

struct Collected {
  std::string log;
  std::atomic<int64_t> bytes{0};
  send::sendStatsWriter writer;
  explicit Collected(send::FFmpegStats stats = send::FFmpegStats::muxPre)
      : writer([this](std::string_view t) { log += t; }, bytes, stats) {}
};

TEST(FFmpegSenderArgsTest, ProductListHasEveryArgumentInItsPlace) {
  const auto a = send::ffmpegSenderArgs("Microfone (USB)", "estudio_1", 128, kURL);
  ASSERT_EQ(a.size(), 52u);
  // Positions as the list numbers them (1-based).
  const std::vector<std::pair<int, std::string>> rows = {
      {1, "-hide_banner"}, {3, "-loglevel"}, {4, "warning"}, {6, "1024"}, {13, "-filter_complex"},
      {16, "[tx]"}, {21, "aac_low"}, {23, "128k"}, {24, "-stats_mux_pre"}, {25, "pipe:2"},
      {27, "SV_TX:{size}"}, {29, "fifo"}, {33, "24"}, {40, "-format_opts"},
      {41, "mpegts_flags=+resend_headers:srt_streamid=publish\\:estudio_1:timeout=5000000"},
      {42, kURL}, {44, "[meter]"}, {47, "pcm_s16le"}, {51, "s16le"}, {52, "pipe:1"},
  };
  for (const auto& [n, want] : rows) EXPECT_EQ(a[n - 1], want) << "argument " << n;
  const auto capture = send::captureInputArgs("Microfone (USB)");
  ASSERT_EQ(capture.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(a.begin() + 6, a.begin() + 12), capture);
#ifdef _WIN32
  EXPECT_EQ(capture[1], "dshow");
  EXPECT_EQ(capture[5], "audio=Microfone (USB)");
#else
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
  EXPECT_EQ(a[3], "repeat+level+info");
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
  // As FFmpeg 5.1 writes them with -debug_ts and "-loglevel repeat+level+info":
  // the AAC branch's packets (about 270 bytes per 21.3 ms) count, the PCM
  // copy's (2048 bytes per 21.3 ms) and every other info line do not;
  // warnings reach the log as they would read without the level tag.
  Collected w(send::FFmpegStats::debugTs);
  const std::string text =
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
    EXPECT_EQ(c.log,
              "[mpegts @ 0x55adf34a78c0] frame size not set\r\n"
              "Error opening input files: No such entity\n"
              "no tag at all\n")
        << cut;
  }
}

}  // namespace
