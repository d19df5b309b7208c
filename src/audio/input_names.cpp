#include "audio/input_names.h"

#include <cstdio>

namespace audio {

namespace {

struct Entry {
  std::string label;
  std::uint32_t device;
};

std::string label(const std::string& name, std::uint32_t device) {
  // "%s [entrada %d]" with the 1-based device number.
  char number[32];
  std::snprintf(number, sizeof number, " [entrada %u]", static_cast<unsigned>(device) + 1);
  return name + number;
}

std::vector<Entry> entries(const std::vector<std::optional<std::string>>& devices) {
  std::vector<Entry> out;
  for (std::uint32_t d = 0; d < devices.size(); ++d)
    if (devices[d]) out.push_back({label(*devices[d], d), d});
  return out;
}

}  // namespace

std::vector<std::string> nativeInputNames(WaveInDriver& driver) {
  std::vector<std::string> names{std::string(kSystemDefaultInput)};
  for (auto& e : entries(driver.devices())) names.push_back(std::move(e.label));
  return names;
}

base::Result<std::uint32_t> nativeInputID(WaveInDriver& driver, std::string_view name) {
  if (name == kSystemDefaultInput) return kWaveMapper;
  const auto devices = driver.devices();
  // An entry maps to the device it was made from. (Counting positions in the
  // list instead would pick the wrong device once a device before it had
  // dropped out because its capability query failed.)
  for (const auto& e : entries(devices))
    if (e.label == name) return e.device;

  // A name saved when the devices were numbered differently: find the
  // device by the name it begins with.
  std::optional<std::uint32_t> found;
  for (std::uint32_t d = 0; d < devices.size(); ++d) {
    if (!devices[d] || devices[d]->empty()) continue;
    if (!name.starts_with(*devices[d])) continue;
    if (found) return base::fail("selecione novamente a entrada de áudio nas configurações");
    found = d;
  }
  if (!found) return std::unexpected(base::errorf("entrada de áudio não encontrada: %.*s",
                                                  static_cast<int>(name.size()), name.data()));
  return *found;
}

}  // namespace audio
