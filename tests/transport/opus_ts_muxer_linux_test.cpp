// The muxer's stream read by decoders we did not write: real libopus packets
// go through opusTSMuxer into a file, ffprobe must see one Opus stream (mono,
// 48 kHz) with PTS steps of 1800, and ffmpeg must decode it back into the
// tone that was encoded.
#include "support/test_folder.h"
#include "transport/opus_ts_muxer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "support/tone.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The few libopus entry points the encoder needs, as the public API declares them.
struct OpusEncoderApi {
  using Create = void*(int32_t fs, int channels, int application, int* error);
  using Ctl = int(void* st, int request, ...);
  using Encode = int32_t(void* st, const int16_t* pcm, int frameSize, unsigned char* data, int32_t maxBytes);
  using Destroy = void(void* st);

  platform::DynamicLibrary lib;
  Create* create = nullptr;
  Ctl* ctl = nullptr;
  Encode* encode = nullptr;
  Destroy* destroy = nullptr;

  std::string load() {
    auto opened = platform::DynamicLibrary::open("libopus.so.0");
    if (!opened) return opened.error().text;
    lib = std::move(*opened);
    auto c = lib.function<Create>("opus_encoder_create");
    auto t = lib.function<Ctl>("opus_encoder_ctl");
    auto e = lib.function<Encode>("opus_encode");
    auto d = lib.function<Destroy>("opus_encoder_destroy");
    if (!c || !t || !e || !d) return "libopus: missing export";
    create = *c;
    ctl = *t;
    encode = *e;
    destroy = *d;
    return {};
  }
};


// Runs a fixed command line (only our own temp paths are spliced in) and
// returns its standard output; the exit status goes to `status`.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  status = ::pclose(pipe);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// "key=value" lines of one ffprobe section, e.g. [STREAM] … [/STREAM].
std::vector<std::map<std::string, std::string>> sections(const std::string& text, const std::string& name) {
  std::vector<std::map<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "[" + name + "]") {
      out.emplace_back();
      inside = true;
    } else if (line == "[/" + name + "]") {
      inside = false;
    } else if (inside) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

TEST(OpusTSMuxerWithFFmpeg, RealOpusStreamProbesAndDecodesBackToTheTone) {
  constexpr double kFrequency = 997.0;
  constexpr double kPeakDbfs = -12.0;
  constexpr int kFrames = 150;  // 3 s

  OpusEncoderApi opus;
  const std::string loadError = opus.load();
  ASSERT_EQ(loadError, "");

  // The product's encoder settings: 48 kHz mono, OPUS_APPLICATION_AUDIO,
  // 96 kbit/s constant bit rate, complexity 5.
  int code = -1;
  void* encoder = opus.create(48000, 1, 2049, &code);
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(code, 0);
  struct EncoderGuard {
    OpusEncoderApi& api;
    void* st;
    ~EncoderGuard() { api.destroy(st); }
  } guard{opus, encoder};
  ASSERT_EQ(opus.ctl(encoder, 4002, int32_t{96000}), 0);
  ASSERT_EQ(opus.ctl(encoder, 4006, int32_t{0}), 0);
  ASSERT_EQ(opus.ctl(encoder, 4010, int32_t{5}), 0);

  const std::vector<int16_t> pcm = tone::sineSamples(kFrequency, kPeakDbfs, kFrames * transport::kSamplesPerFrame);
  transport::opusTSMuxer mux;
  Bytes ts;
  std::vector<std::size_t> frameStarts;  // byte offset of each frame's output
  for (int f = 0; f < kFrames; ++f) {
    unsigned char packet[4000];
    const int32_t n = opus.encode(encoder, pcm.data() + f * transport::kSamplesPerFrame,
                                  transport::kSamplesPerFrame, packet, sizeof packet);
    ASSERT_GT(n, 0) << "frame " << f;
    const Bytes out = mux.frame({packet, static_cast<std::size_t>(n)});
    frameStarts.push_back(ts.size());
    ts.insert(ts.end(), out.begin(), out.end());
  }

  // The program tables, read from the bytes: PAT then PMT at the head of
  // frames 0, 5, 10 …, nowhere else; no counter jumps on any PID.
  ASSERT_EQ(ts.size() % 188, 0u);
  std::map<int, int> lastCC;
  int tableFrames = 0;
  for (std::size_t at = 0, f = 0; at < ts.size(); at += 188) {
    while (f + 1 < frameStarts.size() && frameStarts[f + 1] <= at) ++f;
    const int pid = ((ts[at + 1] & 0x1F) << 8) | ts[at + 2];
    const int cc = ts[at + 3] & 0x0F;
    if (lastCC.count(pid)) {
      EXPECT_EQ(cc, (lastCC[pid] + 1) % 16) << "PID " << pid;
    }
    lastCC[pid] = cc;
    const std::size_t offsetInFrame = at - frameStarts[f];
    if (pid == transport::kPATPID) {
      EXPECT_EQ(f % 5, 0u) << "PAT in frame " << f;
      EXPECT_EQ(offsetInFrame, 0u);
      ++tableFrames;
    } else if (pid == transport::kPMTPID) {
      EXPECT_EQ(f % 5, 0u) << "PMT in frame " << f;
      EXPECT_EQ(offsetInFrame, 188u);
    } else {
      EXPECT_EQ(pid, transport::kAudioPID);
    }
    if (offsetInFrame == 0) {
      EXPECT_EQ(pid, f % 5 == 0 ? transport::kPATPID : transport::kAudioPID) << "frame " << f;
    }
  }
  EXPECT_EQ(tableFrames, kFrames / 5);

  fixture::TempFolder dir;
  const fs::path tsFile = dir.path() / "stream.ts";
  const fs::path rawFile = dir.path() / "decoded.raw";
  {
    std::ofstream out(tsFile, std::ios::binary);
    out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
    ASSERT_TRUE(out.good());
  }

  int status = 0;
  const fs::path probeErrors = dir.path() / "probe.err";
  const std::string probe = run("ffprobe -v warning -show_streams -show_packets -select_streams a " +
                                    quoted(tsFile) + " 2>" + quoted(probeErrors),
                                status);
  std::ifstream errIn(probeErrors);
  const std::string probeLog{std::istreambuf_iterator<char>(errIn), std::istreambuf_iterator<char>()};
  ASSERT_EQ(status, 0) << probeLog;
  EXPECT_EQ(probeLog, "") << "ffprobe found nothing to complain about";
  const auto streams = sections(probe, "STREAM");
  ASSERT_EQ(streams.size(), 1u) << probe;
  EXPECT_EQ(streams[0].at("codec_name"), "opus");
  EXPECT_EQ(streams[0].at("channels"), "1");
  EXPECT_EQ(streams[0].at("sample_rate"), "48000");
  EXPECT_EQ(streams[0].at("time_base"), "1/90000");

  const auto packets = sections(probe, "PACKET");
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].at("pts"), std::to_string(1800 * i)) << "packet " << i;
    EXPECT_EQ(packets[i].at("duration"), "1800") << "packet " << i;
  }

  const std::string decodeLog =
      run("ffmpeg -nostdin -v warning -y -i " + quoted(tsFile) + " -f s16le " + quoted(rawFile) + " 2>&1", status);
  ASSERT_EQ(status, 0) << decodeLog;
  EXPECT_EQ(decodeLog, "") << "the demuxer and decoder found nothing to complain about";
  const auto decoded = tone::readRawPCM(rawFile);
  ASSERT_TRUE(decoded.has_value());
  // Nothing lost: every frame decoded (a decoder may or may not honour the
  // start trim of the encoder's look-ahead).
  EXPECT_GE(decoded->size(), kFrames * transport::kSamplesPerFrame - transport::kOpusPreSkip);
  EXPECT_LE(decoded->size(), kFrames * transport::kSamplesPerFrame);

  const auto middle = tone::window(*decoded, 0.5, 2.0);
  ASSERT_EQ(middle.size(), 96000u);
  EXPECT_NEAR(tone::measureFrequency(middle), kFrequency, 1.0);
  EXPECT_NEAR(tone::rmsDbfs(middle), tone::sineRmsDbfs(kPeakDbfs), 1.0);
}

}  // namespace
