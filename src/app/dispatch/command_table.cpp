#include "app/dispatch/command_table.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::dispatch {

std::string not_found_message(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

bool valid_command_name(std::string_view name) {
    if (name.size() < 7 || name.size() > 33) return false;
    if (name.front() < 'a' || name.front() > 'z' || name.back() == '_') return false;
    char previous = 0;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok || (c == '_' && previous == '_')) return false;
        previous = c;
    }
    return true;
}

namespace detail {

std::string state_missing_text(std::string_view state, std::string_view command) {
    return fmt::format("state `{}` for command `{}` is not available yet", state, command);
}

Outcome parameter_failure(std::string_view text) {
    return Outcome::failure(nlohmann::json(redaction::redact(text))
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace detail

void CommandTable::add_raw(std::string name, Handler handler, shapes::Describe describe) {
    if (!valid_command_name(name)) klv::panic(fmt::format("invalid command name `{}`", name));
    if (!handler) klv::panic(fmt::format("command `{}` has no handler", name));
    auto [it, added] = handlers_.try_emplace(name, std::move(handler));
    if (!added) klv::panic(fmt::format("command `{}` registered twice", it->first));
    if (describe != nullptr) shapes_.emplace(std::move(name), describe);
}

std::optional<shapes::CommandShape> CommandTable::shape(std::string_view name,
                                                        shapes::Declarations& declarations) const {
    if (!contains(name)) return std::nullopt;
    auto it = shapes_.find(name);
    if (it == shapes_.end()) return shapes::CommandShape{"Record<string, unknown>", "unknown"};
    return it->second(declarations);
}

const Handler* CommandTable::find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(handlers_.size());
    for (const auto& [name, handler] : handlers_)
        out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace klv::dispatch
