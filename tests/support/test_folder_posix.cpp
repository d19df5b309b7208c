// test_folder.h's program ending on Linux: a running program's file can be
// removed, so a folder goes whatever it started.
#include "support/test_folder.h"

namespace fixture {

void endProgramsStartedFrom(const std::filesystem::path&) {}

}  // namespace fixture
