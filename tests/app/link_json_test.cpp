// divadir-cli's stats line of a link with two paths: each path's state,
// figures and counts; a link with one path keeps the line it always had.
#include "app/link_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LinkStatsJson, PathsOnlyForALinkWithTwo) {
  core::LinkSnapshot s{.link = core::LinkId::receive1, .state = core::LinkState::connected, .bytes = 1000};
  const std::string one = app::linkStatsJson(s, 96.0);
  EXPECT_EQ(one, "{\"event\":\"stats\",\"link\":\"receive1\",\"state\":2,\"rms\":0,\"peak\":0,\"bytes\":1000,"
                 "\"kbps\":96.0}");

  core::PathSnapshot a{.path = core::PathId::a, .up = true, .packetsFirst = 1200, .packetsDuplicate = 30};
  a.srt = core::SrtStats{.rttMS = 51.25, .lost = 12, .retransmitted = 10, .dropped = 2};
  s.paths = {a, {.path = core::PathId::b, .up = false, .downSinceMS = 5, .packetsFirst = 30, .packetsDuplicate = 1170}};
  EXPECT_EQ(app::linkStatsJson(s, 96.0),
            one.substr(0, one.size() - 1) +
                ",\"paths\":[{\"path\":\"a\",\"up\":true,\"rtt\":51.2,\"lost\":12,\"retransmitted\":10,\"dropped\":2,"
                "\"first\":1200,\"duplicate\":30},{\"path\":\"b\",\"up\":false,\"first\":30,\"duplicate\":1170}]}");
}

}  // namespace
