/*
 * Labels wave outputs for display and turns a label back into its device number. Both directions
 * go through entries(), so a name is found only if it equals a label built from the listing at
 * hand.
 */
#include "audio/output_names.h"

#include <cstdio>
#include <map>

namespace audio {

namespace {

struct Entry {
  std::string label;
  std::uint32_t device;
};

std::vector<Entry> entries(const WaveOutListing& devices) {
  // Totals are counted before labelling because each suffix states them: two "USB" and one "HDMI"
  // give "USB [1 de 2]", "USB [2 de 2]" and plain "HDMI".
  std::map<std::string, int, std::less<>> total;
  for (const auto& d : devices)
    if (d) ++total[*d];
  std::map<std::string, int, std::less<>> seen;
  std::vector<Entry> out;
  for (std::uint32_t d = 0; d < devices.size(); ++d) {
    // Skipped devices still use up their index, so `d` stays the device number.
    if (!devices[d]) continue;
    const std::string& name = *devices[d];
    const int of = total[name];
    if (of < 2) {
      out.push_back({name, d});
      continue;
    }
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, " [%d de %d]", ++seen[name], of);
    out.push_back({name + suffix, d});
  }
  return out;
}

}  // namespace

std::vector<std::string> waveOutputNames(const WaveOutListing& devices) {
  std::vector<std::string> names;
  for (auto& e : entries(devices)) names.push_back(std::move(e.label));
  return names;
}

base::Result<std::uint32_t> waveOutputID(const WaveOutListing& devices, std::string_view name) {
  if (name.empty() || name == kSystemDefaultOutput) return kWaveMapper;
  for (const auto& e : entries(devices))
    if (e.label == name) return e.device;
  return std::unexpected(
      base::errorf("saída de áudio não encontrada: %.*s", static_cast<int>(name.size()), name.data()));
}

base::Result<std::uint32_t> waveOutputID(WaveOutDriver& driver, std::string_view name) {
  // Answered before asking the driver, so the default resolves even without a listing.
  if (name.empty() || name == kSystemDefaultOutput) return kWaveMapper;
  const auto devices = driver.deviceListing();
  if (!devices) return base::fail("servidor de som não encontrado");
  return waveOutputID(*devices, name);
}

}  // namespace audio
