// The update check and download against the local update site running as a
// process of its own (tools/update-site): libcurl on Linux, WinHTTP under
// Wine, the same cases. The site's certificate authority is trusted by these
// tests only (UpdaterOptions::extraCaFile).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sha256.h"
#include "support/test_folder.h"
#include "support/update_site_process.h"
#include "update/updater.h"

// Designated initialisers that leave members at their defaults are the
// point of the option structs; GCC 12 warns about them all the same.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::UpdateSiteProcess;
using update::releaseInfo;

// Drives the updater against a local HTTPS site and checks what reaches the operator, the disk and
// the site's request log. One site process serves the whole suite; SetUp resets its rules, its log
// and the published release. Most tests start a check or a download on an Updater, wait until it
// is idle and read the notices from the queue, while some call downloadRelease directly to see its
// error. release() describes the bytes in program_, so a test that changes program_ must also
// publish them with putRelease.
std::string sha256Of(std::string_view bytes) {
  platform::Sha256 hash;
  hash.update(bytes);
  auto digest = hash.finish();
  EXPECT_TRUE(digest) << digest.error().text;
  return digest ? platform::hexLower(*digest) : std::string();
}

// Writes the fields without checking them, so that invalid releases can be served too. dump()
// without arguments puts no spaces between tokens; the cases that edit the text and the size limit
// test depend on that.
std::string manifestText(const releaseInfo& r, int schema = 1) {
  nlohmann::json doc = {{"schema", schema},
                        {"windows",
                         {{"build", r.Build},
                          {"version", r.Version},
                          {"url", r.URL},
                          {"sha256", r.SHA256},
                          {"size", r.Size},
                          {"notes", r.Notes}}}};
  return doc.dump();
}

// With the error code, a folder that does not exist gives an empty list instead of an exception,
// so a test need not care whether the updater created it.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

class LocalUpdateSite : public fixture::FolderTest<> {
 protected:
  // Returns without a failure when the site cannot run here; SetUp then skips each test with the
  // reason.
  static void SetUpTestSuite() {
    if (!UpdateSiteProcess::available()) return;
    auto started = UpdateSiteProcess::start();
    ASSERT_TRUE(started) << started.error().text;
    site_ = std::move(*started);
  }
  // Releases the site when the suite ends rather than during static destruction.
  static void TearDownTestSuite() { site_.reset(); }

  void SetUp() override {
    if (!UpdateSiteProcess::available()) GTEST_SKIP() << UpdateSiteProcess::unavailableReason();
    // Catches a failed start in SetUpTestSuite, which leaves site_ null; the lines below
    // dereference it.
    ASSERT_TRUE(site_);
    FolderTest::SetUp();
    // The site outlives each test, so rules and logged requests of the previous one would
    // otherwise leak into this one.
    site_->setRules("{}");
    site_->clearRequests();
    // A script that Linux can start and that ends at once. It must be set before release() is
    // called below, which takes the digest and size from it.
    program_ = "#!/bin/sh\nexit 0\n";
    putRelease("DIVadir.exe", program_);
    site_->write("updates.json", manifestText(release()));
  }

  update::UpdateSite site() const { return {"localhost", site_->port()}; }

  // Builds a fresh set on each call, so a test may shorten a limit in its own copy without
  // touching the others.
  update::UpdaterOptions options() {
    update::UpdaterOptions o;
    o.site = site();
    o.extraCaFile = site_->caFile();
    o.updatesDir = dir_ / "updates";
    o.programPath = dir_ / "instalado" / "DIVadir.exe";
    // Counts the request instead of ending the test process. It captures the fixture, so an
    // updater must not outlive the test.
    o.closeProgram = [this] { ++closeRequests_; };
    return o;
  }

  // The name is relative to the releases folder, matching the /releases/ path that release() puts
  // in the URL.
  void putRelease(const std::string& name, const std::string& bytes) { site_->write("releases/" + name, bytes); }

  // A newer build than the running one, served as /releases/<name>.
  releaseInfo release(const std::string& name = "DIVadir.exe") const {
    // The name changes only the URL; digest and size come from program_ whatever the file is
    // called. The port is known only once the site runs, so the URL is built here.
    return {update::kRunningBuild + 1, "8.5.0", site().url("/releases/" + name), sha256Of(program_),
            static_cast<std::int64_t>(program_.size()), "Correções de estabilidade."};
  }

  // Runs one check to its end and returns the notices it sent.
  std::vector<core::updateNotice> check(update::Updater& updater, core::UpdateNoticeQueue& queue,
                                         bool interactive) {
    // The check runs in the background, so the queue is read only after waitIdle. Taking
    // everything leaves it empty, and the next call on the same updater sees its own notices only.
    updater.checkUpdates(interactive);
    updater.waitIdle();
    std::vector<core::updateNotice> out;
    while (auto n = queue.tryTake()) out.push_back(std::move(*n));
    return out;
  }

  // A new updater for each check carries no memory of a build already offered, which a silent
  // check would otherwise keep quiet about. The queue is declared first so that it is destroyed
  // after the updater that was given it.
  std::vector<core::updateNotice> checkOnce(bool interactive, update::UpdaterOptions o) {
    core::UpdateNoticeQueue queue;
    update::Updater updater(queue, std::move(o));
    return check(updater, queue, interactive);
  }

  std::vector<core::updateNotice> checkOnce(bool interactive) { return checkOnce(interactive, options()); }

  static std::unique_ptr<UpdateSiteProcess> site_;
  std::string program_;
  // Atomic because the updater works in the background and may call closeProgram outside the
  // test's thread.
  std::atomic<int> closeRequests_{0};
};

std::unique_ptr<UpdateSiteProcess> LocalUpdateSite::site_;

// Shows an offer by its version and other notices by their text, for failure messages.
std::string describe(const std::vector<core::updateNotice>& notices) {
  std::string s;
  for (const auto& n : notices) s += (n.release ? "[oferta " + n.release->Version + "]" : n.text) + "\n";
  return s.empty() ? "(nenhum aviso)" : s;
}

// ---- the manifest and release rules, through a real check ----------------

TEST_F(LocalUpdateSite, ManifestAndReleaseRules) {
  const std::string failed = update::kCheckFailedText;
  // The running version is spelled out here and in the User-Agent test, so both texts follow the
  // product's version.
  const std::string latest = "Você está usando a versão mais recente: 8.4.0.";
  const std::string offer = "offer";
  const std::string none;
  struct Case {
    const char* what;
    std::function<std::string(releaseInfo)> manifest;  // from a valid newer release
    bool interactive;
    std::string expected;  // a text, "offer", or "" for no notice at all
  };
  // Turns a change to a valid release into a manifest writer. The change and the schema are
  // captured by value because the writer is stored in the table and runs after this call has
  // returned.
  auto with = [](std::function<void(releaseInfo&)> change, int schema = 1) {
    return [change, schema](releaseInfo r) {
      change(r);
      return manifestText(r, schema);
    };
  };
  auto same = [](releaseInfo&) {};
  const Case cases[] = {
      {"schema 2, operator", with(same, 2), true, failed},
      {"schema 2, silent", with(same, 2), false, none},
      {"build 2 (the running one), operator", with([](releaseInfo& r) { r.Build = update::kRunningBuild; }), true,
       latest},
      {"build 2, silent", with([](releaseInfo& r) { r.Build = update::kRunningBuild; }), false, none},
      {"an older build, operator", with([](releaseInfo& r) { r.Build = 1; }), true, latest},
      {"build 3, operator", with(same), true, offer},
      {"build 3, silent", with(same), false, offer},
      {"version of 40 bytes", with([](releaseInfo& r) { r.Version = std::string(40, '8'); }), true, failed},
      {"sha256 of 63 digits", with([](releaseInfo& r) { r.SHA256.pop_back(); }), true, failed},
      {"sha256 of 65 digits", with([](releaseInfo& r) { r.SHA256 += "a"; }), true, failed},
      {"sha256 not hexadecimal", with([](releaseInfo& r) { r.SHA256[0] = 'z'; }), true, failed},
      {"sha256 upper case", with([](releaseInfo& r) { for (auto& c : r.SHA256) c = static_cast<char>(std::toupper(c)); }),
       true, offer},
      {"size 0", with([](releaseInfo& r) { r.Size = 0; }), true, failed},
      {"size 314572801", with([](releaseInfo& r) { r.Size = 314572801; }), true, failed},
      {"url over http", with([](releaseInfo& r) { r.URL.replace(0, 5, "http"); }), true, failed},
      {"url with another port", with([](releaseInfo& r) { r.URL = "https://localhost:1/releases/DIVadir.exe"; }),
       true, failed},
      {"url with user information",
       with([](releaseInfo& r) { r.URL.insert(8, "operador@"); }), true, failed},
      {"url outside /releases/", with([](releaseInfo& r) { r.URL.replace(r.URL.find("/releases/"), 10, "/outros/"); }),
       true, failed},
      {"url /releases/../x", with([](releaseInfo& r) { r.URL.replace(r.URL.find("/releases/"), 10, "/releases/../"); }),
       true, failed},
      {"url /%72eleases/ (the same folder)",
       with([](releaseInfo& r) { r.URL.replace(r.URL.find("/releases/"), 10, "/%72eleases/"); }), true, offer},
      {"url with a query", with([](releaseInfo& r) { r.URL += "?v=3"; }), true, failed},
      {"url with a fragment", with([](releaseInfo& r) { r.URL += "#x"; }), true, failed},
      {"build with a fraction",
       [](releaseInfo r) {
         // Edits the text because the builder writes a whole number: with build 3, "build":3
         // becomes "build":3.0. The value is equal, so the refusal is about how the number is
         // written.
         std::string m = manifestText(r);
         const std::string b = "\"build\":" + std::to_string(r.Build);
         return m.replace(m.find(b), b.size(), b + ".0");
       },
       true, failed},
      {"size as text",
       [](releaseInfo r) {
         // The 17 bytes of the default script turn "size":17 into "size":"17".
         std::string m = manifestText(r);
         const std::string s = "\"size\":" + std::to_string(r.Size);
         return m.replace(m.find(s), s.size(), "\"size\":\"" + std::to_string(r.Size) + "\"");
       },
       true, failed},
      {"not JSON", [](releaseInfo) { return std::string("<html>manutenção</html>"); }, true, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // release() is computed anew, so no change from an earlier case carries over.
    site_->write("updates.json", c.manifest(release()));
    const auto notices = checkOnce(c.interactive);
    if (c.expected.empty()) {
      EXPECT_TRUE(notices.empty()) << describe(notices);
    } else if (c.expected == offer) {
      // Fatal because notices[0] is read next; it ends the whole test, not just this case. An
      // offer carries the release and no text.
      ASSERT_EQ(notices.size(), 1u) << describe(notices);
      ASSERT_TRUE(notices[0].release);
      EXPECT_TRUE(notices[0].text.empty());
      EXPECT_EQ(notices[0].release->Build, update::kRunningBuild + 1);
      EXPECT_EQ(notices[0].release->Version, "8.5.0");
      EXPECT_EQ(notices[0].release->Notes, "Correções de estabilidade.");
    } else {
      // The other kind of notice carries a text and a null release.
      ASSERT_EQ(notices.size(), 1u) << describe(notices);
      EXPECT_EQ(notices[0].release, nullptr);
      EXPECT_EQ(notices[0].text, c.expected);
    }
  }
}

TEST_F(LocalUpdateSite, TheCheckAsksForTheManifestWithItsHeaders) {
  ASSERT_EQ(checkOnce(true).size(), 1u);
  // Exactly one request: the check neither retries nor asks for anything else.
  EXPECT_EQ(site_->requests(), std::vector<std::string>{"GET /updates.json"});
  const auto headers = site_->lastHeaders();
  // Compares whole header lines, so the spelling and case of the name count as well as the value.
  auto has = [&](const std::string& h) { return std::find(headers.begin(), headers.end(), h) != headers.end(); };
  EXPECT_TRUE(has("Cache-Control: no-cache"));
  EXPECT_TRUE(has("User-Agent: Sonvale-DIVadir/8.4.0"));
}

TEST_F(LocalUpdateSite, ANewBuildIsOfferedOnceSilentlyAndAlwaysToTheOperator) {
  core::UpdateNoticeQueue queue;
  // One updater serves all the checks here, unlike in checkOnce, because the memory of what was
  // offered belongs to it.
  update::Updater updater(queue, options());
  EXPECT_EQ(check(updater, queue, false).size(), 1u);  // start-up check
  EXPECT_EQ(check(updater, queue, false).size(), 0u) << "a second silent check offers it again";
  // Two rounds show that an offer to the operator does not use up the next one.
  for (int i = 0; i < 2; ++i) {
    const auto n = check(updater, queue, true);
    ASSERT_EQ(n.size(), 1u) << describe(n);
    EXPECT_TRUE(n[0].release);
  }
  // Another run (a new updater) offers it again at start-up.
  core::UpdateNoticeQueue queue2;
  update::Updater next(queue2, options());
  EXPECT_EQ(check(next, queue2, false).size(), 1u);
}

// ---- a hostile site -------------------------------------------------------

TEST_F(LocalUpdateSite, RedirectsOnTheSiteAreFollowedThreeTimes) {
  const std::string manifest = manifestText(release());
  // chain(3) makes /updates.json lead to /r1, /r2 and /r3 with statuses 302, 301 and 302. The
  // second hop gives a full URL and the others only a path, so both forms are followed.
  auto chain = [&](int hops) {
    nlohmann::json rules = nlohmann::json::object();
    std::string from = "/updates.json";
    for (int i = 1; i <= hops; ++i) {
      const std::string to = "/r" + std::to_string(i);
      rules[from] = {{"status", i % 2 ? 302 : 301}, {"location", i == 2 ? site().url(to) : to}};
      from = to;
    }
    // The last page always holds a good manifest, so when the longer chain fails the number of
    // hops is the cause.
    rules[from] = {{"status", 200}, {"body", manifest}};
    site_->setRules(rules.dump());
    site_->clearRequests();
  };
  chain(3);
  auto n = checkOnce(true);
  ASSERT_EQ(n.size(), 1u) << describe(n);
  EXPECT_TRUE(n[0].release);
  // The first request and three redirects.
  EXPECT_EQ(site_->requests().size(), 4u);

  chain(4);
  n = checkOnce(true);
  ASSERT_EQ(n.size(), 1u) << describe(n);
  EXPECT_EQ(n[0].text, update::kCheckFailedText);
  // Still four: /updates.json, /r1, /r2 and /r3 were asked for, /r4 was not.
  EXPECT_EQ(site_->requests().size(), 4u) << "the fourth redirect was followed";
}

TEST_F(LocalUpdateSite, RedirectsAwayFromTheSiteFailWithoutFollowing) {
  const std::string port = std::to_string(site_->port());
  const char* targets[] = {
      "http://localhost:%s/updates.json",      // plain HTTP
      "https://127.0.0.1:%s/updates.json",     // the same server under another host name
      "https://localhost:1/updates.json",      // another port
  };
  for (const char* t : targets) {
    std::string location = t;
    // Only the first two targets have the placeholder; the third keeps its fixed port.
    if (const auto at = location.find("%s"); at != std::string::npos) location.replace(at, 2, port);
    SCOPED_TRACE(location);
    site_->setRules(nlohmann::json{{"/updates.json", {{"status", 302}, {"location", location}}}}.dump());
    site_->clearRequests();
    const auto n = checkOnce(true);
    ASSERT_EQ(n.size(), 1u) << describe(n);
    EXPECT_EQ(n[0].text, update::kCheckFailedText);
    EXPECT_EQ(site_->requests().size(), 1u);
  }
}

TEST_F(LocalUpdateSite, StatusOtherThan200Fails) {
  // 204 shows that success codes other than 200 are refused too, and 304 that there is no earlier
  // copy to fall back on.
  for (int status : {304, 404, 500, 204}) {
    SCOPED_TRACE(status);
    site_->setRules(nlohmann::json{{"/updates.json", {{"status", status}}}}.dump());
    const auto n = checkOnce(true);
    ASSERT_EQ(n.size(), 1u) << describe(n);
    EXPECT_EQ(n[0].text, update::kCheckFailedText);
    // The same failure in a silent check must not bother the operator.
    EXPECT_TRUE(checkOnce(false).empty());
  }
}

TEST_F(LocalUpdateSite, ManifestIsReadUpTo65536Bytes) {
  releaseInfo r = release();
  // Each dot adds exactly one byte, since JSON does not escape it. A base of 300 bytes, for
  // example, would get 65236 dots and give 65536 in all.
  const std::size_t base = manifestText(r).size();
  r.Notes += std::string(65536 - base, '.');  // exactly at the limit
  site_->write("updates.json", manifestText(r));
  auto n = checkOnce(true);
  ASSERT_EQ(n.size(), 1u) << describe(n);
  EXPECT_TRUE(n[0].release);

  r.Notes += ".";  // one byte over: the document is cut and does not decode
  site_->write("updates.json", manifestText(r));
  n = checkOnce(true);
  ASSERT_EQ(n.size(), 1u) << describe(n);
  EXPECT_EQ(n[0].text, update::kCheckFailedText);
}

TEST_F(LocalUpdateSite, AStallingSiteIsCutOffAtTheLimit) {
  auto o = options();
  o.checkLimit = 1500ms;  // the product waits 8 s
  for (const char* rule : {R"({"/updates.json": {"delay_ms": 20000}})", R"({"/updates.json": {"stall_ms": 20000}})"}) {
    SCOPED_TRACE(rule);
    site_->setRules(rule);
    const auto started = std::chrono::steady_clock::now();
    // The options are copied into the call, so both rounds use the same shortened limit.
    const auto n = checkOnce(true, o);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(n.size(), 1u) << describe(n);
    EXPECT_EQ(n[0].text, update::kCheckFailedText);
    // A little under the 1.5 s limit to allow for timer differences. It shows that the check
    // really waited and did not fail at once for another reason.
    EXPECT_GE(took, 1400ms);
    // Well under the 20 s in the rules, so waiting for the site to finish would fail here.
    EXPECT_LT(took, 10s) << "not cut off at the limit";
  }
}

TEST_F(LocalUpdateSite, DownloadOnlyReturnsAVerifiedFile) {
  program_ = std::string(300 * 1024, '\0');
  // The factor 7 steps through all 256 byte values, and i / 1000 shifts the pattern every 1000
  // bytes, so a lost or repeated block changes the content. For i = 1000 the sum is 7001, stored
  // as the byte 89.
  for (std::size_t i = 0; i < program_.size(); ++i) program_[i] = static_cast<char>(i * 7 + i / 1000);
  // SetUp published the short script under this name, so the new bytes must replace it before the
  // digest can match.
  putRelease("DIVadir.exe", program_);
  struct Case {
    const char* what;
    const char* rules;
    std::function<void(releaseInfo&)> change;
    const char* error;  // nullptr: success
  };
  // Size and digest are wrong in separate cases, which shows that each is checked on its own. The
  // last case drops the port from the URL and is refused as a release, not as a download.
  const Case cases[] = {
      {"as announced", "{}", [](releaseInfo&) {}, nullptr},
      {"digest announced in upper case", "{}",
       [](releaseInfo& r) { for (auto& c : r.SHA256) c = static_cast<char>(std::toupper(c)); }, nullptr},
      {"one byte more", R"({"/releases/DIVadir.exe": {"extra_bytes": 1}})", [](releaseInfo&) {},
       "integridade do download inválida"},
      {"one byte less, connection closed", R"({"/releases/DIVadir.exe": {"cut_bytes": 1}})", [](releaseInfo&) {},
       nullptr},  // the error is the transport's: checked below
      {"announced one byte longer", "{}", [](releaseInfo& r) { ++r.Size; }, "integridade do download inválida"},
      {"another digest", "{}", [](releaseInfo& r) { r.SHA256[5] = r.SHA256[5] == 'a' ? 'b' : 'a'; },
       "integridade do download inválida"},
      {"not found", R"({"/releases/DIVadir.exe": {"status": 404}})", [](releaseInfo&) {}, "download indisponível"},
      {"not modified", R"({"/releases/DIVadir.exe": {"status": 304}})", [](releaseInfo&) {}, "download indisponível"},
      {"an invalid release", "{}", [](releaseInfo& r) { r.URL = "https://localhost/releases/DIVadir.exe"; },
       "release inválida"},
  };
  const auto o = options();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site_->setRules(c.rules);
    // A copy for this case only: the change alters what is announced, while the rules alter what
    // the site sends.
    releaseInfo r = release();
    c.change(r);
    auto file = update::downloadRelease(r, o, {});
    // This case is found by the start of its name. Its null error would otherwise mean success, so
    // renaming it means changing this line too.
    const bool cut = std::string(c.what).starts_with("one byte less");
    if (c.error == nullptr && !cut) {
      ASSERT_TRUE(file) << file.error().text;
      EXPECT_EQ(file->parent_path(), o.updatesDir);
      EXPECT_TRUE(file->filename().string().starts_with("sonvale-")) << file->filename();
      EXPECT_EQ(file->extension(), ".exe");
      EXPECT_EQ(fixture::readFile(*file), program_);
      // Removed so that the check for an empty folder below holds after successes as well as
      // failures.
      fs::remove(*file);
    } else {
      ASSERT_FALSE(file) << "accepted " << file->string();
      // The cut transfer has no fixed text to compare, because libcurl and WinHTTP word the
      // failure differently.
      if (c.error) {
        EXPECT_EQ(file.error().text, c.error);
      }
    }
    // A failed download must leave no part behind. The message is built only when the expectation
    // fails, so front() is not called on an empty list.
    EXPECT_TRUE(filesIn(o.updatesDir).empty()) << "left behind: " << filesIn(o.updatesDir).front();
  }
}

TEST_F(LocalUpdateSite, DownloadRedirectsStayOnTheSite) {
  const auto o = options();
  const std::string port = std::to_string(site_->port());
  // Two hops, a 302 and a 307, end at c.exe. It holds the same program_ bytes, so the digest in
  // release() still matches.
  site_->setRules(nlohmann::json{{"/releases/DIVadir.exe", {{"status", 302}, {"location", "/releases/b/DIVadir.exe"}}},
                                 {"/releases/b/DIVadir.exe", {{"status", 307}, {"location", "/releases/c.exe"}}}}
                      .dump());
  putRelease("c.exe", program_);
  auto file = update::downloadRelease(release(), o, {});
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(fixture::readFile(*file), program_);

  // The target exists and has the right bytes, so the host name is the only reason to refuse it.
  site_->setRules(nlohmann::json{{"/releases/DIVadir.exe",
                                  {{"status", 302}, {"location", "https://127.0.0.1:" + port + "/releases/c.exe"}}}}
                      .dump());
  auto away = update::downloadRelease(release(), o, {});
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().text, "redirecionamento de atualização inválido");
  EXPECT_EQ(filesIn(o.updatesDir).size(), 1u);  // only the earlier, verified one
}

TEST_F(LocalUpdateSite, AStallingDownloadIsCutOffAtTheLimit) {
  auto o = options();
  // Shortened so that the limit is reached long before the 20 s in the rule.
  o.downloadLimit = 1500ms;  // the product allows 300 s
  site_->setRules(R"({"/releases/DIVadir.exe": {"stall_ms": 20000}})");
  const auto started = std::chrono::steady_clock::now();
  auto file = update::downloadRelease(release(), o, {});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(file);
  // The part received before the cut must be gone as well.
  EXPECT_TRUE(filesIn(o.updatesDir).empty());
}

// ---- the download task ----------------------------------------------------

TEST_F(LocalUpdateSite, AFailedDownloadTellsTheOperatorAndKeepsTheProgramRunning) {
  site_->setRules(R"({"/releases/DIVadir.exe": {"extra_bytes": 1}})");
  core::UpdateNoticeQueue queue;
  auto o = options();
  update::Updater updater(queue, o);
  updater.downloadProgramUpdate(release());
  // The download runs in the background; its notice and the busy state are settled only after
  // this.
  updater.waitIdle();
  auto n = queue.tryTake();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "Não foi possível baixar e verificar a atualização. Tente novamente mais tarde.");
  EXPECT_FALSE(queue.tryTake());
  // The program may be asked to close only when the downloaded one has started, so here it stays
  // open.
  EXPECT_EQ(closeRequests_.load(), 0);
  EXPECT_FALSE(updater.busy());
  EXPECT_TRUE(filesIn(o.updatesDir).empty());
}

TEST_F(LocalUpdateSite, ADownloadThatCannotBeStartedSaysWhereToGetIt) {
  program_ = "não é um programa\n";  // neither an executable image nor a script
  putRelease("DIVadir.exe", program_);
  core::UpdateNoticeQueue queue;
  auto o = options();
  update::Updater updater(queue, o);
  // The digest is taken from these same bytes, so the download verifies and only the start can
  // fail.
  updater.downloadProgramUpdate(release());
  updater.waitIdle();
  auto n = queue.tryTake();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "Não foi possível iniciar a atualização. Baixe a versão no site localhost.");
  EXPECT_EQ(closeRequests_.load(), 0);
  // The verified download stays.
  EXPECT_EQ(filesIn(o.updatesDir).size(), 1u);
}

#ifndef _WIN32
TEST_F(LocalUpdateSite, AVerifiedDownloadStartsInUpdateModeAndClosesTheProgram) {
  const fs::path argsFile = dir_ / "args.txt";
  // The script writes its arguments one per line to a temporary name and then renames it. The
  // rename is atomic, so the wait below cannot see args.txt half written. The path stands in
  // single quotes and must not contain one.
  program_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile.string() + ".tmp' && mv '" + argsFile.string() +
             ".tmp' '" + argsFile.string() + "'\n";
  putRelease("DIVadir.exe", program_);
  releaseInfo r = release();
  for (auto& c : r.SHA256) c = static_cast<char>(std::toupper(c));  // passed on exactly as announced

  core::UpdateNoticeQueue queue;
  auto o = options();
  update::Updater updater(queue, o);
  updater.downloadProgramUpdate(r);
  updater.waitIdle();
  EXPECT_FALSE(queue.tryTake()) << "a notice after a good download";
  EXPECT_EQ(closeRequests_.load(), 1);
  // The started download is a separate process and may still be running when the updater is
  // already idle.
  ASSERT_TRUE(fixture::waitUntil([&] { return fs::exists(argsFile); }, 60s)) << "the download was not started";
  // Four arguments in the order update mode reads them: the option, this process's id, the program
  // to replace and the digest, still in upper case.
  const std::string expected = "--apply-update\n" + std::to_string(platform::currentProcessId()) + "\n" +
                               o.programPath.string() + "\n" + r.SHA256 + "\n";
  EXPECT_EQ(fixture::readFile(argsFile), expected);
  const auto left = filesIn(o.updatesDir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fixture::readFile(o.updatesDir / left[0]), program_) << "the downloaded file stays";
}
#else
TEST_F(LocalUpdateSite, AVerifiedDownloadStartsInUpdateModeAndClosesTheProgram) {
  // A real Windows program that ends at once whatever its arguments: the
  // headless runner, which refuses "--apply-update" as an unknown command.
  const fs::path cli = fs::path(DIVADIR_BINARY_DIR) / "bin" / "divadir-cli.exe";
  // The file is published under the release's usual name, so only its content differs from the
  // other tests.
  program_ = fixture::readFile(cli);
  ASSERT_FALSE(program_.empty()) << cli;
  putRelease("DIVadir.exe", program_);
  core::UpdateNoticeQueue queue;
  auto o = options();
  update::Updater updater(queue, o);
  updater.downloadProgramUpdate(release());
  updater.waitIdle();
  EXPECT_FALSE(queue.tryTake()) << "a notice after a good download";
  // This program records no arguments, so the request to close and the absence of a notice stand
  // for a successful start.
  EXPECT_EQ(closeRequests_.load(), 1);
  EXPECT_EQ(filesIn(o.updatesDir).size(), 1u);
}
#endif

// ---- one task at a time ---------------------------------------------------

TEST_F(LocalUpdateSite, ASecondCheckWhileOneRunsDoesNothing) {
  // The delay keeps the first check running while the next calls are made.
  site_->setRules(R"({"/updates.json": {"delay_ms": 1500}})");
  core::UpdateNoticeQueue queue;
  update::Updater updater(queue, options());
  updater.checkUpdates(true);
  // Checked without waiting: checkUpdates marks the updater busy before it returns.
  EXPECT_TRUE(updater.busy());
  updater.checkUpdates(true);
  updater.checkUpdates(false);
  updater.waitIdle();
  // Three calls, one notice: the calls made meanwhile are dropped, not kept for later.
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(site_->requests().size(), 1u);
  EXPECT_FALSE(updater.busy());
  // Once it is over, the operator can ask again.
  updater.checkUpdates(true);
  updater.waitIdle();
  // The first notice was never taken, so the queue now holds both.
  EXPECT_EQ(queue.size(), 2u);
}

TEST_F(LocalUpdateSite, ACheckDuringADownloadDoesNothing) {
  site_->setRules(R"({"/releases/DIVadir.exe": {"stall_ms": 1500}})");
  // Bytes that cannot be started make the download end with a notice; a successful start would
  // send none and leave nothing to count.
  program_ = "sem execução\n";
  putRelease("DIVadir.exe", program_);
  core::UpdateNoticeQueue queue;
  update::Updater updater(queue, options());
  updater.downloadProgramUpdate(release());
  // Both the check and the second download come while the first is stalled, and the log below
  // shows that neither reached the site.
  updater.checkUpdates(true);
  updater.downloadProgramUpdate(release());
  updater.waitIdle();
  EXPECT_EQ(site_->requests(), std::vector<std::string>{"GET /releases/DIVadir.exe"});
  EXPECT_EQ(queue.size(), 1u);  // the download's own outcome only
}

TEST_F(LocalUpdateSite, ClosingTheProgramStopsADownloadAndRemovesThePart) {
  site_->setRules(R"({"/releases/DIVadir.exe": {"stall_ms": 60000}})");
  core::UpdateNoticeQueue queue;
  auto o = options();
  const auto started = std::chrono::steady_clock::now();
  {
    // The updater lives in this inner scope because its destructor is what the test exercises. The
    // queue and the options stay outside so that they can be examined afterwards.
    update::Updater updater(queue, o);
    updater.downloadProgramUpdate(release());
    // Waits until the site has received the request, so that the updater is destroyed in the
    // middle of a download and not before it starts.
    ASSERT_TRUE(fixture::waitUntil([&] { return site_->requests().size() == 1; }, 30s));
  }
  // Under the 60 s stall, so the destructor must have stopped the transfer instead of waiting for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // A download stopped by closing is not reported as a failure.
  EXPECT_FALSE(queue.tryTake());
  EXPECT_TRUE(filesIn(o.updatesDir).empty());
}

}  // namespace
