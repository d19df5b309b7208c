// Finding libVLC: the first candidate folder that really holds the library,
// its core library and a plugins directory; loading refuses a library that
// is not libVLC with a text that says what is wrong.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <string>

#include "platform/paths.h"
#include "receive/vlc_api.h"

namespace {

namespace fs = std::filesystem;

class VLCFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("sonvale-vlc-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void touch(const fs::path& file, const std::string& text = "x") {
    std::ofstream(file, std::ios::binary) << text;
  }

  // A folder laid out as given: which of the three parts exist, and whether
  // the library is a directory instead of a file.
  fs::path folder(const std::string& name, bool library, bool core, bool plugins, bool libraryIsDir = false) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    if (library) {
      if (libraryIsDir) fs::create_directories(dir / receive::kVLCLibraryFile);
      else touch(dir / receive::kVLCLibraryFile);
    }
    if (core) touch(dir / receive::kVLCCoreFile);
    if (plugins) fs::create_directories(dir / "plugins");
    return dir;
  }

  fs::path root_;
};

TEST_F(VLCFolderTest, FirstCompleteFolderWins) {
  const auto noPlugins = folder("noplugins", true, true, false);
  const auto libraryIsDir = folder("libdir", true, true, true, true);
  const auto noCore = folder("nocore", true, false, true);
  const auto good = folder("good", true, true, true);
  const auto later = folder("later", true, true, true);
  auto found = receive::findVLCFolderIn({fs::path(), noPlugins, libraryIsDir, noCore, root_ / "missing", good, later});
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, good);
}

TEST_F(VLCFolderTest, CoreLibraryMayBeOfAnyKind) {
  const auto dir = folder("coredir", true, false, true);
  fs::create_directories(dir / receive::kVLCCoreFile);
  auto found = receive::findVLCFolderIn({dir});
  ASSERT_TRUE(found) << found.error().text;
}

TEST_F(VLCFolderTest, NoFolderNamesWhatIsMissing) {
  auto found = receive::findVLCFolderIn({fs::path(), folder("empty", false, false, false)});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text,
            std::string("VLC 64 bits não encontrado. Instale o VLC 64 bits ou configure SONVALE_VLC_DIR para a "
                        "pasta que contém ") +
                receive::kVLCLibraryFile + ", " + receive::kVLCCoreFile + " e plugins");
}

// The runtime directory's copy comes first, then the two variables, in
// that order; unset variables leave nothing behind that could match.
TEST_F(VLCFolderTest, CandidatesBeginWithRuntimeThenVariables) {
  const auto runtime = root_ / "runtime";
  const auto sonvale = folder("sonvale", true, true, true);
  const auto home = folder("home", true, true, true);
  ASSERT_TRUE(platform::setEnvironmentVariable("SONVALE_VLC_DIR", sonvale.string()));
  ASSERT_TRUE(platform::setEnvironmentVariable("VLC_HOME", home.string()));
  const auto candidates = receive::vlcFolderCandidates(runtime);
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], runtime / "vlc");
  EXPECT_EQ(candidates[1], sonvale);
  EXPECT_EQ(candidates[2], home);
  auto found = receive::findVLCFolder(runtime);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, sonvale);

  // The runtime directory's own libVLC needs no variable at all.
  fs::create_directories(runtime);
  const auto own = folder("runtime/vlc", true, true, true);
  found = receive::findVLCFolder(runtime);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, own);

  platform::unsetEnvironmentVariable("SONVALE_VLC_DIR");
  platform::unsetEnvironmentVariable("VLC_HOME");
  const auto unset = receive::vlcFolderCandidates(runtime);
  EXPECT_TRUE(unset[1].empty());
  EXPECT_TRUE(unset[2].empty());
}

// The log of a start without libVLC names every folder examined, in the
// search's order, each once.
TEST_F(VLCFolderTest, SearchTextNamesEachFolderOnce) {
  const auto runtime = root_ / "runtime";
  ASSERT_TRUE(platform::setEnvironmentVariable("SONVALE_VLC_DIR", (root_ / "a").string()));
  ASSERT_TRUE(platform::setEnvironmentVariable("VLC_HOME", (root_ / "a").string()));
  const std::string text = receive::vlcSearchText(runtime);
  platform::unsetEnvironmentVariable("SONVALE_VLC_DIR");
  platform::unsetEnvironmentVariable("VLC_HOME");
  std::string expected = "pastas examinadas: " + (runtime / "vlc").string() + "; " + (root_ / "a").string();
  std::vector<std::string> listed;
  for (const auto& c : receive::vlcFolderCandidates(fs::path())) {
    if (c.empty() || std::find(listed.begin(), listed.end(), c.string()) != listed.end()) continue;
    listed.push_back(c.string());
    expected += "; " + c.string();
  }
  EXPECT_EQ(text, expected);
}

#ifdef _WIN32
// The Windows search list, with every variable in place.
TEST_F(VLCFolderTest, WindowsCandidatesInOrder) {
  ASSERT_TRUE(platform::setEnvironmentVariable("SONVALE_VLC_DIR", "D:\\a"));
  ASSERT_TRUE(platform::setEnvironmentVariable("VLC_HOME", "D:\\b"));
  ASSERT_TRUE(platform::setEnvironmentVariable("ProgramFiles", "D:\\pf"));
  ASSERT_TRUE(platform::setEnvironmentVariable("LOCALAPPDATA", "D:\\lad"));
  const auto c = receive::vlcFolderCandidates(fs::path(L"D:\\rt"));
  platform::unsetEnvironmentVariable("SONVALE_VLC_DIR");
  platform::unsetEnvironmentVariable("VLC_HOME");
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0], fs::path(L"D:\\rt\\vlc"));
  EXPECT_EQ(c[1], fs::path(L"D:\\a"));
  EXPECT_EQ(c[2], fs::path(L"D:\\b"));
  EXPECT_EQ(c[3].filename(), fs::path(L"vlc"));
  EXPECT_EQ(c[3].parent_path(), c[4]);
  EXPECT_EQ(c[5], fs::path(L"D:\\pf\\VideoLAN\\VLC"));
  EXPECT_EQ(c[6], fs::path(L"D:\\lad\\Programs\\VideoLAN\\VLC"));
  EXPECT_EQ(c[7], fs::path(L"C:\\Program Files\\VideoLAN\\VLC"));
}

#endif

// A folder that looks right but whose library is not a loadable library.
TEST_F(VLCFolderTest, LibraryThatDoesNotLoadIsRefused) {
  const auto dir = folder("broken", true, true, true);
  auto loaded = receive::loadVLCFrom(dir);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text.starts_with(std::string(receive::kVLCLibraryFile) + " não carregou: "))
      << loaded.error().text;
}

}  // namespace
