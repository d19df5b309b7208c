// Naming of capture inputs for the Opus path and the way back from a name
// to a device. The rules are a pure function of the device list, so the
// cases run over lists written out here; the real drivers are exercised in
// wave_in_test.cpp.
#include "audio/input_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using audio::kWaveMapper;
using Devices = std::vector<std::optional<std::string>>;

// A device list as the driver would report it; nullopt is a device whose
// capability query fails.
class ListedDevices final : public audio::WaveInDriver {
 public:
  explicit ListedDevices(Devices d) : devices_(std::move(d)) {}
  Devices devices() override { return devices_; }
  std::expected<std::unique_ptr<audio::WaveIn>, audio::MMResult> open(std::uint32_t) override {
    return std::unexpected(audio::kMMNoDriver);
  }

 private:
  Devices devices_;
};

TEST(NativeInputNames, DefaultFirstThenEachAnsweringDevice) {
  struct Case {
    const char* name;
    Devices devices;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"no devices", {}, {"Padrão do sistema"}},
      {"two devices", {"A", "B"}, {"Padrão do sistema", "A [entrada 1]", "B [entrada 2]"}},
      {"failed query left out, numbers kept",
       {"Microfone (USB)", std::nullopt, "Linha"},
       {"Padrão do sistema", "Microfone (USB) [entrada 1]", "Linha [entrada 3]"}},
      {"same name twice", {"B", "B"}, {"Padrão do sistema", "B [entrada 1]", "B [entrada 2]"}},
  };
  for (const Case& c : cases) {
    ListedDevices driver(c.devices);
    EXPECT_EQ(audio::nativeInputNames(driver), c.names) << c.name;
  }
}

TEST(NativeInputID, MapsNamesBackToDevices) {
  struct Case {
    const char* name;
    Devices devices;
    std::string wanted;
    std::optional<std::uint32_t> device;  // nullopt: the error below
    std::string error;
  };
  const std::string again = "selecione novamente a entrada de áudio nas configurações";
  const Case cases[] = {
      {"default", {"A", "B"}, "Padrão do sistema", kWaveMapper, ""},
      {"default with no devices", {}, "Padrão do sistema", kWaveMapper, ""},
      {"first entry", {"A", "B"}, "A [entrada 1]", 0u, ""},
      {"last entry", {"A", "B"}, "B [entrada 2]", 1u, ""},
      {"saved under an old number, by prefix", {"A", "B"}, "B [entrada 3]", 1u, ""},
      {"two devices of that name", {"B", "B"}, "B [entrada 3]", std::nullopt, again},
      {"a current entry wins over the prefix rule", {"B", "B"}, "B [entrada 2]", 1u, ""},
      {"no device begins the name", {"A"}, "Z [entrada 1]", std::nullopt,
       "entrada de áudio não encontrada: Z [entrada 1]"},
      {"exact case only", {"A"}, "a [entrada 1]", std::nullopt,
       "entrada de áudio não encontrada: a [entrada 1]"},
      {"the default's name in other case is no default", {}, "padrão do sistema", std::nullopt,
       "entrada de áudio não encontrada: padrão do sistema"},
      {"empty and failing devices never match", {"", std::nullopt, "A"}, "A [entrada 9]", 2u, ""},
      // The entry names the device it was made from, also when a device
      // before it dropped out of the list.
      {"after a failed query", {"A", std::nullopt, "C"}, "C [entrada 3]", 2u, ""},
      {"one name the prefix of another", {"Mic", "Mic 2"}, "Mic 2 [entrada 9]", std::nullopt, again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedDevices driver(c.devices);
    auto r = audio::nativeInputID(driver, c.wanted);
    if (c.device) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *c.device);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(NativeInputNames, EveryListedNameMapsToItsDevice) {
  ListedDevices driver({"Entrada", std::nullopt, "Entrada", "Monitor of sonvale_a", ""});
  const auto names = audio::nativeInputNames(driver);
  ASSERT_EQ(names.size(), 5u);
  const std::uint32_t devices[] = {kWaveMapper, 0, 2, 3, 4};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto r = audio::nativeInputID(driver, names[i]);
    ASSERT_TRUE(r) << names[i] << ": " << r.error().text;
    EXPECT_EQ(*r, devices[i]) << names[i];
  }
}

TEST(TruncateUTF16, CutsLikeSzPname) {
  struct Case {
    std::string text;
    std::string cut;
  };
  const std::string thirtyOne(31, 'x');
  const Case cases[] = {
      {"Microfone", "Microfone"},
      {thirtyOne + "yz", thirtyOne},
      // "ã" is one unit however many bytes it takes.
      {std::string(30, 'a') + "ãb", std::string(30, 'a') + "ã"},
      // A character outside the BMP takes two units and is never halved.
      {std::string(30, 'a') + "\xF0\x9F\x8E\xA4", std::string(30, 'a')},
      {std::string(29, 'a') + "\xF0\x9F\x8E\xA4" + "b", std::string(29, 'a') + "\xF0\x9F\x8E\xA4"},
  };
  for (const Case& c : cases) EXPECT_EQ(audio::truncateUTF16(c.text, 31), c.cut) << c.text;
}

}  // namespace
