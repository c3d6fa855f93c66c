#include <fmt/format.h>

#include "account/commands/license.hpp"
#include "account/commercial_client.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/try.hpp"
#include "policy/business/business_api.hpp"
#include "recording/commands/recordings.hpp"
#include "tunnels/commands/supervisor.hpp"

namespace klv::commands::business {

namespace {

constexpr std::string_view kNotJson = "the account service returned a response that is not JSON";

std::expected<BusinessResponse, DomainError> send(AppState& state,
                                                  const dispatch::StateRegistry* states,
                                                  std::string_view method, std::string_view path,
                                                  const std::optional<nlohmann::json>& body) {
    const auto allowed = KLV_TRY(business_api::allow(method, path, body));
    std::optional<nlohmann::json> sent;
    if (body && !body->is_null()) sent = *body;
    auto reply =
        account::authorized_request(business_api::method_name(allowed.method), allowed.path, sent);
    if (!reply) return std::unexpected(DomainError::remote(reply.error().display()));
    const auto first = reply->body.find_first_not_of(" \t\r\n");
    nlohmann::json parsed = nullptr;
    if (first != std::string::npos) {
        parsed = nlohmann::json::parse(reply->body, nullptr, false);
        if (parsed.is_discarded()) return std::unexpected(DomainError::remote(kNotJson));
    }
    if (reply->status == 401) return std::unexpected(license::session_ended(state.db));
    if (reply->status >= 200 && reply->status < 300 &&
        allowed.method != business_api::Method::GET) {
        // A change may have been to this organisation's policies or resource permissions, which
        // reach this device only in the signed account document: read it again before applying
        // them here, else they would apply at the next refresh (a failure leaves that to the
        // background refresh, asked to run now).
        if (!account::refresh_account_document(state.db)) license::refresh_now();
        if (states) recordings::apply_recording_policy(*states);
        tunnel_supervisor::recheck();
    }
    return BusinessResponse{reply->status, std::move(parsed)};
}

}  // namespace

std::expected<BusinessResponse, DomainError> business_request(
    AppState& state, const dispatch::StateRegistry* states, std::string_view method,
    std::string_view path, const std::optional<nlohmann::json>& body) {
    KLV_TRY(require_unlocked(state));
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kOrganizationRequest)
                     .with_target(business_api::request_label(method, path));
    auto result = send(state, states, method, path, body);
    if (business_api::parse_method(method) == business_api::Method::GET) {
        if (!result &&
            audit_log::classify(result.error()).outcome == audit_log::AuditOutcome::denied)
            audit_log::writer::emit(audit_log::with_result(std::move(event), result));
        return result;
    }
    if (!result) {
        audit_log::writer::emit(audit_log::with_result(std::move(event), result));
        return result;
    }
    const bool ok = result->status >= 200 && result->status < 300;
    event.detail = fmt::format("HTTP {}", result->status);
    event.outcome = ok ? audit_log::AuditOutcome::ok : audit_log::AuditOutcome::failed;
    audit_log::writer::emit(std::move(event));
    return result;
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "business_request",
        [](AppState& state, dispatch::AppHandle app, dispatch::Arg<"method", std::string> method,
           dispatch::Arg<"path", std::string> path,
           dispatch::Arg<"body", std::optional<nlohmann::json>> body)
            -> std::expected<nlohmann::ordered_json, DomainError> {
            auto response = KLV_TRY(business_request(state, app.states, *method, *path, *body));
            nlohmann::ordered_json j;
            j["status"] = response.status;
            j["body"] = nlohmann::ordered_json::parse(response.body.dump());
            return j;
        });
}

}  // namespace klv::commands::business
