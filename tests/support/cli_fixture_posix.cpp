/*
 * Runs a program under its own LOCALAPPDATA and picks its event lines of one kind out of the
 * captured output.
 */
#include "support/cli_fixture.h"

#include <utility>

namespace fixture {

base::Result<std::unique_ptr<ChildProcess>> startWithAppData(const std::string& program,
                                                             const std::filesystem::path& localAppData,
                                                             const std::vector<std::string>& args, std::string name) {
  // env sets the variable for the child alone, then runs the program; the runner's own environment
  // stays as it is.
  std::vector<std::string> argv = {"/usr/bin/env", "LOCALAPPDATA=" + localAppData.string(), program};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::start(std::move(argv), {.name = std::move(name), .captureStdout = true});
}

std::vector<OutputLine> eventLines(const ChildProcess& cli, std::string_view kind, std::size_t from) {
  const std::string tag = eventTag(kind);
  const auto lines = cli.lines();
  std::vector<OutputLine> out;
  // A `from` at or past the end gives an empty list.
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].text.starts_with(tag)) out.push_back(lines[i]);
  }
  return out;
}

}  // namespace fixture
