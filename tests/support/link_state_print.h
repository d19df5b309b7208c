// Link states in test messages and GoogleTest's failure output as the
// numbers the fronts show (core::linkStateNumber).
#pragma once

#include <ostream>

#include "core/link_state.h"

namespace core {

inline std::ostream& operator<<(std::ostream& out, LinkState state) { return out << linkStateNumber(state); }

}  // namespace core
