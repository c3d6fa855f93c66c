#include "ai/mcp/session.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "ai/mcp/protocol/messages.hpp"
#include "ai/mcp/secrets.hpp"
#include "ai/mcp/transport.hpp"
#include "base/app_info.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::mcp_client {

namespace {

std::mutex g_limits_mutex;
Limits g_limits;

constexpr std::string_view kHandshakeVersion = "2025-11-25";

}  // namespace

Limits limits() {
    std::lock_guard lock(g_limits_mutex);
    return g_limits;
}

namespace testing {
void set_limits(Limits l) {
    std::lock_guard lock(g_limits_mutex);
    g_limits = l;
}
}  // namespace testing

LifecycleMode lifecycle() {
    return LifecycleMode{{"2026-07-28"}, std::string(kHandshakeVersion), limits().discover};
}

bool is_spoken_version(std::string_view version) {
    static constexpr std::array<std::string_view, 4> kVersions = {"2025-11-25", "2025-06-18",
                                                                  "2025-03-26", "2024-11-05"};
    for (auto v : kVersions)
        if (v == version) return true;
    return false;
}

McpClientSession::McpClientSession(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)) {}

McpClientSession::~McpClientSession() {
    if (transport_) transport_->release();
}

std::expected<nlohmann::json, RequestFailure> McpClientSession::request(std::string_view method,
                                                                        nlohmann::json params,
                                                                        Deadline deadline) {
    if (!transport_) return std::unexpected(RequestFailure{false, "the MCP session is closed"});
    const std::int64_t id = ++next_id_;
    auto answer =
        transport_->exchange(id, mcp_protocol::request_text(id, method, params), deadline);
    if (!answer && answer.error().timed_out) {
        // Abandoned: tell the server, briefly, so that it can stop the work.
        const auto cancel_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        transport_->notify(mcp_protocol::notification_text(
                               "notifications/cancelled",
                               {{"requestId", id}, {"reason", "the request timed out"}}),
                           cancel_by);
    }
    return answer;
}

std::optional<nlohmann::json> McpClientSession::take_handshake() {
    auto h = std::move(handshake_);
    handshake_.reset();
    return h;
}

std::expected<void, RequestFailure> McpClientSession::handshake(Deadline deadline) {
    nlohmann::json params = {
        {"protocolVersion", kHandshakeVersion},
        {"capabilities", nlohmann::json::object()},
        {"clientInfo", {{"name", "kelvantrim"}, {"version", app_info::kVersion}}}};
    auto answer = request("initialize", std::move(params), deadline);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_object() || !answer->contains("protocolVersion") ||
        !(*answer)["protocolVersion"].is_string()) {
        return std::unexpected(
            RequestFailure{false, "the MCP server answered initialize with an unexpected result"});
    }
    const std::string version = (*answer)["protocolVersion"].get<std::string>();
    if (!is_spoken_version(version)) {
        return std::unexpected(RequestFailure{
            false, fmt::format("the MCP server answered protocol version {}, which this client "
                               "does not speak",
                               version)});
    }
    protocol_version_ = version;
    transport_->agreed(version);
    transport_->notify(mcp_protocol::notification_text("notifications/initialized", nullptr),
                       deadline);
    handshake_ = std::move(*answer);
    return {};
}

void McpClientSession::close() {
    if (!transport_) return;
    transport_->close(std::chrono::steady_clock::now() + limits().close);
    transport_.reset();
}

Outcome<std::unique_ptr<McpClientSession>> connect(const McpServerProfile& profile,
                                                   const McpSecrets& secrets) {
    if (!profile.enabled)
        return std::unexpected(validation("enabled", "this MCP server profile is disabled"));
    const auto deadline = std::chrono::steady_clock::now() + limits().connect;
    Outcome<std::unique_ptr<Transport>> transport = profile.transport == McpTransportKind::stdio
                                                        ? start_stdio(profile, secrets)
                                                        : start_http(profile, secrets);
    if (!transport) return std::unexpected(transport.error());
    auto session = std::make_unique<McpClientSession>(std::move(*transport));
    if (auto shaken = session->handshake(deadline); !shaken) {
        // The session's release kills a child at once.
        session.reset();
        if (shaken.error().timed_out) return std::unexpected(remote("MCP connection timed out"));
        return std::unexpected(remote(shaken.error()));
    }
    return session;
}

void close_service(std::unique_ptr<McpClientSession> session) {
    if (session) session->close();
}

DomainError remote(const RequestFailure& failure) {
    return remote(failure.description);
}

DomainError remote(std::string_view description) {
    return DomainError::remote(redaction::redact(description));
}

}  // namespace klv::mcp_client
