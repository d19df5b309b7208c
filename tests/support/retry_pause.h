// The shortest gap a test accepts between a link's failed attempt and its
// next one: the links' retry pause, less what the tests' clocks and their
// reading of the state may cut off it.
#pragma once

#include <chrono>

#include "core/link_runner.h"

namespace fixture {

inline constexpr std::chrono::milliseconds kShortestRetryPause = core::kRetryPause - std::chrono::milliseconds(100);

}  // namespace fixture
