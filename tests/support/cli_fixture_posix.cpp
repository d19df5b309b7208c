#include "support/cli_fixture.h"

#include <cstdlib>
#include <utility>

namespace fixture {

namespace {

// Where the number after "key": starts, or nullptr.
const char* valueOf(const std::string& line, std::string_view key) {
  const std::string tag = "\"" + std::string(key) + "\":";
  const auto at = line.find(tag);
  if (at == std::string::npos) return nullptr;
  return line.c_str() + at + tag.size();
}

}  // namespace

std::filesystem::path cliLogFile(const std::filesystem::path& localAppData) {
  return localAppData / "Sonvale" / "DIVadir" / "divadir.log";
}

base::Result<std::unique_ptr<ChildProcess>> startWithAppData(const std::string& program,
                                                             const std::filesystem::path& localAppData,
                                                             const std::vector<std::string>& args, std::string name) {
  std::vector<std::string> argv = {"/usr/bin/env", "LOCALAPPDATA=" + localAppData.string(), program};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::start(std::move(argv), {.name = std::move(name), .captureStdout = true});
}

std::string eventTag(std::string_view kind) { return "{\"event\":\"" + std::string(kind) + "\""; }

std::vector<OutputLine> eventLines(const ChildProcess& cli, std::string_view kind, std::size_t from) {
  const std::string tag = eventTag(kind);
  const auto lines = cli.lines();
  std::vector<OutputLine> out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].text.starts_with(tag)) out.push_back(lines[i]);
  }
  return out;
}

std::optional<double> jsonNumber(const std::string& line, std::string_view key) {
  const char* at = valueOf(line, key);
  if (at == nullptr) return std::nullopt;
  return std::strtod(at, nullptr);
}

std::optional<long long> jsonInt(const std::string& line, std::string_view key) {
  const char* at = valueOf(line, key);
  if (at == nullptr) return std::nullopt;
  return std::strtoll(at, nullptr, 10);
}

}  // namespace fixture
