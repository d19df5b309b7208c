/*
 * Builds a zip archive in memory. One pass over the entries appends each local header and its data
 * to one buffer while collecting the matching directory records in another; the directory and the
 * end records follow. Names, attributes and a given CRC are written as they come, with no check,
 * which is what lets an entry be malformed.
 */
#include "support/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace ziptest {

namespace {

// Low byte first whatever the host's order: 0x04034b50 through put32 comes out as 50 4B 03 04, the
// "PK" signature.
void put16(std::vector<unsigned char>& o, std::uint32_t v) {
  o.push_back(static_cast<unsigned char>(v));
  o.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char>& o, std::uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}
void put64(std::vector<unsigned char>& o, std::uint64_t v) {
  put32(o, static_cast<std::uint32_t>(v));
  put32(o, static_cast<std::uint32_t>(v >> 32));
}
void putBytes(std::vector<unsigned char>& o, const std::string& s) { o.insert(o.end(), s.begin(), s.end()); }

std::string rawDeflate(const std::string& in) {
  z_stream z{};
  // Negative window bits give a bare deflate stream, without the zlib header and checksum, as zip
  // method 8 expects.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Sized by deflateBound so that a single Z_FINISH call can complete; any result but Z_STREAM_END
  // is therefore an error.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

}  // namespace

Entry file(std::string name, std::string data) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

std::vector<unsigned char> makeZip(const std::vector<Entry>& entries, const Options& options) {
  std::vector<unsigned char> out;
  std::vector<unsigned char> central;
  const std::uint32_t mark = 0xFFFFFFFF;
  for (const auto& e : entries) {
    const std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
    // The CRC covers the uncompressed data. An override lands in both the local header and the
    // directory record, so the two still agree with each other.
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    // Taken before the local header is appended, because the directory record must point at that
    // header's first byte.
    const std::uint64_t offset = out.size();
    const std::uint16_t method = e.deflate ? 8 : 0;
    // 4.5 is the format version that introduced Zip64; 2.0 is enough for deflate.
    const std::uint16_t version = options.zip64 ? 45 : 20;
    // Bit 11 of the general purpose flags declares the name to be UTF-8.
    const std::uint16_t utf8 = 0x0800;

    std::vector<unsigned char> localExtra;
    if (options.zip64) {
      put16(localExtra, 0x0001);
      // Two 8-byte sizes, uncompressed first, which is the reverse of their order in the header
      // below.
      put16(localExtra, 16);
      put64(localExtra, e.data.size());
      put64(localExtra, stored.size());
    }
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, utf8);
    put16(out, method);
    put16(out, 0);  // time
    // Year since 1980 in the high bits, then month << 5, then day: 0 + 32 + 1 = 0x21.
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    // All ones sends the reader to the Zip64 extra field for the real value.
    put32(out, options.zip64 ? mark : static_cast<std::uint32_t>(stored.size()));
    put32(out, options.zip64 ? mark : static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(localExtra.size()));
    putBytes(out, e.name);
    out.insert(out.end(), localExtra.begin(), localExtra.end());
    putBytes(out, stored);

    std::vector<unsigned char> extra;
    if (options.zip64) {
      put16(extra, 0x0001);
      // 24 rather than 16, as the directory's copy also carries the 8-byte header offset.
      put16(extra, 24);
      put64(extra, e.data.size());
      put64(extra, stored.size());
      put64(extra, offset);
    }
    put32(central, 0x02014b50);
    put16(central, e.versionMadeBy);
    put16(central, version);
    put16(central, utf8);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, options.zip64 ? mark : static_cast<std::uint32_t>(stored.size()));
    put32(central, options.zip64 ? mark : static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.externalAttributes);
    put32(central, options.zip64 ? mark : static_cast<std::uint32_t>(offset));
    putBytes(central, e.name);
    central.insert(central.end(), extra.begin(), extra.end());
  }
  const std::uint64_t dirOffset = out.size();
  out.insert(out.end(), central.begin(), central.end());
  if (options.zip64) {
    const std::uint64_t recOffset = out.size();
    put32(out, 0x06064b50);
    // The record's size counted from after this field: 2 + 2 + 4 + 4 + 4 × 8 = 44.
    put64(out, 44);
    put16(out, (3 << 8) | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, dirOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator gives the position of the Zip64 record, which a reader finds by looking just
    // before the ordinary end record.
    put64(out, recOffset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, options.zip64 ? mark : static_cast<std::uint32_t>(central.size()));
  put32(out, options.zip64 ? mark : static_cast<std::uint32_t>(dirOffset));
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  putBytes(out, options.comment);
  return out;
}

}  // namespace ziptest
