/*
 * Checks environment variables, folder creation, the per-user configuration folder, atomic-style
 * file replacement and appending through the platform calls, against the real system. Tests that
 * touch the disk work in a TempFolder of their own and read results back through small helpers, so
 * a check does not rest on the call under test. Permission bits and the XDG rules are checked
 * outside Windows. The environment and the umask belong to the whole process, so tests that change
 * them must put them back before they end.
 */
#include "support/test_folder.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {


// Binary mode keeps "\n" as one byte on Windows too. The stream closes on return, so the bytes are
// in the file before the caller's next step.
void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Directory order is unspecified, hence the sort. Comparing the complete listing exposes a
// temporary file left behind, which a look at the target alone would miss.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

#ifndef _WIN32
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The
// failure value lies outside that mask, so a missing file can never match an expected mode.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}
#endif

TEST(Environment, SetReadUnset) {
  const std::string name = "DIVADIR_PATHS_TEST_VAR";
  ASSERT_TRUE(platform::setEnvironmentVariable(name, "Configuração 1"));
  EXPECT_EQ(platform::environmentVariable(name), "Configuração 1");
  // The u8 literal fixes the expected path as UTF-8; a plain narrow literal would go through the
  // code page on Windows.
  EXPECT_EQ(platform::environmentPath(name), fs::path(u8"Configuração 1"));
  ASSERT_TRUE(platform::unsetEnvironmentVariable(name));
  EXPECT_EQ(platform::environmentVariable(name), "");
  EXPECT_TRUE(platform::environmentPath(name).empty());
}

TEST(CreateDirectories, NestedExistingAndBlocked) {
  fixture::TempFolder dir;
  const fs::path nested = dir.path() / u8"ação" / "b" / "c";
  EXPECT_TRUE(platform::createDirectories(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(platform::createDirectories(nested));  // already there
  // An empty path counts as success: there is nothing to create.
  EXPECT_TRUE(platform::createDirectories(fs::path()));

  // A regular file blocks the way twice: first as a parent of the wanted folder, then as the
  // wanted folder itself, which must not pass for "already there".
  writeBytes(dir.path() / "arquivo", "x");
  auto blocked = platform::createDirectories(dir.path() / "arquivo" / "sub");
  EXPECT_FALSE(blocked);
  auto isFile = platform::createDirectories(dir.path() / "arquivo");
  ASSERT_FALSE(isFile);
  EXPECT_NE(isFile.error().text.find("não foi possível criar a pasta"), std::string::npos) << isFile.error().text;
}

#ifndef _WIN32
TEST(CreateDirectories, ModeAppliesToEveryNewLevel) {
  fixture::TempFolder dir;
  // A fixed mask makes the expected modes independent of the caller's shell: 0755 and 0700 both
  // lose nothing to 022. The calls under it use EXPECT, not ASSERT, because an early return would
  // leave the mask changed for later tests.
  const mode_t oldMask = ::umask(022);
  EXPECT_TRUE(platform::createDirectories(dir.path() / "x" / "y", 0755));
  EXPECT_TRUE(platform::createDirectories(dir.path() / "p" / "q", 0700));
  ::umask(oldMask);
  EXPECT_EQ(modeOf(dir.path() / "x"), 0755u);
  EXPECT_EQ(modeOf(dir.path() / "x" / "y"), 0755u);
  // The parent level matters here: created with the default 0777 under this mask, it would come
  // out as 0755 and be open to other users.
  EXPECT_EQ(modeOf(dir.path() / "p"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "p" / "q"), 0700u);
}

TEST(UserConfigHome, XdgRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    fs::path want;
  };
  // An absolute XDG_CONFIG_HOME wins; an empty, relative or unset one falls back to .config under
  // HOME. With neither variable the result is an empty path.
  const Case cases[] = {
      {"/x/cfg", "/h", "/x/cfg"},
      {"", "/h", "/h/.config"},
      {"relativo", "/h", "/h/.config"},
      {std::nullopt, "/h", "/h/.config"},
      {std::nullopt, std::nullopt, ""},
  };
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied into strings at once, since changing the environment can invalidate what getenv
  // returned. The optional keeps "unset" apart from "set to empty" when restoring.
  const std::optional<std::string> savedXdg = oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;
  const std::optional<std::string> savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) platform::setEnvironmentVariable(name, *v);
    else platform::unsetEnvironmentVariable(name);
  };
  for (const auto& tc : cases) {
    set("XDG_CONFIG_HOME", tc.xdg);
    set("HOME", tc.home);
    EXPECT_EQ(platform::userConfigHome(), tc.want) << tc.xdg.value_or("(unset)");
  }
  set("XDG_CONFIG_HOME", savedXdg);
  set("HOME", savedHome);
}
#endif

TEST(ReplaceFile, CreatesAndReplaces) {
  fixture::TempFolder dir;
  const fs::path target = dir.path() / u8"configuração.ini";
  ASSERT_TRUE(platform::replaceFile(target, "primeiro\n"));
  EXPECT_EQ(fixture::readFile(target), "primeiro\n");
  // A longer text and then an empty one show that the new content replaces the old in full, with
  // no tail left over.
  ASSERT_TRUE(platform::replaceFile(target, "segundo, mais longo\n"));
  EXPECT_EQ(fixture::readFile(target), "segundo, mais longo\n");
  ASSERT_TRUE(platform::replaceFile(target, ""));
  EXPECT_EQ(fixture::readFile(target), "");
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{target.filename()});
}

TEST(ReplaceFile, StagedButNotCommittedLeavesTargetAlone) {
  fixture::TempFolder dir;
  const fs::path target = dir.path() / "config.ini";
  writeBytes(target, "antigo\n");

  // Two stagings of one target are open at the same time, so their temporary files need different
  // names. Until a commit, the target keeps its old content.
  auto first = platform::stageFile(target, "novo 1\n");
  auto second = platform::stageFile(target, "novo 2\n");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->temp, second->temp);
  // A temporary file beside its target is on the same file system, which a rename requires.
  EXPECT_EQ(first->temp.parent_path(), dir.path());
  EXPECT_EQ(fixture::readFile(target), "antigo\n");
  EXPECT_EQ(fixture::readFile(first->temp), "novo 1\n");

  // Discarding one staged file must not disturb the other, which is still to be committed.
  platform::discardStagedFile(*first);
  EXPECT_FALSE(fs::exists(first->temp));
  ASSERT_TRUE(platform::commitStagedFile(*second));
  EXPECT_EQ(fixture::readFile(target), "novo 2\n");
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"config.ini"});
}

TEST(ReplaceFile, MissingDirectoryFailsCleanly) {
  fixture::TempFolder dir;
  auto r = platform::replaceFile(dir.path() / "nao-existe" / "config.ini", "x");
  EXPECT_FALSE(r);
  // The missing parent is not created on the way, and no temporary file stays behind.
  EXPECT_TRUE(entries(dir.path()).empty());
}

#ifndef _WIN32
TEST(ReplaceFile, NewFileGetsModeExistingKeepsItsOwn) {
  fixture::TempFolder dir;
  const mode_t oldMask = ::umask(022);
  const fs::path fresh = dir.path() / "novo.ini";
  EXPECT_TRUE(platform::replaceFile(fresh, "a", 0644));
  const fs::path priv = dir.path() / "privado.ini";
  // The existing file is private, 0600, and the call passes 0644. The old mode must win, or
  // replacing a private file would open it to other users.
  writeBytes(priv, "b");
  ::chmod(priv.c_str(), 0600);
  EXPECT_TRUE(platform::replaceFile(priv, "c", 0644));
  ::umask(oldMask);
  EXPECT_EQ(modeOf(fresh), 0644u);
  EXPECT_EQ(modeOf(priv), 0600u);
  EXPECT_EQ(fixture::readFile(priv), "c");
}
#endif

TEST(AppendFile, WritesLandAtTheEndWhoeverWrites) {
  fixture::TempFolder dir;
  const fs::path file = dir.path() / "divadir.log";
  writeBytes(file, "antes|");
  // Both handles open while the file holds 6 bytes. If each kept its own offset, b's first write
  // would land at 6, on top of "a1|"; the expected order needs each write to go to the current
  // end.
  auto a = platform::AppendFile::open(file);
  auto b = platform::AppendFile::open(file);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->write("a1|"));
  EXPECT_TRUE(b->write("b1|"));
  EXPECT_TRUE(a->write("a2|"));
  // The temporary stream closes at the end of this statement, so its text is in the file before b
  // writes again.
  std::ofstream(file, std::ios::binary | std::ios::app) << "fora|";  // another writer
  EXPECT_TRUE(b->write("b2|"));

  // Moving hands over the open file: the source reports itself closed, and the new owner goes on
  // appending.
  platform::AppendFile moved = std::move(*a);
  EXPECT_FALSE(a->isOpen());
  EXPECT_TRUE(moved.write("a3"));
  moved.close();
  // A write after close fails and leaves no trace, as the final content shows.
  EXPECT_FALSE(moved.write("perdido"));
  b->close();
  EXPECT_EQ(fixture::readFile(file), "antes|a1|b1|a2|fora|b2|a3");
}

TEST(AppendFile, OpenFailureIsAnError) {
  fixture::TempFolder dir;
  auto r = platform::AppendFile::open(dir.path() / "nao-existe" / "divadir.log");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("não foi possível abrir"), std::string::npos) << r.error().text;
}

}  // namespace
