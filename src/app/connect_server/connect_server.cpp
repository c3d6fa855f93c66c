#include "app/connect_server/connect_server.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "store/linked_rows/linked_rows.hpp"

namespace klv::connect_server {
namespace {

std::mutex g_checks_mutex;
std::shared_ptr<const ConnectChecks> g_checks;  // none installed yet: made empty on first use

std::shared_ptr<const ConnectChecks> checks() {
    std::lock_guard lock(g_checks_mutex);
    if (!g_checks) g_checks = std::make_shared<const ConnectChecks>();
    return g_checks;
}

// A failure to load a saved server: the refusal of its settings as a validation error, anything
// else (the database) as an internal one.
DomainError loading_error(const Error& error) {
    if (auto refused = refused_setting(error)) return std::move(*refused);
    return DomainError::internal(error);
}

}  // namespace

std::optional<DomainError> refused_setting(const Error& error) {
    const auto* link = error.find(kRefusedSettingDomain);
    if (!link) return std::nullopt;
    return DomainError::validation("serverId", link->message);
}

void install_connect_checks(ConnectChecks replacement) {
    auto next = std::make_shared<const ConnectChecks>(std::move(replacement));
    std::lock_guard lock(g_checks_mutex);
    g_checks = std::move(next);
}

std::expected<models::Server, DomainError> connect_server(
    AppState& state, std::string_view server_id, const std::vector<std::string>& policy_keys,
    GrantCapability capability) {
    const auto installed = checks();
    models::Server server;
    {
        auto db = state.db.lock();
        auto loaded = database::get_server(*db, server_id);
        if (!loaded) return std::unexpected(loading_error(loaded.error()));
        server = std::move(*loaded);
        if (!installed->access)
            return std::unexpected(
                DomainError::internal("the server access check is not installed"));
        if (auto allowed = installed->access(*db, server, policy_keys, capability); !allowed)
            return std::unexpected(std::move(allowed.error()));
    }
    if (installed->key_files) {
        if (auto restored = installed->key_files(state.db, server); !restored)
            return std::unexpected(DomainError::remote(restored.error()));
    }
    return server;
}

std::expected<models::Server, DomainError> load_server(AppState& state,
                                                       std::string_view server_id) {
    auto db = state.db.read();
    auto loaded = database::get_server(*db, server_id);
    if (!loaded) return std::unexpected(loading_error(loaded.error()));
    return std::move(*loaded);
}

}  // namespace klv::connect_server
