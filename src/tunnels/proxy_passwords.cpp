#include "tunnels/proxy_passwords.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include "app/startup_report/startup_report.hpp"
#include "base/utf8.hpp"
#include "models/ssh_options.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::proxy_tunnel {
namespace {

constexpr std::string_view kWarning =
    "could not remove the password of a proxy no server uses any more: {}";

// The tables whose rows carry SshOptions; fixed program text, never outside input.
constexpr std::array<std::string_view, 2> kOptionTables = {"servers", "group_defaults"};

}  // namespace

std::optional<models::SshProxy> stored_proxy(database::Connection& connection,
                                             std::string_view server_id) {
    auto stmt = connection.prepare("SELECT ssh_options_json FROM servers WHERE id = ?1");
    if (!stmt || !stmt->bind(1, server_id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row || stmt->is_null(0)) return std::nullopt;
    auto options = records::read<models::SshOptions>(stmt->column_text(0));
    if (!options) return std::nullopt;
    return options->proxy;
}

Result<ProxyUse> proxy_use(database::Connection& connection) {
    std::set<std::string> refs;
    ProxyUse use;
    for (const std::string_view table : kOptionTables) {
        // Every row is read, not only those whose text mentions a proxy: a damaged row may have
        // lost that part of its text and still be meant to use the proxy.
        const std::string sql = fmt::format(
            "SELECT ssh_options_json FROM {} WHERE ssh_options_json IS NOT NULL", table);
        auto stmt = connection.prepare(sql);
        if (!stmt)
            return std::unexpected(
                std::move(stmt.error()).context(fmt::format("reading the proxies of {}", table)));
        while (true) {
            auto more = stmt->step();
            if (!more)
                return std::unexpected(
                    std::move(more.error())
                        .context(fmt::format("reading the proxies of {}", table)));
            if (!*more) break;
            const std::string text = stmt->column_text(0);
            if (utf8::is_blank(text)) continue;
            auto options = records::read<models::SshOptions>(text);
            if (!options) {
                ++use.unreadable_rows;
                continue;
            }
            if (!options->proxy) continue;
            if (auto ref = options->proxy->secret_ref()) refs.insert(std::move(*ref));
        }
    }
    use.refs.assign(refs.begin(), refs.end());
    return use;
}

Result<std::vector<std::string>> secret_refs(database::Connection& connection) {
    auto use = proxy_use(connection);
    if (!use) return std::unexpected(std::move(use.error()));
    return std::move(use->refs);
}

void forget_if_unused(SharedDatabase& database, const std::optional<models::SshProxy>& proxy) {
    if (!proxy) return;
    const auto ref = proxy->secret_ref();
    if (!ref) return;

    // The keyring is only contacted after the database lock is released.
    auto use = [&] {
        auto lock = database.lock();
        return proxy_use(*lock);
    }();
    if (!use) {
        startup_report::warn(fmt::format(kWarning, use.error().display()));
        return;
    }
    if (std::binary_search(use->refs.begin(), use->refs.end(), *ref)) return;
    if (use->unreadable_rows > 0) {
        startup_report::warn(fmt::format(
            kWarning, fmt::format("{} stored SSH option record(s) cannot be read and may still use "
                                  "it; the password is kept",
                                  use->unreadable_rows)));
        return;
    }
    if (auto deleted = vault::platform::delete_secret(*ref); !deleted)
        startup_report::warn(fmt::format(kWarning, deleted.error().display()));
}

}  // namespace klv::proxy_tunnel
