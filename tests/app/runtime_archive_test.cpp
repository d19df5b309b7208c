/*
 * Unpacks zip archives built in memory into throwaway parent folders, then checks the files, their
 * modes and what is left after a failure. The refusal and failure tests hand over an archive with
 * something wrong in it and expect an error and an empty parent folder, since a half-written
 * runtime directory must not remain. Other tests cover extractions running side by side and the
 * writing of a single entry. The last one compares the archive built into the program with the
 * source files named in the build's manifest.
 */
#include "app/runtime_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime_archive_data.h"
#include "platform/fs_tree.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// A private parent folder for runtime directories, removed afterwards.
class TempParent {
 public:
  // Throws because a constructor has no result to return; GoogleTest reports the exception as a
  // failure of the running test.
  TempParent() {
    auto sys = platform::systemTempDirectory();
    if (!sys) throw std::runtime_error(sys.error().text);
    auto d = platform::createUniqueDirectory(*sys, "divadir-archive-test-", 0700);
    if (!d) throw std::runtime_error(d.error().text);
    path_ = *d;
  }
  // Also runs when an ASSERT leaves the test early. The result is dropped because a destructor has
  // no way to return it.
  ~TempParent() { (void)platform::removeTree(path_); }
  const fs::path& path() const { return path_; }

  // What is inside, by name.
  std::vector<std::string> children() const {
    // Lists the top level only, which is enough here: a leftover runtime directory would itself be
    // a child.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

// A file that can't be opened reads as an empty string, so a caller expecting empty contents has
// to check separately that the file exists, as expectExtracted does.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Build-time paths are Linux paths; under Wine the root of the Linux file
// system is drive Z:.
fs::path hostPath(const std::string& p) {
#ifdef _WIN32
  // "/build/x" becomes "Z:/build/x"; a path that doesn't begin with a slash is left as it is.
  if (!p.empty() && p.front() == '/') return fs::path("Z:" + p);
#endif
  return fs::path(p);
}

// Archive contents that must all be accepted. The first entry is 1 MiB plus 17 bytes, so its size
// is no round multiple of a buffer. Its bytes run from 0 to 15 in pseudo-random order, so they
// compress without collapsing to almost nothing, and the fixed seed gives the same data on every
// run. The list also has an empty file and nested folders that no entry of their own announces.
std::vector<ziptest::Entry> goodEntries() {
  std::string big(1024 * 1024 + 17, '\0');
  std::mt19937 rng(11);
  for (auto& c : big) c = static_cast<char>(rng() % 16);
  return {
      ziptest::file("ffmpeg.exe", big),
      ziptest::file("Sonvale-simbolo-HD.png", "not really a picture"),
      ziptest::file("vlc/plugins/codec/libopus_plugin.dll", "plugin"),
      ziptest::file("vlc/locale/pt_BR/LC_MESSAGES/vlc.mo", "catalogo"),
      ziptest::file("licenses/opus-COPYING.txt", ""),
      // Near misses of the refusal rules: ordinary names all of them.
      ziptest::file("CONSOLE.txt", "1"),
      ziptest::file("com10.log", "2"),
      ziptest::file("COM0", "3"),
      ziptest::file("a..b/..c", "4"),
      ziptest::file("dir//dupla-barra.txt", "5"),
  };
}

// Names are UTF-8 and go through u8string, because on Windows a path made from a plain std::string
// would be read in the ANSI code page. The ASSERT leaves only this helper, not the calling test.
// Contents are compared inside EXPECT_TRUE, so a mismatch doesn't print a megabyte of data.
void expectExtracted(const fs::path& dir, const std::vector<ziptest::Entry>& entries) {
  for (const auto& e : entries) {
    std::string rel = e.name;
    const fs::path p = dir / fs::path(std::u8string(rel.begin(), rel.end()));
    ASSERT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_TRUE(readFile(p) == e.data) << e.name;
  }
}

// Accepts the prefix followed by one or more digits. The size comparison matters: all_of is true
// for an empty range, so the bare prefix would otherwise pass.
bool isRuntimeDirName(const std::string& name) {
  const std::string prefix(app::kRuntimeDirPrefix);
  if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(RuntimeArchive, ExtractsEveryEntryIntoANewDirectory) {
  TempParent parent;
  const auto entries = goodEntries();
  const Bytes zip = ziptest::makeZip(entries);
  auto dir = app::unpackRuntime(zip, parent.path());
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(dir->parent_path(), parent.path());
  EXPECT_TRUE(isRuntimeDirName(dir->filename().string())) << *dir;
  expectExtracted(*dir, entries);
  // The doubled slash in the entry's name counts as a single separator.
  EXPECT_TRUE(fs::is_regular_file(*dir / "dir" / "dupla-barra.txt"));
  ASSERT_TRUE(platform::removeTree(*dir));
  EXPECT_FALSE(fs::exists(*dir));
}

TEST(RuntimeArchive, OwnerOnlyModes) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no mode bits; the folder inherits the temp folder's access list";
#else
  TempParent parent;
  auto dir = app::unpackRuntime(ziptest::makeZip({ziptest::file("a/b/c.txt", "x"), ziptest::file("d.txt", "y")}),
                                  parent.path());
  ASSERT_TRUE(dir) << dir.error().text;
  // Masks the status down to the mode bits, which the checks compare for equality, so one extra
  // group or other bit fails. Folders "a" and "a/b" have no entries of their own; unpacking
  // creates them and must give them the same 0700 as the top.
  const auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  EXPECT_EQ(perms(*dir), fs::perms::owner_all);
  EXPECT_EQ(perms(*dir / "a"), fs::perms::owner_all);
  EXPECT_EQ(perms(*dir / "a" / "b"), fs::perms::owner_all);
  EXPECT_EQ(perms(*dir / "a" / "b" / "c.txt"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(perms(*dir / "d.txt"), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// Every unsafe entry is refused, and the files already written before it go
// with the directory.
TEST(RuntimeArchive, RefusesUnsafeEntriesAndLeavesNothing) {
  // The defaults describe a regular file made on Unix, so a case that gives only a name can be
  // refused only for that name.
  struct Case {
    std::string name;
    std::uint32_t attrs = ziptest::kRegularFile;
    std::uint16_t madeBy = ziptest::kMadeOnUnix;
  };
  // The device names cover upper and lower case, extensions, a space before the dot and the
  // superscript digit in COM¹. The explicit length 8 keeps the zero byte inside "nul\0byte", which
  // would otherwise end the string at "nul". The later cases have harmless names and are refused
  // for their type: the Unix mode sits in the upper 16 bits of the attributes, so 0060600 shifted
  // by 16 is a block device, while 0x10 is the DOS directory bit.
  const std::vector<Case> cases = {
      {""},
      {"/etc/passwd"},
      {"\\Windows\\win.ini"},
      {"C:/x.txt"},
      {"c:x.txt"},
      {"\\\\server\\share\\x.txt"},
      {"\\\\?\\C:\\x.txt"},
      {"//server/share/x.txt"},
      {"arquivo.txt:fluxo"},
      {"../fora.txt"},
      {"a/../../fora.txt"},
      {"a\\..\\..\\fora.txt"},
      {".."},
      {"a/.."},
      {"."},
      {"CON"},
      {"con.txt"},
      {"vlc/Nul.tar.gz"},
      {"AUX .log"},
      {"prn"},
      {"COM1"},
      {"lpt9.txt"},
      {"COM\u00b9.txt"},
      {"conout$"},
      {std::string("nul\0byte", 8)},
      {"pasta/"},
      {"pasta\\"},
      {"pasta", ziptest::kDirectory},
      {"dos-pasta", 0x10, ziptest::kMadeOnFat},
      {"link", ziptest::kSymlink},
      {"tty", ziptest::kCharDevice},
      {"fifo", ziptest::kFifo},
      {"socket", ziptest::kSocket},
      {"bloco", 0060600u << 16},
  };
  for (const auto& c : cases) {
    TempParent parent;
    ziptest::Entry bad = ziptest::file(c.name, "conteudo");
    bad.externalAttributes = c.attrs;
    bad.versionMadeBy = c.madeBy;
    // The good entry comes first, so the refusal has to undo work already done.
    const Bytes zip = ziptest::makeZip({ziptest::file("vlc/primeiro.txt", "ja gravado"), bad});
    auto dir = app::unpackRuntime(zip, parent.path());
    ASSERT_FALSE(dir) << "accepted " << c.name;
    EXPECT_EQ(dir.error().text, app::kInvalidArchiveEntry) << c.name;
    EXPECT_TRUE(parent.children().empty()) << c.name;
  }
}

TEST(RuntimeArchive, FailuresLeaveNothingBehind) {
  TempParent probe;
  // The file system's own words for "exists", to look for in the error.
  const fs::path taken = probe.path() / "x";
  { auto f = platform::OutputFile::createExclusive(taken, 0600); ASSERT_TRUE(f); }
  auto again = platform::OutputFile::createExclusive(taken, 0600);
  ASSERT_FALSE(again);
  // Keeps what follows the last ": ", so an error ending in ": File exists" gives "File exists".
  // Taking the words from a real failure keeps the test free of any one platform's or language's
  // wording.
  const std::string existsText = again.error().text.substr(again.error().text.rfind(": ") + 2);

  auto damaged = ziptest::file("vlc/libvlc.dll", std::string(100000, 'v'));
  // Overrides the checksum with one that doesn't match the data, so the entry has a valid name and
  // fails only on its contents.
  damaged.crc = 1;

  struct Case {
    const char* what;
    Bytes zip;
    std::string expectInText;
  };
  // In the second case "vlc" is already a file when "vlc/x" needs it as a folder. Its expected
  // text is empty, and find("") matches at 0, so any error text passes there.
  const std::vector<Case> cases = {
      {"duplicate", ziptest::makeZip({ziptest::file("opus.dll", "a"), ziptest::file("srt.dll", "b"),
                                      ziptest::file("opus.dll", "c")}),
       existsText},
      {"duplicate through a folder", ziptest::makeZip({ziptest::file("vlc", "a"), ziptest::file("vlc/x", "b")}), ""},
      {"damaged entry", ziptest::makeZip({ziptest::file("opus.dll", "a"), damaged}), platform::kZipChecksum},
      {"not a zip", Bytes(1000, 'z'), platform::kZipNotValid},
  };
  for (const auto& c : cases) {
    TempParent parent;
    auto dir = app::unpackRuntime(c.zip, parent.path());
    ASSERT_FALSE(dir) << c.what;
    EXPECT_NE(dir.error().text.find(c.expectInText), std::string::npos) << c.what << ": " << dir.error().text;
    // Keeps these failures apart from a refused entry: the names are all acceptable, so the error
    // must report something else.
    EXPECT_NE(dir.error().text, app::kInvalidArchiveEntry) << c.what;
    EXPECT_TRUE(parent.children().empty()) << c.what;
  }
  // The duplicate's error names the second file.
  TempParent parent;
  auto dup = app::unpackRuntime(ziptest::makeZip({ziptest::file("opus.dll", "a"), ziptest::file("opus.dll", "c")}),
                                  parent.path());
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text.find("opus.dll"), std::string::npos) << dup.error().text;
}

TEST(RuntimeArchive, MissingTempFolderIsReported) {
  TempParent parent;
  auto dir = app::unpackRuntime(ziptest::makeZip({ziptest::file("a", "b")}), parent.path() / "nao-existe");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().text.find("nao-existe"), std::string::npos) << dir.error().text;
  // The missing folder must not be created on the way to the error.
  EXPECT_TRUE(parent.children().empty());
}

TEST(RuntimeArchive, SideBySideExtractionsGetTheirOwnDirectories) {
  TempParent parent;
  const auto entries = goodEntries();
  const Bytes zip = ziptest::makeZip(entries);

  auto first = app::unpackRuntime(zip, parent.path());
  auto second = app::unpackRuntime(zip, parent.path());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);

  // Two at the same moment, as two instances started together.
  constexpr int kPerThread = 4;
  // Each thread writes its own half, indexes 0 to 3 and 4 to 7, so the vector needs no lock. The
  // jthreads join at the end of the block, before the results are read.
  std::vector<base::Result<fs::path>> results(2 * kPerThread);
  {
    std::jthread a([&] {
      for (int i = 0; i < kPerThread; ++i) results[i] = app::unpackRuntime(zip, parent.path());
    });
    std::jthread b([&] {
      for (int i = 0; i < kPerThread; ++i) results[kPerThread + i] = app::unpackRuntime(zip, parent.path());
    });
  }
  std::set<fs::path> dirs = {*first, *second};
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text;
    dirs.insert(*r);
    expectExtracted(*r, entries);
  }
  // The set drops repeated paths, so 8 results plus the first 2 give 10 only if all differ. The
  // next check finds those 10 in the parent folder and nothing besides.
  EXPECT_EQ(dirs.size(), results.size() + 2);
  EXPECT_EQ(parent.children().size(), dirs.size());
}

TEST(RuntimeArchive, UnpackFileWritesOneEntry) {
  TempParent parent;
  const fs::path dir = parent.path() / "runtime";
  // One level below the parent, so that "../x", if it were written, would land in the parent,
  // where the last check looks.
  fs::create_directory(dir);
  const Bytes zip = ziptest::makeZip({ziptest::file("vlc/plugins/a.dll", "plugin"), ziptest::file("../x", "y")});
  auto zr = platform::ZipReader::open(zip);
  ASSERT_TRUE(zr);
  ASSERT_TRUE(app::unpackFile(dir, zr->entries()[0]));
  EXPECT_EQ(readFile(dir / "vlc" / "plugins" / "a.dll"), "plugin");
  // Never overwrites.
  auto twice = app::unpackFile(dir, zr->entries()[0]);
  ASSERT_FALSE(twice);
  EXPECT_EQ(readFile(dir / "vlc" / "plugins" / "a.dll"), "plugin");
  auto outside = app::unpackFile(dir, zr->entries()[1]);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text, app::kInvalidArchiveEntry);
  EXPECT_EQ(parent.children(), std::vector<std::string>{"runtime"});
}

// The archive built into the program holds exactly what the build listed,
// byte for byte, and extracts.
TEST(RuntimeArchive, EmbeddedArchiveMatchesItsSources) {
  const fs::path manifestPath = hostPath(DIVADIR_BINARY_DIR) / "generated" / "runtime_archive" / "manifest.txt";
  std::ifstream manifest(manifestPath);
  ASSERT_TRUE(manifest) << manifestPath;
  std::map<std::string, fs::path> sources;
  // Each line holds an entry name, a tab and the path of its source file.
  for (std::string line; std::getline(manifest, line);) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    sources[line.substr(0, tab)] = hostPath(line.substr(tab + 1));
  }
  // The comparison below proves only that archive and manifest agree; a licence text absent from
  // both would go unnoticed without this list.
  for (const char* required : {"Sonvale-simbolo-HD.png", "LICENCA-FFMPEG.txt", "LICENCA-SRT.txt",
                               "LICENCAS-E-FONTES-VLC.txt", "licenses/opus-COPYING.txt", "licenses/srt-LICENSE.txt",
                               "vlc/COPYING.txt", "vlc/AUTHORS.txt", "vlc/THANKS.txt"}) {
    EXPECT_TRUE(sources.count(required)) << required;
  }

  const auto bytes = app::runtimeArchiveBytes();
  auto zr = platform::ZipReader::open(bytes);
  ASSERT_TRUE(zr) << zr.error().text;
  std::vector<std::string> names;
  for (const auto& e : zr->entries()) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, 8) << e.name;  // deflate throughout
    EXPECT_TRUE(e.isRegularFile()) << e.name;
  }
  std::vector<std::string> expected;
  for (const auto& [name, src] : sources) expected.push_back(name);  // std::map: byte order, as packed
  // Comparing whole vectors catches a missing, extra or repeated entry as well as a changed order.
  EXPECT_EQ(names, expected);

  TempParent parent;
  auto dir = app::unpackRuntime(bytes, parent.path());
  ASSERT_TRUE(dir) << dir.error().text;
  for (const auto& [name, src] : sources) {
    const fs::path out = *dir / fs::path(std::u8string(name.begin(), name.end()));
    EXPECT_TRUE(readFile(out) == readFile(src)) << name;
  }

  // The logo is a 540 x 540 RGBA PNG (IHDR right after the signature).
  const std::string png = readFile(*dir / "Sonvale-simbolo-HD.png");
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 for length, 4 for type, 13 of
  // data and 4 of checksum. The fixed offsets read below all lie within them.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Reads a big-endian number: 00 00 02 1C gives 2 x 256 + 28 = 540. Each char goes through
  // uint8_t first, because where char is signed a byte of 0x80 or more would extend its sign over
  // the higher bits.
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 540u);
  EXPECT_EQ(be32(20), 540u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // RGBA
}

}  // namespace
