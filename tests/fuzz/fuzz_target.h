// One fuzz target per parser of outside input. Each *_fuzz.cpp defines its
// body with DIVADIR_FUZZ_TARGET(name); the same file builds two ways:
//
//  - as a libFuzzer program (the fuzz preset, clang): the body is
//    LLVMFuzzerTestOneInput, and scripts/checks/fuzz.sh runs it for a
//    bounded time from its seed corpus (tests/fuzz/corpus/<name>);
//  - into the ordinary tests (test_fuzz): the body is registered under its
//    name and replay_test.cpp runs it over every checked-in input, the seed
//    corpus and the crashes found so far (tests/fuzz/regressions/<name>),
//    with the sanitizers of the test build.
//
// A body reports a broken property with DIVADIR_FUZZ_CHECK, which aborts:
// libFuzzer keeps the input, the replay test dies with the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define DIVADIR_FUZZ_CHECK(cond)                                                       \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: propriedade violada: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

#ifdef DIVADIR_LIBFUZZER
#define DIVADIR_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
namespace fuzz {
using Target = int (*)(const std::uint8_t* data, std::size_t size);
// Registers a target for the replay test; returns true.
bool registerTarget(const char* name, Target target);
}  // namespace fuzz
#define DIVADIR_FUZZ_TARGET(name)                                                   \
  static int fuzzTarget_##name(const std::uint8_t* data, std::size_t size);          \
  [[maybe_unused]] static const bool fuzzRegistered_##name =                         \
      ::fuzz::registerTarget(#name, &fuzzTarget_##name);                              \
  static int fuzzTarget_##name(const std::uint8_t* data, std::size_t size)
#endif
