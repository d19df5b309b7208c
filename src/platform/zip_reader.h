// Reading zip archives held in memory (the runtime archive is one constant
// byte array in the executable).
//
// Only what a plain archive needs: stored and deflated entries, Zip64 sizes
// and offsets, no encryption, no multi-volume sets. Every offset and length
// read from the archive is checked against the bytes before it is used, so a
// damaged archive gives an error, never a read outside the array. Entry data
// is checked against the CRC-32 and the size of the central directory when
// the reader reaches its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// The reader's error texts.
inline constexpr const char* kZipNotValid = "zip: arquivo não é um zip válido";
inline constexpr const char* kZipChecksum = "zip: soma de verificação inválida";
inline constexpr const char* kZipUnsupported = "zip: método de compressão não suportado";
inline constexpr const char* kZipCorrupt = "zip: dados comprimidos corrompidos";

class ZipEntryReader;

// One file of the central directory. The archive bytes must outlive it.
struct ZipEntry {
  std::string name;  // as stored: "/" separators, no translation
  std::uint16_t versionMadeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflate
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint32_t externalAttributes = 0;

  // POSIX-style st_mode: type and permission bits. From the high 16 bits of
  // the external attributes when the archive was made on a Unix-like host;
  // from the DOS attributes otherwise. A name ending in "/" is a directory
  // whatever the attributes say.
  std::uint32_t mode() const;
  bool isRegularFile() const;

  // A streaming reader of the entry's content.
  base::Result<ZipEntryReader> open() const;

 private:
  friend class ZipReader;
  std::span<const unsigned char> archive_;
};

class ZipReader {
 public:
  // Reads the central directory, found from the end of the bytes. The bytes
  // are not copied and must outlive the reader and its entries.
  static base::Result<ZipReader> open(std::span<const unsigned char> bytes);

  // In central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

 private:
  std::vector<ZipEntry> entries_;
};

class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills the front of out with the next bytes and returns how many. 0 means
  // the entry has ended and its size and CRC-32 matched (or that out was
  // empty). A failure is returned again by every later call.
  base::Result<std::size_t> read(std::span<unsigned char> out);

 private:
  friend struct ZipEntry;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace platform
