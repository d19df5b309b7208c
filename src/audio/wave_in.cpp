#include "audio/wave_in.h"

#include "base/text.h"

namespace audio {

std::string truncateUTF16(const std::string& text, std::size_t units) {
  std::u16string wide = base::utf16(text);
  if (wide.size() <= units) return base::utf8(wide);
  wide.resize(units);
  // Never leave half of a surrogate pair behind.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  return base::utf8(wide);
}

}  // namespace audio
