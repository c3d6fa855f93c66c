#include "inventory/commands/host_identity_check.hpp"

#include <fmt/format.h>

#include <vector>

#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "inventory/host_identity/store.hpp"

namespace klv::commands::host_identity {
namespace {
namespace hi = klv::host_identity;

std::expected<void, DomainError> check(const models::Server& server, std::size_t hops,
                                       bool with_server) {
    auto store = hi::store();
    if (!store) return std::unexpected(DomainError::internal(store.error()));
    // Read once: a route needs several lookups.
    auto text = store->read();
    if (!text) return std::unexpected(DomainError::internal(text.error()));
    std::vector<hi::Endpoint> before;
    for (std::size_t i = 0; i < hops && i < server.route.size(); ++i) {
        const auto& hop = server.route[i].server;
        if (hi::trusted_in(*text, hi::reached_name(hop.host, hop.port, before)).empty())
            return std::unexpected(DomainError::validation(
                "host_identity",
                fmt::format(fmt::runtime(kUntrustedBastionFormat), hop.name, i + 1)));
        before.push_back({hop.host, hop.port});
    }
    if (with_server &&
        hi::trusted_in(*text, hi::reached_name(server.host, server.port, before)).empty())
        return std::unexpected(DomainError::validation("host_identity", kUntrustedServerMessage));
    return {};
}

}  // namespace

std::expected<void, DomainError> require_trusted_host_identity(const models::Server& server) {
    return check(server, server.route.size(), true);
}

std::expected<void, DomainError> require_trusted_hops(const models::Server& server,
                                                      std::size_t count) {
    return check(server, count, false);
}

}  // namespace klv::commands::host_identity

namespace klv::host_identity {

void record_adoption(std::string_view route_target, std::size_t lines, std::string_view source) {
    audit_log::writer::emit(audit_log::AuditEvent(audit_log::AuditAction::kHostKeyTrust)
                                .with_target(route_target)
                                .with_detail(fmt::format("{} key(s) from {}", lines, source)));
    startup_report::info(
        fmt::format("trusted {} host key(s) of {} from {}", lines, route_target, source));
}

}  // namespace klv::host_identity
