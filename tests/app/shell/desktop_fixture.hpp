#pragma once
// Real desktop peers for the shell's tests: a private Xvfb on a free display number and a
// private D-Bus session bus, both started by the test itself and stopped at its end, and a
// runner that drives a real App from a second thread while the main thread runs the event loop.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/shell.hpp"

namespace klv::test {

// Xvfb :N (N from -displayfd), 1400x900x24. DISPLAY is set for the whole process, because GTK
// connects once per process; every test case runs in its own process under ctest.
class PrivateDisplay {
  public:
    static PrivateDisplay& get();                      // started on first use, stopped at exit
    const std::string& name() const { return name_; }  // ":N"
    ~PrivateDisplay();

  private:
    PrivateDisplay();
    pid_t pid_ = -1;
    std::string name_;
};

// A private dbus-daemon --session; DBUS_SESSION_BUS_ADDRESS is set for the process.
class PrivateBus {
  public:
    static PrivateBus& get();
    const std::string& address() const { return address_; }
    ~PrivateBus();

  private:
    PrivateBus();
    pid_t pid_ = -1;
    std::string address_;
};

// Commands run on threads of their own, as the dispatcher will; joined at the end.
class CommandThreads {
  public:
    ~CommandThreads() { join(); }
    void run(std::function<void()> work);
    void join();

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Creates the App with `options` on the main thread, calls `setup` there (create windows), runs
// `driver` on a second thread and the event loop on this one until the driver returns.
void run_shell(shell::AppOptions options, const std::function<void(shell::App&)>& setup,
               const std::function<void(shell::App&)>& driver);

// Polls the page until `condition` (a JavaScript expression) is truthy; false after `seconds`.
bool wait_for_page(shell::App& app, const std::string& label, const std::string& condition,
                   int seconds = 20);

// Runs `body` (an async function body) in the page; a failed evaluation becomes a gtest failure
// and null.
nlohmann::json eval(shell::App& app, const std::string& label, const std::string& body);

// The page's events into this shell's windows, as the desktop's sink sends them: a
// dispatch::page_events::Sink for a ScopedSink.
inline auto page_sink(shell::App& app) {
    return [&app](std::string_view name, std::string payload,
                  std::optional<std::string_view> window) -> Status {
        return app.emit(std::string(name), std::move(payload),
                        window ? std::optional<std::string>(*window) : std::nullopt);
    };
}

// Saves a PNG of the whole display: xwd -root | convert.
bool screenshot(const std::string& display, const std::string& png_path);

}  // namespace klv::test
