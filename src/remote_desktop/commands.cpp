#include "remote_desktop/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "inventory/commands/secret_managers.hpp"
#include "inventory/external_secrets.hpp"
#include "inventory/host_identity/target.hpp"
#include "policy/effective.hpp"
#include "remote_desktop/anydesk_adapter.hpp"
#include "remote_desktop/rdp_adapter.hpp"
#include "remote_desktop/vnc_adapter.hpp"
#include "ssh/capture.hpp"
#include "store/settings/settings_store.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::remote_desktop {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using dispatch::Arg;

namespace {

std::atomic<clock::Clock*> watch_clock{nullptr};
// How long an RDP client is watched after its start.
constexpr std::chrono::seconds kRdpStartWatch{3};
std::mutex before_password_mutex;
std::function<void(const process_group::Child&)> before_password;

std::string system_text(const Error& error) {
    if (const auto* link = error.find("errno")) return link->message;
    return error.display();
}

template <class T>
std::expected<T, DomainError> remote_failure(std::string text) {
    return std::unexpected(DomainError::remote(text));
}

std::expected<anydesk_adapter::LaunchOutcome, DomainError> anydesk_open(
    AppState& state, const std::string& server_id, const anydesk_adapter::AnyDeskOptions& options) {
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, {"protocols.anydesk"},
                                                         connect_server::GrantCapability::any));
    const auto& protocols = server.protocols;
    if (std::find(protocols.begin(), protocols.end(), "anydesk") == protocols.end())
        return std::unexpected(
            DomainError::validation("server", "AnyDesk is not enabled for this server profile"));
    if (!server.anydesk_id)
        return std::unexpected(
            DomainError::validation("anydesk_id", "this server has no AnyDesk ID or alias"));
    auto custom = KLV_TRY(anydesk_custom_path(state));
    clock::Clock* injected = watch_clock.load();
    auto launched =
        anydesk_adapter::launch(*server.anydesk_id, options.file_transfer, options.fullscreen,
                                custom, injected ? *injected : clock::system());
    if (!launched) return remote_failure<anydesk_adapter::LaunchOutcome>(launched.error());
    return std::move(*launched);
}

std::expected<void, DomainError> vnc_open(AppState& state, const std::string& server_id,
                                          const vnc_adapter::VncOptions& options) {
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, {"protocols.vnc"},
                                                         connect_server::GrantCapability::any));
    const std::uint16_t port = server.vnc_port.value_or(5900);
    // The target is a bare argument to the viewer: a host read as an option (TigerVNC runs the
    // gateway command of "-via") must never reach it.
    if (auto refused = host_identity::validate_target(server.host, port))
        return std::unexpected(DomainError::validation("host", *refused));
    auto viewer = vnc_adapter::first_runnable(vnc_adapter::kViewers, "--help");
    if (!viewer) return remote_failure<void>(std::string(vnc_adapter::kNoViewerMessage));
    auto target = vnc_adapter::target(*viewer, vnc_adapter::url_host(server.host), port);
    if (!target) return remote_failure<void>(std::move(target.error()));
    std::vector<std::string> argv{*viewer};
    for (auto& arg : vnc_adapter::arguments(*viewer, *target, options))
        argv.push_back(std::move(arg));
    auto child = process_group::spawn(argv);
    if (!child)
        return remote_failure<void>(
            fmt::format("failed to launch {}: {}", *viewer, system_text(child.error())));
    vnc_adapter::reap_in_background(std::move(*child), *viewer);
    return {};
}

// Whether the clipboard is shared: the option, the user's setting and the organisation's copy
// and paste policies must all allow it.
bool clipboard_allowed(AppState& state, bool asked) {
    auto db = state.db.lock();
    auto settings = database::load_settings(*db);
    bool on = asked && settings && settings->desktop_clipboard_enabled;
    if (!on) return false;
    const auto policy = policy::current(*db);
    for (std::string_view key : {"clipboard.terminal_copy", "clipboard.terminal_paste"}) {
        if (const auto* entry = policy.entry(key))
            if (const bool* value = entry->value.as_bool(); value && !*value) return false;
    }
    return true;
}

std::expected<void, DomainError> rdp_open(AppState& state, const models::Server& server,
                                          const rdp_adapter::RdpOptions& options, bool clipboard) {
    auto client = vnc_adapter::first_runnable(rdp_adapter::kClients, "--version");
    if (!client) return remote_failure<void>(std::string(rdp_adapter::kNoClientMessage));

    std::optional<vault_crypto::SecretString> password;
    if (auto stored = secret_managers::server_password(state.db, server)) {
        if (*stored && !(*stored)->empty()) password = std::move(**stored);
    } else if (external_secrets::of(server)) {
        return remote_failure<void>(stored.error().message());
    }
    // Any other failure (the keyring unreachable, say) counts as no password.

    const rdp_adapter::Target target{server.host, server.rdp_port.value_or(3389), server.username};
    std::vector<std::string> argv{*client};
    for (auto& arg : rdp_adapter::arguments(target, options, clipboard, password.has_value()))
        argv.push_back(std::move(arg));

    int input[2] = {-1, -1};
    if (password) {
        if (::pipe2(input, O_CLOEXEC) != 0)
            return remote_failure<void>(fmt::format("failed to launch {}: {}", *client,
                                                    std::system_category().message(errno)));
    } else {
        input[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    ssh_manager::Fd read_end(input[0]), write_end(input[1]);
    process_group::SpawnOptions spawn_options;
    spawn_options.stdin_fd = read_end.get();
    auto child = process_group::spawn(argv, spawn_options);
    read_end.reset();
    if (!child)
        return remote_failure<void>(
            fmt::format("failed to launch {}: {}", *client, system_text(child.error())));

    if (password) {
        {
            std::lock_guard lock(before_password_mutex);
            if (before_password) before_password(*child);
        }
        vault_crypto::SecretString line = *password;
        line.push_back('\n');
        password.reset();
        std::optional<std::string> failed = write_end
                                                ? rdp_adapter::write_input(write_end.get(), line)
                                                : std::optional<std::string>("no credential input");
        write_end.reset();
        if (failed) {
            auto ended = child->try_wait();
            if (ended && *ended && ((*ended)->term_signal != 0 || (*ended)->exit_code != 0))
                return remote_failure<void>(
                    fmt::format("{} exited with {}", *client, process_group::status_text(**ended)));
            startup_report::warn(
                fmt::format("could not send credentials to {}: {}", *client, *failed));
        }
    }
    // A client that cannot reach the computer, or is refused by it, ends within a second or
    // two: it is watched that long, so that such an end is said as a failure rather than
    // reported as a started session.
    clock::Clock* injected = watch_clock.load();
    clock::Clock& clk = injected ? *injected : clock::system();
    const auto deadline = clk.now() + kRdpStartWatch;
    for (;;) {
        auto ended = child->try_wait();
        if (!ended) break;
        if (*ended) {
            const auto status = **ended;
            if (status.term_signal == 0 && status.exit_code == 0) return {};
            return remote_failure<void>(fmt::format(
                "{} ended at once ({}): the remote desktop session to {}:{} did not open; check "
                "the address and port, and that the computer accepts remote desktop connections",
                *client, process_group::status_text(status), target.host, target.port));
        }
        const auto now = clk.now();
        if (now >= deadline) break;
        clk.sleep_until(std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    if (!child->reaped()) vnc_adapter::reap_in_background(std::move(*child), *client);
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, DomainError> anydesk_custom_path(AppState& state) {
    auto db = state.db.lock();
    auto settings = database::load_settings(*db);
    if (!settings) return std::unexpected(DomainError::internal(settings.error()));
    return settings->anydesk_path;
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "anydesk_status",
        [](AppState& state) -> std::expected<anydesk_adapter::ClientStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto custom = KLV_TRY(anydesk_custom_path(state));
            return anydesk_adapter::detect(custom);
        });
    table.add_blocking("anydesk_launch",
                       [](AppState& state, Arg<"server_id", std::string> server_id,
                          Arg<"options", anydesk_adapter::AnyDeskOptions> options)
                           -> std::expected<anydesk_adapter::LaunchOutcome, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           auto event = AuditEvent(AuditAction::kRemoteDesktopOpen)
                                            .with_server(*server_id)
                                            .with_detail("anydesk");
                           return audit_log::observe(std::move(event),
                                                     anydesk_open(state, *server_id, *options));
                       });
    table.add_blocking(
        "vnc_launch",
        [](AppState& state, Arg<"server_id", std::string> server_id,
           Arg<"options", vnc_adapter::VncOptions> options) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kRemoteDesktopOpen)
                             .with_server(*server_id)
                             .with_detail("vnc");
            return audit_log::observe(std::move(event), vnc_open(state, *server_id, *options));
        });
    table.add_blocking(
        "rdp_launch",
        [](AppState& state, Arg<"server_id", std::string> server_id,
           Arg<"options", rdp_adapter::RdpOptions> options) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kRemoteDesktopOpen)
                             .with_server(*server_id)
                             .with_detail("rdp");
            auto server = connect_server::connect_server(state, *server_id, {"protocols.rdp"},
                                                         connect_server::GrantCapability::any);
            if (!server)
                return audit_log::observe(
                    std::move(event),
                    std::expected<void, DomainError>(std::unexpected(std::move(server.error()))));
            const bool clipboard = clipboard_allowed(state, options->clipboard);
            event.detail = std::string("rdp, clipboard ") + (clipboard ? "on" : "off");
            return audit_log::observe(std::move(event),
                                      rdp_open(state, *server, *options, clipboard));
        });
}

void testing::set_watch_clock(clock::Clock* clock) {
    watch_clock = clock;
}

void testing::set_before_password(std::function<void(const process_group::Child&)> hook) {
    std::lock_guard lock(before_password_mutex);
    before_password = std::move(hook);
}

}  // namespace klv::commands::remote_desktop
