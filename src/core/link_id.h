// The program's links, as values to loop over: the send link and the two
// receive links. Arrays of per-link things are indexed by `linkIndex`; the
// receive links' own tables (receive link 1 first) by `receiveIndex`.
#pragma once

#include <array>
#include <cstddef>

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

}  // namespace core
