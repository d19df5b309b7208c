/*
 * Checks the one-shot decision of which links to start when the program opens. The helpers build a
 * configuration and inputs with which all three links qualify. The first test steps the readiness
 * flags to show when tick() fires and that it does so once; the second applies one change per case
 * to that baseline and compares the whole plan.
 */
#include "ui/auto_connect.h"

#include <gtest/gtest.h>

#include <string>

namespace ui {
namespace {

using core::LinkId;

// The three IDs differ because a receive link whose ID matches the send ID is expected to drop out
// of the plan.
core::config allLinks() {
  core::config c;
  c.AutoStart = {true, true, true};
  c.AutoConnect = true;
  c.id(LinkId::send) = "ida";
  c.id(LinkId::receive1) = "volta1";
  c.id(LinkId::receive2) = "volta2";
  return c;
}

AutoConnectInputs ready(const core::config& c) {
  AutoConnectInputs in;
  in.inputsReady = in.outputsReady = true;
  in.config = &c;
  in.recvField = {c.id(LinkId::receive1), c.id(LinkId::receive2)};
  in.haveInputNames = true;
  return in;
}

TEST(AutoConnect, WaitsForBothScansThenFiresOnce) {
  const core::config c = allLinks();
  AutoConnect ac(true);
  AutoConnectInputs in = ready(c);

  in.inputsReady = false;
  EXPECT_FALSE(ac.tick(in).attempted);
  in.inputsReady = true;
  in.outputsReady = false;
  EXPECT_FALSE(ac.tick(in).attempted);
  EXPECT_TRUE(ac.pending());

  in.outputsReady = true;
  // The same object has already ticked twice without firing, so waiting must not use up the single
  // attempt.
  EXPECT_EQ(ac.tick(in), (AutoConnectPlan{true, true, true, true}));
  EXPECT_FALSE(ac.pending());
  // Never again in this run, whatever happens to the links.
  EXPECT_EQ(ac.tick(in), (AutoConnectPlan{}));

  AutoConnect never(false);
  EXPECT_EQ(never.tick(in), (AutoConnectPlan{}));
}

TEST(AutoConnect, WhichLinksQualify) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(core::config&, AutoConnectInputs&);
    // Order: attempted, send, receive 1, receive 2. The first stays true even when a link is
    // skipped.
    AutoConnectPlan want;
  };
  const Case cases[] = {
      {"all qualify", [](core::config&, AutoConnectInputs&) {}, {true, true, true, true}},
      {"empty send ID: no send, no settings window",
       [](core::config& c, AutoConnectInputs&) { c.id(LinkId::send) = "  "; }, {true, false, true, true}},
      {"send ID trimmed", [](core::config& c, AutoConnectInputs&) {
          c.id(LinkId::send) = " ida\t";
        }, {true, true, true, true}},
      {"send ID malformed", [](core::config& c, AutoConnectInputs&) {
          c.id(LinkId::send) = "i da";
        }, {true, false, true, true}},
      {"send ID of 101 characters",
       [](core::config& c, AutoConnectInputs&) {
           // Each character is fine by itself, so only the length can disqualify this ID.
           c.id(LinkId::send) = std::string(101, 's');
         }, {true, false, true, true}},
      {"send ID equals RecvID2: send skipped, receive 1 still starts",
       [](core::config& c, AutoConnectInputs&) { c.id(LinkId::send) = "volta2"; }, {true, false, true, false}},
      {"receive ID equals send ID even without AutoSend",
       [](core::config& c, AutoConnectInputs& in) {
         // With sending off, " ida " still matches the send ID "ida" once trimmed, so receive 1 is
         // skipped and only receive 2 starts.
         c.autoStart(LinkId::send) = false;
         in.recvField[0] = " ida ";
       },
       {true, false, false, true}},
      {"send compared byte for byte", [](core::config& c, AutoConnectInputs&) { c.id(LinkId::receive1) = "IDA"; },
       {true, true, true, true}},
      {"no capture input: receive links still start",
       [](core::config&, AutoConnectInputs& in) { in.haveInputNames = false; }, {true, false, true, true}},
      {"send already active", [](core::config&, AutoConnectInputs& in) { in.sendActive = 1; },
       {true, false, true, true}},
      {"receive 1 already wanted is not started twice",
       [](core::config&, AutoConnectInputs& in) { in.wanted[0] = true; }, {true, true, false, true}},
      {"receive 2 field empty", [](core::config&, AutoConnectInputs& in) { in.recvField[1] = ""; },
       {true, true, true, false}},
      {"receive 2 field malformed", [](core::config&, AutoConnectInputs& in) { in.recvField[1] = "vólta"; },
       {true, true, true, false}},
      {"links not marked", [](core::config& c, AutoConnectInputs&) {
          c.autoStart(LinkId::send) = c.autoStart(LinkId::receive1) = false;
        },
       {true, false, false, true}},
      {"the receive fields count, not the stored receive IDs",
       [](core::config& c, AutoConnectInputs&) { c.id(LinkId::receive1) = "bad id"; }, {true, true, true, true}},
  };
  for (const Case& tc : cases) {
    core::config c = allLinks();
    AutoConnectInputs in = ready(c);
    // Runs after ready(): edits to c still reach tick() through the pointer, but recvField was
    // already filled from the original IDs.
    tc.change(c, in);
    // A new object per case, since one that has fired returns an empty plan.
    AutoConnect ac(true);
    EXPECT_EQ(ac.tick(in), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace ui
