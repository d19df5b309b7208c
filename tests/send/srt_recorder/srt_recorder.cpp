// libsrt with a window onto it: every entry point the links bind is passed
// on to the real libsrt, and every srt_setsockopt is recorded on its way
// (socket, option, the value's bytes), so a test can check the values the
// links set on their sockets, not only that the calls succeeded. The links
// load it in place of libsrt (transport::NativeLibraryFiles); the test reads
// the records through srtrec_* on a handle of its own.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Record {
  int socket;
  int option;
  std::string value;
};

std::mutex mu;
std::vector<Record> records;

void* real() {
  static void* lib = [] {
    void* h = ::dlopen("libsrt.so.1.5", RTLD_NOW | RTLD_LOCAL);
    if (!h) h = ::dlopen("libsrt-gnutls.so.1.5", RTLD_NOW | RTLD_LOCAL);
    return h;
  }();
  return lib;
}

template <class Fn>
Fn* fn(const char* name) {
  return reinterpret_cast<Fn*>(::dlsym(real(), name));
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int srtrec_count() {
  std::lock_guard lock(mu);
  return static_cast<int>(records.size());
}
// Record i: its socket, option, and value bytes (at most *length; *length
// becomes the value's size).
EXPORT int srtrec_get(int i, int* socket, int* option, char* value, int* length) {
  std::lock_guard lock(mu);
  if (i < 0 || i >= static_cast<int>(records.size())) return -1;
  const Record& r = records[static_cast<std::size_t>(i)];
  *socket = r.socket;
  *option = r.option;
  const int n = std::min<int>(*length, static_cast<int>(r.value.size()));
  std::memcpy(value, r.value.data(), static_cast<std::size_t>(n));
  *length = static_cast<int>(r.value.size());
  return 0;
}
EXPORT void srtrec_clear() {
  std::lock_guard lock(mu);
  records.clear();
}

EXPORT int srt_startup() { return fn<int()>("srt_startup")(); }
EXPORT int srt_cleanup() { return fn<int()>("srt_cleanup")(); }
EXPORT void srt_setloglevel(int level) { fn<void(int)>("srt_setloglevel")(level); }
EXPORT int srt_create_socket() { return fn<int()>("srt_create_socket")(); }
EXPORT int srt_setsockopt(int s, int level, int option, const void* value, int length) {
  {
    std::lock_guard lock(mu);
    records.push_back({s, option, std::string(static_cast<const char*>(value), static_cast<std::size_t>(length))});
  }
  return fn<int(int, int, int, const void*, int)>("srt_setsockopt")(s, level, option, value, length);
}
EXPORT int srt_connect(int s, const void* address, int length) {
  return fn<int(int, const void*, int)>("srt_connect")(s, address, length);
}
EXPORT int srt_sendmsg(int s, const char* data, int length, int ttl, int inOrder) {
  return fn<int(int, const char*, int, int, int)>("srt_sendmsg")(s, data, length, ttl, inOrder);
}
EXPORT int srt_recvmsg(int s, char* data, int length) {
  return fn<int(int, char*, int)>("srt_recvmsg")(s, data, length);
}
EXPORT int srt_getsockstate(int s) { return fn<int(int)>("srt_getsockstate")(s); }
EXPORT int srt_close(int s) { return fn<int(int)>("srt_close")(s); }
