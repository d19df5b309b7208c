/*
 * Exercises the session log against real files in temporary folders: opening, header text,
 * appending, refusal, concurrent writers and rotation. Each opening through openLogIn puts a
 * header in divadir.log, and write and printf then add lines after it. The tests let the log go
 * out of scope before they read the file back, and mostly match the whole text, so a stray or
 * missing byte fails them. The time zone test changes the process environment and puts it back at
 * its end.
 */
#include "support/test_folder.h"
#include "core/session_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"

// GCC 12 warns falsely inside its own <regex> (maybe-uninitialized in
// std::function); the warning says nothing about this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace {


// The leading newline belongs to the header, so a header that follows a finished line leaves one
// blank line before it.
const std::string kHeader = R"(\n\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})\] --- sessão ---\n)";

// An empty optional removes TZ, which differs from setting it to an empty string. The C library
// must then be told to read the variable again.
void setTZ(const std::optional<std::string>& tz) {
  if (tz) platform::setEnvironmentVariable("TZ", *tz);
  else platform::unsetEnvironmentVariable("TZ");
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

TEST(SessionLog, OpeningCreatesDirectoryAndWritesHeader) {
  fixture::TempFolder dir;
  const fs::path logDir = dir.path() / "Sonvale" / "DIVadir";
  {
    core::SessionLog log = core::openLogIn(logDir);
    ASSERT_TRUE(log);
  }
  EXPECT_TRUE(std::regex_match(fixture::readFile(logDir / "divadir.log"), std::regex(kHeader)))
      << fixture::readFile(logDir / "divadir.log");
}

TEST(SessionLog, HeaderUsesLocalTimeAndZForUtc) {
  const char* old = std::getenv("TZ");
  // Copied into a string before setTZ runs, because changing the environment can invalidate the
  // pointer getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // 2024-05-01T16:45:00Z
  const auto when = std::chrono::system_clock::from_time_t(1714581900);

  setTZ("UTC0");
  EXPECT_EQ(core::sessionHeader(when), "\n[2024-05-01T16:45:00Z] --- sessão ---\n");
  // POSIX TZ counts hours west of UTC as positive: BRT3 is -03:00, so 16:45Z becomes 13:45.
  setTZ("BRT3");
  EXPECT_EQ(core::sessionHeader(when), "\n[2024-05-01T13:45:00-03:00] --- sessão ---\n");
  // Fractions of a second are cut, not rounded.
  EXPECT_EQ(core::sessionHeader(when + std::chrono::milliseconds(999)),
            "\n[2024-05-01T13:45:00-03:00] --- sessão ---\n");
  // The checks above are all EXPECT, so a failure still reaches this restore.
  setTZ(saved);
}

TEST(SessionLog, EachOpeningAppendsItsOwnHeader) {
  fixture::TempFolder dir;
  const fs::path file = dir.path() / "divadir.log";
  {
    // Binary mode keeps the newline a single byte on Windows too, as the match below expects.
    std::ofstream out(file, std::ios::binary);
    out << "linha antiga\n";
  }
  {
    auto log = core::openLogIn(dir.path());
    ASSERT_TRUE(log);
    EXPECT_TRUE(log.write("Envio Opus nativo: falhou\n"));
  }
  {
    auto log = core::openLogIn(dir.path());
    ASSERT_TRUE(log);
    EXPECT_TRUE(log.printf("Falha na recepção IP: %s (%d)\n", "sem resposta", 7));
  }
  const std::string text = fixture::readFile(file);
  EXPECT_TRUE(std::regex_match(text, std::regex("linha antiga\n" + kHeader + "Envio Opus nativo: falhou\n" + kHeader +
                                                "Falha na recepção IP: sem resposta \\(7\\)\n")))
      << text;
}

TEST(SessionLog, UnopenableLogSkipsWrites) {
  fixture::TempFolder dir;
  const fs::path blocker = dir.path() / "arquivo";
  // The temporary stream closes at the end of this statement, so the file exists with its one byte
  // before the opening is tried.
  std::ofstream(blocker) << "x";
  auto log = core::openLogIn(blocker);  // a file where the directory should be
  EXPECT_FALSE(log);
  EXPECT_FALSE(log.write("perdido\n"));
  EXPECT_FALSE(log.printf("%s\n", "perdido"));
  EXPECT_EQ(fixture::readFile(blocker), "x");

  core::SessionLog closed;
  EXPECT_FALSE(closed.write("nada"));
}

// Several tasks log at once, each with its own opening: every header and
// every line must land whole, none lost or torn.
TEST(SessionLog, ConcurrentOpeningsLandIntact) {
  fixture::TempFolder dir;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    // Leaving this block joins every jthread, so the file is read only after all writers have
    // finished.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&dir, t] {
        // A failed opening just ends the thread; the header count below then comes up short.
        auto log = core::openLogIn(dir.path());
        if (!log) return;
        // Each line is 100 bytes, so 8 × 200 lines make 160,000 bytes, well under the rotation
        // limit. The letter depends on the thread, so text mixed from two writers shows.
        for (int i = 0; i < kLines; ++i)
          log.printf("tarefa %d linha %03d %s\n", t, i, std::string(80, static_cast<char>('a' + t)).c_str());
      });
    }
  }
  const std::string text = fixture::readFile(dir.path() / "divadir.log");
  const std::regex header(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})\] --- sessão ---)");
  const std::regex entry(R"(tarefa (\d) linha (\d{3}) ([a-h]{80}))");
  std::istringstream lines(text);
  std::string line;
  int headers = 0, blanks = 0;
  std::set<std::pair<int, int>> seen;
  while (std::getline(lines, line)) {
    std::smatch m;
    // Comes from a header's leading newline, hence one blank for each opening.
    if (line.empty()) {
      ++blanks;
    } else if (std::regex_match(line, header)) {
      ++headers;
    } else if (std::regex_match(line, m, entry)) {
      const int t = std::stoi(m[1]);
      EXPECT_EQ(m[3].str(), std::string(80, static_cast<char>('a' + t))) << line;
      EXPECT_TRUE(seen.insert({t, std::stoi(m[2])}).second) << "duplicated: " << line;
    } else {
      ADD_FAILURE() << "torn line: " << line;
    }
  }
  EXPECT_EQ(headers, kThreads);
  EXPECT_EQ(blanks, kThreads);
  // With duplicates refused above, 1600 distinct pairs mean no line was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// A log that has reached 1 MiB is kept as divadir.log.1 (one older file
// only) and the opening starts a fresh divadir.log; below the limit nothing
// moves. Every line stays as it was written.
TEST(SessionLog, AFullLogMovesAsideAtTheNextOpening) {
  fixture::TempFolder dir;
  const fs::path file = dir.path() / "divadir.log";
  const fs::path older = dir.path() / "divadir.log.1";
  // Writes exactly the given number of bytes, the final newline included, replacing what was
  // there; bytes must be at least 1.
  const auto fill = [&](std::size_t bytes, char c) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(bytes - 1, c) << '\n';
  };
  // Returning closes the log, so the size checks and the next opening see the finished file.
  const auto openAndWrite = [&](const char* line) {
    auto log = core::openLogIn(dir.path());
    ASSERT_TRUE(log);
    EXPECT_TRUE(log.write(line));
  };

  fill(core::kLogRotateBytes - 1, 'a');
  openAndWrite("abaixo do limite\n");
  EXPECT_FALSE(fs::exists(older));
  // The file started one byte short of the limit, and the header and line carried it past: size is
  // judged at opening, not while writing.
  EXPECT_GT(fs::file_size(file), core::kLogRotateBytes);

  // Now it is past the limit: the next opening moves it aside whole.
  const std::string full = fixture::readFile(file);
  openAndWrite("Falha na recepção IP: sem resposta\n");
  EXPECT_EQ(fixture::readFile(older), full);
  EXPECT_TRUE(std::regex_match(fixture::readFile(file),
                               std::regex(kHeader + "Falha na recepção IP: sem resposta\n")))
      << fixture::readFile(file);

  // And again: the older file is replaced, never a second one kept.
  fill(core::kLogRotateBytes, 'b');
  // Exactly at the limit already counts as full.
  openAndWrite("de novo\n");
  EXPECT_EQ(fixture::readFile(older), std::string(core::kLogRotateBytes - 1, 'b') + "\n");
  EXPECT_TRUE(std::regex_match(fixture::readFile(file), std::regex(kHeader + "de novo\n")));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

}  // namespace
