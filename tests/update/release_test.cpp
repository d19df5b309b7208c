// The manifest and release rules without a network: decoding, validity of
// every member, the address rule with its percent-encoded tricks, and the
// redirect rule.
#include "update/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using update::releaseInfo;
using update::UpdateSite;

// Port 0 stands for an address without a port: with this site even an explicit ":443" is refused
// further down.
const UpdateSite kSite{"updates.example.net", 0};
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Satisfies every rule, so a case that changes one member shows the effect of that member alone.
releaseInfo goodRelease() {
  return {3, "8.5.0", "https://updates.example.net/releases/DIVadir-8.5.0.exe", kDigest, 1234, "Correções."};
}

TEST(UpdateRelease, EveryRuleOfARelease) {
  struct Case {
    const char* what;
    std::function<void(releaseInfo&)> change;
    bool valid;
  };
  // The limits are tested from both sides: a version may have 1 to 39 bytes, a digest exactly 64
  // hex digits in either letter case, and a size runs from 1 to 314572800, which is 300 × 1024 ×
  // 1024.
  const Case cases[] = {
      {"all members right", [](releaseInfo&) {}, true},
      {"notes absent", [](releaseInfo& r) { r.Notes.clear(); }, true},
      {"build 0", [](releaseInfo& r) { r.Build = 0; }, false},
      {"build negative", [](releaseInfo& r) { r.Build = -3; }, false},
      {"version empty", [](releaseInfo& r) { r.Version.clear(); }, false},
      {"version of 39 bytes", [](releaseInfo& r) { r.Version = std::string(39, '9'); }, true},
      {"version of 40 bytes", [](releaseInfo& r) { r.Version = std::string(40, '9'); }, false},
      {"sha256 upper case", [](releaseInfo& r) { for (auto& c : r.SHA256) c = static_cast<char>(std::toupper(c)); }, true},
      {"sha256 of 63 digits", [](releaseInfo& r) { r.SHA256.pop_back(); }, false},
      {"sha256 of 65 digits", [](releaseInfo& r) { r.SHA256 += "0"; }, false},
      {"sha256 with a non-hex digit", [](releaseInfo& r) { r.SHA256[10] = 'g'; }, false},
      {"sha256 empty", [](releaseInfo& r) { r.SHA256.clear(); }, false},
      {"size 0", [](releaseInfo& r) { r.Size = 0; }, false},
      {"size 1", [](releaseInfo& r) { r.Size = 1; }, true},
      {"size 314572800", [](releaseInfo& r) { r.Size = 314572800; }, true},
      {"size 314572801", [](releaseInfo& r) { r.Size = 314572801; }, false},
      {"url empty", [](releaseInfo& r) { r.URL.clear(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh release for each case, so no change carries over into the next.
    releaseInfo r = goodRelease();
    c.change(r);
    EXPECT_EQ(update::validRelease(r, kSite), c.valid) << c.what;
  }
}

TEST(UpdateRelease, UpdateAddresses) {
  struct Case {
    const char* url;
    bool valid;
  };
  // Scheme and host must match letter for letter and in full: "updates.example.net.evil.net"
  // begins with the right host and is still refused, as is anything before an "@". The path is
  // judged after percent-decoding: "%72eleases" becomes "releases" and passes, while "%2e%2e"
  // becomes ".." and "%5C" a backslash, and both fail. "%zz" cannot be decoded at all. An empty
  // query or fragment is accepted, one with content is not.
  const Case cases[] = {
      {"https://updates.example.net/releases/DIVadir.exe", true},
      {"https://updates.example.net/releases/8.5/DIVadir.exe", true},
      {"https://updates.example.net/%72eleases/DIVadir.exe", true},  // decodes to /releases/
      {"https://updates.example.net/releases/DIVadir%20novo.exe", true},
      {"https://updates.example.net/releases/x?", true},   // a "?" with nothing after it
      {"https://updates.example.net/releases/x#", true},
      {"http://updates.example.net/releases/DIVadir.exe", false},
      {"HTTPS://updates.example.net/releases/DIVadir.exe", false},
      {"ftp://updates.example.net/releases/DIVadir.exe", false},
      {"https://updates.example.net:443/releases/DIVadir.exe", false},
      {"https://updates.example.net:8443/releases/DIVadir.exe", false},
      {"https://Updates.example.net/releases/DIVadir.exe", false},
      {"https://evil.example.net/releases/DIVadir.exe", false},
      {"https://updates.example.net.evil.net/releases/DIVadir.exe", false},
      {"https://user@updates.example.net/releases/DIVadir.exe", false},
      {"https://user:pw@updates.example.net/releases/DIVadir.exe", false},
      {"https://evil.net@updates.example.net/releases/DIVadir.exe", false},
      {"https://updates.example.net/downloads/DIVadir.exe", false},
      {"https://updates.example.net/releases", false},
      {"https://updates.example.net/Releases/DIVadir.exe", false},
      {"https://updates.example.net/x/releases/DIVadir.exe", false},
      {"https://updates.example.net/releases/../x.exe", false},
      {"https://updates.example.net/releases/./DIVadir.exe", false},
      {"https://updates.example.net/releases/%2e%2e/x.exe", false},
      {"https://updates.example.net/releases%2F..%2Fx.exe", false},
      {"https://updates.example.net/releases/..%5Cx.exe", false},
      {"https://updates.example.net/releases/%zz.exe", false},
      {"https://updates.example.net/releases/DIVadir.exe?v=2", false},
      {"https://updates.example.net/releases/DIVadir.exe#topo", false},
      {"https://updates.example.net/releases/DIV adir.exe", false},
      {"https:///releases/DIVadir.exe", false},
      {"//updates.example.net/releases/DIVadir.exe", false},
      {"/releases/DIVadir.exe", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::validUpdateURL(c.url, kSite), c.valid) << c.url;

  // A test site on a port: its addresses name that port and no other.
  const UpdateSite local{"localhost", 4443};
  EXPECT_TRUE(update::validUpdateURL("https://localhost:4443/releases/a.exe", local));
  // Without a port the address means 443, the https default, which is not this site's 4443.
  EXPECT_FALSE(update::validUpdateURL("https://localhost/releases/a.exe", local));
  EXPECT_FALSE(update::validUpdateURL("https://localhost:4444/releases/a.exe", local));
}

// Decoding judges form only: the first case passes with "u" as address and "s" as digest, which
// validRelease would refuse. Absent or null members are fine, but a member of the wrong type makes
// the whole manifest unreadable.
TEST(UpdateRelease, DecodingIsStrict) {
  struct Case {
    const char* what;
    std::string json;
    bool readable;
  };
  // Whole numbers must be written as such: 1.0 and 3e0 are refused although their values are
  // whole. The largest int64 is 9223372036854775807, so the case one above it must fail rather
  // than wrap to a negative size. Text after the first document is refused too, so a second one
  // cannot go unnoticed.
  const Case cases[] = {
      {"full manifest",
       R"({"schema":1,"windows":{"build":3,"version":"8.5.0","url":"u","sha256":"s","size":10,"notes":"n"}})", true},
      {"unknown members ignored", R"({"schema":1,"linux":{"x":1},"windows":{"build":3,"extra":[1,2]}})", true},
      {"absent members", R"({})", true},
      {"null members count as absent", R"({"schema":null,"windows":{"build":null,"notes":null}})", true},
      {"schema as text", R"({"schema":"1"})", false},
      {"schema with a fraction", R"({"schema":1.5})", false},
      {"schema written as 1.0", R"({"schema":1.0})", false},
      {"build with an exponent", R"({"schema":1,"windows":{"build":3e0}})", false},
      {"size as text", R"({"schema":1,"windows":{"size":"10"}})", false},
      {"size past 64 bits", R"({"schema":1,"windows":{"size":18446744073709551616}})", false},
      {"size past int64", R"({"schema":1,"windows":{"size":9223372036854775808}})", false},
      {"version as number", R"({"schema":1,"windows":{"version":850}})", false},
      {"notes as array", R"({"schema":1,"windows":{"notes":["a"]}})", false},
      {"windows as array", R"({"schema":1,"windows":[]})", false},
      {"boolean build", R"({"schema":1,"windows":{"build":true}})", false},
      {"an array document", R"([1,2])", false},
      {"cut off", R"({"schema":1,"windows":{"build":3)", false},
      {"two documents", R"({"schema":1} {"schema":2})", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::decodeManifest(c.json).has_value(), c.readable) << c.what;

  // In a raw string "\n" stays two characters, a JSON escape, and the decoder turns it into the
  // line break expected below. The digest keeps its upper case, as decoding does not normalise it.
  auto m = update::decodeManifest(
      R"({"schema":1,"windows":{"build":3,"version":"8.5.0","url":"https://x/releases/a","sha256":"AB","size":10,"notes":"Notas\nnovas"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Windows, (releaseInfo{3, "8.5.0", "https://x/releases/a", "AB", 10, "Notas\nnovas"}));
  auto empty = update::decodeManifest("{}");
  ASSERT_TRUE(empty);
  // An absent schema reads as 0, so it stays distinguishable from a manifest that states 1.
  EXPECT_EQ(empty->Schema, 0);
  EXPECT_EQ(empty->Windows, releaseInfo{});
}

// via lists the requests made so far, starting with the original one. Three entries mean that the
// third redirect is about to be followed, which is allowed; four entries mean a fourth, which is
// not.
TEST(UpdateRelease, RedirectRule) {
  const std::vector<std::string> one = {"https://updates.example.net/updates.json"};
  const std::vector<std::string> three = {"a", "b", "c"};
  const std::vector<std::string> four = {"a", "b", "c", "d"};
  // Only the site is checked, not the path: a redirect may lead outside /releases/.
  EXPECT_TRUE(update::updateRedirectRule(kSite, "https://updates.example.net/outro.json", one));
  EXPECT_TRUE(update::updateRedirectRule(kSite, "https://updates.example.net/x", three));
  struct Case {
    const char* what;
    std::string next;
    // A reference to one of the vectors above, which outlive the table.
    const std::vector<std::string>& via;
  };
  const Case refused[] = {
      {"a fourth redirect", "https://updates.example.net/x", four},
      {"plain http", "http://updates.example.net/x", one},
      {"another host", "https://cdn.example.net/releases/a.exe", one},
      {"another port", "https://updates.example.net:8443/x", one},
      {"another letter case", "https://UPDATES.example.net/x", one},
  };
  for (const auto& c : refused) {
    const auto r = update::updateRedirectRule(kSite, c.next, c.via);
    // ASSERT, because the next line reads error(), which exists only in a refused result.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, "redirecionamento de atualização inválido");
  }
}

}  // namespace
