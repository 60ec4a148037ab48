#pragma once
// Raising a panic: a fault the program cannot handle where it happens (a
// failed internal assertion, a value that must be present, an explicit fatal
// error). The installed panic manager writes the panic log, sends the panic
// reports and, when so configured, ends the process with status 255.
// Uncaught exceptions and std::terminate take the same path. Outside input
// never reaches these: it gets a HalvoError.

#include <cstdint>
#include <string>

#include <fmt/core.h>

namespace tolm_debug::panic {

struct PanicLocation {
  const char* file;
  uint32_t line;
};

// Thrown out of a panic when the process is not set to exit on panic, so the
// panicking thread unwinds (and poisons the checked mutexes it holds).
// Deliberately not a std::exception: handlers of ordinary errors leave it be.
struct PanicUnwind {};

[[noreturn]] void panic_at(PanicLocation location, std::string message);

}  // namespace tolm_debug::panic

#define TOLM_PANIC(...) \
  ::tolm_debug::panic::panic_at({__FILE__, __LINE__}, ::fmt::format(__VA_ARGS__))

// An internal invariant; the text of a failure is "assertion failed: <expr>".
#define TOLM_ASSERT(cond)                                                            \
  do {                                                                               \
    if (!(cond)) [[unlikely]]                                                        \
      ::tolm_debug::panic::panic_at({__FILE__, __LINE__}, "assertion failed: " #cond); \
  } while (0)
