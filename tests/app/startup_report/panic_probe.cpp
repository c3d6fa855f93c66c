// A tiny program for the panic-hook tests: opens the log as the desktop role does, installs the
// hook and then panics in the way its argument names.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/startup_report/startup_report.hpp"
#include "base/panic.hpp"
#include "base/threads.hpp"
#include "store/redaction/redaction.hpp"

namespace {

volatile bool g_forever = true;

// Recurses until the thread's stack is gone; every frame keeps a page of its own.
int exhaust_stack(int depth) {
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    if (!g_forever) return page[0];
    return exhaust_stack(depth + 1) + page[0];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace klv;
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    startup_report::init();
    startup_report::install_panic_hook();
    redaction::register_secret("probe-secret-value");
    if (mode == "worker") {
        auto t =
            threads::spawn("recording-retention", [] { klv::panic("boom probe-secret-value"); });
        t->join();
    } else if (mode == "main") {
        klv::panic("Failed to setup app: error encountered during setup hook: database is locked");
    } else if (mode == "main-plain") {
        throw std::runtime_error("plain failure");
    } else if (mode == "worker-segv") {
        auto t = threads::spawn("health-monitor", [] { std::raise(SIGSEGV); });
        t->join();
    } else if (mode == "main-overflow") {
        std::printf("%d\n", exhaust_stack(0));
    } else if (mode == "worker-overflow") {
        auto t = threads::spawn("app-lock-idle", [] { std::printf("%d\n", exhaust_stack(0)); });
        t->join();
    }
    return 0;
}
