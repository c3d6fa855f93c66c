#include "desktop_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/threads.hpp"
#include "support/process.hpp"

extern char** environ;

// WebKit, JavaScriptCore and fontconfig keep process-lifetime caches that LeakSanitizer reports
// at exit; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\nleak:libgtk-3\n"
           "leak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libpango\nleak:libcairo\n"
           "leak:libEGL\nleak:libGL\nleak:libgio-2.0\n";
}

namespace klv::test {

namespace {

// Starts a peer that dies with this process, however it ends (PR_SET_PDEATHSIG), so that a
// crashed or killed test leaves no server behind. `keep_fd` stays open in the child.
pid_t spawn_peer(const std::vector<std::string>& argv, int keep_fd, int stdout_fd) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork for " + argv[0]);
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
        ::dup2(devnull, 2);
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != keep_fd) ::close(fd);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

std::string read_line(int fd, int timeout_ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') return out;
        out += c;
    }
    return out;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

PrivateDisplay& PrivateDisplay::get() {
    static PrivateDisplay display;
    return display;
}

PrivateDisplay::PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // Xvfb writes the display number it chose to the inherited descriptor.
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_ = spawn_peer({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen",
                       "0", "1400x900x24"},
                      fds[1], -1);
    ::close(fds[1]);
    std::string number = read_line(fds[0], 20000);
    ::close(fds[0]);
    if (number.empty()) {
        stop(pid_);
        throw std::runtime_error("Xvfb did not report a display number");
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    // Xvfb has no GPU: keep WebKit on its software paths.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
}

PrivateDisplay::~PrivateDisplay() {
    stop(pid_);
}

PrivateBus& PrivateBus::get() {
    static PrivateBus bus;
    return bus;
}

PrivateBus::PrivateBus() {
    int fds[2];
    if (::pipe2(fds, 0) != 0) throw std::runtime_error("pipe");
    // In the foreground, so that it ends with the test even when the test is killed.
    pid_ = spawn_peer({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                      -1, fds[1]);
    ::close(fds[1]);
    address_ = read_line(fds[0], 20000);
    ::close(fds[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    stop(pid_);
}

void CommandThreads::run(std::function<void()> work) {
    auto thread = threads::spawn("test-command", std::move(work));
    ASSERT_TRUE(thread.has_value());
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(*thread));
}

void CommandThreads::join() {
    std::vector<std::thread> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(threads_);
    }
    for (auto& t : all)
        t.join();
}

void run_shell(shell::AppOptions options, const std::function<void(shell::App&)>& setup,
               const std::function<void(shell::App&)>& driver) {
    PrivateDisplay::get();
    auto app = shell::App::create(std::move(options));
    ASSERT_TRUE(app.has_value()) << app.error().display();
    setup(**app);
    shell::App& ref = **app;
    auto thread = threads::spawn("test-driver", [&] {
        driver(ref);
        ref.exit(0);
    });
    ASSERT_TRUE(thread.has_value());
    ref.run();
    thread->join();
}

nlohmann::json eval(shell::App& app, const std::string& label, const std::string& body) {
    auto result = shell::testing::evaluate(app, label, body);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display()) << "\nin: " << body;
    return result ? *result : nlohmann::json();
}

bool wait_for_page(shell::App& app, const std::string& label, const std::string& condition,
                   int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        auto result = shell::testing::evaluate(app, label, "return !!(" + condition + ");");
        if (result && *result == true) return true;
        last = result ? result->dump() : result.error().display();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto where = shell::testing::evaluate(app, label,
                                          "return [location.href, document.readyState, "
                                          "document.body ? document.body.innerText : null];");
    ADD_FAILURE() << "the page never met " << condition << "; last answer: " << last
                  << "; page: " << (where ? where->dump() : where.error().display());
    return false;
}

bool screenshot(const std::string& display, const std::string& png_path) {
    auto result =
        run_process({"/bin/sh", "-c", "xwd -root -silent -display \"$1\" | convert xwd:- \"$2\"",
                     "sh", display, png_path});
    return result.exit_code == 0;
}

}  // namespace klv::test
