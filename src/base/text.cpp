/*
 * Converts between UTF-8 and UTF-16 and trims, lower-cases and compares text. The UTF-8 readers
 * peel off one code point at a time through decodeUTF8, which consumes at least one byte even on
 * bad input, so their loops end. decodeLastUTF8 reuses it to judge the end of a text by the same
 * rules. The Windows part adapts these conversions to wchar_t.
 */
#include "base/text.h"

#include <cstdint>

namespace base {

namespace {

// An invalid byte carries U+FFFD in c, but so does a genuine EF BF BD in the text; only valid
// tells them apart.
struct Decoded {
  char32_t c;
  std::size_t len;  // bytes consumed; 1 for an invalid byte
  bool valid;
};

// One code point from the front of s (s not empty). Well-formed means the
// shortest form, no surrogates, at most U+10FFFF (Unicode table 3-7).
Decoded decodeUTF8(std::string_view s) {
  // char may be signed, which would make bytes from 0x80 up negative and break the range checks
  // below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t c = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    // The second byte's range rules out the bad forms early: after E0, below A0 is overlong; after
    // ED, above 9F is a surrogate; after F0, below 90 is overlong; after F4, above 8F passes
    // U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }
  if (s.size() < len) return {kReplacementChar, 1, false};
  if (b(1) < lo || b(1) > hi) return {kReplacementChar, 1, false};
  // Each further byte adds six bits: for E2 82 AC, c goes from 2 to 0x82 to 0x20AC.
  c = (c << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kReplacementChar, 1, false};
    c = (c << 6) | (b(i) & 0x3F);
  }
  return {c, len, true};
}

// One code point from the back of s (s not empty), with the same rules:
// the last code point only counts as valid if decoding forwards from its
// lead byte consumes exactly the rest of s.
Decoded decodeLastUTF8(std::string_view s) {
  const std::size_t n = s.size();
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return {last, 1, true};
  // A sequence is at most 4 bytes: look for its lead byte.
  const std::size_t limit = n < 4 ? n : 4;
  for (std::size_t k = 1; k <= limit; ++k) {
    const auto c = static_cast<unsigned char>(s[n - k]);
    // The first byte that is not a continuation settles it. With C3 A9 80, k reaches 3 but
    // decoding takes only 2 bytes, so the final 80 counts as invalid alone.
    if ((c & 0xC0) != 0x80) {
      const Decoded d = decodeUTF8(s.substr(n - k));
      if (d.valid && d.len == k) return d;
      break;
    }
  }
  return {kReplacementChar, 1, false};
}

// Does not check c: callers pass a non-surrogate unit, a combined pair or U+FFFD.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::u16string utf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: no sequence yields more units than it has bytes.
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = decodeUTF8(s);
    s.remove_prefix(d.len);
    if (d.c < 0x10000) {
      out += static_cast<char16_t>(d.c);
    } else {
      // U+1F600 leaves v = 0xF600, giving the pair D83D DE00.
      const char32_t v = d.c - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::string utf8(std::u16string_view s) {
  std::string out;
  // Only a starting size, as one unit can need three bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    // The length test comes before s[i + 1] is read, so a high surrogate at the very end falls
    // through to U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      appendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUTF8(out, kReplacementChar);
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}

std::optional<std::u16string> wstr(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return utf16(text);
}

bool isSpace(char32_t c) noexcept {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decodeUTF8(s);
    if (!d.valid || !isSpace(d.c)) break;
    s.remove_prefix(d.len);
  }
  // Text that was all white space is already empty here, which decodeLastUTF8 could not take.
  while (!s.empty()) {
    const Decoded d = decodeLastUTF8(s);
    if (!d.valid || !isSpace(d.c)) break;
    s.remove_suffix(d.len);
  }
  return std::string(s);
}

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

#ifdef _WIN32
// wide() copies unit by unit and narrow() reinterprets the buffer in place; both rely on equal
// sizes.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring wide(std::string_view text) {
  const std::u16string w = utf16(text);
  return std::wstring(w.begin(), w.end());
}

std::string narrow(std::wstring_view text) {
  return utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::optional<std::wstring> wideZ(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return wide(text);
}

Utf8Arguments::Utf8Arguments(int argc, wchar_t** wargv) {
  args_.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args_.push_back(narrow(wargv[i]));
  // Pointers are taken only once args_ is complete: a short string may keep its characters inside
  // the object, so moving it would leave its pointer dangling. The closing null follows the argv
  // convention.
  for (std::string& a : args_) pointers_.push_back(a.data());
  pointers_.push_back(nullptr);
}
#endif

}  // namespace base
