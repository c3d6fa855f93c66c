#include "inventory/jump_host.hpp"

#include "base/time.hpp"
#include "base/try.hpp"
#include "inventory/host_identity/target.hpp"
#include "models/ssh_options.hpp"

namespace klv::jump_host {

namespace {

constexpr std::string_view kColumns = "server_id, host, port, username, private_key_path";

Result<JumpHostConfig> read_row(const sqlite::Row& row) {
    JumpHostConfig config;
    config.server_id = KLV_TRY(row.text("server_id"));
    config.host = KLV_TRY(row.text("host"));
    config.port = KLV_TRY(row.port("port"));
    config.username = KLV_TRY(row.text("username"));
    config.private_key_path = KLV_TRY(row.text("private_key_path"));
    return config;
}

}  // namespace

Result<std::optional<JumpHostConfig>> get(database::Connection& c, std::string_view server_id) {
    auto q = KLV_TRY(
        c.prepare("SELECT " + std::string(kColumns) + " FROM jump_hosts WHERE server_id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    if (!KLV_TRY(q.step())) return std::optional<JumpHostConfig>();
    return std::optional<JumpHostConfig>(KLV_TRY(read_row(q.row())));
}

Result<AllRows> all(database::Connection& c) {
    auto q = KLV_TRY(c.prepare("SELECT " + std::string(kColumns) + " FROM jump_hosts"));
    AllRows out;
    while (KLV_TRY(q.step())) {
        const auto row = q.row();
        // A row without its key is one that get never finds.
        auto id = row.text("server_id");
        if (!id) continue;
        out.emplace(std::move(*id), read_row(row));
    }
    return out;
}

Status validate(const JumpHostConfig& config) {
    if (auto msg = host_identity::validate_target(config.host, config.port, config.username))
        return fail(std::move(*msg));
    if (!config.private_key_path.empty())
        if (auto msg = models::validate_option_path("key file", config.private_key_path))
            return fail(std::move(*msg));
    return {};
}

Status save(database::Connection& c, const JumpHostConfig& config) {
    KLV_TRY(validate(config));
    KLV_TRY(write(c, config));
    return {};
}

Result<bool> write(database::Connection& c, const JumpHostConfig& config) {
    if (auto current = KLV_TRY(get(c, config.server_id)); current && *current == config)
        return false;
    auto q = KLV_TRY(c.prepare(
        "INSERT INTO jump_hosts (server_id, host, port, username, private_key_path, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(server_id) DO UPDATE SET "
        "host = excluded.host, port = excluded.port, username = excluded.username, "
        "private_key_path = excluded.private_key_path, updated_at = excluded.updated_at"));
    KLV_TRY(q.bind(1, config.server_id));
    KLV_TRY(q.bind(2, config.host));
    KLV_TRY(q.bind(3, static_cast<std::int64_t>(config.port)));
    KLV_TRY(q.bind(4, config.username));
    KLV_TRY(q.bind(5, config.private_key_path));
    KLV_TRY(q.bind(6, time::store_now()));
    KLV_TRY(q.run());
    return true;
}

Result<bool> remove(database::Connection& c, std::string_view server_id) {
    auto changed =
        KLV_TRY(database::execute(c, "DELETE FROM jump_hosts WHERE server_id = ?1", {server_id}));
    return changed > 0;
}

}  // namespace klv::jump_host
