#include "operations/tunnel_policies.hpp"

#include <limits>

#include "base/time.hpp"
#include "base/try.hpp"
#include "models/text_rules.hpp"

namespace klv::operations {

Result<std::vector<TunnelPolicy>> tunnel_policies(database::Connection& c) {
    auto stmt = c.prepare(
        "SELECT tunnel_id,autostart,auto_reconnect,health_interval_secs,updated_at\n"
        "         FROM tunnel_policies ORDER BY updated_at DESC");
    if (!stmt) return std::unexpected(stmt.error().context("could not read tunnel policies"));
    std::vector<TunnelPolicy> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().context("could not read tunnel policies"));
        if (!*row) break;
        const std::int64_t interval = stmt->column_int64(3);
        if (interval < 0 || interval > std::numeric_limits<std::uint32_t>::max())
            return fail("could not read tunnel policies: health_interval_secs out of range");
        out.push_back({stmt->column_text(0), stmt->column_int64(1) != 0, stmt->column_int64(2) != 0,
                       std::uint32_t(interval), stmt->column_text(4)});
    }
    return out;
}

Result<TunnelPolicy> save_tunnel_policy(database::Connection& c, const TunnelPolicyInput& input,
                                        const clock::Clock& clock) {
    if (models::text::trim(input.tunnel_id).empty()) return fail(std::string(kTunnelIdRequired));
    if (input.health_interval_secs < 5 || input.health_interval_secs > 300)
        return fail(std::string(kIntervalOutOfRange));
    const std::string now =
        time::format_rfc3339(clock.wall_now(), time::Fraction::kAuto, time::Offset::kPlusZero);
    auto stmt = c.prepare(
        "INSERT INTO tunnel_policies "
        "(tunnel_id,autostart,auto_reconnect,health_interval_secs,updated_at)\n"
        "         VALUES (?1,?2,?3,?4,?5)\n"
        "         ON CONFLICT(tunnel_id) DO UPDATE SET\n"
        "            autostart=excluded.autostart,\n"
        "            auto_reconnect=excluded.auto_reconnect,\n"
        "            health_interval_secs=excluded.health_interval_secs,\n"
        "            updated_at=excluded.updated_at");
    if (!stmt) return std::unexpected(stmt.error());
    KLV_TRY(stmt->bind(1, input.tunnel_id));
    KLV_TRY(stmt->bind(2, input.autostart ? 1 : 0));
    KLV_TRY(stmt->bind(3, input.auto_reconnect ? 1 : 0));
    KLV_TRY(stmt->bind(4, std::int64_t(input.health_interval_secs)));
    KLV_TRY(stmt->bind(5, now));
    KLV_TRY(stmt->run());
    return TunnelPolicy{input.tunnel_id, input.autostart, input.auto_reconnect,
                        input.health_interval_secs, now};
}

bool is_missing_tunnel(const Error& error) {
    const Error::Link* link = error.find("sqlite");
    return link && link->code == SQLITE_CONSTRAINT_FOREIGNKEY;
}

}  // namespace klv::operations
