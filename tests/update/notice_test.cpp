// Showing update notices: the owner rule, the texts and styles of the two
// boxes, and what the operator's answer does. The boxes go to a recorder
// that plays the window front.
#include "update/notice.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_folder.h"
#include "update/updater.h"

namespace {

// Keeps a copy of each box and replies with a preset answer, so no test waits for a person. The
// preset is "no", so a test has to opt in before an offer can start a download.
class RecordingDialogs final : public update::UpdateDialogs {
 public:
  bool settingsOpen = false;
  update::BoxAnswer answer = update::BoxAnswer::no;
  std::vector<update::UpdateBox> shown;

  bool settingsWindowOpen() const override { return settingsOpen; }
  update::BoxAnswer showBox(const update::UpdateBox& box) override {
    shown.push_back(box);
    return answer;
  }
};

class UpdateNotice : public fixture::FolderTest<> {
 protected:
  update::UpdaterOptions options() {
    update::UpdaterOptions o;
    o.updatesDir = dir_ / "updates";
    return o;
  }
  // Fails before any request: its address is not on the update site.
  update::releaseInfo offered() {
    // Build, version, digest, size and notes are all well formed, which leaves the host as the
    // reason for the refusal.
    return {3, "8.5.0", "https://outro.example/releases/a.exe", std::string(64, 'a'), 10, "Notas da versão."};
  }
};

TEST_F(UpdateNotice, ATextIsShownWithItsCaptionAndNoIcon) {
  // The queue is declared before the updater that posts to it, and so is destroyed after it.
  core::UpdateNoticeQueue queue;
  update::Updater updater(queue, options());
  RecordingDialogs dialogs;
  update::showUpdateNotice(queue, dialogs, updater);  // nothing waits: no box
  EXPECT_TRUE(dialogs.shown.empty());

  // The owner must be looked up for each box: the same recorder gives the main window in the first
  // round and the settings window in the second.
  for (bool settingsOpen : {false, true}) {
    dialogs.settingsOpen = settingsOpen;
    ASSERT_TRUE(queue.send({nullptr, "Você está usando a versão mais recente: 8.4.0."}));
    // A second notice waits on purpose. If one call emptied the queue, two boxes would be recorded
    // and the size check below would fail.
    ASSERT_TRUE(queue.send({nullptr, "segundo"}));
    update::showUpdateNotice(queue, dialogs, updater);  // one notice per message
    ASSERT_EQ(dialogs.shown.size(), 1u);
    const auto& box = dialogs.shown[0];
    EXPECT_EQ(box.owner, settingsOpen ? update::DialogOwner::settingsWindow : update::DialogOwner::mainWindow);
    EXPECT_EQ(box.text, "Você está usando a versão mais recente: 8.4.0.");
    EXPECT_EQ(box.caption, "Atualizações - Sonvale");
    EXPECT_EQ(box.style, update::BoxStyle::plain);
    update::showUpdateNotice(queue, dialogs, updater);
    ASSERT_EQ(dialogs.shown.size(), 2u);
    // Read through the vector again and not through box: the second push_back may have moved the
    // elements and left that reference dangling.
    EXPECT_EQ(dialogs.shown[1].text, "segundo");
    // Both rounds count their boxes from zero.
    dialogs.shown.clear();
  }
  // A plain text has no release attached, so showing it must not set the updater to work.
  EXPECT_FALSE(updater.busy());
}

TEST_F(UpdateNotice, AnOfferAsksAndOnlyYesDownloads) {
  core::UpdateNoticeQueue queue;
  update::Updater updater(queue, options());
  RecordingDialogs dialogs;

  // A set release pointer makes the notice an offer; the plain notices above carry nullptr and a
  // text.
  ASSERT_TRUE(queue.send({std::make_shared<update::releaseInfo>(offered()), {}}));
  update::showUpdateNotice(queue, dialogs, updater);  // answered "Não"
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const auto& box = dialogs.shown[0];
  EXPECT_EQ(box.owner, update::DialogOwner::mainWindow);
  EXPECT_EQ(box.text,
            "Nova versão disponível: 8.5.0\nVersão instalada: 8.4.0\n\nNotas da versão.\n\n"
            "Deseja baixar e atualizar agora?\nO programa será fechado e reaberto após o download. Os links de "
            "áudio serão interrompidos durante a instalação. Suas configurações serão mantidas.");
  EXPECT_EQ(box.caption, "Atualização disponível");
  EXPECT_EQ(box.style, update::BoxStyle::yesNoQuestion);
  // Waiting comes before the count. A download started by mistake would run in the background and
  // post its failure later, and an immediate check could miss it.
  updater.waitIdle();
  EXPECT_EQ(queue.size(), 0u) << "a download started without a yes";

  // "Sim": the download starts; this release fails its rules at once, and
  // the download says so.
  dialogs.answer = update::BoxAnswer::yes;
  dialogs.settingsOpen = true;
  ASSERT_TRUE(queue.send({std::make_shared<update::releaseInfo>(offered()), {}}));
  update::showUpdateNotice(queue, dialogs, updater);
  EXPECT_EQ(dialogs.shown.back().owner, update::DialogOwner::settingsWindow);
  // The download reports through the same queue that brought the offer. Once the updater is idle
  // its message has been posted, so tryTake() finds it without waiting.
  updater.waitIdle();
  auto n = queue.tryTake();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "Não foi possível baixar e verificar a atualização. Tente novamente mais tarde.");
}

TEST(UpdateNoticeText, NotesAndVersionGoInUnchanged) {
  update::releaseInfo r;
  // The "%s" here and the "100%" in the notes would be altered or misread if the texts were used
  // as a format string; they must appear literally.
  r.Version = "9.0 %s";
  r.Notes = "100% novo\n- item";
  EXPECT_TRUE(update::offerText(r).starts_with(
      "Nova versão disponível: 9.0 %s\nVersão instalada: 8.4.0\n\n100% novo\n- item\n\nDeseja baixar"))
      << update::offerText(r);
}

}  // namespace
