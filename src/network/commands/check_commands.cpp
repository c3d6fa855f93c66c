#include "network/commands/check_commands.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/page_events.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "network/commands/tool_commands.hpp"
#include "network/http_check.hpp"
#include "operations/health/fired.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_run.hpp"
#include "ssh/remote_stream.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::commands::network {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using dispatch::Arg;
using namespace std::chrono_literals;

// With a run id the check can be stopped by network_tool_cancel.
std::expected<network_tools::HttpCheck, DomainError> http_check(
    AppState& state, const std::optional<std::string>& server_id, std::string_view url_text,
    const std::optional<std::string>& run_id) {
    auto url = KLV_TRY(network_tools::check_url(url_text));
    if (run_id) KLV_TRY(remote::validate_run_id(*run_id));
    auto held = run_id ? remote_stream::hold(*run_id) : std::nullopt;
    if (run_id && !held)
        return std::unexpected(DomainError::validation("runId", remote::kRunInProgressMessage));
    const child_cancel::Flag cancel = held ? held->flag() : child_cancel::make_flag();
    if (!server_id) return http_check_local(url, cancel);
    auto server = KLV_TRY(tool_server(state, *server_id));
    const std::string normal = url.href();
    const auto markers = service_inventory::Markers::fresh();
    auto run = KLV_TRY(connect_server::remote_err(ssh_manager::run_script_cancellable(
        server, network_tools::http_script(markers, normal), cancel, 60s)));
    auto checked = network_tools::parse_http(std::move(run).output(), markers, normal);
    if (!checked) return std::unexpected(DomainError::remote(checked.error()));
    return std::move(*checked);
}

const std::vector<std::string>& run_policy_keys() {
    static const std::vector<std::string> keys = {"protocols.ssh", "execution.remote_commands"};
    return keys;
}

DomainError no_ssh() {
    return DomainError::validation("fromServer",
                                   "this server has no SSH profile to run the check from");
}

std::expected<tls_checks::TlsCheck, DomainError> save(AppState& state,
                                                      const tls_checks::TlsCheckInput& input) {
    redaction::wait_for_preload();
    auto db = state.db.lock();
    auto valid = KLV_TRY(tls_checks::validate(input));
    auto server = database::get_server(*db, valid.server_id);
    if (!server)
        return std::unexpected(DomainError::validation("serverId", "choose a saved server"));
    if (valid.from_server && !tls_checks::has_ssh(server->protocols))
        return std::unexpected(no_ssh());
    auto saved = tls_checks::insert(*db, valid);
    if (!saved) return std::unexpected(DomainError::internal(saved.error()));
    return std::move(*saved);
}

// A run with a run id can be stopped by `tls_check_cancel`; a stopped run records nothing and
// returns the check as it stood.
std::expected<tls_checks::TlsCheck, DomainError> run_check(
    AppState& state, dispatch::AppHandle app, std::string_view id,
    const std::optional<std::string>& run_id) {
    redaction::wait_for_preload();
    auto check = [&]() -> std::expected<tls_checks::TlsCheck, DomainError> {
        auto db = state.db.lock();
        auto found = tls_checks::find(*db, id);
        if (!found) return std::unexpected(DomainError::internal(found.error()));
        // Another window may have deleted it since this one listed it.
        if (!*found)
            return std::unexpected(DomainError::validation("id", "the check does not exist"));
        return std::move(**found);
    }();
    if (!check) return std::unexpected(std::move(check.error()));
    std::optional<models::Server> server;
    if (check->from_server) {
        auto event = AuditEvent(AuditAction::kPolicyDenied)
                         .with_server(check->server_id)
                         .with_detail("tls_check_run");
        auto connected = audit_log::denied_only(
            std::move(event),
            connect_server::connect_server(state, check->server_id, run_policy_keys(),
                                           connect_server::GrantCapability::any));
        if (!connected) return std::unexpected(std::move(connected.error()));
        if (!tls_checks::has_ssh(connected->protocols)) return std::unexpected(no_ssh());
        server = std::move(*connected);
    }
    if (run_id) KLV_TRY(remote::validate_run_id(*run_id));
    auto held = run_id ? remote_stream::hold(*run_id) : std::nullopt;
    if (run_id && !held)
        return std::unexpected(DomainError::validation("runId", remote::kRunInProgressMessage));
    const child_cancel::Flag flag = held ? held->flag() : child_cancel::make_flag();
    const auto result = run_tls_check(*check, server, flag, false);
    held.reset();
    if (flag->load()) return std::move(*check);
    redaction::wait_for_preload();
    std::vector<operations::alerts::OperatorAlert> alerts;
    tls_checks::TlsCheck after;
    std::string server_name;
    bool desktop = false;
    {
        auto db = state.db.lock();
        auto recorded = tls_checks::record(*db, check->id, result, time::Clock::now());
        if (!recorded) return std::unexpected(DomainError::internal(recorded.error()));
        alerts = std::move(*recorded);
        auto read = tls_checks::get(*db, check->id);
        if (!read) return std::unexpected(DomainError::internal(read.error()));
        after = std::move(*read);
        if (auto s = database::get_server(*db, check->server_id)) server_name = s->name;
        if (auto settings = database::load_settings(*db))
            desktop = settings->desktop_notifications_enabled;
    }
    if (!alerts.empty()) {
        (void)dispatch::page_events::emit("operator-alerts-changed");
        fired_alerts::hand_off(
            app, {fired_alerts::Source::tls_check, server_name, std::move(alerts), desktop});
    }
    return after;
}

}  // namespace

network_tools::TlsResult run_tls_check(const tls_checks::TlsCheck& check,
                                       const std::optional<models::Server>& server,
                                       const child_cancel::Flag& cancel, bool unattended) {
    return run_tls_check(TlsTarget{check.host, check.port, check.sni}, server, cancel, unattended);
}

network_tools::TlsResult run_tls_check(const TlsTarget& target,
                                       const std::optional<models::Server>& server,
                                       const child_cancel::Flag& cancel, bool unattended) {
    const std::string name = target.sni.value_or(target.host);
    if (!server) return tls_certificate_local(target.host, name, target.port, cancel);
    const auto markers = service_inventory::Markers::fresh();
    const auto script = network_tools::tls_script(markers, target.host, target.port, name);
    const auto flag = cancel ? cancel : child_cancel::make_flag();
    auto run = unattended ? ssh_manager::run_remote_with(*server, server->route,
                                                         ssh_manager::RunMode::script, script, flag,
                                                         40s, {.unattended = true})
                          : ssh_manager::run_script_cancellable(*server, script, flag, 40s);
    if (!run) return network_tools::TlsResult::failed(redaction::redact(run.error().display()));
    return network_tools::parse_tls(std::move(*run).output(), markers);
}

void register_check_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "network_http_check",
        [](AppState& state, Arg<"server_id", std::optional<std::string>> server_id,
           Arg<"url", std::string> url, Arg<"run_id", std::optional<std::string>> run_id)
            -> std::expected<network_tools::HttpCheck, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kPolicyDenied).with_detail("network_http_check");
            if (*server_id) std::move(event).with_server(**server_id);
            return audit_log::denied_only(std::move(event),
                                          http_check(state, *server_id, *url, *run_id));
        });
    table.add("tls_checks_list",
              [](AppState& state) -> std::expected<std::vector<tls_checks::TlsCheck>, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  auto db = state.db.read();
                  auto all = tls_checks::list(*db);
                  if (!all) return std::unexpected(DomainError::internal(all.error()));
                  return std::move(*all);
              });
    table.add("tls_check_save",
              [](AppState& state, Arg<"input", tls_checks::TlsCheckInput> input)
                  -> std::expected<tls_checks::TlsCheck, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  auto event =
                      AuditEvent(AuditAction::kTlsCheckSave)
                          .with_server(input->server_id)
                          .with_detail(fmt::format(
                              "{}:{} · {}", utf8::trim(input->host), input->port,
                              input->from_server ? "from the server" : "from this computer"));
                  return audit_log::observe(std::move(event), save(state, *input));
              });
    table.add("tls_check_delete",
              [](AppState& state, Arg<"id", std::string> id) -> std::expected<void, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  auto event = AuditEvent(AuditAction::kTlsCheckDelete).with_target(*id);
                  std::expected<void, DomainError> result;
                  {
                      auto db = state.db.lock();
                      auto st = db->prepare("DELETE FROM tls_checks WHERE id=?1");
                      Status done = st ? st->bind(1, *id) : Status(std::unexpected(st.error()));
                      if (done) done = st->run();
                      if (!done) result = std::unexpected(DomainError::internal(done.error()));
                  }
                  return audit_log::observe(std::move(event), std::move(result));
              });
    table.add_blocking("tls_check_run",
                       [](AppState& state, dispatch::AppHandle app, Arg<"id", std::string> id,
                          Arg<"run_id", std::optional<std::string>> run_id)
                           -> std::expected<tls_checks::TlsCheck, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           return run_check(state, app, *id, *run_id);
                       });
    // Stops the run of tls_check_run with this run id; false when none runs.
    table.add_synchronous(
        "tls_check_cancel",
        [](Arg<"run_id", std::string> run_id) -> std::expected<bool, DomainError> {
            KLV_TRY(remote::validate_run_id(*run_id));
            return remote_stream::cancel(*run_id);
        });
}

}  // namespace klv::commands::network
