#include "files/commands/search.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/commands/text_editor.hpp"
#include "operations/hosts/remote_permissions.hpp"
#include "os/shell.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_stream.hpp"
#include "transfers/paths/paths.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::commands::files {

namespace {

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        std::size_t length = 1;
        (void)utf8::decode_at(text, i, length);
        i += std::max<std::size_t>(length, 1);
    }
    return count;
}

std::expected<void, DomainError> check_pattern(std::string_view text, std::string_view field) {
    if (text.empty()) return {};
    if (characters(text) > kSearchPatternChars)
        return std::unexpected(DomainError::validation(
            "request",
            fmt::format("the {} is too long (at most {} characters)", field, kSearchPatternChars)));
    if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
        return std::unexpected(
            DomainError::validation("request", fmt::format("the {} must be on one line", field)));
    return {};
}

const remote_search::ParseHelpers& parse_helpers() {
    static const remote_search::ParseHelpers helpers{
        .is_connection_failure =
            [](std::string_view text) { return sftp_client::is_connection_failure(text); },
        .failure = [](const ssh_manager::RemoteRun& run,
                      std::string_view lead) { return remote_permissions::failure(run, lead); },
    };
    return helpers;
}

std::expected<remote_search::SearchResult, DomainError> search(
    AppState& state, TransferManager& transfers, std::string_view server_id,
    std::string_view run_id, const remote_search::SearchRequest& request,
    std::chrono::seconds limit) {
    KLV_TRY(remote::validate_run_id(run_id));
    if (auto ok = remote_permissions::check_path(request.path); !ok)
        return std::unexpected(DomainError::validation("path", ok.error().message()));
    KLV_TRY(check_search_patterns(request));
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, {"protocols.sftp"},
                                                         connect_server::GrantCapability::files));
    const std::uint64_t open_limit = KLV_TRY(editor_open_limit(state));
    // Held for the whole run, and free again on every way out.
    auto held = remote_stream::hold(run_id);
    if (!held)
        return std::unexpected(
            DomainError::validation("runId", "a run with this id is already in progress"));
    const std::string script = search_script(request, open_limit);
    auto run = KLV_TRY(connect_server::remote_err(transfers.with_file_route_bounded(
        server, held->flag(), limit,
        [&](const FileRoute&, const TransferManager::ShellRunner& runner) {
            return runner(script);
        })));
    std::optional<remote_search::StopReason> stopped;
    if (run.interrupted)
        stopped = held->flag()->load() ? remote_search::StopReason::cancelled
                                       : remote_search::StopReason::timed_out;
    return connect_server::remote_err(
        remote_search::parse(run, request.path, stopped, parse_helpers()));
}

}  // namespace

std::expected<void, DomainError> check_search_patterns(
    const remote_search::SearchRequest& request) {
    if (utf8::trim(request.name).empty() && utf8::trim(request.content).empty())
        return std::unexpected(
            DomainError::validation("request", "enter a name or a text to search for"));
    KLV_TRY(check_pattern(request.name, "name"));
    KLV_TRY(check_pattern(request.content, "text"));
    return {};
}

std::string search_name_pattern(std::string_view name) {
    const std::string_view trimmed = utf8::trim(name);
    if (trimmed.find_first_of("*?[") != std::string_view::npos) return std::string(trimmed);
    std::string out = "*";
    for (const char c : trimmed) {
        out += c;
        if (c == '\\') out += '\\';
    }
    out += '*';
    return out;
}

std::string search_script(const remote_search::SearchRequest& request, std::uint64_t open_limit) {
    const bool by_name = !utf8::trim(request.name).empty();
    const bool by_content = !utf8::trim(request.content).empty();
    std::string script;
    script += fmt::format("echo {}\n", remote_search::kMarker);
    script += fmt::format("cd {} || exit 1\n", transfer_manager::remote_shell_path(request.path));
    script +=
        "p=\n"
        "if command -v nice >/dev/null 2>&1; then p='nice -n 19'; fi\n"
        "if command -v ionice >/dev/null 2>&1 && ionice -c 3 true >/dev/null 2>&1; then "
        "p=\"$p ionice -c 3\"; fi\n";
    script += fmt::format("if timeout 1 true >/dev/null 2>&1; then p=\"timeout {} $p\"; fi\n",
                          kSearchServerLimitSeconds);
    if (by_content) script += "b=; printf 'a\\n' | grep -I a >/dev/null 2>&1 && b=-I\n";
    std::string pipeline = "$p find . -xdev ! -path " + shell::quote("*\n*");
    if (by_name) pipeline += " -iname " + shell::quote(search_name_pattern(request.name));
    if (by_content)
        pipeline += fmt::format(" -type f -size -{}c -exec grep $b -l -i -F -e {} -- {{}} +",
                                open_limit + 1, shell::quote(request.content));
    script += pipeline;
    // A file found by its content is followed by its first matching line ("m ").
    const std::string matching =
        by_content ? fmt::format(
                         " m=$(grep $b -m 1 -i -F -e {} -- \"$e\" 2>/dev/null | head -c {} | "
                         "head -n 1); [ -n \"$m\" ] && printf 'm %s\\n' \"$m\";",
                         shell::quote(request.content), remote_search::kMaxLineBytes)
                   : std::string();
    script += fmt::format(
        " </dev/null 2>/dev/null | head -n {} | while IFS= read -r e; do "
        "if [ -d \"$e\" ]; then printf 'd %s\\n' \"$e\"; else printf 'f %s\\n' \"$e\";{} fi; "
        "done\n",
        remote_search::kMaxHits + 1, matching);
    return script;
}

void register_search_commands(dispatch::CommandTable& table, std::chrono::seconds limit) {
    using dispatch::Arg;
    table.add_blocking(
        "sftp_search",
        [limit](AppState& state, TransferManager& transfers,
                Arg<"server_id", std::string> server_id, Arg<"run_id", std::string> run_id,
                Arg<"request", remote_search::SearchRequest> request)
            -> std::expected<remote_search::SearchResult, DomainError> {
            KLV_TRY(require_unlocked(state));
            audit_log::AuditEvent event(audit_log::AuditAction::kPolicyDenied);
            event.server_id = *server_id;
            event.target = request->path;
            event.detail = "sftp_search";
            return audit_log::denied_only(
                std::move(event), search(state, transfers, *server_id, *run_id, *request, limit));
        });
    // A cancel must never wait behind the pool, nor behind the lock test: the search it stops
    // already passed that.
    table.add_synchronous(
        "sftp_search_cancel",
        [](Arg<"run_id", std::string> run_id) -> std::expected<bool, DomainError> {
            KLV_TRY(remote::validate_run_id(*run_id));
            return remote_stream::cancel(*run_id);
        });
}

}  // namespace klv::commands::files
