#include "base/threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

namespace klv::threads {
namespace {
thread_local std::optional<std::string> t_name;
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

Result<std::thread> spawn(std::string name, std::function<void()> body) {
    try {
        std::string thread_name = name;
        return std::thread(
            [thread_name = std::move(thread_name), body = std::move(body)]() mutable {
                set_current_name(std::move(thread_name));
                body();
            });
    } catch (const std::system_error& e) {
        return std::unexpected(Error::from_error_code("could not start thread " + name, e.code()));
    }
}

}  // namespace klv::threads
