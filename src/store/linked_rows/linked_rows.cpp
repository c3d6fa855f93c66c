#include "store/linked_rows/linked_rows.hpp"

#include <fmt/format.h>

#include "inventory/route.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "store/rows/try.hpp"

namespace klv::database {

Result<models::Server> get_server(Connection& c, std::string_view id) {
    ROWS_TRY(found, read_server_row(c, id));
    if (!found) return fail(fmt::format("server {} not found", id));
    models::Server server = std::move(*found);
    ROWS_CHECK(checked_profile(server));
    auto hops = route::load(c, server);
    if (!hops)
        return fail(
            fmt::format("the bastion route configured for '{}' is invalid ({}); fix or "
                        "remove it",
                        server.name, hops.error().display()));
    server.route = std::move(*hops);
    return server;
}

Result<std::string> write_server_profile(Connection& c, const models::ServerInput& input,
                                         const std::optional<std::string>& secret_ref,
                                         bool secret_changed, bool clear_credentials,
                                         const identities::ServerLinksInput& links) {
    ROWS_CHECK(validate_server_input(input));
    ROWS_TRY(id, upsert_server(c, input));
    ROWS_CHECK(identities::set_links(c, id, links));
    if (clear_credentials) {
        ROWS_TRY(deleted, execute(c, "DELETE FROM credentials WHERE server_id = ?1", {id}));
        (void)deleted;
        return id;
    }
    if (secret_ref) {
        ROWS_TRY(exists, credential_exists(c, id, *secret_ref, input.auth_type));
        if (!exists || secret_changed)
            ROWS_CHECK(record_credential(c, id, *secret_ref, input.auth_type));
    }
    return id;
}

Result<std::string> save_runbook_from(Connection& c, std::string_view name,
                                      std::string_view description, std::string_view content_yaml,
                                      const std::optional<std::string>& id,
                                      runbook_versions::VersionSource source,
                                      std::optional<std::uint32_t> restored_from) {
    ROWS_TRY(row_id, write_runbook_row(c, name, description, content_yaml, id));
    ROWS_TRY(version, runbook_versions::record(c, row_id, source, restored_from));
    (void)version;
    return row_id;
}

}  // namespace klv::database
