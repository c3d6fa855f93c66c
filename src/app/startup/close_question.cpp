#include "app/startup/close_question.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "app/shell/dialogs.hpp"
#include "app/startup_report/startup_report.hpp"
#include "app/window/background.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::startup::close_question {

namespace {
// Event-loop thread only: the question is on screen.
bool g_asking = false;
}  // namespace

std::vector<std::string> listed(std::vector<std::string> names) {
    for (auto& name : names)
        if (name.empty()) name = "terminal";
    std::stable_sort(names.begin(), names.end());
    std::map<std::string, int> seen;
    for (auto& name : names) {
        const int n = ++seen[name];
        if (n > 1) name = fmt::format("{} ({})", name, n);
    }
    return names;
}

Text text(const std::vector<std::string>& names, bool locked) {
    Text out;
    const std::size_t n = names.size();
    out.title = n == 1 ? "Close 1 open terminal and quit?"
                       : fmt::format("Close {} open terminals and quit?", n);
    if (!locked) {
        const std::size_t shown = std::min(n, kNamesShown);
        for (std::size_t i = 0; i < shown; ++i)
            out.body += names[i] + "\n";
        if (n > shown) out.body += fmt::format("and {} more\n", n - shown);
        out.body += "\n";
    }
    out.body += n == 1 ? "Its session ends when Kelvantrim quits."
                       : "Their sessions end when Kelvantrim quits.";
    return out;
}

std::vector<std::string> open_terminals(const dispatch::StateRegistry& states) {
    auto pty = states.get<PtyManager>();
    if (!pty) return {};
    std::vector<std::string> names;
    for (const auto& id : pty->running_ids()) {
        std::string name;
        if (auto entry = terminal::screen::get(id)) {
            std::lock_guard lock(entry->mutex);
            name = entry->meta.server_name.value_or("");
        }
        names.push_back(std::move(name));
    }
    return listed(std::move(names));
}

void on_main_close_requested(shell::App& app, dispatch::StateRegistry& states,
                             shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::CloseRequested ||
        event.label != background::kMainLabel || event.cancel_close)
        return;
    if (g_asking) {
        startup_report::info("the main window was asked to close again: its question is shown");
        event.cancel_close = true;
        return;
    }
    const auto names = open_terminals(states);
    if (names.empty()) return;
    bool locked = true;
    if (auto state = states.get<AppState>()) locked = !require_unlocked(*state).has_value();
    const Text question = text(names, locked);
    event.cancel_close = true;
    g_asking = true;
    startup_report::info(fmt::format("the main window asks before it closes {} open terminal{}",
                                     names.size(), names.size() == 1 ? "" : "s"));
    const std::string label(background::kMainLabel);
    shell::dialogs::ask(app, label, {question.title, question.body, "_Quit"},
                        [&app, label](bool quit) {
                            g_asking = false;
                            if (!quit) {
                                startup_report::info(
                                    "the open terminals are kept: the main "
                                    "window stays");
                                return;
                            }
                            startup_report::info("closing the open terminals: Kelvantrim exits");
                            (void)app.destroy(label);
                        });
}

}  // namespace klv::startup::close_question
