#pragma once
// The legacy single jump host of a server (table jump_hosts): the form older versions stored a
// bastion in, before routes through saved servers. It is still read when a server has no saved
// route, kept in step with a one-hop route for devices that only understand it, and carried
// whole in backups and sync.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/record.hpp"
#include "store/database.hpp"

namespace klv::jump_host {

struct JumpHostConfig {
    std::string server_id;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string private_key_path;  // empty: the agent or default keys

    bool operator==(const JumpHostConfig&) const = default;
};

// The server's row, or nothing when it has none.
Result<std::optional<JumpHostConfig>> get(database::Connection& c, std::string_view server_id);

// Every server's row by server id, in one read; a row that does not read is kept as its error,
// so that only a caller that uses that server's row fails, as with get.
using AllRows = std::map<std::string, Result<JumpHostConfig>, std::less<>>;
Result<AllRows> all(database::Connection& c);

// The first problem: the host, port and user name as every hop is checked (so that a saved jump
// host never makes its server's route invalid), then a key path that is not empty.
Status validate(const JumpHostConfig& config);

// Validates the row, then inserts it or replaces the server's row, stamped now.
Status save(database::Connection& c, const JumpHostConfig& config);

// Inserts or replaces the row as given, stamped now, without validation; whether the stored row
// changed (an identical row is left alone, its stamp too). The route mirror writes what a saved
// bastion profile holds.
Result<bool> write(database::Connection& c, const JumpHostConfig& config);

// Deletes the server's row; whether there was one. (`delete` is a keyword.)
Result<bool> remove(database::Connection& c, std::string_view server_id);

}  // namespace klv::jump_host

template <>
struct klv::records::Schema<klv::jump_host::JumpHostConfig> {
    using R = klv::jump_host::JumpHostConfig;
    static constexpr std::string_view name = "JumpHostConfig";
    static constexpr auto fields =
        std::tuple{field("server_id", &R::server_id, kRequired), field("host", &R::host, kRequired),
                   field("port", &R::port, kRequired), field("username", &R::username, kRequired),
                   field("private_key_path", &R::private_key_path)};
};
