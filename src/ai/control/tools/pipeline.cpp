#include "ai/control/tools/pipeline.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ai/control/control.hpp"
#include "ai/control/tools/server_info.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::ai_control::tools {

using nlohmann::json;

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Byte offset where the first n characters end.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            if (seen == n) return i;
            ++seen;
        }
    }
    return text.size();
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        n += is_continuation(c) ? 0 : 1;
    return n;
}

// A string argument for the label: anything else leaves the place empty.
std::string label_arg(const json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> nonempty_arg(const json& args, const char* key) {
    std::string v = label_arg(args, key);
    if (v.empty()) return std::nullopt;
    return v;
}

const json* member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

Failure failure(const DomainError& error) {
    return {error.message(), error.code() == "policy.denied" ? Outcome::denied : Outcome::failed};
}

void Call::server(std::string_view id, std::string_view name) {
    server_id = std::string(id);
    server_name = std::string(name);
}

void Call::session(const terminal::screen::SessionMeta& meta) {
    session_id = meta.session_id;
    if (meta.server_name) server_name = meta.server_name;
    if (meta.server_id) server_id = meta.server_id;
}

monitor::ActivityEntry Call::entry(const CallResult& result, std::int64_t now_ms) const {
    monitor::ActivityEntry e;
    e.at_ms = now_ms;
    e.tool = tool;
    if (result) {
        e.summary = done.empty() ? summary : done;
        e.outcome = Outcome::ok;
    } else {
        // Redacted before the cut: a secret across the cut would otherwise lose its mask and
        // show its first part.
        std::string message = redaction::redact(result.error().message);
        const std::size_t cut = prefix_bytes(message, kEntryMessageChars);
        const bool longer = cut < message.size();
        message.resize(cut);
        if (longer) message += "\u2026";
        e.summary = fmt::format("{} \u2014 {}", redaction::redact(summary), message);
        e.outcome = result.error().outcome;
    }
    e.server_name = server_name;
    e.session_id = session_id;
    e.count = 1;
    return e;
}

std::string initial_label(std::string_view tool, const json& args) {
    if (tool == "list_servers") return "List servers";
    if (tool == "list_sessions") return "List sessions";
    if (tool == "read_screen")
        return fmt::format("Read screen of {}", label_arg(args, "session_id"));
    if (tool == "send_input") {
        std::string key = label_arg(args, "key");
        bool enter = false;
        if (const json* p = member(args, "press_enter"); p && p->is_boolean())
            enter = p->get<bool>();
        return fmt::format(
            "Type into {}: {}", label_arg(args, "session_id"),
            describe_input(label_arg(args, "text"),
                           key.empty() ? std::nullopt : std::optional<std::string_view>(key),
                           enter));
    }
    if (tool == "open_ssh_session")
        return fmt::format("Open an SSH session to {}", label_arg(args, "server_id"));
    if (tool == "open_local_terminal") return "Open a local terminal";
    if (tool == "run_command")
        return fmt::format("Run on {}: {}", label_arg(args, "server_id"),
                           label_arg(args, "command"));
    if (tool == "sftp_list")
        return fmt::format("List {} on {}", label_arg(args, "path"), label_arg(args, "server_id"));
    if (tool == "close_session") return fmt::format("Close {}", label_arg(args, "session_id"));
    return fmt::format("Unknown tool {}", tool);
}

Call make_call(std::string_view tool, const json& args, std::stop_token cancel) {
    Call call;
    call.tool = std::string(tool);
    call.summary = initial_label(tool, args);
    call.server_id = nonempty_arg(args, "server_id");
    call.session_id = nonempty_arg(args, "session_id");
    if (tool == "run_command") call.command = nonempty_arg(args, "command");
    if (tool == "send_input") call.command = nonempty_arg(args, "text");
    call.cancel = std::move(cancel);
    return call;
}

std::expected<std::string, Failure> required_str(const json& args, std::string_view key) {
    const json* v = member(args, key);
    if (!v) return std::unexpected(Failure::failed(fmt::format("{} is required", key)));
    if (!v->is_string())
        return std::unexpected(Failure::failed(fmt::format("{} must be a string", key)));
    std::string s = v->get<std::string>();
    if (s.empty()) return std::unexpected(Failure::failed(fmt::format("{} is required", key)));
    return s;
}

std::expected<std::optional<std::string>, Failure> optional_str(const json& args,
                                                                std::string_view key) {
    const json* v = member(args, key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string())
        return std::unexpected(Failure::failed(fmt::format("{} must be a string", key)));
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<std::uint64_t>, Failure> optional_u64(const json& args,
                                                                  std::string_view key) {
    const json* v = member(args, key);
    if (!v) return std::optional<std::uint64_t>();
    if (!v->is_number())
        return std::unexpected(Failure::failed(fmt::format("{} must be a number", key)));
    if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i < 0)
            return std::unexpected(
                Failure::failed(fmt::format("{} must be a non-negative number", key)));
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
    }
    const double d = v->get<double>();
    if (std::isnan(d) || d < 0)
        return std::unexpected(
            Failure::failed(fmt::format("{} must be a non-negative number", key)));
    // 2^64 as a double; anything from there up is the largest value.
    if (d >= 18446744073709551616.0)
        return std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(d));
}

std::expected<std::optional<bool>, Failure> optional_bool(const json& args, std::string_view key) {
    const json* v = member(args, key);
    if (!v) return std::optional<bool>();
    if (!v->is_boolean())
        return std::unexpected(Failure::failed(fmt::format("{} must be true or false", key)));
    return std::optional<bool>(v->get<bool>());
}

std::string pretty(const json& value) {
    try {
        return value.dump(2);
    } catch (const std::exception&) {
        return "null";
    }
}

std::string session_label(const terminal::screen::SessionMeta& meta) {
    if (meta.kind == terminal::screen::SessionKind::local)
        return fmt::format("local terminal ({})", meta.shell ? *meta.shell : "default shell");
    if (meta.server_name) return fmt::format("SSH session to {}", *meta.server_name);
    return fmt::format("SSH session {}", meta.session_id);
}

std::string tail_chars(std::string_view text, std::size_t n) {
    const std::size_t total = char_count(text);
    if (total <= n) return std::string(text);
    return std::string(text.substr(prefix_bytes(text, total - n)));
}

std::string or_empty(std::string text) {
    return text.empty() ? std::string("(screen is empty)") : std::move(text);
}

std::string describe_input(std::string_view text, std::optional<std::string_view> key,
                           bool press_enter) {
    std::string out;
    auto add = [&](std::string_view part) {
        if (!out.empty()) out += ' ';
        out += part;
    };
    if (!text.empty()) add(text);
    if (key) add(fmt::format("[{}]", *key));
    if (press_enter) add("[enter]");
    return out;
}

std::string blocked_text(Capability capability) {
    std::string_view what;
    switch (capability) {
        case Capability::read:
            what = "read servers, sessions or terminal screens";
            break;
        case Capability::input:
            what = "type into terminals";
            break;
        case Capability::open:
            what = "open new sessions";
            break;
        case Capability::run:
            what = "run commands";
            break;
        case Capability::files:
            what = "list remote files";
            break;
        case Capability::close:
            what = "close sessions";
            break;
    }
    return fmt::format(
        "Blocked by Kelvantrim permissions (the operator does not allow AI agents to {}).", what);
}

CallResult dispatch(Call& call, const json& args, const DispatchHooks& hooks) {
    if (hooks.gate) {
        if (auto refusal = hooks.gate(call)) return std::unexpected(Failure::failed(*refusal));
    }
    const auto capability = capability_for_tool(call.tool);
    if (!capability)
        return std::unexpected(Failure::failed(fmt::format("Unknown tool: {}", call.tool)));
    AiControl* control = hooks.control ? hooks.control() : nullptr;
    if (!control && !hooks.permissions)
        return std::unexpected(Failure::failed(std::string(kStillStarting)));
    const Permissions permissions =
        hooks.permissions ? hooks.permissions() : control->permissions();
    if (permissions.mode(*capability) == Mode::deny) {
        if (hooks.blocked) return std::unexpected(hooks.blocked(call, *capability));
        return std::unexpected(Failure{blocked_text(*capability), Outcome::blocked});
    }
    if (hooks.body) {
        if (auto result = hooks.body(call, args)) return std::move(*result);
    }
    return std::unexpected(Failure::failed(fmt::format("Unknown tool: {}", call.tool)));
}

json answer(const CallResult& result) {
    // The agent gets no secret either: database texts and error messages are not masked at
    // their source the way the screen texts are.
    std::string text = redaction::redact(result ? *result : result.error().message);
    return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})},
                {"isError", !result.has_value()}};
}

namespace {
std::atomic<std::size_t> g_in_flight{0};
}

std::optional<CallSlot> CallSlot::take() {
    std::size_t n = g_in_flight.load();
    do {
        if (n >= kMaxCallsInFlight) return std::nullopt;
    } while (!g_in_flight.compare_exchange_weak(n, n + 1));
    return CallSlot();
}

CallSlot::~CallSlot() {
    if (held_) g_in_flight.fetch_sub(1);
}

std::size_t CallSlot::in_flight() {
    return g_in_flight.load();
}

}  // namespace klv::ai_control::tools
