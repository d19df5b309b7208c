// The system's own text for a Win32 error code, as the Windows side of every
// platform seam reports it ("erro <n>" when the system has no text).
#pragma once

#include <string>

namespace platform {

// `module`, when given, is an HMODULE whose message table is searched as
// well (WinHTTP keeps its error texts in winhttp.dll). Trailing line breaks,
// spaces and the full stop are cut, since the text is embedded in ours.
std::string windowsErrorText(unsigned long err, void* module = nullptr);

}  // namespace platform
