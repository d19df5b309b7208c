/*
 * Builds archives in memory, opens them with the reader and compares entries, contents and error
 * texts with what went in. Sound archives cover several layouts and file types; the others are
 * damaged in chosen fields or at random. Faults can surface at three points: opening the archive,
 * opening an entry or reading it. readAll joins the last two into one result, so most tests need
 * not tell them apart.
 */
#include "platform/zip_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/zip_writer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads a whole entry with a buffer of the given size.
base::Result<std::string> readAll(const platform::ZipEntry& e, std::size_t bufSize = 4096) {
  // Errors from open and from read come back the same way, and text gathered before a failure is
  // dropped. A read of zero bytes marks the end, so an empty entry returns at the first read.
  auto r = e.open();
  if (!r) return std::unexpected(r.error());
  std::string out;
  std::vector<unsigned char> buf(bufSize);
  for (;;) {
    auto n = r->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The seed makes the bytes the same on each run. Blocks of 4096 alternate, starting with the
// letters a to g: bytes 0 to 4095 repeat, 4096 to 8191 are noise. A string shorter than that holds
// no noise.
std::string patterned(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Half noise, half repetition, so deflate has work of both kinds.
  for (std::size_t i = 0; i < n; ++i) s[i] = (i / 4096) % 2 ? static_cast<char>(rng()) : static_cast<char>('a' + i % 7);
  return s;
}

// Covers an empty entry, a stored one, one of a mebibyte and a name outside ASCII.
std::vector<ziptest::Entry> sampleEntries() {
  std::vector<ziptest::Entry> es;
  es.push_back(ziptest::file("readme.txt", "ola, mundo\n"));
  es.push_back(ziptest::file("vazio.txt", ""));
  auto stored = ziptest::file("vlc/plugins/plugins.dat", patterned(70000, 1));
  stored.deflate = false;
  es.push_back(stored);
  es.push_back(ziptest::file("ffmpeg.exe", patterned(1 << 20, 2)));
  es.push_back(ziptest::file("acentuação/ç.txt", "nome em UTF-8"));
  return es;
}

// Offset of the central directory, from the end record (archives built
// here carry no comment).
std::size_t centralOffset(const Bytes& z) {
  // Without a comment the end record is the last 22 bytes, and the directory offset is the
  // little-endian value at its byte 16.
  const std::size_t e = z.size() - 22;
  return z[e + 16] | (z[e + 17] << 8) | (z[e + 18] << 16) | (static_cast<std::size_t>(z[e + 19]) << 24);
}

// Lowest byte first, as zip stores numbers: 0x02014b51 becomes 51 4b 01 02. It overwrites four
// bytes, so at a two-byte field it also replaces the field that follows.
void put32(Bytes& z, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) z[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

struct Layout {
  const char* label;
  ziptest::Options options;
};

class ZipReaderLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(ZipReaderLayouts, ReadsEveryEntryInDirectoryOrder) {
  const auto entries = sampleEntries();
  const Bytes z = ziptest::makeZip(entries, GetParam().options);
  auto zr = platform::ZipReader::open(z);
  ASSERT_TRUE(zr) << zr.error().text;
  ASSERT_EQ(zr->entries().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = zr->entries()[i];
    EXPECT_EQ(e.name, entries[i].name);
    EXPECT_EQ(e.uncompressedSize, entries[i].data.size());
    // Zip method 8 is deflate and 0 is stored.
    EXPECT_EQ(e.method, entries[i].deflate ? 8 : 0);
    EXPECT_TRUE(e.isRegularFile()) << e.name;
    // A one-byte buffer walks every boundary of the decoder and the CRC.
    for (std::size_t bufSize : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      // A one-byte buffer would need over a million reads for the largest entry.
      if (bufSize == 1 && entries[i].data.size() > 100000) continue;
      auto content = readAll(e, bufSize);
      ASSERT_TRUE(content) << e.name << ": " << content.error().text;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, up to a
      // mebibyte each.
      EXPECT_TRUE(*content == entries[i].data) << e.name << " with buffer " << bufSize;
    }
  }
}

// A comment pushes the end record away from the end of the file, so it has to be searched for. The
// last layout puts the record's own signature inside the comment, where a backward search meets it
// first and must reject it. GoogleTest accepts only letters, digits and underscores in these
// names, hence labels without spaces.
INSTANTIATE_TEST_SUITE_P(All, ZipReaderLayouts,
                         ::testing::Values(Layout{"plain", {}}, Layout{"zip64", {true, ""}},
                                           Layout{"comment", {false, std::string(300, 'c')}},
                                           Layout{"zip64comment", {true, "PK\x05\x06 fake end in comment"}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ZipReader, EntryModes) {
  struct Case {
    std::string name;
    std::uint16_t madeBy;
    std::uint32_t attrs;
    bool regular;
  };
  // The high byte of versionMadeBy names the host system. For Unix the mode sits in the upper 16
  // bits of the attributes; for FAT and NTFS bit 0x10 marks a folder, while 0x01, read-only,
  // leaves a file regular. A name ending in a slash is a folder even when the attributes say
  // regular file.
  const std::vector<Case> cases = {
      {"arquivo", ziptest::kMadeOnUnix, ziptest::kRegularFile, true},
      {"sem-tipo", ziptest::kMadeOnUnix, 0600u << 16, true},  // writers that store only permissions
      {"pasta", ziptest::kMadeOnUnix, ziptest::kDirectory, false},
      {"link", ziptest::kMadeOnUnix, ziptest::kSymlink, false},
      {"tty", ziptest::kMadeOnUnix, ziptest::kCharDevice, false},
      {"disco", ziptest::kMadeOnUnix, 0060644u << 16, false},
      {"fifo", ziptest::kMadeOnUnix, ziptest::kFifo, false},
      {"socket", ziptest::kMadeOnUnix, ziptest::kSocket, false},
      {"estranho", ziptest::kMadeOnUnix, 0170644u << 16, false},
      {"barra/", ziptest::kMadeOnUnix, ziptest::kRegularFile, false},
      {"dos.txt", ziptest::kMadeOnFat, 0x20, true},
      {"somente-leitura.txt", ziptest::kMadeOnFat, 0x01, true},
      {"dos-pasta", ziptest::kMadeOnFat, 0x10, false},
      {"ntfs-pasta", (11 << 8) | 20, 0x10, false},
      // DOS attributes mean nothing to a Unix host: high bits are all it reads.
      {"unix-com-bits-dos", ziptest::kMadeOnUnix, ziptest::kRegularFile | 0x10, true},
  };
  for (const auto& c : cases) {
    ziptest::Entry e = ziptest::file(c.name, "x");
    e.versionMadeBy = c.madeBy;
    e.externalAttributes = c.attrs;
    const Bytes z = ziptest::makeZip({e});
    auto zr = platform::ZipReader::open(z);
    ASSERT_TRUE(zr) << zr.error().text;
    EXPECT_EQ(zr->entries().at(0).isRegularFile(), c.regular) << c.name;
  }
}

TEST(ZipReader, DamagedContentIsReportedAtTheEnd) {
  for (bool deflate : {false, true}) {
    auto e = ziptest::file("a.bin", patterned(50000, 3));
    e.deflate = deflate;
    // The content is intact and just the recorded checksum is wrong, so the fault cannot show
    // before the last byte has been hashed.
    e.crc = 0x12345678;
    const Bytes z = ziptest::makeZip({e});
    auto zr = platform::ZipReader::open(z);
    ASSERT_TRUE(zr);
    auto r = zr->entries()[0].open();
    ASSERT_TRUE(r);
    std::vector<unsigned char> buf(1000);
    base::Result<std::size_t> n;
    std::size_t total = 0;
    while ((n = r->read(buf)) && *n > 0) total += *n;
    // The loop stops on an error or on a zero-byte read. A zero would leave a value in n, so this
    // check tells a reported fault from a normal end.
    ASSERT_FALSE(n) << "deflate=" << deflate;
    EXPECT_EQ(n.error().text, platform::kZipChecksum);
    EXPECT_LT(total, e.data.size());  // the last chunk is withheld, not handed out
    // The failure sticks.
    auto again = r->read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, platform::kZipChecksum);
  }
}

TEST(ZipReader, SizeMismatchAndBadStructure) {
  const std::string data = patterned(20000, 4);
  struct Case {
    const char* what;
    bool deflate;
    std::size_t field;  // offset in the central header
    std::uint32_t value;
    bool failsAtOpenArchive;
    const char* text;
  };
  // Sizes are off by one on either side of 20000 for stored data. Two cases fill a pair of
  // two-byte fields: at 10, method 12 and then the time; at 8, flags 0x0801, whose lowest bit
  // means encrypted, and then method 8.
  const std::vector<Case> cases = {
      {"size too large, stored", false, 24, 20001, false, platform::kZipNotValid},
      {"size too small, stored", false, 24, 19999, false, platform::kZipNotValid},
      {"size too large, deflate", true, 24, 20001, false, platform::kZipNotValid},
      {"size too small, deflate", true, 24, 100, false, platform::kZipNotValid},
      {"compressed data cut short", true, 20, 50, false, platform::kZipNotValid},
      {"compressed size past the end", true, 20, 0x7FFFFFF0, false, platform::kZipNotValid},
      {"local header past the end", true, 42, 0x7FFFFFF0, false, platform::kZipNotValid},
      {"local header points at the directory", true, 42, 0, false, nullptr},  // filled below
      {"method bzip2", true, 10, 12 | (0x21u << 16), false, platform::kZipUnsupported},
      {"encrypted", true, 8, 0x0801 | (8u << 16), false, platform::kZipUnsupported},
      {"name longer than the directory", true, 28, 0xFFFF, true, platform::kZipNotValid},
      {"bad signature", true, 0, 0x02014b51, true, platform::kZipNotValid},
  };
  // Taken by copy, because the case without a text gets its value and text filled in below.
  for (auto c : cases) {
    auto e = ziptest::file("x.bin", data);
    e.deflate = c.deflate;
    Bytes z = ziptest::makeZip({e});
    const std::size_t cd = centralOffset(z);
    // The directory's offset is known only once the archive is built. Pointing the local header
    // there makes the reader find a central header's signature where a local one belongs.
    if (c.text == nullptr) {
      c.value = static_cast<std::uint32_t>(cd);
      c.text = platform::kZipNotValid;
    }
    // The name length is two bytes wide, and put32 would also overwrite the extra-field length
    // after it.
    if (c.field == 28) {
      z[cd + 28] = 0xFF;
      z[cd + 29] = 0xFF;
    } else {
      put32(z, cd + c.field, c.value);
    }
    auto zr = platform::ZipReader::open(z);
    // Damage to the directory's own structure stops the archive from opening. The other faults
    // concern one entry and appear when that entry is opened or read.
    if (c.failsAtOpenArchive) {
      ASSERT_FALSE(zr) << c.what;
      EXPECT_EQ(zr.error().text, c.text) << c.what;
      continue;
    }
    ASSERT_TRUE(zr) << c.what << ": " << zr.error().text;
    auto content = readAll(zr->entries()[0]);
    ASSERT_FALSE(content) << c.what;
    EXPECT_EQ(content.error().text, c.text) << c.what;
  }
}

TEST(ZipReader, CorruptDeflateStream) {
  auto e = ziptest::file("x.bin", patterned(20000, 5));
  Bytes z = ziptest::makeZip({e});
  // Block type 3 does not exist: the first byte of the stream says so.
  const std::size_t data = 30 + e.name.size();
  // 0x07 is binary 111: the lowest bit marks the final block and the next two give block type 3.
  z[data] = 0x07;
  auto zr = platform::ZipReader::open(z);
  ASSERT_TRUE(zr);
  auto content = readAll(zr->entries()[0]);
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().text, platform::kZipCorrupt);
}

// The sample entries cut down to a few hundred bytes each, so that names and
// headers make up a good part of the archive.
std::vector<ziptest::Entry> smallEntries() {
  auto es = sampleEntries();
  for (auto& e : es) {
    // The cut keeps the first 300 bytes, which in patterned data are repeating letters only.
    if (e.data.size() > 300) e.data.resize(300);
  }
  return es;
}

TEST(ZipReader, RefusesWhatIsNotAnArchive) {
  const Bytes good = ziptest::makeZip(smallEntries());
  // The fixed samples are empty, one byte short of the 22-byte end record, without any signature,
  // and a bare signature with no record after it.
  std::vector<Bytes> bad = {
      {},
      Bytes(21, 0),
      Bytes(4096, 'x'),
      {'P', 'K', 5, 6},
  };
  // Every cut of a good archive loses its end record.
  for (std::size_t n = 0; n < good.size(); n += 7) bad.emplace_back(good.begin(), good.begin() + n);
  // Steps of 7 can miss the cut that loses just the last byte, so it is added by hand.
  bad.emplace_back(good.begin(), good.end() - 1);
  // An end record whose directory count is absurd for the directory size.
  Bytes absurd = ziptest::makeZip({ziptest::file("a", "b")});
  // Bytes 8 and 10 of the end record hold the entry counts. Both become 65535, and at 46 bytes or
  // more per header that needs about 3 MB, while the directory holds a single entry.
  absurd[absurd.size() - 22 + 8] = absurd[absurd.size() - 22 + 10] = 0xFF;
  absurd[absurd.size() - 22 + 9] = absurd[absurd.size() - 22 + 11] = 0xFF;
  bad.push_back(absurd);
  for (const auto& b : bad) {
    auto zr = platform::ZipReader::open(b);
    ASSERT_FALSE(zr) << "size " << b.size();
    EXPECT_EQ(zr.error().text, platform::kZipNotValid);
  }
}

// Random damage anywhere: the reader may refuse, but it must never read out
// of bounds (the sanitizers watch) and never hand out wrong bytes as good.
TEST(ZipReader, RandomDamageNeverYieldsWrongContent) {
  const auto small = smallEntries();
  for (bool zip64 : {false, true}) {
    const Bytes good = ziptest::makeZip(small, {zip64, ""});
    // Fixed seeds make a failing round repeatable.
    std::mt19937 rng(zip64 ? 99 : 7);
    int refused = 0, intact = 0;
    for (int round = 0; round < 1500; ++round) {
      Bytes z = good;
      // One to four bytes are overwritten, and about one round in eight is also cut to a random
      // length, possibly zero. A new byte can equal the old one.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) z[rng() % z.size()] = static_cast<unsigned char>(rng());
      if (rng() % 8 == 0) z.resize(rng() % z.size());
      auto zr = platform::ZipReader::open(z);
      if (!zr) {
        ++refused;
        continue;
      }
      // Damage to the directory can change the number of entries, which counts as a refusal even
      // if the remaining ones read well.
      bool allGood = zr->entries().size() == small.size();
      std::vector<std::string> got;
      for (const auto& e : zr->entries()) {
        auto c = readAll(e, 1 + rng() % 400);
        if (!c) {
          allGood = false;
          continue;
        }
        got.push_back(*c);
      }
      if (!allGood) {
        ++refused;
        continue;
      }
      // Reaching this point means got holds exactly as many contents as small, so the index below
      // stays in range. Damage to parts that are not compared, such as a name, can still end up
      // here.
      ++intact;
      for (std::size_t i = 0; i < small.size(); ++i)
        ASSERT_TRUE(got[i] == small[i].data) << "round " << round << " entry " << i;
    }
    // Both outcomes happen, so the check above was exercised.
    EXPECT_GT(refused, 100);
    EXPECT_GT(intact, 10);
  }
}

}  // namespace
