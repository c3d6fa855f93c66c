// The tools of the read capability: the saved servers, the open terminal sessions and the text of
// one terminal. They change nothing; reading a terminal that no agent opened is audited.
#include <fmt/format.h>

#include "ai/control/control.hpp"
#include "ai/control/tools/server.hpp"
#include "ai/control/tools/server_info.hpp"
#include "ai/control/tools/server_list.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/writer.hpp"
#include "store/rows/servers.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::ai_control {

using nlohmann::json;
using tools::Call;
using tools::CallResult;
using tools::Failure;

namespace {

// A text as a JSON string in double quotes, quotes and backslashes escaped.
std::string json_quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string no_session_text(std::string_view id) {
    return fmt::format("No terminal session {}. Call list_sessions to see open sessions.",
                       json_quoted(id));
}

template <class Work>
CallResult blocking(Work&& work) {
    // A tool call already runs on a thread that may wait: the work runs inline.
    try {
        return std::forward<Work>(work)();
    } catch (const std::exception& e) {
        return std::unexpected(Failure::failed(fmt::format("internal error: {}", e.what())));
    }
}

// The general writer of a summary, for texts the direct one does not take.
json server_summary(const database::ServerSummary& s) {
    // A JSON map: the keys come out in ascending order.
    json protocols = json::array();
    for (auto p : s.protocols)
        protocols.push_back(std::string(p));
    json tags = json::array();
    for (auto t : s.tags)
        tags.push_back(std::string(t));
    // Member by member: a braced list copies every value once more, which for 10,000 servers
    // was half the time of the whole listing.
    json out = json::object();
    out["environment"] = std::string(s.environment);
    out["group"] = s.group_name ? json(std::string(*s.group_name)) : json();
    out["host"] = std::string(s.host);
    out["id"] = std::string(s.id);
    out["name"] = std::string(s.name);
    out["port"] = s.port;
    out["protocols"] = std::move(protocols);
    out["tags"] = std::move(tags);
    out["username"] = std::string(s.username);
    return out;
}

approval::ApprovalAsk read_ask(std::string title, std::string detail,
                               std::vector<approval::Reason> reasons) {
    return {.title = std::move(title),
            .detail = std::move(detail),
            .reasons = std::move(reasons),
            .server_id = std::nullopt,
            .server_name = std::nullopt,
            .environment = std::nullopt,
            .command = std::nullopt,
            .action = approval::ApprovalAction::read};
}

}  // namespace

namespace tools {

audit_log::AuditEvent operator_read_event(const terminal::screen::SessionMeta& meta,
                                          std::string_view mode) {
    auto event =
        audit_log::AuditEvent(audit_log::AuditAction::kAiControlRead)
            .with_target(meta.session_id)
            .with_detail(fmt::format(
                "{} session \u00b7 {}",
                meta.kind == terminal::screen::SessionKind::local ? "local" : "ssh", mode));
    if (meta.server_id) (void)std::move(event).with_server(*meta.server_id);
    return event;
}

}  // namespace tools

CallResult AiControlServer::list_servers(Call& call) {
    if (auto ok = permit(call, {},
                         [](std::vector<approval::Reason> reasons) {
                             return read_ask("List your saved servers", "list_servers",
                                             std::move(reasons));
                         });
        !ok)
        return std::unexpected(ok.error());
    auto state = env_.state ? env_.state() : nullptr;
    if (!state) return std::unexpected(Failure::failed(std::string(tools::kStillStarting)));
    std::size_t count = 0;
    auto listed = blocking([&]() -> CallResult {
        // The summaries own their text, so the store is free again before the writing.
        auto summaries = [&] {
            auto db = state->db.lock();
            return database::list_server_summaries(*db);
        }();
        if (!summaries) return std::unexpected(Failure::failed(summaries.error().display()));
        count = summaries->size();
        if (auto text = tools::server_list_text({summaries->begin(), summaries->end()}))
            return std::move(*text);
        json list = json::array();
        for (const auto& s : *summaries)
            list.push_back(server_summary(s));
        return tools::pretty(list);
    });
    if (!listed) return listed;
    call.done =
        count == 1 ? std::string("Listed 1 server") : fmt::format("Listed {} servers", count);
    return listed;
}

CallResult AiControlServer::list_sessions(Call& call) {
    if (auto ok = permit(call, {},
                         [](std::vector<approval::Reason> reasons) {
                             return read_ask("List open terminal sessions", "list_sessions",
                                             std::move(reasons));
                         });
        !ok)
        return std::unexpected(ok.error());
    const auto sessions = terminal::screen::list();
    call.done = sessions.size() == 1 ? std::string("Listed 1 session")
                                     : fmt::format("Listed {} sessions", sessions.size());
    // Records keep their declared order, which a plain JSON map would sort away.
    return nlohmann::ordered_json::parse(records::write(sessions)).dump(2);
}

CallResult AiControlServer::read_screen(Call& call, const json& args) {
    auto session_id = tools::required_str(args, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto mode_arg = tools::optional_str(args, "mode");
    if (!mode_arg) return std::unexpected(mode_arg.error());
    auto max_arg = tools::optional_u64(args, "max_chars");
    if (!max_arg) return std::unexpected(max_arg.error());
    const std::string mode = mode_arg->value_or("screen");
    const std::size_t max_chars =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(max_arg->value_or(8000), 1, 100000));
    if (mode != "screen" && mode != "recent")
        return std::unexpected(Failure::failed(
            fmt::format("Unknown mode {}; use \"screen\" or \"recent\".", json_quoted(mode))));

    const auto before = terminal::screen::meta(*session_id);
    if (!before) return std::unexpected(Failure::failed(no_session_text(*session_id)));
    call.session(before->meta);
    const std::string label = tools::session_label(before->meta);
    call.summary = fmt::format("Read the screen of {}", label);
    call.done = call.summary;

    auto control = this->control();
    if (!control) return std::unexpected(control.error());
    const bool agent_opened = (*control)->is_agent_session(*session_id);
    const terminal::screen::SessionMeta& meta = before->meta;
    if (auto ok = permit(call, {.agent_session = agent_opened},
                         [&](std::vector<approval::Reason> reasons) {
                             auto ask = read_ask(fmt::format("Read the screen of {}", label),
                                                 fmt::format("read_screen ({})", mode),
                                                 std::move(reasons));
                             ask.server_id = meta.server_id;
                             ask.server_name = meta.server_name;
                             ask.environment = meta.environment;
                             return ask;
                         });
        !ok)
        return std::unexpected(ok.error());

    // The session may have closed while the operator decided.
    const auto after = terminal::screen::meta(*session_id);
    if (!after) return std::unexpected(Failure::failed(no_session_text(*session_id)));
    std::optional<std::string> text;
    if (mode == "recent") {
        text = terminal::screen::recent_text(*session_id, max_chars);
    } else if (auto shown = terminal::screen::screen_text(*session_id)) {
        text = tools::tail_chars(*shown, max_chars);
    }
    if (!text) return std::unexpected(Failure::failed(no_session_text(*session_id)));
    if (!agent_opened) audit_log::writer::emit(tools::operator_read_event(meta, mode));
    std::string out = tools::or_empty(std::move(*text));
    if (after->exited) out += "\n(session has exited)";
    return out;
}

}  // namespace klv::ai_control
