#pragma once
// Named threads. Linux keeps at most 15 bytes of a thread's name, so the whole name is also kept
// in a thread-local registry: panic reports and the redactor's main-thread test read it from here.

#include <signal.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace klv::threads {

// An alternate signal stack for the calling thread while the object lives, so that a handler of
// SIGSEGV (the panic hook's) can still run when the thread's own stack is exhausted. A stack the
// thread already has stays when it is at least as large; otherwise it is put back at the end.
// Made and destroyed on the same thread.
class AltSignalStack {
  public:
    static constexpr std::size_t kBytes = 256 * 1024;
    AltSignalStack();
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

  private:
    void* memory_ = nullptr;  // ours, when installed
    stack_t previous_{};
};

// Starts a thread that carries `name` for its whole life, with an AltSignalStack. Returns the
// system error when the thread cannot be created.
Result<std::thread> spawn(std::string name, std::function<void()> body);

// Names the calling thread (for threads made by libraries, such as a pool's workers).
void set_current_name(std::string name);

// The calling thread's full name; the process's initial thread is "main" even when nothing named
// it. Empty for other threads that were never named.
std::optional<std::string> current_name();

bool is_main_thread();

namespace testing {
// Makes every later spawn of a thread named `name` fail as it does when the system has no room
// for another thread; nothing makes them work again.
void fail_spawns_named(std::optional<std::string> name);
}  // namespace testing

}  // namespace klv::threads
