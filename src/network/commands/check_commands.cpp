#include "network/commands/check_commands.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/preload/connect.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "network/commands/tool_commands.hpp"
#include "network/http_check.hpp"
#include "ssh/remote_run.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::commands::network {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using dispatch::Arg;
using namespace std::chrono_literals;

std::expected<network_tools::HttpCheck, DomainError> http_check(
    AppState& state, const std::optional<std::string>& server_id, std::string_view url_text) {
    auto url = KLV_TRY(network_tools::check_url(url_text));
    if (!server_id) return http_check_local(url);
    auto server = KLV_TRY(tool_server(state, *server_id));
    const std::string normal = url.href();
    const auto markers = service_inventory::Markers::fresh();
    // Nothing raises this flag: the check is bounded by its limits only.
    const auto cancel = child_cancel::make_flag();
    auto run = KLV_TRY(remote_err(ssh_manager::run_script_cancellable(
        server, network_tools::http_script(markers, normal), cancel, 60s)));
    auto checked = network_tools::parse_http(std::move(run).output(), markers, normal);
    if (!checked) return std::unexpected(DomainError::remote(checked.error()));
    return std::move(*checked);
}

}  // namespace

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
           Arg<"url", std::string> url) -> std::expected<network_tools::HttpCheck, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kPolicyDenied).with_detail("network_http_check");
            if (*server_id) std::move(event).with_server(**server_id);
            return audit_log::denied_only(std::move(event), http_check(state, *server_id, *url));
        });
}

}  // namespace klv::commands::network
