#pragma once
// The rows of `servers` and `credentials`: decoding, listing, the checks of a stored and of a
// submitted profile, the upsert with its option columns, credential references and the delete.
// Every operation uses the caller's connection and opens no transaction: callers that need
// several to be atomic wrap them in theirs. (The load with the bastion route and the whole save
// with identity links are in store/linked_rows.)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "models/server.hpp"
#include "store/database.hpp"

namespace klv::database {

// One row of "SELECT * FROM servers"; the route is left empty. Lists and option records that do
// not decode read as empty or default; a column of the wrong type or a port outside 0..65535
// fails the row.
Result<models::Server> row_to_server(const sqlite::Row& row);

// Grouped servers first (group name in byte order), then ungrouped; by name, ASCII case ignored.
Result<std::vector<models::Server>> list_servers(Connection& c);

// The fields of a profile that a listing of the inventory shows. The text and the lists belong to
// the ServerSummaries that holds the profile.
struct ServerSummary {
    std::string_view id;
    std::string_view name;
    std::string_view host;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> ftp_port;
    std::string_view username;
    std::span<const std::string_view> protocols;
    std::span<const std::string_view> tags;
    std::optional<std::string_view> group_name;
    std::string_view environment;
};

// The summaries of a listing in its order, with the memory their text lives in: a few large
// blocks rather than strings of their own, since a listing of many servers is read once and
// dropped. Moving it keeps every view valid.
class ServerSummaries {
  public:
    std::size_t size() const { return rows_.size(); }
    const ServerSummary& operator[](std::size_t i) const { return rows_[i]; }
    std::vector<ServerSummary>::const_iterator begin() const { return rows_.begin(); }
    std::vector<ServerSummary>::const_iterator end() const { return rows_.end(); }

  private:
    friend Result<ServerSummaries> list_server_summaries(Connection& c);
    std::vector<std::unique_ptr<std::byte[]>> storage_;
    std::vector<ServerSummary> rows_;
};

// The summaries of list_servers' profiles, in its order, reading only their columns: each is
// checked and decoded as list_servers does it (a wrong type or a port outside 0..65535 fails the
// list with the same error, a list that does not decode reads as empty). A damaged column that a
// summary does not hold fails list_servers but not this.
Result<ServerSummaries> list_server_summaries(Connection& c);

// The summaries of list_server_summaries one at a time, in the order in which the table yields
// them (ListingOrder gives the listing's), for a caller that uses each once: `visit` sees text
// that stays valid only during its call. `expect` hears the number of rows first. A row that
// fails its checks ends the scan with list_server_summaries' error, and so does a failing
// `visit`.
Status scan_server_summaries(Connection& c, const std::function<void(std::size_t rows)>& expect,
                             const std::function<Status(const ServerSummary&)>& visit);

// The order of list_servers (grouped profiles first, group names in byte order, then by name with
// the ASCII letters folded; equal keys in table order), built from each profile's group and name
// as the profiles are read: add() them in table order, then take() their table positions in
// listing order. It keeps its own copies, so the text may go once add() returns.
class ListingOrder {
  public:
    void reserve(std::size_t profiles);
    void add(std::optional<std::string_view> group_name, std::string_view name);
    // The positions; the order is empty again afterwards.
    std::vector<std::uint32_t> take();

  private:
    static constexpr std::uint32_t kUngrouped = 0xFFFFFFFF;
    struct Entry {
        std::size_t name_at;  // in names_, folded
        std::uint32_t name_size;
        std::uint32_t group;  // an index into group_names_, or kUngrouped
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> groups_;
    std::vector<std::string_view> group_names_;  // the keys of groups_, by their index
    std::string names_;
    std::vector<Entry> entries_;
};

// The decoded row with this id without any check, or nothing when no row has it.
Result<std::optional<models::Server>> read_server_row(Connection& c, std::string_view id);

// The stored profile (route empty) after the stored-profile check; nothing when no row has the id.
Result<std::optional<models::Server>> load_profile(Connection& c, std::string_view id);

// A host or username as stored must not begin with '-', hold white space or control characters,
// and a host must not hold '@'.
Status validate_connection_target(std::string_view host, std::string_view username);
// validate_connection_target of the profile, as "stored server profile '<name>' is unsafe: ...".
Status checked_profile(const models::Server& server);

Result<std::uint64_t> count_servers(Connection& c);
Result<std::unordered_set<std::string>> server_ids(Connection& c);
Result<std::vector<std::string>> tunnel_ids_for_server(Connection& c, std::string_view server_id);
// The keyring entry the server's password is read from: the secret_ref of its first credentials
// row (lowest id), or nothing when it has none. A conflict copy's row may name another server's
// entry.
Result<std::optional<std::string>> credential_ref(Connection& c, std::string_view server_id);

// The check of a submitted profile; the error's message is the text the user sees.
Status validate_server_input(const models::ServerInput& input);

// Inserts or updates the row (the input as given) and stores each option record that is present;
// an absent one keeps its column. The id of the row.
Result<std::string> upsert_server(Connection& c, const models::ServerInput& input);
// The profile as upsert_server leaves the row of `stored` once it wrote `input` over it: every
// column it writes taken from the input, an option record the input leaves absent kept, the id,
// times and route as they were. What reading the row back would give, without the read.
models::Server as_written(models::Server stored, const models::ServerInput& input);

// Replaces the server's credentials row by one naming this keyring reference.
Status record_credential(Connection& c, std::string_view server_id, std::string_view secret_ref,
                         std::string_view auth_type);

// Whether a credentials row with exactly this server, reference and authentication type exists.
Result<bool> credential_exists(Connection& c, std::string_view server_id,
                               std::string_view secret_ref, std::string_view auth_type);

// The tunnel policies and tunnels of the server, its credentials, terminal history, route hops,
// alert rules, health checks and import-batch rows, then the server row.
Status delete_server_rows(Connection& c, std::string_view server_id);

}  // namespace klv::database
