#include "app/app_lock_commands/reactions.hpp"

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/staged.hpp"

namespace klv::commands::app_lock::reactions {
namespace {

Staged<Engaged, Reaction>& engaged() {
    static Staged<Engaged, Reaction> value;
    return value;
}
Staged<Unlocked, Reaction>& unlocked() {
    static Staged<Unlocked, Reaction> value;
    return value;
}
Staged<Reset, Reaction>& reset() {
    static Staged<Reset, Reaction> value;
    return value;
}
Staged<Wiped, WipeStep>& wiped() {
    static Staged<Wiped, WipeStep> value;
    return value;
}

template <class Registry>
void run_all(const Registry& registry, std::string_view event) {
    registry.run_each([event](std::string_view name, std::string_view what) {
        startup_report::warn(fmt::format("app lock {}: {} failed: {}", event, name, what));
    });
}

}  // namespace

void add(Engaged stage, std::string name, Reaction reaction) {
    engaged().add(stage, std::move(name), std::move(reaction));
}
void add(Unlocked stage, std::string name, Reaction reaction) {
    unlocked().add(stage, std::move(name), std::move(reaction));
}
void add(Reset stage, std::string name, Reaction reaction) {
    reset().add(stage, std::move(name), std::move(reaction));
}
void add(Wiped stage, std::string name, WipeStep step) {
    wiped().add(stage, std::move(name), std::move(step));
}

void run_engaged() {
    run_all(engaged(), "engaged");
}
void run_unlocked() {
    run_all(unlocked(), "unlocked");
}
void run_reset() {
    run_all(reset(), "reset");
}

std::vector<WipeStep> wipe_steps() {
    std::vector<WipeStep> steps;
    for (auto& entry : wiped().ordered())
        steps.push_back(std::move(entry.step));
    return steps;
}

void clear() {
    engaged().clear();
    unlocked().clear();
    reset().clear();
    wiped().clear();
}

}  // namespace klv::commands::app_lock::reactions
