/*
 * Reads a zip archive that lies whole in memory. ZipReader::open() finds the end record, follows
 * it to the central directory and turns each record there into a ZipEntry; ZipEntry::open() then
 * locates the entry's data, and ZipEntryReader::read() delivers it piece by piece. Entries and
 * readers keep views of the archive, not copies, so its bytes must outlive them. Offsets from the
 * archive pass through fits() before they are followed. Size and CRC are settled only at the end
 * of an entry, so earlier pieces are handed out unverified.
 */
#include "platform/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

namespace platform {

namespace {

// Signatures as u32() reads them: the file's bytes 50 4b 03 04 come out as 0x04034b50.
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;

// Lengths of the fixed parts only; names, extra fields and comments follow them.
constexpr std::size_t kLocalHeaderLen = 30;
constexpr std::size_t kCentralHeaderLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kEnd64LocatorLen = 20;
constexpr std::size_t kEnd64Len = 56;
constexpr std::size_t kMaxCommentLen = 0xFFFF;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

// Hosts in the upper byte of "version made by".
constexpr unsigned kHostFat = 0;
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostNtfs = 11;
constexpr unsigned kHostVfat = 14;
constexpr unsigned kHostMacOsX = 19;

// Unix file-type bits, in octal: 0100644 & 0170000 gives 0100000, a regular file.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeRegular = 0100000;
constexpr std::uint32_t kTypeDirectory = 0040000;

std::unexpected<base::Error> notValid() { return base::fail(kZipNotValid); }

// Little-endian fields at a position already known to be inside the bytes.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  // Each byte is widened before the shift, because a top byte of 0x80 or more would not fit a
  // signed int once moved up 24 bits.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// True when [offset, offset + length) lies inside a range of the given size,
// without overflowing.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Subtracts instead of adding: with offset 10, length 2^64 - 5 and size 100 a sum would wrap
  // round to 5 and pass, while here the length is compared with 90.
  return offset <= size && length <= size - offset;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;  // the central directory must end before this
};

// Searches backwards from the last place the record could start, since a comment of up to 65535
// bytes may follow it. In a 1000-byte archive without a comment that place is 978.
base::Result<std::size_t> findEnd(std::span<const unsigned char> b) {
  if (b.size() < kEndLen) return notValid();
  const std::size_t last = b.size() - kEndLen;
  const std::size_t first = last > kMaxCommentLen ? last - kMaxCommentLen : 0;
  // The test comes before the decrement, so the loop visits last down to first, both included, and
  // ends properly when first is 0.
  for (std::size_t i = last + 1; i-- > first;) {
    if (u32(&b[i]) != kEndSig) continue;
    const std::size_t commentLen = u16(&b[i + 20]);
    // The same four bytes may occur by chance; a comment length that runs past the end of the data
    // rules such a match out.
    if (commentLen <= b.size() - i - kEndLen) return i;
  }
  return notValid();
}

base::Result<Directory> readDirectoryEnd(std::span<const unsigned char> b) {
  auto at = findEnd(b);
  if (!at) return std::unexpected(at.error());
  const unsigned char* e = &b[*at];
  Directory d;
  const std::uint16_t disk = u16(e + 4), dirDisk = u16(e + 6);
  d.entries = u16(e + 10);
  d.size = u32(e + 12);
  d.offset = u32(e + 16);
  d.limit = *at;

  // A Zip64 locator right before the record takes over every field.
  if (*at >= kEnd64LocatorLen && u32(&b[*at - kEnd64LocatorLen]) == kEnd64LocatorSig) {
    const unsigned char* loc = &b[*at - kEnd64LocatorLen];
    const std::uint64_t recOffset = u64(loc + 8);
    const std::uint64_t recLimit = *at - kEnd64LocatorLen;
    // Only archives on a single disk are read, so the disk number must be 0 and the total at most
    // 1.
    if (u32(loc + 4) != 0 || u32(loc + 16) > 1) return notValid();
    // The Zip64 record has to lie wholly before its locator.
    if (!fits(recOffset, kEnd64Len, recLimit)) return notValid();
    const unsigned char* r = &b[recOffset];
    if (u32(r) != kEnd64Sig) return notValid();
    if (u32(r + 16) != 0 || u32(r + 20) != 0) return notValid();
    d.entries = u64(r + 32);
    // The count for this disk and the total must agree, again because the archive is in one piece.
    if (u64(r + 24) != d.entries) return notValid();
    d.size = u64(r + 40);
    d.offset = u64(r + 48);
    d.limit = recOffset;
  } else {
    if (disk != 0 || dirDisk != 0 || u16(e + 8) != d.entries) return notValid();
  }
  // Also guarantees that offset + size cannot overflow when open() adds them.
  if (!fits(d.offset, d.size, d.limit)) return notValid();
  // Each record takes at least the fixed header, which bounds a count that
  // damage may have made absurd.
  if (d.entries > d.size / kCentralHeaderLen) return notValid();
  return d;
}

// Takes the 64-bit values that the 32-bit fields defer to out of the Zip64
// extra field, in the order the format fixes.
bool applyZip64Extra(const unsigned char* extra, std::size_t len, ZipEntry& e) {
  // Noted before anything is replaced: 0xFFFFFFFF in a 32-bit field means that the real value is
  // in the extra field.
  bool needU = e.uncompressedSize == 0xFFFFFFFF;
  bool needC = e.compressedSize == 0xFFFFFFFF;
  bool needO = e.localHeaderOffset == 0xFFFFFFFF;
  std::size_t pos = 0;
  // pos never passes len, so the subtraction cannot wrap. One to three leftover bytes are too few
  // for a header and are ignored.
  while (len - pos >= 4) {
    const std::uint16_t id = u16(extra + pos);
    const std::size_t size = u16(extra + pos + 2);
    pos += 4;
    if (size > len - pos) return false;
    if (id == kZip64ExtraId) {
      const unsigned char* f = extra + pos;
      std::size_t left = size;
      auto take = [&](std::uint64_t& v) {
        if (left < 8) return false;
        v = u64(f);
        f += 8;
        left -= 8;
        return true;
      };
      // Only deferred values are present, without gaps: if just the compressed size is deferred,
      // it is the first eight bytes.
      if (needU && !take(e.uncompressedSize)) return false;
      if (needC && !take(e.compressedSize)) return false;
      if (needO && !take(e.localHeaderOffset)) return false;
      // A second Zip64 field, if there is one, changes nothing.
      needU = needC = needO = false;
    }
    pos += size;
  }
  // A value that was deferred but never supplied makes the entry invalid.
  return !(needU || needC || needO);
}

}  // namespace

// ---- ZipEntry ---------------------------------------------------------------

std::uint32_t ZipEntry::mode() const {
  std::uint32_t m = 0;
  switch (versionMadeBy >> 8) {
    case kHostUnix:
    case kHostMacOsX:
      // Unix writers keep the mode in the upper half: 0x81A40000 gives 0x81A4, which is 0100644.
      m = externalAttributes >> 16;
      // Some writers leave the type bits out; such an entry is a file.
      if ((m & kTypeMask) == 0) m |= kTypeRegular;
      break;
    case kHostFat:
    case kHostNtfs:
    case kHostVfat:
      // DOS attributes know only directory (0x10) and read-only (0x01), so the permissions are
      // made up from those.
      if (externalAttributes & 0x10) {
        m = kTypeDirectory | 0755;
      } else {
        m = kTypeRegular | ((externalAttributes & 0x01) ? 0444 : 0644);
      }
      break;
    default:
      m = kTypeRegular | 0644;
      break;
  }
  // A trailing slash marks a directory whatever the attributes say; the permission bits stay, so
  // 0100644 becomes 0040644.
  if (!name.empty() && name.back() == '/') m = (m & ~kTypeMask) | kTypeDirectory;
  return m;
}

// Symbolic links (0120000) and other special types are left out along with directories.
bool ZipEntry::isRegularFile() const { return (mode() & kTypeMask) == kTypeRegular; }

// ---- ZipReader --------------------------------------------------------------

base::Result<ZipReader> ZipReader::open(std::span<const unsigned char> b) {
  auto dir = readDirectoryEnd(b);
  if (!dir) return std::unexpected(dir.error());

  ZipReader zr;
  // The count was held to one entry per 46 bytes of directory, so a damaged one cannot ask for
  // memory out of proportion to the archive.
  zr.entries_.reserve(static_cast<std::size_t>(dir->entries));
  const std::uint64_t end = dir->offset + dir->size;
  std::uint64_t pos = dir->offset;
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    if (!fits(pos, kCentralHeaderLen, end)) return notValid();
    const unsigned char* h = &b[pos];
    if (u32(h) != kCentralHeaderSig) return notValid();
    const std::size_t nameLen = u16(h + 28), extraLen = u16(h + 30), commentLen = u16(h + 32);
    // Three 16-bit lengths add up to at most 196605, so the sum cannot overflow.
    if (!fits(pos + kCentralHeaderLen, nameLen + extraLen + commentLen, end)) return notValid();

    ZipEntry e;
    e.versionMadeBy = u16(h + 4);
    e.flags = u16(h + 8);
    e.method = u16(h + 10);
    e.crc32 = u32(h + 16);
    e.compressedSize = u32(h + 20);
    e.uncompressedSize = u32(h + 24);
    e.externalAttributes = u32(h + 38);
    e.localHeaderOffset = u32(h + 42);
    const unsigned char* name = h + kCentralHeaderLen;
    e.name.assign(reinterpret_cast<const char*>(name), nameLen);
    // Must follow the 32-bit assignments, since it looks for 0xFFFFFFFF in them and overwrites
    // those fields.
    if (!applyZip64Extra(name + nameLen, extraLen, e)) return notValid();
    e.archive_ = b;
    zr.entries_.push_back(std::move(e));
    pos += kCentralHeaderLen + nameLen + extraLen + commentLen;
  }
  return zr;
}

// ---- ZipEntryReader ---------------------------------------------------------

struct ZipEntryReader::State {
  std::span<const unsigned char> data;  // the compressed bytes
  std::size_t consumed = 0;             // of data, handed to the decoder or copied
  bool deflate = false;
  bool inflating = false;               // z is initialised
  z_stream z{};
  std::uint64_t expectedSize = 0;
  std::uint32_t expectedCrc = 0;
  std::uint64_t produced = 0;
  // Running CRC of the decompressed bytes; 0 is zlib's starting value.
  std::uint32_t crc = 0;
  bool finished = false;
  // Once set, read() returns this same error on every later call.
  std::optional<base::Error> failure;

  ~State() {
    if (inflating) inflateEnd(&z);
  }

  std::unexpected<base::Error> fail(const char* text) {
    failure = base::Error(text);
    return std::unexpected(*failure);
  }

  // Called when the data has ended: the size and the CRC must match.
  base::Status verify() {
    // A wrong length is reported as an invalid archive, and only data of the right length as a
    // checksum error.
    if (produced != expectedSize) return fail(kZipNotValid);
    if (crc != expectedCrc) return fail(kZipChecksum);
    finished = true;
    return {};
  }

  void account(const unsigned char* p, std::size_t n) {
    produced += n;
    // crc32 takes a 32-bit length; n never exceeds the caller's chunk, which
    // read() keeps below that.
    crc = static_cast<std::uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
  }
};

// The state stays at one heap address when the reader moves. That matters because zlib's internal
// state points back to its z_stream, which must not be relocated after initialisation.
ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) : s_(std::move(state)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

base::Result<ZipEntryReader> ZipEntry::open() const {
  if (flags & kFlagEncrypted) return base::fail(kZipUnsupported);
  if (method != kMethodStored && method != kMethodDeflate) return base::fail(kZipUnsupported);
  const std::span<const unsigned char> b = archive_;
  if (!fits(localHeaderOffset, kLocalHeaderLen, b.size())) return notValid();
  const unsigned char* h = &b[localHeaderOffset];
  if (u32(h) != kLocalHeaderSig) return notValid();
  // The local header's own name and extra lengths are used, as they may differ from the central
  // directory's. The sizes come from the central directory, because a local header may leave them
  // zero.
  const std::uint64_t dataStart = localHeaderOffset + kLocalHeaderLen + u16(h + 26) + u16(h + 28);
  if (!fits(dataStart, compressedSize, b.size())) return notValid();

  auto s = std::make_unique<ZipEntryReader::State>();
  s->data = b.subspan(static_cast<std::size_t>(dataStart), static_cast<std::size_t>(compressedSize));
  s->deflate = method == kMethodDeflate;
  s->expectedSize = uncompressedSize;
  s->expectedCrc = crc32;
  if (s->deflate) {
    // Raw deflate: zip entries carry no zlib header.
    if (inflateInit2(&s->z, -MAX_WBITS) != Z_OK) return base::fail(kZipCorrupt);
    // Set only after inflateInit2 succeeds, so the destructor ends just the streams that were
    // started.
    s->inflating = true;
  }
  return ZipEntryReader(std::move(s));
}

// Returns the number of bytes written, or 0 at the end and for an empty out. Callers must read on
// until 0: when the last bytes exactly fill out, the end of the deflate stream, and with it the
// size and CRC check, may be reached only by the next call.
base::Result<std::size_t> ZipEntryReader::read(std::span<unsigned char> out) {
  State& s = *s_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.finished || out.empty()) return 0;
  // zlib counts in 32 bits, so a larger buffer is filled only in part.
  if (out.size() > UINT_MAX) out = out.first(UINT_MAX);

  if (!s.deflate) {
    const std::size_t n = std::min(out.size(), s.data.size() - s.consumed);
    std::memcpy(out.data(), s.data.data() + s.consumed, n);
    s.consumed += n;
    s.account(out.data(), n);
    if (s.produced > s.expectedSize) return s.fail(kZipNotValid);
    // True at once for an empty stored entry, which is thus verified on its first read.
    if (s.consumed == s.data.size()) {
      if (auto v = s.verify(); !v) return std::unexpected(v.error());
    }
    return n;
  }

  s.z.next_out = out.data();
  s.z.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    // Refills only when inflate has used up the previous piece, at most 1 GiB each, to fit the
    // 32-bit avail_in.
    if (s.z.avail_in == 0 && s.consumed < s.data.size()) {
      const std::size_t chunk = std::min<std::size_t>(s.data.size() - s.consumed, 1u << 30);
      s.z.next_in = const_cast<Bytef*>(s.data.data() + s.consumed);
      s.z.avail_in = static_cast<uInt>(chunk);
      s.consumed += chunk;
    }
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const std::size_t n = out.size() - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      s.account(out.data(), n);
      if (s.produced > s.expectedSize) return s.fail(kZipNotValid);
      if (auto v = s.verify(); !v) return std::unexpected(v.error());
      return n;
    }
    // Z_BUF_ERROR only says that this call made no progress; zlib can go on after it, so it is
    // judged below.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return s.fail(kZipCorrupt);
    // Whatever was produced is returned at once, so a count smaller than out does not mean the
    // end. The loop repeats only while nothing has been written.
    if (n > 0) {
      s.account(out.data(), n);
      if (s.produced > s.expectedSize) return s.fail(kZipNotValid);
      return n;
    }
    // Input is always handed over before inflate runs, so a call that could
    // make no progress means the data stopped before the deflate stream did.
    if (rc == Z_BUF_ERROR) return s.fail(kZipNotValid);
  }
}

}  // namespace platform
