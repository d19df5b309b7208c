// Libraries bound at run time (libopus, libsrt, libVLC): opened by the
// program, not by the loader, so that a missing one is an error the link
// reports and retries with instead of a program that does not start.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

// One row of a binding table: the name a library exports and the pointer
// that receives its address. A table is an array of these, written where the
// entry points are declared, so the names and the pointers cannot drift apart:
//
//   const platform::Export table[] = {{"srt_connect", api.connect}, {"srt_close", api.closeSocket}};
//   if (auto bound = lib.bind(table); !bound) ... bound.error().name ...
class Export {
 public:
  template <class Fn>
  Export(const char* name, Fn*& slot) : name_(name), slot_(&slot), assign_(&assign<Fn>) {}

  const char* name() const { return name_; }
  void fill(void* address) const { assign_(slot_, address); }

 private:
  template <class Fn>
  static void assign(void* slot, void* address) {
    *static_cast<Fn**>(slot) = reinterpret_cast<Fn*>(address);
  }

  const char* name_;
  void* slot_;
  void (*assign_)(void* slot, void* address);
};

// The first export of a table that a library lacks, and the system's lookup
// error for it (each library's user words the failure its own way).
struct MissingExport {
  std::string name;
  base::Error error;
};

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();  // unloads

  // `file` is UTF-8: a full path, or on Linux also a bare soname that the
  // dynamic linker searches for. On Windows a full path's own directory is
  // searched first for the libraries it depends on, so a library placed in
  // the runtime directory finds its companions there. The error is the
  // operating system's text.
  static base::Result<DynamicLibrary> open(const std::string& file);

  // The address of an exported function or object; the error is the system's
  // lookup error.
  base::Result<void*> symbol(const char* name) const;

  // Typed form: lib.function<int(void)>("srt_startup").
  template <class Fn>
  base::Result<Fn*> function(const char* name) const {
    auto s = symbol(name);
    if (!s) return std::unexpected(s.error());
    return reinterpret_cast<Fn*>(*s);
  }

  // Fills every row of `table`, in order; the first export missing stops
  // it (the rows before it stay filled, the rest untouched).
  std::expected<void, MissingExport> bind(std::span<const Export> table) const;

  bool isOpen() const { return handle_ != nullptr; }
  const std::string& file() const { return file_; }

  // Unloads now; the library's addresses must no longer be used.
  void close();

  // Forgets the handle without unloading: for a library that threads we
  // could not wait for may still be running in at process exit.
  void abandon() { handle_ = nullptr; }

 private:
  DynamicLibrary(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}

  void* handle_ = nullptr;  // dlopen handle or HMODULE
  std::string file_;
};

}  // namespace platform
