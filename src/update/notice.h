// Showing update notices: which window owns the box, its text, caption and
// style, and what the answer does. Toolkit-neutral: the window front only
// puts the box on the screen and says whether the settings window is open.
#pragma once

#include <cstdint>
#include <string>

#include "core/update_notice.h"
#include "update/release.h"

namespace update {

class Updater;

enum class DialogOwner { mainWindow, settingsWindow };

// updateDialogOwner: the settings window when it is open, otherwise the main
// window.
DialogOwner updateDialogOwner(bool settingsWindowOpen);

// The boxes a notice is shown in; each window front draws them with its
// toolkit's own box.
enum class BoxStyle : uint8_t {
  plain,          // an OK button, no icon
  yesNoQuestion,  // "Sim" and "Não", a question icon
};

// The button that closed a box. A box closed without a button answers as
// its cancel would: "Não" for a yes/no box, OK for a box with OK alone.
enum class BoxAnswer : uint8_t { ok, cancel, yes, no };

inline constexpr const char* kNoticeCaption = "Atualizações - Sonvale";
inline constexpr const char* kOfferCaption = "Atualização disponível";

// The offer's text: the release's Version, the installed version and the
// release's Notes, each put in unchanged.
std::string offerText(const releaseInfo& release);

struct UpdateBox {
  DialogOwner owner;
  std::string text;
  std::string caption;
  BoxStyle style;
};

// What the window front does for a notice.
class UpdateDialogs {
 public:
  virtual ~UpdateDialogs() = default;
  virtual bool settingsWindowOpen() const = 0;
  // Shows the modal box and returns the button pressed.
  virtual BoxAnswer showBox(const UpdateBox& box) = 0;
};

// Window thread, on the update notice message: takes at most one notice and
// shows it; an offer answered "Sim" starts the download.
void showUpdateNotice(core::UpdateNoticeQueue& queue, UpdateDialogs& dialogs, Updater& updater);

}  // namespace update
