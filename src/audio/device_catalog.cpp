/*
 * Gathers the names of the audio inputs and outputs and builds drop-down contents from them. A
 * scan stores its names under mu_ and raises its event only after letting the lock go; the getters
 * then hand out copies for the apply functions, which touch no shared state. Those functions carry
 * the operator's current choice from the old list into the new one, so a rescan doesn't lose it.
 * The parsers work on text alone and keep the order of the listing.
 */
#include "audio/device_catalog.h"

#include <algorithm>

#include "audio/input_names.h"
#include "core/link_values.h"
#include "core/session_log.h"
#include "platform/child_process.h"

namespace audio {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Calls `fn` for every piece of `text` between line feeds.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    // Empty text, or text ending in a line feed, gives a last empty piece, so `fn` must accept an
    // empty view.
    fn(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

}  // namespace

std::string ComboList::selectedText() const {
  if (selected < 0 || static_cast<std::size_t>(selected) >= items.size()) return {};
  return items[static_cast<std::size_t>(selected)];
}

void ComboList::selectText(std::string_view text) {
  if (text.empty()) return;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] == text) {
      selected = static_cast<int>(i);
      return;
    }
  }
}

ComboList loadingInputList() { return ComboList{{std::string(kLoadingInputsText)}, 0}; }

// The saved name goes in at index 1 without a mark, since no scan has yet said whether it is
// there. Passed on as `current`, this list brings the saved name into applyScannedOutputs.
ComboList savedOutputList(std::string_view saved) {
  ComboList list{{std::string(kSystemDefaultOutput)}, 0};
  if (!saved.empty() && saved != kSystemDefaultOutput) {
    list.items.emplace_back(saved);
    list.selected = 1;
  }
  return list;
}

AppliedInputs applyScannedInputs(const std::vector<std::string>& scanned, std::string_view savedInput,
                                 bool inputsReady, const ComboList& current) {
  std::string wanted(savedInput);
  // Until inputs are ready the current item may be the loading text, which must not be taken for a
  // device name.
  if (wanted.empty() && inputsReady) wanted = current.selectedText();

  AppliedInputs out;
  out.inputNames = scanned;
  // A saved device that is absent stays selectable.
  if (!wanted.empty() && !contains(out.inputNames, wanted)) out.inputNames.push_back(wanted);

  out.list.items = out.inputNames;
  out.list.selected = -1;
  if (!out.list.items.empty()) {
    out.list.selectText(wanted);
    // An empty `wanted` leaves the selection at −1, so the first item is taken.
    if (out.list.selected < 0) out.list.selected = 0;
  } else {
    // The placeholder goes into the list only; inputNames stays empty for the send start's check.
    out.list.items.emplace_back(kNoInputsText);
    out.list.selected = 0;
  }
  return out;
}

ComboList applyScannedOutputs(const std::vector<std::string>& scanned, const ComboList& current, bool reachable) {
  // Taking the mark off first lets the choice match a scanned name and keeps marks from piling up
  // over scans. With "USB" chosen and only "HDMI" scanned, item 2 becomes "USB (ausente)"; once a
  // scan finds "USB" again, the plain name is selected.
  const std::string remembered = outputChoice(current.selectedText());
  ComboList list;
  list.items.emplace_back(kSystemDefaultOutput);
  list.items.insert(list.items.end(), scanned.begin(), scanned.end());
  list.selectText(remembered);
  // A device that is late or unplugged is still the operator's choice: it
  // stays selected, and the link waits for it instead of playing elsewhere.
  if (list.selected < 0 && !remembered.empty()) {
    // The missing mark is left off when nothing answered: the loop below then adds the other mark,
    // so an item carries at most one.
    list.items.push_back(remembered + std::string(reachable ? kMissingOutputMark : std::string_view{}));
    list.selected = static_cast<int>(list.items.size()) - 1;
  }
  if (list.selected < 0) list.selected = 0;
  if (!reachable) {
    for (auto& item : list.items) item += kNoSoundServerMark;
  }
  return list;
}

std::string outputChoice(std::string_view item) {
  for (const std::string_view mark : {kMissingOutputMark, kNoSoundServerMark}) {
    if (item.ends_with(mark)) item.remove_suffix(mark.size());
  }
  return std::string(item);
}

std::vector<std::string> parseDshowAudioDevices(std::string_view listing) {
  std::vector<std::string> names;
  forEachLine(listing, [&](std::string_view line) {
    // Lines for video devices and alternative names lack this mark and are passed over.
    if (line.find("(audio)") == std::string_view::npos) return;
    const auto open = line.find('"');
    if (open == std::string_view::npos) return;
    const auto close = line.find('"', open + 1);
    if (close == std::string_view::npos) return;
    const std::string name(line.substr(open + 1, close - open - 1));
    if (name.empty() || contains(names, name)) return;
    names.push_back(name);
  });
  return names;
}

std::vector<std::string> parsePulseSources(std::string_view listing) {
  std::vector<std::string> names;
  forEachLine(listing, [&](std::string_view line) {
    // The split is at line feeds only; a carriage return left here would fail the test for a
    // closing parenthesis.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3 || (line[0] != ' ' && line[0] != '*') || line[1] != ' ') return;
    line.remove_prefix(2);
    // `* mic0 [USB Mic] (audio)` gives `mic0`: the two-character prefix is gone and the name ends
    // at the first " [". Headings fail one of these tests.
    const auto desc = line.find(" [");
    if (desc == std::string_view::npos || desc == 0 || !line.ends_with(')')) return;
    const std::string name(line.substr(0, desc));
    if (contains(names, name)) return;
    names.push_back(name);
  });
  return names;
}

std::vector<std::string> listWaveOutputs(WaveOutDriver& driver) { return waveOutputNames(driver.devices()); }

DeviceCatalog::DeviceCatalog(core::LinkEvents& events, WaveInDriver& waveIn, WaveOutDriver& waveOut,
                             std::filesystem::path ffmpeg, std::filesystem::path logDir)
    : events_(events), waveIn_(waveIn), waveOut_(waveOut), ffmpeg_(std::move(ffmpeg)), logDir_(std::move(logDir)) {}

void DeviceCatalog::scanInputDevices(std::string_view codec) {
  if (core::Codec::fromName(codec).info().inputs == core::InputListing::native) {
    {
      std::lock_guard lock(mu_);
      inputs_ = nativeInputNames(waveIn_);
    }
    // The lock is already released, so a handler that calls scannedInputs at once doesn't block on
    // mu_.
    events_.inputsScanned();
    return;
  }

  // FFmpeg lists devices and then fails for want of a real input, so its
  // exit status alone decides nothing: the names found do.
  std::string text;
  // The callback holds references to `text` and this mutex, so both are declared before `child`
  // and outlive it.
  std::mutex textMu;
  platform::ChildSpec spec;
  spec.program = ffmpeg_;
  spec.args = inputListingArgs();
  // One callback collects both streams, whichever of them the listing is printed on.
  spec.stdoutMode = platform::ChildStdout::toStderr;
  spec.onStderr = [&](std::span<const std::uint8_t> b) {
    std::lock_guard lock(textMu);
    text.append(reinterpret_cast<const char*>(b.data()), b.size());
  };
  // Taken before the start, so the time spent launching counts towards the limit.
  const auto deadline = base::Clock::now() + kInputListingLimit;
  std::string runError;
  bool timedOut = false;
  auto child = platform::ChildProcess::start(std::move(spec));
  if (!child) {
    runError = child.error().text;
  } else {
    auto exit = (*child)->waitUntil(deadline);
    if (!exit) {
      // After the kill, wait() supplies the exit status read below; names printed before the limit
      // are still parsed.
      timedOut = true;
      (*child)->kill();
      exit = (*child)->wait();
    }
    if (!exit->success()) runError = exit->describe();
  }

  std::string collected;
  {
    std::lock_guard lock(textMu);
    collected = text;
  }
  std::vector<std::string> names = parseInputListing(collected);
  // A failed exit with names found is the normal case, so only a failure without names is logged.
  if (!runError.empty() && names.empty()) {
    if (auto log = core::openLogIn(logDir_)) {
      log.printf("Falha ao listar entradas: %s; timeout=%s\n%s\n", runError.c_str(), timedOut ? "true" : "false",
                 collected.c_str());
    }
  }
  {
    std::lock_guard lock(mu_);
    // Replaced even when empty, so names from an earlier scan don't linger after a failed one.
    inputs_ = std::move(names);
  }
  events_.inputsScanned();
}

void DeviceCatalog::scanOutputDevices() {
  const auto listing = waveOut_.deviceListing();
  // No listing and an empty listing both give no names; outputsReachable_ tells them apart.
  std::vector<std::string> names = listing ? waveOutputNames(*listing) : std::vector<std::string>{};
  {
    std::lock_guard lock(mu_);
    outputs_ = std::move(names);
    outputsReachable_ = listing.has_value();
  }
  events_.outputsScanned();
}

std::vector<std::string> DeviceCatalog::scannedInputs() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

std::vector<std::string> DeviceCatalog::scannedOutputs() const {
  std::lock_guard lock(mu_);
  return outputs_;
}

bool DeviceCatalog::outputsReachable() const {
  std::lock_guard lock(mu_);
  return outputsReachable_;
}

}  // namespace audio
