/*
 * Asks FFmpeg for the DirectShow devices and has the matching parser read the reply.
 */
#include "audio/device_catalog.h"

namespace audio {

std::vector<std::string> inputListingArgs() {
  return {"-hide_banner", "-nostdin", "-list_devices", "true", "-f", "dshow", "-i", "dummy"};
}

std::vector<std::string> parseInputListing(std::string_view listing) { return parseDshowAudioDevices(listing); }

}  // namespace audio
