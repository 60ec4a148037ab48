// The hook side of a panic: runs on the panicking thread, captures and
// resolves the stack, builds the panic info and hands it to a detached thread
// of its own; then parks the thread (exit on panic) or unwinds it.

#include "tolm_debug/panic/panic.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/stacktrace.hpp>

#include "panic/hook.h"
#include "tolm_debug/panic/manager.h"

// libbacktrace (the library behind the stacktrace backend) gives the start
// address of the function around an instruction; Boost.Stacktrace does not
// expose it. The C interface is stable; only the calls used are declared.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_syminfo_callback = void (*)(void* data, uintptr_t pc, const char* symname,
                                            uintptr_t symval, uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}

namespace tolm_debug::panic {
namespace {

std::mutex g_hook_mu;
std::shared_ptr<PanicManager> g_manager;
thread_local bool t_in_panic = false;
thread_local std::shared_ptr<detail::PanicCompletion> t_last_panic;

void ignore_backtrace_error(void*, const char*, int) {}

void take_symval(void* data, uintptr_t, const char*, uintptr_t symval, uintptr_t) {
  *static_cast<uintptr_t*>(data) = symval;
}

backtrace_state* symbol_state() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_backtrace_error, nullptr);
  return state;
}

// The start of the function holding a return address; the address itself
// when the symbol table does not know it.
uintptr_t symbol_address(uintptr_t ip) {
  if (ip == 0) return 0;
  uintptr_t start = 0;
  backtrace_state* state = symbol_state();
  // A return address may sit just past a function that ends in a call; the
  // byte before it is inside the caller.
  if (state) backtrace_syminfo(state, ip - 1, take_symval, ignore_backtrace_error, &start);
  return start != 0 ? start : ip;
}

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return {};
  return name;
}

std::shared_ptr<PanicManager> installed_manager() {
  std::lock_guard lock(g_hook_mu);
  return g_manager;
}

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string location_text(const PanicLocation* location) {
  if (!location) return {};
  return fmt::format(": {}:{}", location->file, location->line);
}

// Runs the hook for one panic; null when no manager is installed, in which
// case the text went to stderr.
std::shared_ptr<detail::PanicCompletion> run_hook(const std::shared_ptr<PanicManager>& manager,
                                                  std::string_view payload,
                                                  const PanicLocation* location) {
  std::string thread_name = current_thread_name();
  if (!manager) {
    std::string text = fmt::format("thread '{}' panicked at '{}'{}\n",
                                   thread_name.empty() ? "unnamed" : thread_name, payload,
                                   location_text(location));
    std::fwrite(text.data(), 1, text.size(), stderr);
    return nullptr;
  }
  boost::stacktrace::stacktrace trace;
  std::vector<uintptr_t> addresses;
  addresses.reserve(trace.size());
  for (const auto& frame : trace) {
    addresses.push_back(symbol_address(reinterpret_cast<uintptr_t>(frame.address())));
  }
  std::optional<PanicLocation> loc;
  if (location) loc = *location;
  TolmPanicInfo info = TolmPanicInfo::create(thread_name, payload, loc, addresses,
                                             boost::stacktrace::to_string(trace));
  auto done = std::make_shared<detail::PanicCompletion>();
  std::thread([manager, info = std::move(info), done] {
    manager->on_panic(info);
    done->set();
  }).detach();
  return done;
}

std::string exception_payload(const std::exception_ptr& ep, bool& already_handled) {
  already_handled = false;
  if (!ep) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(ep);
  } catch (const PanicUnwind&) {
    already_handled = true;
    return {};
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "Box<Any>";
  } catch (...) {
    return "Box<Any>";
  }
}

[[noreturn]] void on_terminate() {
  bool already_handled = false;
  std::string payload = exception_payload(std::current_exception(), already_handled);
  std::shared_ptr<PanicManager> manager = installed_manager();
  if (already_handled || t_in_panic) {
    // An unwinding panic reached the top of its thread: its report is on the
    // way; let it finish before the process goes down.
    if (manager && manager->exit_on_panic()) park_forever();
    if (t_last_panic) t_last_panic->wait();
    std::abort();
  }
  t_in_panic = true;
  std::shared_ptr<detail::PanicCompletion> done = run_hook(manager, payload, nullptr);
  if (manager && manager->exit_on_panic()) park_forever();
  if (done) done->wait();
  std::abort();
}

}  // namespace

namespace detail {

void PanicCompletion::set() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void PanicCompletion::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

bool PanicCompletion::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

void install_manager(std::shared_ptr<PanicManager> manager) {
  {
    std::lock_guard lock(g_hook_mu);
    g_manager = std::move(manager);
  }
  // Resolve symbols once now rather than on the first panic.
  (void)symbol_state();
  std::set_terminate(on_terminate);
}

}  // namespace detail

void panic_at(PanicLocation location, std::string message) {
  if (t_in_panic) {
    // A panic inside the panic path itself: nothing left to trust.
    std::string text = fmt::format("panic while panicking: '{}'{}\n", message, location_text(&location));
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::abort();
  }
  t_in_panic = true;
  std::shared_ptr<PanicManager> manager = installed_manager();
  std::shared_ptr<detail::PanicCompletion> done = run_hook(manager, message, &location);
  if (!manager) std::abort();
  if (manager->exit_on_panic()) park_forever();
  t_last_panic = std::move(done);
  t_in_panic = false;
  throw PanicUnwind{};
}

}  // namespace tolm_debug::panic
