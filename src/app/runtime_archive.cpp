#include "app/runtime_archive.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/fs_tree.h"
#include "platform/paths.h"

namespace app {

namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// Names Windows gives to devices in every folder. The archive is the same on
// both platforms, so they are refused everywhere: an entry that would open a
// device on the product's platform is not a file of ours anywhere.
bool isReservedName(std::string_view component) {
  // Windows ignores an extension and trailing spaces here: "con .txt" is CON.
  std::string_view device = component.substr(0, component.find('.'));
  while (!device.empty() && device.back() == ' ') device.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const auto r : kPlain) {
    if (base::equalFoldASCII(device, r)) return true;
  }
  // COM1-9 and LPT1-9, and the superscript digits ¹ ² ³ that Windows also
  // takes as ports.
  if (device.size() < 4) return false;
  const std::string_view stem = device.substr(0, 3);
  if (!base::equalFoldASCII(stem, "COM") && !base::equalFoldASCII(stem, "LPT")) return false;
  const std::string_view digit = device.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

// The entry name as a path relative to the runtime directory, or nothing when
// it is not one: empty, absolute, with a drive, volume or stream part, a ".."
// component, a device name, or ending in a separator. Both "/" and "\" count
// as separators, as they do on Windows.
std::optional<std::filesystem::path> localPath(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  // ':' is how drives ("C:"), device paths and NTFS streams ("a:b") are written.
  if (name.find(':') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;  // also "\\server", "\\?\"
  if (name.back() == '/' || name.back() == '\\') return std::nullopt;
  std::filesystem::path out;
  std::size_t start = 0;
  try {
    while (start <= name.size()) {
      std::size_t stop = name.find_first_of("/\\", start);
      if (stop == std::string_view::npos) stop = name.size();
      const std::string_view part = name.substr(start, stop - start);
      start = stop + 1;
      if (part.empty() || part == ".") continue;
      if (part == ".." || isReservedName(part)) return std::nullopt;
      out /= std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(part.data()), part.size()));
    }
  } catch (...) {
    // Not convertible to a Windows name (broken UTF-8).
    return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

base::Status copyEntry(platform::ZipEntryReader& in, platform::OutputFile& out) {
  std::vector<unsigned char> buf(kCopyBufferSize);
  for (;;) {
    auto n = in.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = out.write(std::span<const unsigned char>(buf.data(), *n)); !w) return w;
  }
}

}  // namespace

base::Status unpackFile(const std::filesystem::path& dir, const platform::ZipEntry& entry) {
  const auto rel = localPath(entry.name);
  if (!rel || !entry.isRegularFile()) return base::fail(kInvalidArchiveEntry);
  const std::filesystem::path target = dir / *rel;
  if (auto made = platform::createDirectories(target.parent_path(), kDirMode); !made) return made;

  auto reader = entry.open();
  if (!reader) return std::unexpected(reader.error());
  auto out = platform::OutputFile::createExclusive(target, kFileMode);
  if (!out) return std::unexpected(out.error());

  const base::Status copied = copyEntry(*reader, *out);
  const base::Status closed = out->close();
  if (!copied && !closed) return std::unexpected(base::join(copied.error(), closed.error()));
  if (!copied) return copied;
  return closed;
}

base::Result<std::filesystem::path> unpackRuntime(std::span<const unsigned char> archive,
                                                  const std::filesystem::path& tempParent) {
  auto zip = platform::ZipReader::open(archive);
  if (!zip) return std::unexpected(zip.error());
  auto dir = platform::createUniqueDirectory(tempParent, kRuntimeDirPrefix, kDirMode);
  if (!dir) return std::unexpected(dir.error());
  for (const auto& entry : zip->entries()) {
    if (auto st = unpackFile(*dir, entry); !st) {
      // A partly written runtime directory is never left for anyone to use.
      (void)platform::removeTree(*dir);
      return std::unexpected(st.error());
    }
  }
  return *dir;
}

}  // namespace app
