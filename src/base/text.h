// Text helpers. Texts are UTF-8 std::string everywhere in the engine; UTF-16
// appears only at the Win32 boundary (through wstr) and in device names the
// OS hands back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// UTF-8 -> UTF-16. Every byte that does not begin a well-formed sequence
// (stray continuation bytes, overlong forms, encoded surrogates, values past
// U+10FFFF, sequences cut short) becomes one U+FFFD; decoding resumes at the
// next byte.
std::u16string utf16(std::string_view utf8);

// UTF-16 -> UTF-8. An unpaired surrogate becomes U+FFFD.
std::string utf8(std::u16string_view utf16);

// Zero-terminated UTF-16 for a Win32 call: the text converted as by utf16(),
// or nullopt when the text contains a zero character, which Win32 would cut
// the text at — the call then gets a null pointer instead:
//
//   auto w = base::wstr(text);
//   SetWindowTextW(hwnd, w ? reinterpret_cast<const wchar_t*>(w->c_str()) : nullptr);
//
// (wchar_t is 16 bits on Windows; ui code wraps the cast in one place.)
std::optional<std::u16string> wstr(std::string_view text);

// Unicode White_Space: TAB, LF, VT, FF, CR, SPACE, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. The byte-order mark
// U+FEFF is not white space.
bool isSpace(char32_t c) noexcept;

// The text without white space (isSpace) at either end. Bytes that are not
// valid UTF-8 are not white space and stop the trimming.
std::string trimSpace(std::string_view text);

// A-Z -> a-z; every other byte (all of non-ASCII UTF-8 included) unchanged.
std::string toLowerASCII(std::string_view text);

// Equal when ASCII letters are compared without regard to case and every
// other byte matches exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) noexcept;

#ifdef _WIN32
// The same conversions over wchar_t, which is UTF-16 on Windows: the texts
// the W functions of Win32 take and give back.
std::wstring wide(std::string_view text);                  // as utf16()
std::string narrow(std::wstring_view text);                // as utf8()
std::optional<std::wstring> wideZ(std::string_view text);  // as wstr()

// A Windows program's arguments as UTF-8. The narrow main gets them in the
// ANSI code page, which mangles names such as "Padrão do sistema"; programs
// take wmain (linked with -municode) and convert here.
class Utf8Arguments {
 public:
  Utf8Arguments(int argc, wchar_t** wargv);
  Utf8Arguments(const Utf8Arguments&) = delete;
  Utf8Arguments& operator=(const Utf8Arguments&) = delete;
  char** argv() noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};
#endif

}  // namespace base
