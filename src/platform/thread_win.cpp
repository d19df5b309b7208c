/*
 * Names the calling thread, reads its name back and raises its priority, using system functions
 * looked up at run time. The first use of calls() fills a table shared by all threads; a null
 * pointer there means the system lacks the function. Naming then does nothing, reading gives an
 * empty name, and raising falls back to an ordinary thread priority.
 */
#include <windows.h>

#include "platform/thread.h"

namespace platform {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
using AvSetMmThreadCharacteristicsFn = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);

// Looked up once: SetThreadDescription is missing before Windows 10 1607
// and in older Wine, avrt.dll on some Wine prefixes. Never unloaded: the
// threads it raised keep using it.
struct Calls {
  SetThreadDescriptionFn setDescription = nullptr;
  GetThreadDescriptionFn getDescription = nullptr;
  AvSetMmThreadCharacteristicsFn avSetMm = nullptr;
};

const Calls& calls() {
  // A local static is initialised once even when several audio threads arrive together; the others
  // wait for it.
  static const Calls c = [] {
    Calls out;
    // kernel32 is already loaded in every Win32 process, so a handle without a new reference is
    // enough.
    if (HMODULE k = GetModuleHandleW(L"kernel32.dll")) {
      out.setDescription = reinterpret_cast<SetThreadDescriptionFn>(
          reinterpret_cast<void*>(GetProcAddress(k, "SetThreadDescription")));
      out.getDescription = reinterpret_cast<GetThreadDescriptionFn>(
          reinterpret_cast<void*>(GetProcAddress(k, "GetThreadDescription")));
    }
    if (HMODULE avrt = LoadLibraryW(L"avrt.dll")) {
      out.avSetMm = reinterpret_cast<AvSetMmThreadCharacteristicsFn>(
          reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
    }
    return out;
  }();
  return c;
}

}  // namespace

void nameThisThread(std::string_view name) {
  const auto set = calls().setDescription;
  if (set == nullptr) return;
  wchar_t wide[kThreadNameMax + 1] = {};
  // At most 15 characters are copied into the 16 zeroed ones, so the terminator stays.
  const std::size_t n = name.size() < kThreadNameMax ? name.size() : kThreadNameMax;
  // Through unsigned char a byte such as 0xE1 becomes 0x00E1; a signed char would be extended to
  // 0xFFE1.
  for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<unsigned char>(name[i]);
  (void)set(GetCurrentThread(), wide);
}

std::string thisThreadName() {
  const auto get = calls().getDescription;
  if (get == nullptr) return {};
  PWSTR wide = nullptr;
  if (FAILED(get(GetCurrentThread(), &wide)) || wide == nullptr) return {};
  std::string out;
  for (const wchar_t* p = wide; *p != 0; ++p) out += static_cast<char>(*p < 0x80 ? *p : '?');
  // The system allocated this string for the caller, who must release it with LocalFree.
  LocalFree(wide);
  return out;
}

AudioPriority raiseThisAudioThread() {
  if (const auto avSetMm = calls().avSetMm) {
    DWORD task = 0;
    // The handle would only serve to revert: the thread keeps the class
    // until it ends.
    if (avSetMm(L"Pro Audio", &task) != nullptr) return {AudioPriority::Kind::proAudio, 0};
  }
  // Reached when avrt.dll or its function is missing, and also when the multimedia scheduler
  // refuses the task.
  if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST)) return {AudioPriority::Kind::highest, 0};
  return {};
}

}  // namespace platform
