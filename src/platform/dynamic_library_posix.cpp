// dynamic_library.h with dlopen.
#include <dlfcn.h>

#include <mutex>

#include "platform/dynamic_library.h"

namespace platform {

namespace {

// dlerror() is a per-thread slot, but another library's call between our
// dlopen and our dlerror on the same thread could still clear it; keep the
// pair together.
std::mutex dlMutex;

std::string lastDlError(const char* fallback) {
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}

}  // namespace

base::Result<DynamicLibrary> DynamicLibrary::open(const std::string& file) {
  std::lock_guard lock(dlMutex);
  dlerror();
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return base::fail(lastDlError(file.c_str()));
  return DynamicLibrary(h, file);
}

base::Result<void*> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return std::unexpected(base::errorf("%s: biblioteca não carregada", name));
  std::lock_guard lock(dlMutex);
  dlerror();
  void* p = dlsym(handle_, name);
  if (!p) {
    // A symbol may legitimately be null only for data; for the functions we
    // bind a null address is as good as missing.
    return base::fail(lastDlError((file_ + ": " + name + ": símbolo indefinido").c_str()));
  }
  return p;
}

void DynamicLibrary::close() {
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace platform
