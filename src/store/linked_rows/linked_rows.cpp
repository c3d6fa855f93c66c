#include "store/linked_rows/linked_rows.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "inventory/route.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"

namespace klv::database {

Result<models::Server> get_server(Connection& c, std::string_view id) {
    auto found = KLV_TRY(read_server_row(c, id));
    if (!found) return fail(fmt::format("server {} not found", id));
    models::Server server = std::move(*found);
    server.route = KLV_TRY(checked_route(c, server));
    return server;
}

Result<std::vector<models::RouteHop>> checked_route(Connection& c, const models::Server& server) {
    KLV_TRY(checked_profile(server));
    auto hops = route::load(c, server);
    if (!hops)
        return refuse_setting(
            fmt::format("the bastion route configured for '{}' is invalid ({}); fix or "
                        "remove it",
                        server.name, hops.error().display()));
    return std::move(*hops);
}

Result<std::string> write_server_profile(Connection& c, const models::ServerInput& input,
                                         const std::optional<std::string>& secret_ref,
                                         bool secret_changed, bool clear_credentials,
                                         const identities::ServerLinksInput& links) {
    KLV_TRY(validate_server_input(input));
    auto id = KLV_TRY(upsert_server(c, input));
    KLV_TRY(identities::set_links(c, id, links));
    if (clear_credentials) {
        KLV_TRY(execute(c, "DELETE FROM credentials WHERE server_id = ?1", {id}));
        return id;
    }
    if (secret_ref) {
        auto exists = KLV_TRY(credential_exists(c, id, *secret_ref, input.auth_type));
        if (!exists || secret_changed)
            KLV_TRY(record_credential(c, id, *secret_ref, input.auth_type));
    }
    return id;
}

Result<std::string> write_server_profile(Connection& c, const models::ServerInput& input,
                                         const std::optional<std::string>& secret_ref,
                                         bool secret_changed, bool clear_credentials,
                                         const identities::ServerLinks& links) {
    // Resolved links are already in their stored form, which the input form's filter keeps.
    return write_server_profile(c, input, secret_ref, secret_changed, clear_credentials,
                                identities::ServerLinksInput{links.identity_id, links.overrides});
}

Result<std::string> save_runbook_from(Connection& c, std::string_view name,
                                      std::string_view description, std::string_view content_yaml,
                                      const std::optional<std::string>& id,
                                      runbook_versions::VersionSource source,
                                      std::optional<std::uint32_t> restored_from,
                                      std::optional<std::string> plan_hash) {
    // The row and its version in one savepoint (a transaction of its own outside the caller's):
    // a save cut short between them would leave a runbook whose newest version is not its text.
    KLV_TRY(c.exec("SAVEPOINT runbook_save"));
    auto saved = [&]() -> Result<std::string> {
        auto row_id = KLV_TRY(write_runbook_row(c, name, description, content_yaml, id));
        KLV_TRY(runbook_versions::record(c, row_id, source, restored_from, std::move(plan_hash)));
        KLV_TRY(c.exec("RELEASE runbook_save"));
        return row_id;
    }();
    if (!saved) (void)c.exec("ROLLBACK TO runbook_save; RELEASE runbook_save");
    return saved;
}

}  // namespace klv::database
