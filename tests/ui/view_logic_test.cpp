#include "ui/view_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/link_state.h"
#include "support/link_state_print.h"

namespace ui {
namespace {

TEST(LinkButtonEnables, FollowsScansFlagsAndSelections) {
  struct Case {
    const char* name;
    LinkButtonInputs in;
    LinkButtonEnables want;
  };
  const Case cases[] = {
      // Before either scan: no send; a receive link only with "Padrão do sistema" selected.
      {"before scans, default outputs", {0, false, false, false, false, false, 0, 0},
       {false, false, true, false, true, false}},
      {"before scans, saved devices", {0, false, false, false, false, false, 1, 1},
       {false, false, false, false, false, false}},
      {"before scans, nothing selected", {0, false, false, false, false, false, -1, -1},
       {false, false, false, false, false, false}},
      // The input scan done with names (they may be on screen before the scan ends).
      {"input names before the scan ends", {0, false, true, false, false, false, 0, 1},
       {false, false, true, false, false, false}},
      {"after both scans", {0, true, true, false, false, true, 1, -1},
       {true, false, true, false, true, false}},
      {"no capture input found", {0, true, false, false, false, true, 1, 1},
       {false, false, true, false, true, false}},
      {"all running", {1, true, true, true, true, true, 1, 1},
       {false, true, false, true, false, true}},
      {"send retrying counts as active", {3, true, true, false, true, false, 0, 0},
       {false, true, true, false, false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linkButtonEnables(c.in), c.want) << c.name;
  }
}

TEST(StatusLine, TextAndColourPerState) {
  const char* failed = "Falha ao conectar, entre em contato com o suporte.";
  struct Case {
    int state;
    bool wide;
    const char* codec;
    const char* text;
    uint32_t color;
  };
  const Case cases[] = {
      {0, true, "opus", "Parado", 0xCFBE9F},
      {7, true, "opus", "Parado", 0xCFBE9F},
      {-1, false, "", "Parado", 0xCFBE9F},
      {1, true, "aac", "Conectando...", 0x3ACAFF},
      {1, false, "", "Conectando...", 0x3ACAFF},
      {2, true, "opus", "DI VADIR CONECTADO · OPUS 128 kbps", 0x7AFF39},
      {2, true, "OpUs", "DI VADIR CONECTADO · OPUS 128 kbps", 0x7AFF39},
      {2, true, "aac", "DI VADIR CONECTADO · AAC 128 kbps", 0x7AFF39},
      {2, true, "opus2", "DI VADIR CONECTADO · AAC 128 kbps", 0x7AFF39},
      {2, false, "opus", "DI VADIR CONECTADO", 0x7AFF39},
      {3, false, "", failed, 0x3ACAFF},  // receive retrying: amber
      {3, true, "aac", failed, 0x3ACAFF},
      {4, true, "aac", failed, 0x7B52FF},  // FFmpeg did not start: red
  };
  for (const Case& c : cases) {
    const StatusLine line = statusLine(c.state, c.wide, c.codec, 128);
    EXPECT_EQ(line.text, c.text) << c.state << " wide=" << c.wide << " codec=" << c.codec;
    EXPECT_EQ(line.color, Color(c.color)) << c.state << " wide=" << c.wide;
  }
}

TEST(SendStatusText, ShowsEachState) {
  const std::string failed = "Falha ao conectar, entre em contato com o suporte.";
  struct Case {
    core::LinkState state;
    const char* codec;
    int64_t bitrate;
    std::string text;
  } cases[] = {
      {core::LinkState::stopped, "opus", 96, "Parado"},
      {core::LinkState::connecting, "opus", 96, "Conectando..."},
      {core::LinkState::connected, "opus", 96, "DI VADIR CONECTADO · OPUS 96 kbps"},
      {core::LinkState::connected, "aac", 256, "DI VADIR CONECTADO · AAC 256 kbps"},
      {core::LinkState::failed, "opus", 96, failed},
      {core::LinkState::ffmpegNotStarted, "aac", 128, failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendStatusText(c.state, c.codec, c.bitrate), c.text) << "state " << c.state;
  }
}

TEST(ReceiveStatusText, ShowsEachState) {
  const std::string failed = "Falha ao conectar, entre em contato com o suporte.";
  const std::pair<core::LinkState, std::string> cases[] = {
      {core::LinkState::stopped, "Parado"},
      {core::LinkState::connecting, "Conectando..."},
      {core::LinkState::connected, "DI VADIR CONECTADO"},
      {core::LinkState::failed, failed},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(receiveStatusText(state), text) << "state " << state;
}

TEST(MeterChangeDetector, RepaintsOnlyOnChange) {
  MeterChangeDetector d;
  // Starts at zero: a silent stopped meter never asks for a repaint.
  EXPECT_FALSE(d.changed(core::LinkId::send, {0, 0, 0}));

  EXPECT_TRUE(d.changed(core::LinkId::send, {500, 600, 2}));
  EXPECT_FALSE(d.changed(core::LinkId::send, {500, 600, 2}));  // same values next tick
  EXPECT_EQ(d.last(core::LinkId::send), (MeterValues{500, 600, 2}));

  // Each value alone counts, the state included.
  EXPECT_TRUE(d.changed(core::LinkId::send, {500, 600, 3}));
  EXPECT_TRUE(d.changed(core::LinkId::send, {500, 601, 3}));
  EXPECT_TRUE(d.changed(core::LinkId::send, {499, 601, 3}));

  // The three meters are remembered apart.
  EXPECT_TRUE(d.changed(core::LinkId::receive2, {499, 601, 3}));
  EXPECT_FALSE(d.changed(core::LinkId::receive1, {0, 0, 0}));
  EXPECT_TRUE(d.changed(core::LinkId::receive1, {0, 0, 1}));
  EXPECT_FALSE(d.changed(core::LinkId::receive2, {499, 601, 3}));
}

TEST(WheelAccumulator, PartialDeltasAddUpToWholeNotches) {
  WheelAccumulator w;
  // A high-resolution wheel: three 40-unit steps make one notch, three items.
  EXPECT_EQ(w.add(40), 0);
  EXPECT_EQ(w.add(40), 0);
  EXPECT_EQ(w.add(40), 1);
  EXPECT_EQ(w.remainder(), 0);
  EXPECT_EQ(WheelAccumulator::newTopIndex(10, 1), 7);

  // Toward the user: negative steps scroll down; the remainder keeps the sign.
  EXPECT_EQ(w.add(-100), 0);
  EXPECT_EQ(w.remainder(), -100);
  EXPECT_EQ(w.add(-100), -1);
  EXPECT_EQ(w.remainder(), -80);
  EXPECT_EQ(WheelAccumulator::newTopIndex(10, -1), 13);

  // Direction changes cancel out before anything scrolls.
  EXPECT_EQ(w.add(120), 0);
  EXPECT_EQ(w.remainder(), 40);

  // The wheel over the closed list forgets the partial notch.
  w.closed();
  EXPECT_EQ(w.remainder(), 0);
  EXPECT_EQ(w.add(80), 0);

  // A fast wheel: several notches at once; the top never goes below 0.
  WheelAccumulator fast;
  EXPECT_EQ(fast.add(360 + 50), 3);
  EXPECT_EQ(fast.remainder(), 50);
  EXPECT_EQ(WheelAccumulator::newTopIndex(4, 3), 0);
  EXPECT_EQ(fast.add(-32768), -272);  // 50 - 32768 = -32718 = -272 * 120 - 78
  EXPECT_EQ(fast.remainder(), -78);
}

}  // namespace
}  // namespace ui
