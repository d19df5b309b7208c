// Showing update notices: which window owns the box, its text, caption and
// style, and what the answer does. Toolkit-neutral: the window front only
// puts the box on the screen (MessageBoxW on Windows) and says whether the
// settings window is open.
#pragma once

#include <string>

#include "core/update_notice.h"
#include "update/release.h"

namespace update {

class Updater;

enum class DialogOwner { mainWindow, settingsWindow };

// updateDialogOwner: the settings window when it is open, otherwise the main
// window.
DialogOwner updateDialogOwner(bool settingsWindowOpen);

// Message box styles and the answer the offer waits for (Win32 values).
inline constexpr unsigned kBoxPlain = 0x00;           // MB_OK, no icon
inline constexpr unsigned kBoxYesNoQuestion = 0x24;   // MB_YESNO | MB_ICONQUESTION
inline constexpr int kAnswerYes = 6;                  // IDYES

inline constexpr const char* kNoticeCaption = "Atualizações - Sonvale";
inline constexpr const char* kOfferCaption = "Atualização disponível";

// The offer's text: the release's Version, the installed version and the
// release's Notes, each put in unchanged.
std::string offerText(const releaseInfo& release);

struct UpdateBox {
  DialogOwner owner;
  std::string text;
  std::string caption;
  unsigned style;
};

// What the window front does for a notice.
class UpdateDialogs {
 public:
  virtual ~UpdateDialogs() = default;
  virtual bool settingsWindowOpen() const = 0;
  // Shows the modal box and returns the button pressed (IDOK, IDYES, ...).
  virtual int showBox(const UpdateBox& box) = 0;
};

// Window thread, on the update notice message: takes at most one notice and
// shows it; an offer answered "Sim" starts the download.
void showUpdateNotice(core::UpdateNoticeQueue& queue, UpdateDialogs& dialogs, Updater& updater);

}  // namespace update
