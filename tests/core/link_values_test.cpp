// The typed link values: the normalisation of stored values, the checks of
// typed ones (the settings window's latency field, the command line), and
// the stream ID rule.
#include "core/link_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "divadir/build_settings.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Normalization, EffectiveValues) {
  const std::pair<int64_t, int64_t> bitrates[] = {
      {32, 32}, {64, 64}, {96, 96}, {128, 128}, {192, 192}, {256, 256},
      {0, 96},  {31, 96}, {100, 96}, {257, 96}, {-32, 96}, {kMax, 96}, {kMin, 96},
  };
  for (auto [raw, want] : bitrates) EXPECT_EQ(core::Bitrate::orDefault(raw).kbps(), want) << raw;

  const std::pair<int64_t, int64_t> latencies[] = {
      {1, 1}, {300, 300}, {10000, 10000}, {0, 300}, {-1, 300}, {10001, 300}, {kMax, 300}, {kMin, 300},
  };
  for (auto [raw, want] : latencies) EXPECT_EQ(core::Latency::orDefault(raw).ms(), want) << raw;

  const std::pair<const char*, const char*> codecs[] = {
      {"opus", "opus"}, {"OPUS", "opus"}, {"Opus", "opus"}, {"aac", "aac"},   {"", "aac"},
      {"opus ", "aac"}, {"opu", "aac"},   {"opuss", "aac"}, {"mp3", "aac"},
      {"opu\xC5\xBF", "opus"},  // the long s folds into an s
  };
  for (auto [raw, want] : codecs) EXPECT_EQ(core::Codec::fromName(raw).name(), want) << raw;
}

// Every codec is one row of the table: its name, as stored or typed, and its
// list item lead back to it, and what the program shows and starts for it
// is that row's.
TEST(CodecTable, EachRowIsItsCodec) {
  struct Want {
    core::Codec::Kind kind;
    const char* name;
    const char* caption;
    const char* listText;
    core::InputListing inputs;
    core::CodecSender sender;
  };
  const Want wants[] = {
      {core::Codec::aac, "aac", "AAC", "AAC", core::InputListing::ffmpeg, core::CodecSender::ffmpeg},
      {core::Codec::opus, "opus", "OPUS", "Opus nativo", core::InputListing::native, core::CodecSender::nativeOpus},
  };
  ASSERT_EQ(std::size(core::kCodecTable), std::size(wants));
  for (int i = 0; i < static_cast<int>(std::size(wants)); ++i) {
    const Want& w = wants[i];
    const core::Codec codec(w.kind);
    EXPECT_EQ(codec.index(), i) << w.name;
    EXPECT_EQ(codec.name(), w.name);
    EXPECT_STREQ(codec.info().caption, w.caption) << w.name;
    EXPECT_STREQ(codec.info().listText, w.listText) << w.name;
    EXPECT_EQ(codec.info().inputs, w.inputs) << w.name;
    EXPECT_EQ(codec.info().sender, w.sender) << w.name;
    EXPECT_EQ(core::Codec::fromName(w.name), codec) << w.name;
    EXPECT_EQ(core::Codec::parse(w.name).value_or(core::Codec()), codec) << w.name;
    EXPECT_EQ(core::Codec::fromIndex(i), codec) << w.name;
  }
  // Outside the list: no codec; the settings window then saves the default.
  EXPECT_FALSE(core::Codec::fromIndex(-1));
  EXPECT_FALSE(core::Codec::fromIndex(static_cast<int>(std::size(wants))));
  EXPECT_EQ(core::Codec(), core::Codec(core::Codec::aac));
}

TEST(ParseLatency, AcceptsOneToTenThousand) {
  struct Case {
    const char* text;
    int64_t want;  // 0: rejected
  };
  const Case cases[] = {
      {"1", 1},      {"300", 300},     {"10000", 10000}, {" 42 ", 42},      {"\t42\n", 42},
      {"+42", 42},   {"0042", 42},     {"0", 0},         {"10001", 0},      {"", 0},
      {"   ", 0},    {"12a", 0},       {"-5", 0},        {"4 2", 0},        {"+", 0},
      {"-", 0},      {"1e3", 0},       {"42.0", 0},      {"99999999999999999999", 0},
      {"٤٢", 0},  // Arabic-Indic digits are not decimal digits here
  };
  for (const Case& c : cases) {
    const auto got = core::Latency::parse(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(got.has_value()) << '"' << c.text << '"';
      EXPECT_EQ(got.error().text, "Digite uma latência de 1 a 10000 ms.");
    } else {
      ASSERT_TRUE(got.has_value()) << '"' << c.text << '"';
      EXPECT_EQ(got->ms(), c.want) << c.text;
    }
  }
}

// --bitrate and --codec: only what the settings window offers.
TEST(ParseBitrateAndCodec, OnlyTheOfferedChoices) {
  for (const char* ok : {"32", "96", " 256 ", "+128"}) EXPECT_TRUE(core::Bitrate::parse(ok)) << ok;
  for (const char* bad : {"100", "0", "", "96k", "-96"}) {
    const auto got = core::Bitrate::parse(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, "Use uma taxa de 32, 64, 96, 128, 192 ou 256 kbps.");
  }
  EXPECT_EQ(core::Codec::parse(" OPUS ")->kind(), core::Codec::opus);
  EXPECT_EQ(core::Codec::parse("Aac")->kind(), core::Codec::aac);
  for (const char* bad : {"mp3", "", "opu\xC5\xBF"}) {
    const auto got = core::Codec::parse(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, "Use o codec opus ou aac.");
  }
}

TEST(StreamIdRule, HundredBytesOfLettersDigitsDotHyphenUnderscore) {
  const std::string badID = "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs.";
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"estudio1", true},          {"A.b-c_9", true},        {std::string(100, 'x'), true},
      {std::string(101, 'x'), false}, {"", false},          {"a b", false},
      {"ção", false},              {"x:timeout=1", false},   {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    const auto id = core::StreamId::from(c.id);
    EXPECT_EQ(id.has_value(), c.ok) << c.id;
    if (id) {
      EXPECT_EQ(id->text(), c.id);
    } else {
      EXPECT_EQ(id.error().text, badID);
    }
  }
  // An ID field may also be empty: that link is simply not configured.
  EXPECT_TRUE(core::validStreamIDField(""));
  EXPECT_TRUE(core::validStreamIDField("estudio1"));
  EXPECT_FALSE(core::validStreamIDField(" estudio1"));
}

}  // namespace

namespace {

// Host names by their labels, IP literals by the address parser; nothing
// that could add a port, a path or a query of its own.
TEST(ServerHostRule, HostNamesAndAddressLiteralsOnly) {
  const std::string label63(63, 'a');
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"localhost", true},
      {"audio.example.net", true},
      {"audio.example.net.", true},
      {"a-1.b2", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"2001:db8::8890", true},
      {"::ffff:127.0.0.1", true},
      {label63 + ".net", true},
      {long253, true},
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"-a.net", false},
      {"a-.net", false},
      {label63 + "a.net", false},
      {long253 + "c", false},
      {"audio_1.net", false},
      {"relay local", false},
      {"127.0.0.1:8890", false},
      {"127.0.0.1:8890?streamid=publish:outro&x=", false},
      {"[::1]", false},
      {"relay.local/x", false},
      {"relay.local?x", false},
      {"relay.local#x", false},
      {"relay.local&type=AAAA", false},
      {"r\xC3\xA9lay.net", false},
      // A resolver reads a numeric last label as an IPv4 number, with octal,
      // hexadecimal and short forms: only strict dotted decimal is taken.
      {"192.168.1.10", true},
      {"255.255.255.255", true},
      {"audio-1.example.net", true},
      {"127.000.000.010", false},  // would be 127.0.0.8
      {"192.168.001.010", false},
      {"0177.0.0.1", false},
      {"0x7f.0.0.1", false},
      {"127.1", false},
      {"2130706433", false},
      {"1.2.3.4.", false},
      {"256.1.1.1", false},
      {"1.2.3.4.5", false},
      {"relay.0x1f", false},
      {std::string("relay\0.net", 10), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::validServerHost(c.host), c.valid) << c.host;
    const auto st = core::checkServerHost(c.host);
    EXPECT_EQ(st.has_value(), c.valid) << c.host;
    if (!st) {
      EXPECT_EQ(st.error().text, core::kInvalidServerHostText);
    }
  }
  // The build's own host passes.
  EXPECT_TRUE(core::validServerHost(divadir::build::kAudioServerHost)) << divadir::build::kAudioServerHost;
}

}  // namespace
