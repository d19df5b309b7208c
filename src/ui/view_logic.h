// The main window's rules that do not need a window: which link buttons are
// enabled, what a link's status line says and in which colour, when a meter
// must repaint, and the wheel arithmetic of the two subclassed lists. The
// Win32 shell and the desktop shell feed them the values they read and act on
// the answer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/link_id.h"
#include "core/link_state.h"
#include "ui/canvas.h"

namespace ui {

// ---- updateButtons ----------------------------------------------------------

// What updateButtons reads, each value once.
struct LinkButtonInputs {
  int sendActive = 0;            // the send-active flag
  bool inputsReady = false;      // the capture input scan has finished
  bool haveInputNames = false;   // the scan found at least one input
  // `wanted` of each receive link, by receiveIndex.
  std::array<bool, core::kReceiveLinkCount> wanted{};
  bool outputsReady = false;     // the output scan has finished
  // Selected index of each receive link's output list (-1: none), by receiveIndex.
  std::array<int, core::kReceiveLinkCount> outputSelected = [] {
    std::array<int, core::kReceiveLinkCount> none{};
    none.fill(-1);
    return none;
  }();
};

// One link's "Conectar IP" and "Parar".
struct LinkButtons {
  bool connect = false;
  bool stop = false;

  bool operator==(const LinkButtons&) const = default;
};

// The link buttons, by linkIndex: the order updateButtons enables and
// redraws them in.
struct LinkButtonEnables {
  std::array<LinkButtons, core::kLinkCount> links{};

  const LinkButtons& operator[](core::LinkId link) const { return links[core::linkIndex(link)]; }
  bool operator==(const LinkButtonEnables&) const = default;
};

// Until the output scan has finished, only the system default output (index 0,
// "Padrão do sistema") can be started: a saved specific device is still just
// a name nobody has checked.
LinkButtonEnables linkButtonEnables(const LinkButtonInputs& in);

// ---- drawStatusText ---------------------------------------------------------

struct StatusLine {
  std::string text;
  Color color;
};

inline constexpr const char* kStatusStopped = "Parado";
inline constexpr const char* kStatusConnecting = "Conectando...";
inline constexpr const char* kStatusConnected = "DI VADIR CONECTADO";
inline constexpr const char* kStatusFailed = "Falha ao conectar, entre em contato com o suporte.";

inline constexpr Color kStatusConnectingColor{0x3ACAFF};
inline constexpr Color kStatusConnectedColor{0x7AFF39};
inline constexpr Color kStatusRetryingColor{0x3ACAFF};
inline constexpr Color kStatusFFmpegColor{0x7B52FF};
inline constexpr Color kStatusStoppedColor{0xCFBE9F};

// One link's status line, for a link state's number (core::linkStateNumber,
// as the painted view holds it). `wide` is the send link, whose connected
// line also names the active send codec and bit rate; the receive links pass
// wide false and the two active values are not read.
StatusLine statusLine(int state, bool wide, std::string_view activeCodec, int64_t activeBitrate);

// The codec's caption ("OPUS", "AAC"), its name read as config.ini's is.
const char* codecCaption(std::string_view codec);

// The status texts alone, as the headless runner prints them: the send
// link's (with its active codec and bit rate) and a receive link's.
std::string sendStatusText(core::LinkState state, std::string_view activeCodec, int64_t activeBitrate);
std::string receiveStatusText(core::LinkState state);

// ---- meter change detection (updateMeterWindows) ------------------------------

struct MeterValues {
  int32_t rms = 0;
  int32_t peak = 0;
  int32_t state = 0;

  bool operator==(const MeterValues&) const = default;
};

// The last drawn values of each link's meter. They start at zero, so a meter
// that stays silent and stopped is never repainted by the timer.
class MeterChangeDetector {
 public:
  // True (and remembered) when `now` differs in any way from what this link's
  // meter last drew: the caller then invalidates that meter window.
  bool changed(core::LinkId link, const MeterValues& now);
  const MeterValues& last(core::LinkId link) const { return last_[core::linkIndex(link)]; }

 private:
  std::array<MeterValues, core::kLinkCount> last_{};
};

// ---- comboMouseWheelProc ----------------------------------------------------

// High-resolution wheels send deltas smaller than a notch (120); they are
// collected until they make a whole notch, and each notch scrolls three items.
class WheelAccumulator {
 public:
  static constexpr int kNotch = 120;
  static constexpr int kItemsPerNotch = 3;

  // The wheel over the closed list: it never changes the selection and
  // forgets any partial notch.
  void closed() { remainder_ = 0; }

  // Adds one wheel delta (kNotch a notch, positive away from the user; a
  // fine wheel sends parts of a notch) and returns the whole notches it
  // completes; the remainder keeps the sum's sign.
  int add(int16_t delta);

  int remainder() const { return remainder_; }

  // The list box's new top index for `steps` notches (positive: away from
  // the user, toward the top), never below 0.
  static int newTopIndex(int topIndex, int steps);

 private:
  int remainder_ = 0;
};

}  // namespace ui
