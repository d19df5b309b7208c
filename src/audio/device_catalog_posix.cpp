#include "audio/device_catalog.h"

namespace audio {

// FFmpeg's own list of the PulseAudio sources: the names its pulse input
// (the AAC sender's capture) accepts.
std::vector<std::string> inputListingArgs() { return {"-hide_banner", "-nostdin", "-sources", "pulse"}; }

std::vector<std::string> parseInputListing(std::string_view listing) { return parsePulseSources(listing); }

}  // namespace audio
