// Device discovery for the three drop-down lists of the main window: the
// input list (capture input of the send link) and the two output lists
// (wave output of each receive link).
//
// Scans run on background tasks: they store their result under the device
// list lock and report inputsScanned or outputsScanned to the engine's
// observer (core::LinkEvents). The window thread then copies the result and
// rebuilds its lists with the apply functions below, which work on the
// lists' contents only (items and selection), so the window shell just
// mirrors them into its controls.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/output_names.h"
#include "audio/wave_in.h"
#include "audio/wave_out.h"
#include "base/error.h"
#include "core/link_events.h"

namespace audio {

inline constexpr std::string_view kLoadingInputsText = "Carregando entradas de áudio...";
inline constexpr std::string_view kNoInputsText = "Nenhuma entrada encontrada";
// What an output list item adds to the name it stands for: a saved or
// chosen device the last scan did not find stays in the list, selected,
// marked missing; while the sound system cannot be asked at all every item
// is marked so. The choice itself is the name without the mark
// (outputChoice), so it is saved and played as the operator made it.
inline constexpr std::string_view kMissingOutputMark = " (ausente)";
inline constexpr std::string_view kNoSoundServerMark = " (sem servidor de som)";

// How long the device listing command may run before it is killed.
inline constexpr std::chrono::seconds kInputListingLimit{6};

// A drop-down list's contents: its items and the selected index (−1: none).
struct ComboList {
  std::vector<std::string> items;
  int selected = -1;

  // The selected item's text; empty when nothing is selected.
  std::string selectedText() const;
  // Selects the first item equal to `text`; nothing happens when `text` is
  // empty or not found.
  void selectText(std::string_view text);
};

// `initDeviceCombos`: the input list in its loading state.
ComboList loadingInputList();
// `initDeviceCombos`: an output list before the scan, from its saved name.
ComboList savedOutputList(std::string_view saved);

// The result of `applyScannedInputs`.
struct AppliedInputs {
  ComboList list;
  std::vector<std::string> inputNames;  // what the send start checks for emptiness
};

// `applyScannedInputs` over the scanned names, the saved `Input`, the
// inputs-ready flag as it was and the list as it is now.
AppliedInputs applyScannedInputs(const std::vector<std::string>& scanned, std::string_view savedInput,
                                 bool inputsReady, const ComboList& current);

// `applyScannedOutputs` for one output list: "Padrão do sistema", then
// the scanned names; the current choice stays selected, and a choice that
// is not among them is kept at the end, marked missing. `reachable` false:
// the sound system did not answer, and every item says so.
ComboList applyScannedOutputs(const std::vector<std::string>& scanned, const ComboList& current,
                              bool reachable = true);

// The output choice an output list item stands for: the item without a mark.
std::string outputChoice(std::string_view item);

// The audio device names of FFmpeg's DirectShow listing
// ("-list_devices true -f dshow -i dummy"): the first double-quoted text
// of every line marked "(audio)", in order, without repeats or empties.
std::vector<std::string> parseDshowAudioDevices(std::string_view listing);

// The source names of FFmpeg's PulseAudio listing ("-sources pulse"): the
// name of every "  name [description] (types)" line, "* " marking the
// default, in order, without repeats.
std::vector<std::string> parsePulseSources(std::string_view listing);

// This platform's device listing command (without the program) and its parser.
std::vector<std::string> inputListingArgs();
std::vector<std::string> parseInputListing(std::string_view listing);

// `listWaveOutputs`: the list names of the wave output devices in device
// order (audio/output_names.h), left out where the capability query failed;
// not sorted.
std::vector<std::string> listWaveOutputs(WaveOutDriver& driver);

// The scans and the device list lock with the two scanned lists.
class DeviceCatalog {
 public:
  DeviceCatalog(core::LinkEvents& events, WaveInDriver& waveIn, WaveOutDriver& waveOut, std::filesystem::path ffmpeg,
                std::filesystem::path logDir);
  DeviceCatalog(const DeviceCatalog&) = delete;
  DeviceCatalog& operator=(const DeviceCatalog&) = delete;

  // `scanInputDevices` for the configured codec, read as config.ini's is:
  // its row in the codec table says whether the native names are listed or
  // FFmpeg is asked. Blocks for
  // up to kInputListingLimit; run it on a task of its own.
  void scanInputDevices(std::string_view codec);
  // `scanOutputDevices`.
  void scanOutputDevices();

  // Copies of the latest results, under the device list lock.
  std::vector<std::string> scannedInputs() const;
  std::vector<std::string> scannedOutputs() const;
  // False when the latest output scan found nobody to ask (no sound server).
  bool outputsReachable() const;

 private:
  core::LinkEvents& events_;
  WaveInDriver& waveIn_;
  WaveOutDriver& waveOut_;
  std::filesystem::path ffmpeg_;
  std::filesystem::path logDir_;

  mutable std::mutex mu_;  // the device list lock
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  bool outputsReachable_ = true;
};

}  // namespace audio
