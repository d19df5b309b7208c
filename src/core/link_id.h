// The program's links, as values to loop over: the send link and the two
// receive links. Arrays of per-link things are indexed by `linkIndex`; the
// receive links' own tables (receive link 1 first) by `receiveIndex`.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace core {

enum class LinkId { send, receive1, receive2 };

inline constexpr std::size_t kLinkCount = 3;
inline constexpr std::size_t kReceiveLinkCount = 2;
inline constexpr std::array<LinkId, kLinkCount> kAllLinks{LinkId::send, LinkId::receive1, LinkId::receive2};

constexpr std::size_t linkIndex(LinkId link) { return static_cast<std::size_t>(link); }
constexpr bool isReceiveLink(LinkId link) { return link != LinkId::send; }

// The receive link of a receive table index (0: receive link 1).
constexpr LinkId receiveLink(std::size_t index) { return static_cast<LinkId>(index + 1); }
// Its index in the receive tables; only for a receive link.
constexpr std::size_t receiveIndex(LinkId link) { return linkIndex(link) - 1; }

static_assert(receiveLink(0) == LinkId::receive1 && receiveLink(kReceiveLinkCount - 1) == LinkId::receive2);
static_assert(receiveIndex(LinkId::receive2) == kReceiveLinkCount - 1);

// What a link is called wherever it is named: every front, file and line that
// names a link takes the name from here, so the names cannot drift apart and a
// link is named in one place. The config.ini keys are a file format: they keep
// the names older versions wrote (the first receive link's ID is "receive",
// once "recvid"; the send link's once "sendid").
struct LinkNames {
  std::string_view event;      // divadir-cli's events, "link":"receive1"; also its --receive1 option
  std::string_view log;        // divadir.log's lines, "recepção 1"
  std::string_view lcd;        // the LCD panel's row, "RX1"
  std::string_view idKey;      // config.ini: the stream ID
  std::string_view idKeyOld;   // config.ini: the ID's older name, also read ("" none)
  std::string_view autoKey;    // config.ini: connects at start
  std::string_view outputKey;  // config.ini: a receive link's output ("" for the send link)
};

inline constexpr std::array<LinkNames, kLinkCount> kLinkNames{{
    {"send", "envio", "TX", "send", "sendid", "auto_send", ""},
    {"receive1", "recepção 1", "RX1", "receive", "recvid", "auto_receive1", "output"},
    {"receive2", "recepção 2", "RX2", "receive2", "", "auto_receive2", "output2"},
}};
constexpr const LinkNames& linkNames(LinkId link) { return kLinkNames[linkIndex(link)]; }

}  // namespace core
