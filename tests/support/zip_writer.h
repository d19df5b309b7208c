// Small zip archives built in memory, for tests of the zip reader and of the
// runtime archive extraction. Each entry can be bent out of shape on purpose
// (wrong CRC, odd modes, made on another host) to see that the reader and the
// extraction refuse it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ziptest {

inline constexpr std::uint16_t kMadeOnUnix = (3 << 8) | 20;
inline constexpr std::uint16_t kMadeOnFat = (0 << 8) | 20;
inline constexpr std::uint32_t kRegularFile = 0100644u << 16;
inline constexpr std::uint32_t kDirectory = 0040755u << 16;
inline constexpr std::uint32_t kSymlink = 0120777u << 16;
inline constexpr std::uint32_t kCharDevice = 0020644u << 16;
inline constexpr std::uint32_t kFifo = 0010644u << 16;
inline constexpr std::uint32_t kSocket = 0140644u << 16;

struct Entry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::uint16_t versionMadeBy = kMadeOnUnix;
  std::uint32_t externalAttributes = kRegularFile;
  std::optional<std::uint32_t> crc;  // stored instead of the real CRC-32
};

struct Options {
  bool zip64 = false;   // Zip64 end records and extra fields for every entry
  std::string comment;  // archive comment after the end record
};

std::vector<unsigned char> makeZip(const std::vector<Entry>& entries, const Options& options = {});

// Shorthand for a regular file.
Entry file(std::string name, std::string data);

}  // namespace ziptest
