// config.ini as the program reads it: any bytes at all. What is read, once
// written back, must read back the same (so a save never changes a setting
// by itself), and formatting must be stable.
#include <string>
#include <string_view>

#include "core/config.h"
#include "fuzz/fuzz_target.h"

DIVADIR_FUZZ_TARGET(config) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const core::config first = core::parseConfig(text);
  const std::string written = core::formatConfig(first);
  const core::config again = core::parseConfig(written);
  DIVADIR_FUZZ_CHECK(core::formatConfig(again) == written);
  DIVADIR_FUZZ_CHECK(again.Input == first.Input && again.Output == first.Output && again.StreamID == first.StreamID);
  DIVADIR_FUZZ_CHECK(again.AutoStart == first.AutoStart && again.AutoConnect == first.AutoConnect &&
                     again.StartWindows == first.StartWindows && again.Bitrate == first.Bitrate);
  return 0;
}
