// This process and others that are not our children: who we are (process
// identifier, own executable, command line), starting a program that lives
// on after we end, and waiting for an unrelated process to end. The
// self-update needs all of them: the running program starts its successor
// and closes, and the successor waits for it before replacing its file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

std::uint32_t currentProcessId();

// The full path of this process's executable file.
base::Result<std::filesystem::path> executablePath();

// The command line as the system holds it, program first, as UTF-8
// (Windows: CommandLineToArgvW of GetCommandLineW, so a path in any script
// survives; Linux: /proc/self/cmdline).
std::vector<std::string> processArguments();

struct DetachedSpec {
  std::filesystem::path program;
  std::vector<std::string> args;        // UTF-8, without the program itself
  std::filesystem::path workingDirectory;  // empty: ours
  // Windows: no window and no console (SW_HIDE, CREATE_NO_WINDOW). Nothing
  // to hide elsewhere.
  bool hidden = false;
};

// Starts the program and lets it go: nobody waits for it, it outlives us,
// and it inherits none of our handles. Succeeds once the system has started
// it (on Linux: once it has been executed).
base::Status startDetached(const DetachedSpec& spec);

enum class ProcessWait {
  ended,          // it ran and has ended within the limit
  noSuchProcess,  // no process has that identifier (any more)
  stillRunning,   // the limit passed first
  failed,         // it could not be watched (no access, an invalid identifier)
};

// Waits at most `limit` for the process with that identifier to end.
ProcessWait waitForProcessEnd(std::uint32_t pid, std::chrono::milliseconds limit);

// Makes every large memory block (256 KiB and more) a mapping of its own
// that goes back to the system when it is freed, for the whole process.
// Each receive attempt's libVLC takes a 16 MiB read-ahead buffer and large
// decoder blocks on threads that live for that attempt only; glibc's
// default raises its mapping threshold to the size of the first such block
// freed, so the later ones come from the threads' heaps, whose freed middle
// is never given back, and resident memory grew with every reconnection.
// The smaller blocks of those threads go to two shared heaps rather than
// one per thread. Windows' heap maps blocks of that size by itself and has
// no per-thread heaps: nothing to do there.
void returnLargeBlocksToSystem();

}  // namespace platform
