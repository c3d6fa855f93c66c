// The panic hook: an uncaught exception (std::terminate) or a fatal signal on any thread is
// written to the log at PANIC with the thread's full name, where it happened and a stack trace.
// A panic on the main thread is also reported as a failed start (once per process, in a
// dialog). Then the previous handler runs, which ends the process as it would have without us.

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/startup_report/detail.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/panic.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::startup_report {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
// Set once this thread has written its report, so that the SIGABRT raised by std::abort after an
// uncaught exception is not reported a second time.
thread_local bool t_reported = false;

std::string demangle_frame(const char* symbol) {
    // backtrace_symbols gives "binary(mangled+0x1f) [0x...]".
    std::string s(symbol);
    auto open = s.find('(');
    auto plus = s.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
    std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !name) return s;
    return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

std::string stack_trace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::string out;
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        out += fmt::format(
            "  {:2}: {}\n", i,
            symbols != nullptr ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]));
    }
    std::free(symbols);
    return out;
}

void report_panic(const std::string& message, const std::string& location, bool echo) {
    t_reported = true;
    const std::string name = threads::current_name().value_or("unnamed");
    std::string text = fmt::format("thread '{}' panicked at {}: {}\nbacktrace:\n{}", name, location,
                                   message, stack_trace());
    std::string shown =
        redaction::try_redact_now(text, std::chrono::seconds(1))
            .value_or(fmt::format("thread '{}' panicked at {} (message withheld: the redactor "
                                  "was busy)",
                                  name, location));
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back())))
        shown.pop_back();
    detail::write_panic_line(fmt::format("{} PANIC {}\n", time::log_now(), shown));
    // The default terminate handler prints its own report; a fatal signal prints nothing, so
    // say what happened on standard error.
    if (echo) {
        std::string err = fmt::format(
            "thread '{}' panicked at {}:\n{}\n", name, location,
            redaction::try_redact_now(message, std::chrono::seconds(1)).value_or("(withheld)"));
        [[maybe_unused]] auto w = ::write(STDERR_FILENO, err.data(), err.size());
    }
    if (name == "main") report_fatal(fatal_message_for_panic(message), mentions_webview(message));
}

void on_terminate() {
    std::string message = "terminate called without an active exception";
    std::string location = "unknown location";
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const PanicError& p) {
            message = p.what();
            location = fmt::format("{}:{}", p.where().file_name(), p.where().line());
        } catch (const std::exception& ex) {
            message = ex.what();
        } catch (const std::string& s) {
            message = s;
        } catch (const char* s) {
            message = s != nullptr ? s : "non-string panic payload";
        } catch (...) {
            message = "non-string panic payload";
        }
    }
    if (!t_reported) report_panic(message, location, g_previous_terminate == nullptr);
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
    if (!t_reported) {
        const char* desc = ::sigabbrev_np(sig);
        report_panic(
            fmt::format("fatal signal SIG{} ({})", desc != nullptr ? desc : "?", ::strsignal(sig)),
            "unknown location", true);
    }
    const struct sigaction& prev = g_previous[sig];
    ::sigaction(sig, &prev, nullptr);
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, ctx);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
        prev.sa_handler(sig);
        return;
    }
    if (prev.sa_handler == SIG_IGN) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    // Pending until this handler returns, then delivered with the default action.
    ::raise(sig);
}

}  // namespace

void install_panic_hook() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    g_previous_terminate = std::set_terminate(&on_terminate);

    // An alternate stack for the installing (main) thread, so that a stack overflow can be
    // reported; threads::spawn gives every other thread its own. Kept to the very end of the
    // process, as a signal may come while it exits.
    static const threads::AltSignalStack* main_stack = new threads::AltSignalStack();
    (void)main_stack;

    struct sigaction sa {};
    sa.sa_sigaction = &on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        ::sigaction(sig, &sa, &g_previous[sig]);
}

}  // namespace klv::startup_report
