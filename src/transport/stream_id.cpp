/*
 * Accepts a stream ID byte by byte from an ASCII list, so accented UTF-8 letters fail whatever the
 * locale.
 */
#include "transport/stream_id.h"

namespace transport {

bool validStreamID(std::string_view id) {
  if (id.size() > kStreamIDMaxBytes) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace transport
