/*
 * Checks the conversions between UTF-8 and UTF-16, the form meant for zero-terminated use, white
 * space trimming and ASCII-only case handling. Malformed input does not make a conversion fail:
 * each bad byte or unpaired surrogate turns into U+FFFD and the text around it is kept. An
 * embedded zero is ordinary data to the plain conversions, while the zero-terminated form answers
 * it with no value. The UTF-8 to UTF-16 cases run as a parameterized suite, the others as tables
 * or single checks inside their tests.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_literals;
using namespace std::string_view_literals;

// Named, not anonymous: gtest keeps the parameter type in a template of its own.
namespace base_text_test {

// The texts are string objects, not char pointers, so that a row can hold a zero byte. `name`
// becomes part of the gtest name, so it must be unique and made of letters, digits or underscores.
struct Utf8To16Case {
  const char* name;
  std::string in;
  std::u16string out;
};

class BaseTextUtf16 : public ::testing::TestWithParam<Utf8To16Case> {};

}  // namespace base_text_test

using namespace base_text_test;

TEST_P(BaseTextUtf16, ConvertsAndReplacesEachBadByte) {
  EXPECT_EQ(base::utf16(GetParam().in), GetParam().out);
}

// One U+FFFD stands for each bad byte, not for each bad sequence: the cut "\xE2\x82" gives two. C0
// AF would decode to '/', ED A0 80 to the surrogate D800, and F4 90 80 80 to 110000, one past the
// last code point. For a valid pair, 1D11E - 10000 = D11E; its top ten bits, 34, give D834 and the
// low ten, 11E, give DD1E. Literals are split before "b" because it would otherwise be read as
// another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseTextUtf16,
    ::testing::Values(
        Utf8To16Case{"empty", "", u""},
        Utf8To16Case{"ascii", "Conectar IP", u"Conectar IP"},
        Utf8To16Case{"latin", "recepção", u"recep\u00E7\u00E3o"},
        Utf8To16Case{"threeBytes", "\xE2\x82\xAC", u"\u20AC"},
        Utf8To16Case{"nonBMP", "a\xF0\x9D\x84\x9E" "b", u"a\xD834\xDD1E" "b"},
        Utf8To16Case{"highestCodePoint", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        Utf8To16Case{"embeddedZero", "a\0b"s, u"a\0b"s},
        Utf8To16Case{"strayContinuation", "a\x80" "b", u"a\xFFFD" "b"},
        Utf8To16Case{"invalidLead", "\xFF\xFE", u"\xFFFD\xFFFD"},
        Utf8To16Case{"overlongSlash", "\xC0\xAF", u"\xFFFD\xFFFD"},
        Utf8To16Case{"overlongThreeBytes", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
        Utf8To16Case{"encodedSurrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        Utf8To16Case{"beyondUnicode", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        Utf8To16Case{"cutShortAtEnd", "x\xE2\x82", u"x\xFFFD\xFFFD"},
        Utf8To16Case{"cutShortBeforeAscii", "\xF0\x9D\x84z", u"\xFFFD\xFFFD\xFFFDz"}),
    [](const auto& info) { return std::string(info.param.name); });

// EF BF BD is U+FFFD in UTF-8. In the row with two high surrogates only the first is replaced: the
// second must still be tried as the start of a pair.
TEST(BaseText, Utf8FromUtf16ReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const Case cases[] = {
      {u"", ""},
      {u"Sa\u00EDda", "Saída"},
      {u"\xD834\xDD1E", "\xF0\x9D\x84\x9E"},
      {u"\xD834", "\xEF\xBF\xBD"},
      {u"\xDD1Ex", "\xEF\xBF\xBDx"},
      {u"\xD834\xD834\xDD1E", "\xEF\xBF\xBD\xF0\x9D\x84\x9E"},
      {u"a\0b"s, "a\0b"s},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8(c.in), c.out);
}

TEST(BaseText, RoundTripKeepsEveryValidText) {
  // Mixes characters of one, two, three and four UTF-8 bytes, the last needing a surrogate pair.
  const std::string text = "DI Vadir Sonvale — áudio 🎙 ✓ 日本語";
  EXPECT_EQ(base::utf8(base::utf16(text)), text);
}

TEST(BaseText, WstrIsNullOnlyForATextWithAZero) {
  auto w = base::wstr("Seleção");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, u"Sele\u00E7\u00E3o");
  // Reads the unit just past the end, which a caller handing c_str() to a C interface relies on.
  EXPECT_EQ(w->c_str()[w->size()], u'\0');

  auto empty = base::wstr("");
  ASSERT_TRUE(empty.has_value()) << "an empty text is an empty string, not null";
  EXPECT_TRUE(empty->empty());

  EXPECT_FALSE(base::wstr("ab\0c"sv).has_value());
  // The sv suffix keeps the length of 1. As a plain char pointer this would be the empty text,
  // which does have a value.
  EXPECT_FALSE(base::wstr("\0"sv).has_value());
}

#ifdef _WIN32
// The wchar_t forms are the UTF-16 forms, replacement characters included.
TEST(BaseText, WideAndNarrowAreTheUtf16Pair) {
  const std::string text = "Padrão do sistema 🎙";
  // wchar_t has 16 bits on Windows, so the last character takes two units here, as it does in
  // UTF-16.
  EXPECT_EQ(base::wide(text), L"Padr\u00E3o do sistema \U0001F399");
  EXPECT_EQ(base::narrow(base::wide(text)), text);
  EXPECT_EQ(base::wide("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_EQ(base::narrow(std::wstring_view(L"x\xD800y")), "x\xEF\xBF\xBDy");
  // Both sides need an explicit length, since a plain literal would end at the zero and compare
  // only "a".
  EXPECT_EQ(base::wide("a\0b"sv), std::wstring(L"a\0b", 3));

  ASSERT_TRUE(base::wideZ("Seleção").has_value());
  EXPECT_EQ(*base::wideZ("Seleção"), L"Sele\u00E7\u00E3o");
  EXPECT_FALSE(base::wideZ("ab\0c"sv).has_value());
}
#endif

// Trimming has to work on whole code points: C2 A0 is a no-break space, but A0 alone is an invalid
// byte and stays. Whatever is not white space ends the trimming on its side, so in " BOM x" only
// the blank before the BOM goes and the one after it is kept.
TEST(BaseText, TrimSpaceRemovesUnicodeWhiteSpaceButNotTheBOM) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fsend-1 \r\n", "send-1"},
      {"a b", "a b"},
      {"\xC2\xA0id\xC2\xA0", "id"},                       // NBSP
      {"\xE3\x80\x80id\xE3\x80\x80", "id"},               // ideographic space
      {"\xC2\x85id\xE2\x80\xA8\xE2\x80\xA9", "id"},       // NEL, line and paragraph separators
      {"\xE1\x9A\x80\xE2\x80\x80id\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "id"},
      {"\xEF\xBB\xBF" "codec=opus ", "\xEF\xBB\xBF" "codec=opus"},  // BOM stays
      {" \xEF\xBB\xBF x", "\xEF\xBB\xBF x"},
      {"\xE2\x80\x8Bid\xE2\x80\x8B", "\xE2\x80\x8Bid\xE2\x80\x8B"},  // zero-width space is not white space
      {" \x80 ", "\x80"},                                 // an invalid byte is kept and stops trimming
      {"\xA0 x \xA0", "\xA0 x \xA0"},                     // a lone continuation byte is not NBSP
      {"x \xC2", "x \xC2"},                               // a cut sequence is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(base::trimSpace(c.in), c.out) << "input: " << c.in;
}

// '@' and '[' sit directly before 'A' and after 'Z', so they catch a range that is off by one.
// "ação" equals "Ação", where only an ASCII letter differs, but not "AÇÃO", whose accented letters
// have other bytes.
TEST(BaseText, CaseHelpersTouchOnlyASCIILetters) {
  EXPECT_EQ(base::toLowerASCII("LatencyMS=ÁÇ@[`{Z"), "latencyms=ÁÇ@[`{z");

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"opus", "OPUS", true},  {"OpUs", "oPuS", true}, {"", "", true},
      {"opus", "opu", false},  {"opus", "opus ", false},
      {"@", "`", false},       {"[", "{", false},      // differ by 0x20 but are not letters
      {"ação", "AÇÃO", false}, {"ação", "Ação", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::equalFoldASCII(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Compared both ways round, so that the shorter text is also tried on the left: "opu" against
    // "opus" must not match as a prefix.
    EXPECT_EQ(base::equalFoldASCII(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}
