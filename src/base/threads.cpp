#include "base/threads.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace klv::threads {
namespace {
thread_local std::optional<std::string> t_name;
}

AltSignalStack::AltSignalStack() {
    if (::sigaltstack(nullptr, &previous_) != 0) return;
    if ((previous_.ss_flags & SS_DISABLE) == 0 && previous_.ss_size >= kBytes) return;
    // Mapped rather than allocated: the handler runs on it outside any heap object.
    void* memory = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t ours{};
    ours.ss_sp = memory;
    ours.ss_size = kBytes;
    if (::sigaltstack(&ours, nullptr) != 0) {
        ::munmap(memory, kBytes);
        return;
    }
    memory_ = memory;
}

AltSignalStack::~AltSignalStack() {
    if (memory_ == nullptr) return;
    // The earlier stack (or none) comes back before the memory goes.
    if ((previous_.ss_flags & SS_DISABLE) != 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    } else {
        ::sigaltstack(&previous_, nullptr);
    }
    ::munmap(memory_, kBytes);
}

bool is_main_thread() {
    return ::syscall(SYS_gettid) == ::getpid();
}

void set_current_name(std::string name) {
    std::string kernel_name = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
    t_name = std::move(name);
}

std::optional<std::string> current_name() {
    if (t_name) return t_name;
    if (is_main_thread()) return std::string("main");
    return std::nullopt;
}

namespace {

std::mutex g_failing_lock;
std::optional<std::string> g_failing;

bool failing(const std::string& name) {
    std::lock_guard g(g_failing_lock);
    return g_failing == name;
}

}  // namespace

Result<std::thread> spawn(std::string name, std::function<void()> body) {
    if (failing(name))
        return std::unexpected(Error::from_error_code(
            "could not start thread " + name,
            std::make_error_code(std::errc::resource_unavailable_try_again)));
    try {
        std::string thread_name = name;
        return std::thread(
            [thread_name = std::move(thread_name), body = std::move(body)]() mutable {
                const AltSignalStack signal_stack;
                set_current_name(std::move(thread_name));
                body();
            });
    } catch (const std::system_error& e) {
        return std::unexpected(Error::from_error_code("could not start thread " + name, e.code()));
    }
}

namespace testing {

void fail_spawns_named(std::optional<std::string> name) {
    std::lock_guard g(g_failing_lock);
    g_failing = std::move(name);
}

}  // namespace testing

}  // namespace klv::threads
