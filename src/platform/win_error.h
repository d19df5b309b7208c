// The system's own text for a Win32 error code, as the Windows side of every
// platform seam reports it ("erro <n>" when the system has no text).
#pragma once

#include <string>

namespace platform {

std::string windowsErrorText(unsigned long err);

}  // namespace platform
