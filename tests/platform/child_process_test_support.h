// What the child process test needs from its platform: this program's path
// and the arguments it was started with, as the system parsed them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace childtest {

std::filesystem::path ownExecutable();
// Every argument after the program name, UTF-8.
std::vector<std::string> ownArguments();

}  // namespace childtest
