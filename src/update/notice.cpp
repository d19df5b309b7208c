/*
 * Turns one waiting notice into a modal box. A notice without a release is plain text to
 * acknowledge; one with a release becomes a question, and a yes hands that release to the updater.
 * Nothing is drawn here: the dialogs object reports which windows are open and returns the answer.
 */
#include "update/notice.h"

#include "update/updater.h"

namespace update {

DialogOwner updateDialogOwner(bool settingsWindowOpen) {
  return settingsWindowOpen ? DialogOwner::settingsWindow : DialogOwner::mainWindow;
}

std::string offerText(const releaseInfo& release) {
  std::string text = "Nova versão disponível: ";
  text += release.Version;
  text += "\nVersão instalada: ";
  text += kVersionText;
  text += "\n\n";
  text += release.Notes;
  text +=
      "\n\nDeseja baixar e atualizar agora?\nO programa será fechado e reaberto após o download. Os links de áudio "
      "serão interrompidos durante a instalação. Suas configurações serão mantidas.";
  return text;
}

void showUpdateNotice(core::UpdateNoticeQueue& queue, UpdateDialogs& dialogs, Updater& updater) {
  auto notice = queue.tryTake();
  if (!notice) return;
  // Asked only once there is a notice, just before its box is shown.
  const DialogOwner owner = updateDialogOwner(dialogs.settingsWindowOpen());
  if (!notice->release) {
    dialogs.showBox({owner, notice->text, kNoticeCaption, BoxStyle::plain});
    return;
  }
  if (dialogs.showBox({owner, offerText(*notice->release), kOfferCaption, BoxStyle::yesNoQuestion}) == BoxAnswer::yes)
    updater.downloadProgramUpdate(*notice->release);
}

}  // namespace update
