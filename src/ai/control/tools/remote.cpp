// The tools that act on a saved server without a terminal: one command line over SSH, and the
// listing of one folder. The path and the command go to the runner and the listing as values;
// nothing here joins them into a shell line.
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "ai/control/tools/remote.hpp"

#include "ai/control/control.hpp"
#include "ai/control/tools/server.hpp"
#include "ai/control/tools/server_info.hpp"
#include "ai/risk.hpp"
#include "audit_log/outcome.hpp"
#include "base/utf8.hpp"
#include "files/access/listing.hpp"
#include "models/environment.hpp"
#include "os/process_group.hpp"
#include "ssh/remote_run.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::ai_control {

using nlohmann::json;
using tools::Call;
using tools::CallResult;
using tools::Failure;

namespace tools {

// The byte offset of each character, and the text's length at the end.
namespace {

// Where the character that starts at `i` ends; a byte that starts no character counts as one.
std::size_t next_char(std::string_view text, std::size_t i) {
    std::size_t len = 0;
    (void)utf8::decode_at(text, i, len);
    return i + (len == 0 ? 1 : len);
}

// The offset after `n` characters from the start.
std::size_t offset_after(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (; n > 0 && i < text.size(); --n)
        i = next_char(text, i);
    return i;
}

}  // namespace

std::vector<std::size_t> char_offsets(std::string_view text) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < text.size(); i = next_char(text, i))
        out.push_back(i);
    out.push_back(text.size());
    return out;
}

std::string truncate_middle(std::string_view text) {
    // Counted and cut without an offset per character: an output of megabytes would otherwise
    // cost eight bytes of offsets for each of its characters.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); i = next_char(text, i))
        ++chars;
    if (chars <= kOutputChars) return std::string(text);
    return fmt::format("{}\n\u2026[{} characters omitted]\u2026\n{}",
                       text.substr(0, offset_after(text, kHeadChars)), chars - kOutputChars,
                       text.substr(offset_after(text, chars - kTailChars)));
}

}  // namespace tools

CallResult AiControlServer::run_command(Call& call, const json& args) {
    auto server_id = tools::required_str(args, "server_id");
    if (!server_id) return std::unexpected(server_id.error());
    auto command = tools::required_str(args, "command");
    if (!command) return std::unexpected(command.error());
    auto timeout = tools::optional_u64(args, "timeout");
    if (!timeout) return std::unexpected(timeout.error());
    const std::uint64_t limit_s = std::clamp<std::uint64_t>(timeout->value_or(120), 1, 600);
    if (command->find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        return std::unexpected(Failure::failed("command must not be empty"));
    if (tools::char_offsets(*command).size() - 1 > tools::kMaxCommandChars)
        return std::unexpected(Failure::failed(
            fmt::format("command is limited to {} characters", tools::kMaxCommandChars)));

    auto event = audit_log::AuditEvent(audit_log::AuditAction::kAiControlCommand)
                     .with_server(*server_id)
                     .with_command(*command);
    auto server = connect(*server_id, {"protocols.ssh", "execution.remote_commands"},
                          connect_server::GrantCapability::commands, event);
    if (!server) return std::unexpected(server.error());
    call.server(server->id, server->name);
    call.command = *command;
    const std::string summary = fmt::format("Ran on {}: {}", server->name, *command);
    call.summary = fmt::format("Run on {}: {}", server->name, *command);
    call.done = summary;
    const tools::GateFlags flags{.destructive = approval::is_destructive(*command),
                                 .production = environment::is_production(server->environment)};
    if (auto ok = permit(call, flags,
                         [&](std::vector<approval::Reason> reasons) {
                             return approval::ApprovalAsk{
                                 .title = fmt::format("Run a command on {}", server->name),
                                 .detail = *command,
                                 .reasons = std::move(reasons),
                                 .server_id = server->id,
                                 .server_name = server->name,
                                 .environment = server->environment,
                                 .command = *command,
                                 .action = approval::ApprovalAction::run_command};
                         });
        !ok)
        return std::unexpected(ok.error());

    auto control = this->control();
    if (!control) return std::unexpected(control.error());
    AiControl& ai = **control;
    const child_cancel::Flag flag = child_cancel::make_flag();
    // The call's stop: the agent's cancel, the halt of every call, and a lock or switch-off seen
    // by the gate. Each raises the flag; the run then ends and is answered like any other.
    std::stop_callback on_cancel(call.cancel, [&flag] { flag->store(true); });
    std::stop_callback on_halt(ai.halt_token(), [&flag] { flag->store(true); });
    std::mutex watch_mutex;
    std::condition_variable_any watch_cv;
    std::jthread watcher([this, &flag, &watch_mutex, &watch_cv](std::stop_token done) {
        std::unique_lock lock(watch_mutex);
        while (!done.stop_requested()) {
            if (gate()) flag->store(true);
            watch_cv.wait_for(lock, done, std::chrono::milliseconds(100), [] { return false; });
        }
    });

    std::expected<ssh_manager::RemoteRun, DomainError> ran;
    try {
        const auto registration = child_cancel::register_flag(flag);
        auto run = ssh_manager::run_remote_cancellable(*server, *command, flag,
                                                       std::chrono::seconds(limit_s));
        if (run)
            ran = std::move(*run);
        else
            ran = std::unexpected(DomainError::remote(run.error().message()));
    } catch (const std::exception& e) {
        watcher.request_stop();
        return std::unexpected(Failure::failed(fmt::format("internal error: {}", e.what())));
    }
    watcher.request_stop();
    watcher.join();
    auto observed = audit_log::observe(std::move(event), std::move(ran));
    if (!observed) return std::unexpected(tools::failure(observed.error()));
    call.done = fmt::format("{} (exit {})", summary, observed->exit_code);
    return tools::pretty(json{{"exit_code", observed->exit_code},
                              {"stderr", tools::truncate_middle(observed->stderr_text)},
                              {"stdout", tools::truncate_middle(observed->stdout_text)},
                              {"success", observed->success}});
}

CallResult AiControlServer::sftp_list(Call& call, const json& args) {
    auto server_id = tools::required_str(args, "server_id");
    if (!server_id) return std::unexpected(server_id.error());
    auto path = tools::required_str(args, "path");
    if (!path) return std::unexpected(path.error());
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kPolicyDenied)
                     .with_server(*server_id)
                     .with_target(*path)
                     .with_detail("ai_control sftp_list");
    auto server =
        connect(*server_id, {"protocols.sftp"}, connect_server::GrantCapability::files, event);
    if (!server) return std::unexpected(server.error());
    call.server(server->id, server->name);
    call.summary = fmt::format("List {} on {}", *path, server->name);
    call.done = fmt::format("Listed {} on {}", *path, server->name);
    if (auto ok = permit(call, {},
                         [&](std::vector<approval::Reason> reasons) {
                             return approval::ApprovalAsk{
                                 .title = fmt::format("List files on {}", server->name),
                                 .detail = *path,
                                 .reasons = std::move(reasons),
                                 .server_id = server->id,
                                 .server_name = server->name,
                                 .environment = server->environment,
                                 .command = std::nullopt,
                                 .action = approval::ApprovalAction::sftp_list};
                         });
        !ok)
        return std::unexpected(ok.error());
    auto transfers = env_.transfers ? env_.transfers() : nullptr;
    if (!transfers) return std::unexpected(Failure::failed(std::string(tools::kStillStarting)));
    Result<std::vector<models::RemoteFile>> listed = fail("no listing");
    try {
        listed = transfers->with_file_route(
            *server, [&](const FileRoute& route, const sftp_manager::ShellRunner& runner) {
                return sftp_manager::list_dir(route, *path, runner);
            });
    } catch (const std::exception& e) {
        return std::unexpected(Failure::failed(fmt::format("internal error: {}", e.what())));
    }
    if (!listed) return std::unexpected(Failure::failed(listed.error().message()));
    const std::size_t total = listed->size();
    if (total > tools::kMaxListed) listed->resize(tools::kMaxListed);
    // The entries keep the field order of their record; the object's keys are in sorted order.
    nlohmann::ordered_json out;
    out["entries"] = nlohmann::ordered_json::parse(records::write(*listed));
    out["total"] = total;
    if (total > tools::kMaxListed) out["truncated"] = true;
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace klv::ai_control
