// How the output lists name the wave outputs and how a chosen name finds
// its device again after the devices changed.
#include "audio/output_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;
using audio::WaveOutListing;

// The suffix counts devices sharing a name, not places in the listing. In Dup, nullopt, Dup, Dup
// the last one is at index 3 but is named "Dup [3 de 3]", as the failed entry adds to neither
// number.
TEST(OutputNamesTest, SameNamedDevicesGetACountedSuffixOthersKeepTheirName) {
  const struct {
    const char* name;
    WaveOutListing devices;
    Names want;
  } cases[] = {
      {"unique names stay as they are", {"Fone", "Caixa"}, {"Fone", "Caixa"}},
      {"two of a name, counted in device order",
       {"Dup", "Caixa", "Dup"},
       {"Dup [1 de 2]", "Caixa", "Dup [2 de 2]"}},
      {"a failed query is left out and not counted",
       {"Dup", std::nullopt, "Dup", "Dup"},
       {"Dup [1 de 3]", "Dup [2 de 3]", "Dup [3 de 3]"}},
      {"no devices", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::waveOutputNames(c.devices), c.want) << c.name;
}

// The result is the index in the full listing, failed entries included: in nullopt, B, C the name
// C gives 2, not 1. The choice must equal a name as it would be listed now. Once a second Dup
// appears, plain "Dup" is listed nowhere, and "Dup [2 de 2]" stops matching when only one is left;
// both fail instead of picking a device that may be the wrong one.
TEST(OutputNamesTest, AChoiceFindsTheDeviceOfThatNameOrNone) {
  const struct {
    const char* name;
    WaveOutListing devices;
    std::string choice;
    std::optional<std::uint32_t> device;  // nullopt: not found
  } cases[] = {
      {"the default needs no device", {}, "Padrão do sistema", audio::kWaveMapper},
      {"nothing chosen is the default", {"A"}, "", audio::kWaveMapper},
      {"a name in place", {"A", "B", "C"}, "C", 2},
      {"a device before it went away: found where it is now", {"B", "C"}, "C", 1},
      {"a device before it failed its query", {std::nullopt, "B", "C"}, "C", 2},
      {"gone: never the device now at its place", {"A", "B"}, "C", std::nullopt},
      {"the second of two of a name", {"Dup", "X", "Dup"}, "Dup [2 de 2]", 2},
      {"a plain name once two share it is no longer one device", {"Dup", "Dup"}, "Dup", std::nullopt},
      {"one of two that became one: not guessed", {"Dup", "X"}, "Dup [2 de 2]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = audio::waveOutputID(c.devices, c.choice);
    if (c.device) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().text;
      EXPECT_EQ(*id, *c.device) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().text, "saída de áudio não encontrada: " + c.choice) << c.name;
    }
  }
}

}  // namespace
