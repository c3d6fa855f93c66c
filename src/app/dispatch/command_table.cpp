#include "app/dispatch/command_table.hpp"

#include <cerrno>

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

std::expected<std::shared_ptr<OutputChannel>, Outcome> open_call_channel(const Invocation& in,
                                                                         std::string_view key) {
    const auto refuse = [&](std::string_view message) {
        return std::unexpected(
            Outcome::failure(DomainError::validation(std::string(key), message)));
    };
    const std::string name(key);
    auto it = in.args.is_object() ? in.args.find(name) : in.args.end();
    if (it == in.args.end() || !it->is_string() ||
        !valid_channel_id(it->get_ref<const std::string&>()))
        return refuse(kChannelIdMessage);
    auto opener = in.states.get<ChannelOpener>();
    if (!opener || !opener->open)
        return std::unexpected(
            parameter_failure(state_missing_text(ChannelOpener::kStateName, in.command)));
    auto opened = opener->open(in.window, it->get_ref<const std::string&>());
    if (!opened) {
        const auto* cause = opened.error().find("errno");
        if (cause != nullptr && cause->code == EEXIST) return refuse(kChannelInUseMessage);
        return std::unexpected(Outcome::failure(DomainError::internal(opened.error())));
    }
    return std::move(*opened);
}

bool arg_absent(const Invocation& in, std::string_view key) {
    if (!in.args.is_object()) return true;
    const auto it = in.args.find(std::string(key));
    return it == in.args.end() || it->is_null();
}

}  // namespace detail

bool valid_channel_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxChannelIdLen) return false;
    for (char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

Status OutputChannel::send_json(const nlohmann::ordered_json& value) {
    return send_frame(FrameKind::json, Outcome::json_text(value));
}

void CommandTable::add_raw(std::string name, Handler handler, shapes::Describe describe,
                           CommandKind kind) {
    if (!valid_command_name(name)) klv::panic(fmt::format("invalid command name `{}`", name));
    if (!handler) klv::panic(fmt::format("command `{}` has no handler", name));
    auto [it, added] = handlers_.try_emplace(name, std::move(handler));
    if (!added) klv::panic(fmt::format("command `{}` registered twice", it->first));
    if (kind != CommandKind::pool) kinds_.emplace(name, kind);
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
