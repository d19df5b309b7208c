#include "core/config.h"
#include "platform/user_secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/text.h"
#include "platform/paths.h"
#include "support/config_print.h"
#include "support/test_folder.h"

namespace fs = std::filesystem;

namespace {

using core::LinkId;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();


// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (std::getenv(name_.c_str())) old_ = platform::environmentVariable(name_);
    if (value) platform::setEnvironmentVariable(name_, *value);
    else platform::unsetEnvironmentVariable(name_);
  }
  ~ScopedEnv() {
    if (old_) platform::setEnvironmentVariable(name_, *old_);
    else platform::unsetEnvironmentVariable(name_);
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> dirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A record as a file with nothing in it reads: everything zero except the
// bit rate, which reading always normalises.
core::config blank() {
  core::config c;
  c.Bitrate = 96;
  return c;
}

template <class F>
core::config with(F change) {
  core::config c = blank();
  change(c);
  return c;
}

struct ParseCase {
  const char* name;
  std::string text;
  core::config want;
};

std::vector<ParseCase> parseCases() {
  using core::config;
  return {
      {"EmptyFile", "", blank()},
      {"OnlyAutoConnectTurnsOnEveryLink", "auto_connect=true\n",
       with([](config& c) { c.AutoStart = {true, true, true}; c.AutoConnect = true; })},
      {"AutoConnectWithAutoSendFalseConnectsNothing", "auto_connect=true\nauto_send=false\n", blank()},
      {"PerLinkKeySeenEvenWhenFalseBeforeAutoConnect", "auto_receive1=0\nauto_connect=1\n", blank()},
      {"OnePerLinkKeyDerivesAutoConnect", "auto_receive2=T\n",
       with([](config& c) { c.autoStart(LinkId::receive2) = c.AutoConnect = true; })},
      {"AutoConnectFalseWithNoLinkKey", "auto_connect=false\nstart_windows=True\n",
       with([](config& c) { c.StartWindows = true; })},
      {"Bitrate100", "bitrate=100\n", blank()},
      {"BitrateNotANumber", "bitrate=alto\n", blank()},
      {"BitrateHuge", "bitrate=99999999999999999999999\n", blank()},
      {"BitrateValidWithSign", "bitrate=+256\n", with([](config& c) { c.Bitrate = 256; })},
      {"BitrateNegative", "bitrate=-32\n", blank()},
      {"DeadAirSeconds", "Dead_Air_Seconds = 30\n", with([](config& c) { c.DeadAirSeconds = 30; })},
      {"DeadAirNegativeIsOff", "dead_air_seconds=-5\n", blank()},
      {"DeadAirBeyondADayIsOff", "dead_air_seconds=86401\n", blank()},
      {"DeadAirNotANumberIsOff", "dead_air_seconds=dez\n", blank()},
      {"Latency0StaysRaw", "latency_ms=0\n", blank()},
      {"Latency10000", "latency_ms=10000\n", with([](config& c) { c.LatencyMS = 10000; })},
      {"Latency10001StaysRaw", "latency_ms=10001\n", with([](config& c) { c.LatencyMS = 10001; })},
      {"LatencyNegative", "latency_ms=-5\n", with([](config& c) { c.LatencyMS = -5; })},
      {"LatencyInt64Max", "latency_ms=9223372036854775807\n", with([](config& c) { c.LatencyMS = kMax; })},
      {"LatencyAboveInt64Saturates", "latency_ms=9223372036854775808\n",
       with([](config& c) { c.LatencyMS = kMax; })},
      {"LatencyInt64Min", "latency_ms=-9223372036854775808\n", with([](config& c) { c.LatencyMS = kMin; })},
      {"LatencyBelowInt64Saturates", "latency_ms=-99999999999999999999\n",
       with([](config& c) { c.LatencyMS = kMin; })},
      {"LatencyHugeWithJunkIsNotANumber", "latency_ms=99999999999999999999x\n", blank()},
      {"LatencySignOnly", "latency_ms=+\n", blank()},
      {"LatencyInnerSpace", "latency_ms=- 5\n", blank()},
      {"LatencyHex", "latency_ms=0x10\n", blank()},
      {"CodecMixedCaseOpus", "codec=oPuS\n", with([](config& c) { c.Codec = "opus"; })},
      {"CodecLongSFoldsToS", "codec=OPU\xC5\xBF\n", with([](config& c) { c.Codec = "opus"; })},
      {"CodecOtherIsAac", "codec=vorbis\n", with([](config& c) { c.Codec = "aac"; })},
      {"CodecAacUpper", "codec=AAC\n", with([](config& c) { c.Codec = "aac"; })},
      {"CodecEmptyValueIsAac", "codec=\n", with([](config& c) { c.Codec = "aac"; })},
      {"KeysIgnoreCaseValuesKeepIt", "SEND = AbC\nReCvId=XyZ\nOutPut2=Fone\n",
       with([](config& c) {
           c.id(LinkId::send) = "AbC";
           c.id(LinkId::receive1) = "XyZ";
           c.output(LinkId::receive2) = "Fone";
         })},
      {"DottedCapitalILowersToI", "\xC4\xB0nput=Mic\n", with([](config& c) { c.Input = "Mic"; })},
      {"OnlyFirstEqualsSplits", "send=a=b\nreceive =  x = y  \n",
       with([](config& c) { c.id(LinkId::send) = "a=b"; c.id(LinkId::receive1) = "x = y"; })},
      {"LastOccurrenceWinsAcrossAliases", "send=a\nsendid=b\nrecvid=c\nreceive=d\nreceive2=e\nreceive2=f\n",
       with([](config& c) { c.id(LinkId::send) = "b"; c.id(LinkId::receive1) = "d"; c.id(LinkId::receive2) = "f"; })},
      {"CommentsAndSectionsIgnored",
       "# send=hash\n  #send=hash2\n; comentario\n;send=semi\n[send=section]\n[Sonvale DI Vadir]\nsend=ok\n",
       with([](config& c) { c.id(LinkId::send) = "ok"; })},
      {"LinesWithoutEqualsAndUnknownKeysIgnored", "send\nqualquer=1\nsend_id=x\ninput=Mic\n",
       with([](config& c) { c.Input = "Mic"; })},
      {"UnicodeWhiteSpaceTrimmed", "\xC2\xA0 send\xE2\x80\x83=\t abc\xE3\x80\x80\n\xE2\x80\xA8input=\xC2\x85Mic\n",
       with([](config& c) { c.id(LinkId::send) = "abc"; c.Input = "Mic"; })},
      {"BomSpoilsOnlyTheHeaderLine", "\xEF\xBB\xBF[Sonvale DI Vadir]\nsend=x\n",
       with([](config& c) { c.id(LinkId::send) = "x"; })},
      // A UTF-8 mark at the start of the file is the file's, not the first key's.
      {"Utf8BomStartsTheFileNotTheFirstKey", "\xEF\xBB\xBFsend=x\nreceive=y\n",
       with([](config& c) { c.id(LinkId::send) = "x"; c.id(LinkId::receive1) = "y"; })},
      {"BomInsideTheFileIsNotWhiteSpace", "send=x\n\xEF\xBB\xBFreceive=y\n", with([](config& c) {
          c.id(LinkId::send) = "x";
        })},
      {"OnlyOneBomIsTheFiles", "\xEF\xBB\xBF\xEF\xBB\xBFsend=x\nreceive=y\n", with([](config& c) {
          c.id(LinkId::receive1) = "y";
        })},
      {"CrlfLines", "send=a\r\nreceive=b\r\nauto_send=true\r\n",
       with([](config& c) {
           c.id(LinkId::send) = "a";
           c.id(LinkId::receive1) = "b";
           c.autoStart(LinkId::send) = c.AutoConnect = true;
         })},
      {"LastLineNeedsNoLf", "send=a\nreceive=b", with([](config& c) {
          c.id(LinkId::send) = "a";
          c.id(LinkId::receive1) = "b";
        })},
      {"EmptyValueClearsEarlierOne", "send=a\nsend=\n", blank()},
      {"AllKeys",
       "input=Mic\noutput=Alto-falantes\nsend=envio\nreceive=r1\noutput2=Fone\nreceive2=r2\nbitrate=128\n"
       "codec=opus\nlatency_ms=450\nstart_windows=true\nauto_connect=false\nauto_send=true\n"
       "auto_receive1=false\nauto_receive2=true\n",
       with([](config& c) {
         c.Input = "Mic", c.output(LinkId::receive1) = "Alto-falantes";
         c.id(LinkId::send) = "envio", c.id(LinkId::receive1) = "r1";
         c.output(LinkId::receive2) = "Fone", c.id(LinkId::receive2) = "r2";
         c.Bitrate = 128, c.Codec = "opus", c.LatencyMS = 450;
         c.StartWindows = true, c.autoStart(LinkId::send) = true, c.autoStart(LinkId::receive2) = true;
         c.AutoConnect = true;
       })},
  };
}

class ParseConfig : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseConfig, ReadsAsSpecified) {
  const ParseCase& tc = GetParam();
  EXPECT_EQ(core::parseConfig(tc.text), tc.want);

  // The file reader must agree with the text parser.
  fixture::TempFolder dir;
  const fs::path file = dir.path() / "config.ini";
  writeBytes(file, tc.text);
  EXPECT_EQ(core::readConfigFile(file), tc.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseConfig, testing::ValuesIn(parseCases()),
                         [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

TEST(ParseConfig, BooleanWords) {
  struct Case {
    const char* word;
    bool want;
  };
  const Case cases[] = {
      {"1", true},      {"t", true},      {"T", true},       {"TRUE", true},   {"true", true},
      {"True", true},   {"0", false},     {"f", false},      {"F", false},     {"FALSE", false},
      {"false", false}, {"False", false}, {"tRUE", false},   {"yes", false},   {"on", false},
      {"2", false},     {"", false},      {"\"true\"", false}, {"verdadeiro", false},
  };
  for (const auto& tc : cases) {
    // true before, so a word read as false really turns the switch off.
    const auto c = core::parseConfig(std::string("start_windows=true\nauto_send=1\nstart_windows=") + tc.word +
                                      "\nauto_send=" + tc.word + "\n");
    EXPECT_EQ(c.StartWindows, tc.want) << tc.word;
    EXPECT_EQ(c.autoStart(LinkId::send), tc.want) << tc.word;
    EXPECT_EQ(c.AutoConnect, tc.want) << tc.word;
  }
}

// A line longer than 64 KiB is skipped and reading goes on: the settings on
// both sides of it survive (the next save would otherwise drop the ones
// after it for good). The file reader sees the line in pieces, so both
// readers are checked at several lengths around the limit.
TEST(ParseConfig, LongLineIsSkippedAndReadingGoesOn) {
  constexpr size_t kLimit = 64 * 1024;
  struct Case {
    size_t lineLength;  // bytes before the line end, "input=" included
    const char* ending;
    bool kept;
  };
  const Case cases[] = {
      {kLimit, "\n", true},      {kLimit, "\r\n", true},      {kLimit + 1, "\n", false},
      {kLimit + 1, "\r\n", false}, {kLimit, "", true},          {kLimit + 1, "", false},
      {200000, "\n", false},     {3 * kLimit + 7, "\r\n", false},
  };
  fixture::TempFolder dir;
  for (const auto& tc : cases) {
    const std::string longLine = "input=" + std::string(tc.lineLength - 6, 'x');
    std::string text = "auto_connect=true\nsend=antes\n" + longLine + tc.ending;
    if (*tc.ending) text += "receive=depois\nauto_send=false\n";

    core::config want = blank();
    want.id(LinkId::send) = "antes";
    if (tc.kept) want.Input = longLine.substr(6);
    if (*tc.ending) {
      want.id(LinkId::receive1) = "depois";  // and auto_send=false switches every link off
    } else {
      want.AutoStart = {true, true, true}; want.AutoConnect = true;
    }
    const std::string label = std::to_string(tc.lineLength) + (*tc.ending == '\r' ? " crlf" : *tc.ending ? " lf" : " eof");
    EXPECT_EQ(core::parseConfig(text), want) << label;
    const fs::path file = dir.path() / "config.ini";
    writeBytes(file, text);
    EXPECT_EQ(core::readConfigFile(file), want) << label;
  }
}

// Notepad's "Unicode" saves UTF-16 with its mark; either byte order reads
// as the same file in UTF-8 does. The file is long enough that the reader
// gets it in two pieces, cut inside a character made of a surrogate pair.
TEST(ReadConfig, Utf16WithItsMarkReadsLikeUtf8) {
  const core::config c{.AutoStart = {true, false, true}, .LatencyMS = 450, .StartWindows = true,
                       .AutoConnect = true, .Codec = "opus",
                       // "[Sonvale DI Vadir]\r\n" and "input=" are 26 units: the pair's first half
                       // is unit 32766 after the mark, the last one of the first 64 KiB piece.
                       .Input = std::string(32740, 'x') + "\xF0\x9F\x8E\x99",  // U+1F399, a studio microphone
                       .Output = {"Padrão do sistema", "Alto-falantes (Áudio USB)"},
                       .StreamID = {"estudio.a", "volta-1", "volta_2"}, .Bitrate = 128};
  std::string utf8 = core::formatConfig(c);
  // Windows line ends, as Notepad writes them.
  std::string crlf;
  for (const char ch : utf8) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const std::u16string units = base::utf16(crlf);
  ASSERT_EQ(units[26 + 32740], char16_t(0xD83C));

  fixture::TempFolder dir;
  const fs::path file = dir.path() / "config.ini";
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "UTF-16LE" : "UTF-16BE");
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t u : units) {
      const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
      bytes += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    writeBytes(file, bytes);
    const core::config read = core::readConfigFile(file);
    // (Compared without printing: the input name is 32 KiB long.)
    EXPECT_TRUE(read == core::parseConfig(utf8));
    EXPECT_TRUE(read.Input == c.Input) << read.Input.size();
    EXPECT_EQ(read.output(LinkId::receive1), "Padrão do sistema");
    EXPECT_TRUE(read.autoStart(LinkId::send) && read.autoStart(LinkId::receive2) && read.StartWindows);
    EXPECT_TRUE(core::parseConfig(bytes) == read);

    // The next save keeps every setting, and writes UTF-8 as always, with no
    // copy: this file was read.
    core::GlobalConfig g(file);
    g.store(g.load());
    EXPECT_TRUE(fixture::readFile(file) == core::formatConfig(read));
    EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"config.ini"});
  }
}

// A UTF-16 file cut in the middle of a character, or with a lone half of a
// pair, still gives every whole line.
TEST(ParseConfig, Utf16CutShortKeepsTheWholeLines) {
  const std::string le = std::string("\xFF\xFE") + std::string("s\0e\0n\0d\0=\0a\0\n\0", 14) +
                         std::string("r\0e\0c\0v\0i\0d\0=\0", 14) + "\x3C\xD8" + "b";
  const core::config c = core::parseConfig(le);
  EXPECT_EQ(c.id(LinkId::send), "a");
  EXPECT_EQ(c.id(LinkId::receive1), "\xEF\xBF\xBD\xEF\xBF\xBD");  // the lone half and the odd byte, each U+FFFD
  EXPECT_EQ(core::parseConfig("\xFF\xFE"), blank());
  EXPECT_EQ(core::parseConfig("\xFE\xFF\0"), blank());  // one odd byte: a U+FFFD line, no key
}

// A config.ini that could not be read is never replaced without its bytes
// kept beside it: the operator's settings in a form we do not know are not
// ours to lose. A file that was read gets no copy.
TEST(WriteConfig, UnreadableFileIsKeptBesideBeforeTheSave) {
  auto utf32 = [](std::string_view ascii) {
    std::string out = std::string("\xFF\xFE\0\0", 4);
    for (const char ch : ascii) out += std::string{ch, '\0', '\0', '\0'};
    return out;
  };
  auto utf16NoMark = [](std::string_view ascii) {
    std::string out;
    for (const char ch : ascii) out += std::string{ch, '\0'};
    return out;
  };
  const std::string settings = "[Sonvale DI Vadir]\r\nsend=estudio\r\nreceive=volta\r\nauto_send=true\r\n";
  const struct {
    const char* name;
    std::string bytes;
    bool kept;
  } cases[] = {
      {"UTF-32 with its mark", utf32(settings), true},
      {"UTF-16 without a mark", utf16NoMark(settings), true},
      {"binary", std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03\xCB\x48\xCD\xC9\xC9\x07\0", 17), true},
      {"only unknown keys", "volume=7\n", true},
      {"UTF-16 with its mark", "", false},  // filled below
      {"empty", "", false},
      {"only a section and comments", "[Sonvale DI Vadir]\n# nada\n\n", false},
      {"one known key", "lixo\nsend=a\n", false},
  };
  for (auto tc : cases) {
    SCOPED_TRACE(tc.name);
    if (std::string_view(tc.name) == "UTF-16 with its mark") tc.bytes = "\xFF\xFE" + utf16NoMark(settings);
    fixture::TempFolder dir;
    const fs::path file = dir.path() / "config.ini";
    writeBytes(file, tc.bytes);

    core::GlobalConfig g(file);
    core::config c = g.load();
    c.id(LinkId::receive2) = "novo";
    g.store(c);
    EXPECT_EQ(fixture::readFile(file), core::formatConfig(c));
    const std::string log = fixture::readFile(dir.path() / "divadir.log");
    if (!tc.kept) {
      EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"config.ini"});
      continue;
    }
    EXPECT_EQ(fixture::readFile(dir.path() / "config.ini.bak"), tc.bytes);
    EXPECT_EQ(fixture::countOf(log, "config.ini estava ilegível; cópia guardada em config.ini.bak\n"), 1u) << log;

    // What was written is read: the next save makes no copy.
    g.store(g.load());
    EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"config.ini", "config.ini.bak", "divadir.log"}));

    // Unreadable again later: a new name, the older copy untouched.
    writeBytes(file, "\x01\x02\x03");
    g.store(g.load());
    EXPECT_EQ(fixture::readFile(dir.path() / "config.ini.bak"), tc.bytes);
    EXPECT_EQ(fixture::readFile(dir.path() / "config.ini.bak.1"), "\x01\x02\x03");
    EXPECT_EQ(fixture::countOf(fixture::readFile(dir.path() / "divadir.log"), "cópia guardada em config.ini.bak.1\n"),
              1u);
  }
}

// A save that fails says why in divadir.log, in one line after the header.
TEST(WriteConfig, FailureWritesOneLogLineWithTheReason) {
  fixture::TempFolder dir;
  const fs::path file = dir.path() / "config.ini";
  fs::create_directory(file);  // config.ini is a folder: the replace cannot be done
  core::writeConfigFile(file, core::config{});
  EXPECT_TRUE(fs::is_directory(file));
  const std::string log = fixture::readFile(dir.path() / "divadir.log");
  const size_t at = log.find("] --- sessão ---\n");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at + std::string_view("] --- sessão ---\n").size());
  EXPECT_TRUE(line.starts_with("Falha ao salvar as configurações: não foi possível substituir ")) << line;
  EXPECT_NE(line.find(file.string()), std::string::npos) << line;
  EXPECT_EQ(fixture::countOf(line, "\n"), 1u) << line;
  EXPECT_TRUE(line.ends_with("\n"));
  // Nothing but the folder and the log: the temporary went away.
  EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"config.ini", "divadir.log"}));
}

// A save killed between creating its temporary and renaming it leaves the
// temporary behind; a later save removes it once it is old enough that no
// writer can still hold it — and nothing else.
TEST(WriteConfig, RemovesOnlyItsOwnStaleTemporaries) {
  fixture::TempFolder dir;
  const fs::path file = dir.path() / "config.ini";
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(1);
  const struct {
    const char* name;
    fs::file_time_type written;
    bool removed;
  } cases[] = {
      {".config.ini.tmp-4242-0-0badf00d", old, true},
      {".config.ini.tmp-1-17-00000000", old, true},
      {".config.ini.tmp-4242-1-0badf00e", now, false},  // another save may be writing it right now
      {".config.ini.tmp-4242-0-0badf00", old, false},   // not our form
      {".config.ini.tmp-4242-0-0BADF00F", old, false},  // a name of its own: Windows folds case
      {".config.ini.tmp-4242-0-0badf00d.x", old, false},
      {".config.ini.tmp-x-0-0badf00d", old, false},
      {"config.ini.tmp-4242-0-0badf00d", old, false},
      {".outro.ini.tmp-4242-0-0badf00d", old, false},
      {".config.ini.tmp-", old, false},
  };
  for (const auto& c : cases) {
    writeBytes(dir.path() / c.name, "");
    fs::last_write_time(dir.path() / c.name, c.written);
  }
  fs::create_directory(dir.path() / ".config.ini.tmp-9-9-99999999");  // only files are ours
#ifdef _WIN32
  // MinGW's C library cannot date a folder back: there the folder is only
  // as old as the test.
  std::error_code ec;
  fs::last_write_time(dir.path() / ".config.ini.tmp-9-9-99999999", old, ec);
#else
  fs::last_write_time(dir.path() / ".config.ini.tmp-9-9-99999999", old);
#endif

  core::writeConfigFile(file, core::config{});
  EXPECT_EQ(fixture::readFile(file), core::formatConfig(core::config{}));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ".config.ini.tmp-9-9-99999999"));
}

TEST(ReadConfig, MissingFileGivesAllZeroRecord) {
  fixture::TempFolder dir;
  EXPECT_EQ(core::readConfigFile(dir.path() / "nada" / "config.ini"), core::config{});
}

TEST(FormatConfig, AllFourteenKeysInOrderWithEffectiveValues) {
  EXPECT_EQ(core::formatConfig(core::config{}),
            "[Sonvale DI Vadir]\ninput=\noutput=\nsend=\nreceive=\noutput2=\nreceive2=\nbitrate=96\n"
            "codec=aac\nlatency_ms=300\nstart_windows=false\nauto_connect=false\nauto_send=false\n"
            "auto_receive1=false\nauto_receive2=false\n");

  core::config c;
  c.autoStart(LinkId::send) = true;
  c.autoStart(LinkId::receive2) = true;
  c.LatencyMS = 0;  // written as the effective 300
  c.StartWindows = true;
  c.AutoConnect = true;
  c.Codec = "OPUS";
  c.Input = "Microfone (USB Audio)";
  c.output(LinkId::receive1) = "Padrão do sistema";
  c.output(LinkId::receive2) = "Alto-falantes";
  c.id(LinkId::send) = "estudio.a";
  c.id(LinkId::receive1) = "a=b";
  c.id(LinkId::receive2) = "r2";
  c.Bitrate = 192;
  EXPECT_EQ(core::formatConfig(c),
            "[Sonvale DI Vadir]\ninput=Microfone (USB Audio)\noutput=Padrão do sistema\nsend=estudio.a\n"
            "receive=a=b\noutput2=Alto-falantes\nreceive2=r2\nbitrate=192\ncodec=opus\nlatency_ms=300\n"
            "start_windows=true\nauto_connect=true\nauto_send=true\nauto_receive1=false\nauto_receive2=true\n");
}

// A file as this program writes it, every key set, reads into a record that
// writes the same bytes again; and a record made of every field reads back
// as itself. Each key is in that file once, so the keys the program reads
// and the keys it writes are the same.
TEST(ConfigKeys, AFullFileReadsAndWritesByteForByte) {
  const std::string full =
      "[Sonvale DI Vadir]\ninput=Microfone (USB Audio)\noutput=Padrão do sistema\nsend=estudio.a\n"
      "receive=volta-1\noutput2=Alto-falantes\nreceive2=volta_2\nbitrate=192\ncodec=opus\nlatency_ms=450\n"
      "start_windows=true\nauto_connect=true\nauto_send=true\nauto_receive1=false\nauto_receive2=true\n"
      "dead_air_seconds=45\npassphrase=frase secreta 1\nkey_length=32\n"
      "status_address=0.0.0.0:9100\n"
      "status_token_sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
      "alarm_url=https://alarmes.example/hook\n"
      "server_b=relay-b.example.net\nsource_a=192.168.0.10\nsource_b=10.0.0.2\n";
  const core::config read = core::parseConfig(full);
  // Where secrets are protected, the next save writes the passphrase in its
  // protected form (tested on its own below); the rest stays byte for byte.
  if (!platform::userSecretsProtected()) EXPECT_EQ(core::formatConfig(read), full);
  EXPECT_EQ(core::parseConfig(core::formatConfig(read)), read);

  const core::config want{.AutoStart = {true, false, true}, .LatencyMS = 450, .StartWindows = true,
                          .AutoConnect = true, .Codec = "opus", .Input = "Microfone (USB Audio)",
                          .Output = {"Padrão do sistema", "Alto-falantes"},
                          .StreamID = {"estudio.a", "volta-1", "volta_2"}, .Bitrate = 192, .DeadAirSeconds = 45,
                          .Passphrase = "frase secreta 1", .KeyLength = 32,
                          .StatusAddress = "0.0.0.0:9100",
                          .StatusTokenSHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                          .AlarmURL = "https://alarmes.example/hook",
                          .ServerB = "relay-b.example.net", .SourceA = "192.168.0.10", .SourceB = "10.0.0.2"};
  EXPECT_EQ(read, want);

  for (const core::ConfigKey& k : core::configKeys()) {
    const std::string line = "\n" + std::string(k.key) + "=";
    const size_t at = full.find(line);
    EXPECT_NE(at, std::string::npos) << k.key;
    EXPECT_EQ(full.find(line, at + 1), std::string::npos) << k.key;
  }
}

// The test printer shows every key: two records that differ in any one
// field print differently.
TEST(ConfigKeys, ThePrinterShowsEveryField) {
  const auto printed = [](const core::config& c) { return testing::PrintToString(c); };
  const std::string plain = printed(blank());
  for (const core::ConfigKey& k : core::configKeys()) {
    core::config c = blank();
    k.read(c, k.flag ? "true" : "32");  // 32: a bit rate, a latency, a dead-air time and a key length
    EXPECT_NE(c, blank()) << k.key;
    EXPECT_NE(printed(c), plain) << k.key;
  }
  core::config deadAir = blank();
  deadAir.DeadAirSeconds = 45;
  EXPECT_NE(printed(deadAir).find("dead_air_seconds=45"), std::string::npos) << printed(deadAir);
}

// Each link's keys are made from its names: every one reads into that
// link's field and no other.
TEST(ConfigKeys, EachLinkReadsItsOwnKeys) {
  for (const core::LinkId link : core::kAllLinks) {
    const core::LinkNames& names = core::linkNames(link);
    SCOPED_TRACE(std::string(names.event));
    core::config want = blank();
    want.id(link) = "x";
    want.autoStart(link) = true;
    if (core::isReceiveLink(link)) want.output(link) = "Fone";
    core::config read = blank();
    for (const auto& [key, value] : {std::pair{names.idKey, "x"}, std::pair{names.autoKey, "true"},
                                     std::pair{names.outputKey, "Fone"}}) {
      if (key.empty()) continue;
      const core::ConfigKey* row = core::findConfigKey(key);
      ASSERT_NE(row, nullptr) << key;
      row->read(read, value);
    }
    EXPECT_EQ(read, want);
  }
}

// A newer text or flag key is left out of the file until it is set; the
// keys every version writes are written however they stand.
TEST(ConfigKeys, NewerTextAndFlagKeysAreWrittenOnlyWhenSet) {
  const core::ConfigKey text{.key = "x", .alsoRead = "",
                             .text = [](core::config& c) -> std::string& { return c.Input; }, .onlyWhenSet = true};
  const core::ConfigKey flag{.key = "y", .alsoRead = "",
                             .flag = [](core::config& c) -> bool& { return c.StartWindows; }, .onlyWhenSet = true};
  core::config c = blank();
  EXPECT_EQ(text.written(c), std::nullopt);
  EXPECT_EQ(flag.written(c), std::nullopt);
  c.Input = "Mic";
  c.StartWindows = true;
  EXPECT_EQ(text.written(c), "Mic");
  EXPECT_EQ(flag.written(c), "true");

  for (const core::ConfigKey& k : core::configKeys()) {
    if (k.text == nullptr && k.flag == nullptr) continue;
    EXPECT_EQ(k.written(blank()).has_value(), !k.onlyWhenSet) << k.key;
  }
}

TEST(FormatConfig, DeadAirIsWrittenOnlyWhenSetAndAfterTheFourteenKeys) {
  core::config c;
  const std::string without = core::formatConfig(c);
  EXPECT_EQ(without.find("dead_air"), std::string::npos);
  c.DeadAirSeconds = 45;
  const std::string with = core::formatConfig(c);
  EXPECT_EQ(with, without + "dead_air_seconds=45\n");
  EXPECT_EQ(core::parseConfig(with).DeadAirSeconds, 45);
  c.DeadAirSeconds = -1;  // off: not written, as a file from before the key
  EXPECT_EQ(core::formatConfig(c), without);
}

// The second path's keys: a file that never set them is written as before,
// byte for byte; once set they follow every older key, read back in any
// letter case, and reach the links as their paths.
TEST(FormatConfig, TwoPathKeysAreWrittenOnlyWhenSet) {
  const std::string older =
      "[Sonvale DI Vadir]\ninput=Mic\noutput=\nsend=ida\nreceive=\noutput2=\nreceive2=\nbitrate=128\n"
      "codec=opus\nlatency_ms=300\nstart_windows=false\nauto_connect=false\nauto_send=false\n"
      "auto_receive1=false\nauto_receive2=false\nalarm_url=https://alarmes.example/x\n";
  const core::config plain = core::parseConfig(older);
  EXPECT_EQ(core::formatConfig(plain), older);
  EXPECT_FALSE(core::linkPathsOf(plain).twoPaths());

  const struct {
    const char* lines;  // as a hand might write them
    core::LinkPaths paths;
    const char* written;
  } cases[] = {
      {"server_b=10.0.0.1\n", {"10.0.0.1", "", ""}, "server_b=10.0.0.1\n"},
      {"SERVER_B = relay-b.example.net\nSource_A=192.168.0.10\n", {"relay-b.example.net", "192.168.0.10", ""},
       "server_b=relay-b.example.net\nsource_a=192.168.0.10\n"},
      {"source_b=10.0.0.2\nserver_b=10.0.0.1\nsource_a=\n", {"10.0.0.1", "", "10.0.0.2"},
       "server_b=10.0.0.1\nsource_b=10.0.0.2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const core::config read = core::parseConfig(older + c.lines);
    EXPECT_EQ(core::linkPathsOf(read), c.paths);
    EXPECT_TRUE(core::linkPathsOf(read).twoPaths());
    EXPECT_EQ(core::formatConfig(read), older + c.written);
    EXPECT_EQ(core::parseConfig(core::formatConfig(read)), read);
  }
}

// The status server's and the alarm's keys: absent from a file that never
// set them, each written on its own line after the older keys once set.
TEST(FormatConfig, StatusAndAlarmKeysAreWrittenOnlyWhenSet) {
  core::config c;
  const std::string without = core::formatConfig(c);
  for (const char* key : {"status_address", "status_token_sha256", "alarm_url"}) {
    EXPECT_EQ(without.find(key), std::string::npos) << key;
  }
  c.StatusAddress = "127.0.0.1:9100";
  c.AlarmURL = "https://alarmes.example/x";
  const std::string with = core::formatConfig(c);
  EXPECT_EQ(with, without + "status_address=127.0.0.1:9100\nalarm_url=https://alarmes.example/x\n");
  const core::config back = core::parseConfig(with);
  EXPECT_EQ(back.StatusAddress, c.StatusAddress);
  EXPECT_EQ(back.StatusTokenSHA256, "");
  EXPECT_EQ(back.AlarmURL, c.AlarmURL);
}

TEST(WriteConfig, CreatesDirectoriesAndRoundTrips) {
  fixture::TempFolder dir;
#ifndef _WIN32
  const mode_t oldMask = ::umask(022);
#endif
  const fs::path file = dir.path() / "a" / "b" / "config.ini";
  core::config c;
  c.autoStart(LinkId::receive1) = true;
  c.AutoConnect = true;
  c.LatencyMS = 10001;
  c.Codec = "Opus";
  c.Input = "Entrada 1";
  c.output(LinkId::receive1) = "Saída";
  c.id(LinkId::send) = "envio";
  c.id(LinkId::receive1) = "r1";
  c.id(LinkId::receive2) = "r2";
  c.Bitrate = 64;
  core::writeConfigFile(file, c);
#ifndef _WIN32
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif

  core::config want = c;
  want.LatencyMS = 300;  // written effective
  want.Codec = "opus";
  EXPECT_EQ(core::readConfigFile(file), want);
  EXPECT_EQ(dirEntries(file.parent_path()), std::vector<std::string>{"config.ini"});  // no temporary left
}

// A save must never rewrite the existing file in place: a second name for the
// old file still shows the old bytes after the save.
TEST(WriteConfig, ReplacesTheFileInsteadOfRewritingIt) {
  fixture::TempFolder dir;
  const fs::path file = dir.path() / "config.ini";
  const std::string oldBytes = "send=antigo\n";
  writeBytes(file, oldBytes);
  std::error_code ec;
  fs::create_hard_link(file, dir.path() / "segundo-nome", ec);
  if (ec) GTEST_SKIP() << "hard links unavailable: " << ec.message();

  core::config c;
  c.id(LinkId::send) = "novo";
  core::writeConfigFile(file, c);
  EXPECT_EQ(fixture::readFile(file), core::formatConfig(c));
  EXPECT_EQ(fixture::readFile(dir.path() / "segundo-nome"), oldBytes);
  EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"config.ini", "segundo-nome"}));
}

// The process dies after the new content is written but before it replaces
// config.ini: the old settings are all there, and the next save works.
TEST(WriteConfig, CrashBetweenWriteAndReplaceKeepsOldFile) {
  fixture::TempFolder dir;
  const fs::path file = dir.path() / "config.ini";
  core::config before;
  before.id(LinkId::send) = "antes";
  before.autoStart(LinkId::send) = before.AutoConnect = true;
  core::writeConfigFile(file, before);
  const std::string oldBytes = fixture::readFile(file);

  core::config during = before;
  during.id(LinkId::send) = "durante";
  auto staged = platform::stageFile(file, core::formatConfig(during));
  ASSERT_TRUE(staged) << staged.error().text;
  // -- crash here: no commit --

  EXPECT_EQ(fixture::readFile(file), oldBytes);
  EXPECT_EQ(core::readConfigFile(file).id(LinkId::send), "antes");
  ASSERT_EQ(staged->temp.parent_path(), file.parent_path());
  EXPECT_NE(staged->temp.filename(), file.filename());
  EXPECT_EQ(fixture::readFile(staged->temp), core::formatConfig(during));  // what was written is complete

  core::config after = before;
  after.id(LinkId::send) = "depois";
  core::writeConfigFile(file, after);
  EXPECT_EQ(fixture::readFile(file), core::formatConfig(after));
  EXPECT_EQ(core::readConfigFile(file).id(LinkId::send), "depois");
  EXPECT_TRUE(fs::exists(staged->temp));  // the leftover was neither used nor in the way
}

TEST(WriteConfig, FailureIsSilentAndChangesNothing) {
  fixture::TempFolder dir;
  const fs::path blocker = dir.path() / "arquivo";
  writeBytes(blocker, "x");
  core::writeConfigFile(blocker / "config.ini", core::config{});  // parent is a file
  EXPECT_EQ(fixture::readFile(blocker), "x");
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"arquivo"});
}

TEST(ConfigDir, LocalAppDataFirst) {
  fixture::TempFolder dir;
  const std::string base = (dir.path() / "local").string();
  ScopedEnv local("LOCALAPPDATA", base);
  EXPECT_EQ(core::configDir(), fs::path(base) / "Sonvale" / "DIVadir");
  EXPECT_EQ(core::configPath(), fs::path(base) / "Sonvale" / "DIVadir" / "config.ini");

  // readConfig / writeConfig follow it.
  core::config c;
  c.id(LinkId::receive2) = "pelo-ambiente";
  core::writeConfig(c);
  EXPECT_TRUE(fs::exists(fs::path(base) / "Sonvale" / "DIVadir" / "config.ini"));
  core::config want = c;
  want.Bitrate = 96;
  want.LatencyMS = 300;
  want.Codec = "aac";
  EXPECT_EQ(core::readConfig(), want);
}

TEST(ConfigDir, EmptyLocalAppDataFallsBackToUserConfigHome) {
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  const fs::path home = platform::userConfigHome();
#ifdef _WIN32
  ASSERT_FALSE(home.empty());  // the roaming application-data folder
  EXPECT_TRUE(home.is_absolute());
#endif
  EXPECT_EQ(core::configDir(), home / "Sonvale" / "DIVadir");
  {
    ScopedEnv empty("LOCALAPPDATA", "");
    EXPECT_EQ(core::configDir(), home / "Sonvale" / "DIVadir");
  }
}

#ifndef _WIN32
TEST(ConfigDir, LinuxBases) {
  struct Case {
    const char* name;
    std::optional<std::string> local, xdg, home;
    fs::path want;
  };
  const Case cases[] = {
      {"local wins", "/l", "/x", "/h", "/l/Sonvale/DIVadir"},
      {"xdg", std::nullopt, "/x", "/h", "/x/Sonvale/DIVadir"},
      {"empty local, xdg", "", "/x", "/h", "/x/Sonvale/DIVadir"},
      {"home", std::nullopt, std::nullopt, "/h", "/h/.config/Sonvale/DIVadir"},
      {"relative xdg is ignored", std::nullopt, "rel", "/h", "/h/.config/Sonvale/DIVadir"},
      {"nothing: relative", std::nullopt, std::nullopt, std::nullopt, "Sonvale/DIVadir"},
  };
  for (const auto& tc : cases) {
    ScopedEnv l("LOCALAPPDATA", tc.local), x("XDG_CONFIG_HOME", tc.xdg), h("HOME", tc.home);
    EXPECT_EQ(core::configDir(), tc.want) << tc.name;
  }
}
#endif

}  // namespace

// The links' passphrase and key length: newer keys, written only when set
// and after every other one, so a file without them stays as it was; a key
// length outside 16, 24, 32 is left out (the default, 16, holds).
TEST(FormatConfig, PassphraseAndKeyLengthAreWrittenOnlyWhenSet) {
  const std::string without = core::formatConfig(core::config{});
  EXPECT_EQ(without.find("passphrase"), std::string::npos);
  EXPECT_EQ(without.find("key_length"), std::string::npos);

  struct Case {
    const char* text;
    int64_t keyLength;     // as read
    bool written;          // key_length= in the file
    int64_t effective;     // the key length the links use
  };
  for (const Case& k : {Case{"key_length=16", 16, true, 16}, Case{"key_length=24", 24, true, 24},
                        Case{"KeyLength=32", 32, true, 32}, Case{"key_length=20", 0, false, 16},
                        Case{"key_length=", 0, false, 16}, Case{"key_length=-32", 0, false, 16}}) {
    const core::config c = core::parseConfig(std::string("passphrase=0123456789\n") + k.text + "\n");
    EXPECT_EQ(c.KeyLength, k.keyLength) << k.text;
    EXPECT_EQ(core::formatConfig(c).find("\nkey_length=") != std::string::npos, k.written) << k.text;
    ASSERT_TRUE(core::linkSecretOf(c)) << k.text;
    EXPECT_EQ(core::linkSecretOf(c)->keyLength.bytes(), k.effective) << k.text;
    EXPECT_EQ(core::linkSecretOf(c)->passphrase.text(), "0123456789");
  }
}

// SRT's rule for a passphrase: 10 to 79 bytes. One outside it encrypts
// nothing (linkSecretOf gives none) but stays in the file as the operator
// wrote it; the command line and the forms refuse it with their message.
TEST(LinkSecret, PassphraseLengthRule) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& k : {Case{"123456789", false}, Case{"1234567890", true}, Case{std::string(79, 'x'), true},
                        Case{std::string(80, 'x'), false}, Case{"", false}, Case{"frase\ncom quebra", false}}) {
    EXPECT_EQ(core::Passphrase::from(k.text).has_value(), k.valid) << k.text.size();
    core::config c;
    c.Passphrase = k.text;
    EXPECT_EQ(core::linkSecretOf(c).has_value(), k.valid) << k.text.size();
    const core::ConfigKey* row = core::findConfigKey("passphrase");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->check(k.text).has_value(), k.valid) << k.text.size();
    if (!k.valid && !k.text.empty()) EXPECT_EQ(row->check(k.text).error().text, core::kInvalidPassphraseText);
  }
}

// Stored protected where the platform can (Windows' data-protection API):
// the file holds no byte of the clear text, reads back as the passphrase,
// and a passphrase written by hand in the clear is read as it stands and
// protected by the next save.
TEST(ConfigFile, PassphraseIsKeptFromOtherEyes) {
  fixture::TempFolder dir;
  const auto file = dir.path() / "config.ini";
  const std::string secret = "senha-do-estudio-42";
  std::ofstream(file, std::ios::binary) << "[Sonvale DI Vadir]\nsend=ida\npassphrase=" + secret + "\n";
  core::config c = core::readConfigFile(file);
  EXPECT_EQ(c.Passphrase, secret);
  core::writeConfigFile(file, c);
  const std::string saved = fixture::readFile(file);
  EXPECT_EQ(core::readConfigFile(file).Passphrase, secret);
  if (platform::userSecretsProtected()) {
    EXPECT_EQ(saved.find(secret), std::string::npos) << "the clear passphrase stayed in the file";
    EXPECT_NE(saved.find("\npassphrase=dpapi:"), std::string::npos);
  } else {
    EXPECT_NE(saved.find("\npassphrase=" + secret + "\n"), std::string::npos);
  }
}

#ifndef _WIN32
// A config.ini with a passphrase or an alarm address is its owner's alone:
// 0600, also when the file was readable by others before; without them the
// mode stays as it was.
TEST(ConfigFile, APassphraseMakesTheFileOwnerOnly) {
  fixture::TempFolder dir;
  const auto file = dir.path() / "config.ini";
  const auto modeOf = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  core::config c;
  c.id(LinkId::send) = "ida";
  core::writeConfigFile(file, c);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  core::writeConfigFile(file, c);
  EXPECT_EQ(modeOf(), 0644u);

  c.Passphrase = "senha-do-estudio-42";
  core::writeConfigFile(file, c);
  EXPECT_EQ(modeOf(), 0600u);
  EXPECT_EQ(core::readConfigFile(file).Passphrase, c.Passphrase);
  EXPECT_EQ(dirEntries(file.parent_path()), std::vector<std::string>{"config.ini"});

  // A new file with a passphrase is never readable by others either.
  std::filesystem::remove(file);
  core::writeConfigFile(file, c);
  EXPECT_EQ(modeOf(), 0600u);

  // An alarm address may carry its receiver's credentials: the same.
  c.Passphrase.clear();
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  c.AlarmURL = "https://alarme:segredo@alarmes.example/gancho";
  core::writeConfigFile(file, c);
  EXPECT_EQ(modeOf(), 0600u);
}
#endif
