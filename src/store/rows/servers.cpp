#include "store/rows/servers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/random.hpp"
#include "base/time.hpp"
#include "models/anydesk_target.hpp"
#include "models/text_rules.hpp"
#include "store/rows/try.hpp"

namespace klv::database {

namespace {

// The common case of a stored list, a compact array of plain strings such as ["ssh","sftp"], read
// without the general reader; nothing when the text has any other shape.
std::optional<std::vector<std::string>> plain_text_list(std::string_view json) {
    if (json.size() < 2 || json.front() != '[' || json.back() != ']') return std::nullopt;
    std::vector<std::string> out;
    std::size_t i = 1;
    const std::size_t end = json.size() - 1;
    if (i == end) return out;
    for (;;) {
        if (json[i] != '"') return std::nullopt;
        std::size_t close = i + 1;
        while (close < end && json[close] != '"') {
            unsigned char c = static_cast<unsigned char>(json[close]);
            if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
            ++close;
        }
        if (close >= end) return std::nullopt;
        out.emplace_back(json.substr(i + 1, close - i - 1));
        i = close + 1;
        if (i == end) return out;
        if (json[i] != ',') return std::nullopt;
        ++i;
    }
}

std::vector<std::string> text_list(const std::string& json) {
    if (auto plain = plain_text_list(json)) return std::move(*plain);
    auto v = records::read<std::vector<std::string>>(std::string_view(json));
    return v ? std::move(*v) : std::vector<std::string>();
}

template <class T>
T option_record(const std::optional<std::string>& json) {
    if (!json) return T{};
    auto v = records::read<T>(std::string_view(*json));
    return v ? std::move(*v) : T{};
}

// Profiles made in bulk or from one template tend to carry the same option text; a list decodes
// each distinct text of a column once in a row and copies the record after that.
template <class T>
struct OptionMemo {
    std::optional<std::string> text;
    T value{};
    bool filled = false;

    T get(const std::optional<std::string>& json) {
        if (!filled || json != text) {
            value = option_record<T>(json);
            text = json;
            filled = true;
        }
        return value;
    }
};

struct ServerMemo {
    OptionMemo<models::SshOptions> ssh;
    OptionMemo<models::ConsoleOptions> console;
    OptionMemo<models::ServerAppearance> appearance;
    OptionMemo<models::MonitoringLinks> monitoring;
};

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

Result<std::string> encode_list(const std::vector<std::string>& list) {
    try {
        return records::write(list);
    } catch (const std::exception& e) {
        return fail(fmt::format("cannot encode a list as JSON: {}", e.what()));
    }
}

template <class T>
Result<std::string> encode_record(const T& value) {
    try {
        return records::write(value);
    } catch (const std::exception& e) {
        return fail(fmt::format("cannot encode an option record as JSON: {}", e.what()));
    }
}

constexpr std::string_view kSelectById = "SELECT * FROM servers WHERE id = ?1";

// Columns ?1..?17 of a new row; created_at and updated_at both take ?13.
constexpr std::string_view kInsert =
    "INSERT INTO servers (id, name, host, port, username, protocols_json, auth_type, "
    "private_key_path, tags_json, group_name, environment, notes, created_at, updated_at, "
    "ftp_port, rdp_port, vnc_port, anydesk_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?14, ?15, ?16, ?17)";

constexpr std::string_view kUpdate =
    "UPDATE servers SET name = ?2, host = ?3, port = ?4, username = ?5, protocols_json = ?6, "
    "auth_type = ?7, private_key_path = ?8, tags_json = ?9, group_name = ?10, environment = ?11, "
    "notes = ?12, updated_at = ?13, ftp_port = ?14, rdp_port = ?15, vnc_port = ?16, "
    "anydesk_id = ?17 WHERE id = ?1";

// The same 17 parameters serve the insert and the update.
Result<std::int64_t> write_row(Connection& c, std::string_view sql, std::string_view id,
                               const models::ServerInput& in, const std::string& protocols,
                               const std::string& tags, const std::string& now) {
    ROWS_TRY(q, Query::prepare(c, sql));
    ROWS_CHECK(q.bind(1, id));
    ROWS_CHECK(q.bind(2, in.name));
    ROWS_CHECK(q.bind(3, in.host));
    ROWS_CHECK(q.bind(4, static_cast<std::int64_t>(in.port)));
    ROWS_CHECK(q.bind(5, in.username));
    ROWS_CHECK(q.bind(6, protocols));
    ROWS_CHECK(q.bind(7, in.auth_type));
    ROWS_CHECK(q.bind(8, in.private_key_path));
    ROWS_CHECK(q.bind(9, tags));
    ROWS_CHECK(q.bind(10, in.group_name));
    ROWS_CHECK(q.bind(11, in.environment));
    ROWS_CHECK(q.bind(12, in.notes));
    ROWS_CHECK(q.bind(13, now));
    ROWS_CHECK(q.bind(14, in.ftp_port));
    ROWS_CHECK(q.bind(15, in.rdp_port));
    ROWS_CHECK(q.bind(16, in.vnc_port));
    ROWS_CHECK(q.bind(17, in.anydesk_id));
    return q.run();
}

Status store_option(Connection& c, std::string_view sql, std::string_view id,
                    const std::string& json) {
    ROWS_TRY(changed, execute(c, sql, {id, json}));
    (void)changed;
    return {};
}

}  // namespace

namespace {

// Fills `s` from the row; columns are read in the order of the table, which keeps the lookups by
// name short.
Status decode_server(const Row& row, models::Server& s, ServerMemo& memo) {
    ROWS_TRY(id, row.text("id"));
    ROWS_TRY(name, row.text("name"));
    ROWS_TRY(host, row.text("host"));
    ROWS_TRY(port, row.port("port"));
    ROWS_TRY(ftp_port, row.optional_port("ftp_port"));
    ROWS_TRY(rdp_port, row.optional_port("rdp_port"));
    ROWS_TRY(vnc_port, row.optional_port("vnc_port"));
    ROWS_TRY(username, row.text("username"));
    ROWS_TRY(protocols, row.text("protocols_json"));
    ROWS_TRY(auth_type, row.text("auth_type"));
    ROWS_TRY(private_key_path, row.optional_text("private_key_path"));
    ROWS_TRY(tags, row.text("tags_json"));
    ROWS_TRY(group_name, row.optional_text("group_name"));
    ROWS_TRY(environment, row.text("environment"));
    ROWS_TRY(notes, row.optional_text("notes"));
    ROWS_TRY(created_at, row.text("created_at"));
    ROWS_TRY(updated_at, row.text("updated_at"));
    ROWS_TRY(anydesk_id, row.optional_text("anydesk_id"));
    ROWS_TRY(ssh_options, row.optional_text("ssh_options_json"));
    ROWS_TRY(console_options, row.optional_text("console_options_json"));
    ROWS_TRY(appearance, row.optional_text("appearance_json"));
    ROWS_TRY(monitoring_links, row.optional_text("monitoring_links_json"));
    s.id = std::move(id);
    s.name = std::move(name);
    s.host = std::move(host);
    s.port = port;
    s.ftp_port = ftp_port;
    s.rdp_port = rdp_port;
    s.vnc_port = vnc_port;
    s.anydesk_id = std::move(anydesk_id);
    s.username = std::move(username);
    s.protocols = text_list(protocols);
    s.auth_type = std::move(auth_type);
    s.private_key_path = std::move(private_key_path);
    s.tags = text_list(tags);
    s.group_name = std::move(group_name);
    s.environment = std::move(environment);
    s.notes = std::move(notes);
    s.created_at = std::move(created_at);
    s.updated_at = std::move(updated_at);
    s.ssh_options = memo.ssh.get(ssh_options);
    s.console_options = memo.console.get(console_options);
    s.appearance = memo.appearance.get(appearance);
    s.monitoring_links = memo.monitoring.get(monitoring_links);
    return {};
}

}  // namespace

Result<models::Server> row_to_server(const Row& row) {
    models::Server s;
    ServerMemo memo;
    ROWS_CHECK(decode_server(row, s, memo));
    return s;
}

namespace {

// The sort key of one profile, kept small so that sorting touches little memory.
struct ListKey {
    const std::string* group;  // null when ungrouped
    std::string_view name;
    std::size_t index;
};

unsigned char ascii_fold(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// ORDER BY group_name IS NULL, group_name, name COLLATE NOCASE: SQLite's BINARY collation is a
// byte comparison, its NOCASE one folds only the ASCII letters.
bool key_before(const ListKey& a, const ListKey& b) {
    if ((a.group == nullptr) != (b.group == nullptr)) return a.group != nullptr;
    if (a.group != nullptr) {
        int c = a.group->compare(*b.group);
        if (c != 0) return c < 0;
    }
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
        [](char x, char y) { return ascii_fold(x) < ascii_fold(y); });
}

ListKey list_key(const models::Server& s, std::size_t index) {
    return {s.group_name ? &*s.group_name : nullptr, s.name, index};
}

}  // namespace

Result<std::vector<models::Server>> list_servers(Connection& c) {
    // Sorting the decoded profiles here costs far less than letting SQLite sort the
    // wide rows, and gives the same order (equal keys keep the order of the table).
    ROWS_TRY(count, c.query_int64("SELECT COUNT(*) FROM servers"));
    ROWS_TRY(q, Query::prepare(c, "SELECT * FROM servers"));
    ServerMemo memo;
    std::vector<models::Server> rows;
    rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (;;) {
        ROWS_TRY(more, q.step());
        if (!more) break;
        auto st = decode_server(q.row(), rows.emplace_back(), memo);
        if (!st) return std::unexpected(st.error().context("cannot read a server row"));
    }
    std::vector<ListKey> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keys.push_back(list_key(rows[i], i));
    std::stable_sort(keys.begin(), keys.end(), key_before);
    std::vector<models::Server> out;
    out.reserve(rows.size());
    for (const auto& key : keys)
        out.push_back(std::move(rows[key.index]));
    return out;
}

Result<std::optional<models::Server>> read_server_row(Connection& c, std::string_view id) {
    ROWS_TRY(q, Query::prepare(c, kSelectById));
    ROWS_CHECK(q.bind(1, id));
    ROWS_TRY(found, q.step());
    if (!found) return std::optional<models::Server>();
    auto server = row_to_server(q.row());
    if (!server) return std::unexpected(server.error().context("cannot read the server row"));
    return std::optional<models::Server>(std::move(*server));
}

Result<std::optional<models::Server>> load_profile(Connection& c, std::string_view id) {
    ROWS_TRY(server, read_server_row(c, id));
    if (server) ROWS_CHECK(checked_profile(*server));
    return server;
}

Status validate_connection_target(std::string_view host, std::string_view username) {
    const std::array<std::pair<std::string_view, std::string_view>, 2> fields = {
        std::pair{std::string_view("host"), host},
        std::pair{std::string_view("username"), username}};
    for (const auto& [field, value] : fields) {
        if (!value.empty() && value.front() == '-')
            return fail(fmt::format("{} must not start with '-'", field));
        if (models::text::has_control_or_whitespace(value))
            return fail(fmt::format("{} must not contain whitespace or control characters", field));
        if (field == "host" && value.find('@') != std::string_view::npos)
            return fail("host must not contain '@'");
    }
    return {};
}

Status checked_profile(const models::Server& server) {
    auto st = validate_connection_target(server.host, server.username);
    if (!st)
        return fail(fmt::format("stored server profile '{}' is unsafe: {}; edit or delete it",
                                server.name, st.error().message()));
    return {};
}

Result<std::uint64_t> count_servers(Connection& c) {
    ROWS_TRY(n, c.query_int64("SELECT COUNT(*) FROM servers"));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

Result<std::unordered_set<std::string>> server_ids(Connection& c) {
    ROWS_TRY(q, Query::prepare(c, "SELECT id FROM servers"));
    std::unordered_set<std::string> out;
    for (;;) {
        ROWS_TRY(more, q.step());
        if (!more) break;
        ROWS_TRY(id, q.row().text("id"));
        out.insert(std::move(id));
    }
    return out;
}

Result<std::vector<std::string>> tunnel_ids_for_server(Connection& c, std::string_view server_id) {
    ROWS_TRY(q, Query::prepare(c, "SELECT id FROM tunnels WHERE server_id = ?1"));
    ROWS_CHECK(q.bind(1, server_id));
    std::vector<std::string> out;
    for (;;) {
        ROWS_TRY(more, q.step());
        if (!more) break;
        ROWS_TRY(id, q.row().text("id"));
        out.push_back(std::move(id));
    }
    return out;
}

Status validate_server_input(const models::ServerInput& in) {
    using models::text::trim;
    if (trim(in.name).empty() || trim(in.host).empty() || trim(in.username).empty())
        return fail("name, host and username are required");
    ROWS_CHECK(validate_connection_target(in.host, in.username));
    if (in.port == 0) return fail("SSH port must be between 1 and 65535");
    const std::array<std::pair<std::string_view, const std::optional<std::uint16_t>*>, 3> ports = {
        std::pair{std::string_view("FTP"), &in.ftp_port},
        std::pair{std::string_view("RDP"), &in.rdp_port},
        std::pair{std::string_view("VNC"), &in.vnc_port}};
    for (const auto& [label, port] : ports)
        if (port->has_value() && **port == 0)
            return fail(fmt::format("{} port must be between 1 and 65535", label));
    if (in.auth_type != "password" && in.auth_type != "key")
        return fail("unsupported authentication type");
    if (in.protocols.empty()) return fail("at least one protocol is required");
    static constexpr std::array<std::string_view, 8> kProtocols = {
        "ssh", "sftp", "ftp", "rdp", "vnc", "telnet", "serial", "anydesk"};
    for (const auto& p : in.protocols)
        if (std::find(kProtocols.begin(), kProtocols.end(), p) == kProtocols.end())
            return fail(fmt::format("unsupported protocol: {}", p));
    if (in.anydesk_id)
        if (auto msg = anydesk_adapter::validate_target(*in.anydesk_id)) return fail(*msg);
    if (contains(in.protocols, "anydesk") && !in.anydesk_id)
        return fail("AnyDesk needs an AnyDesk ID or alias");
    if (in.console_options) {
        if (auto msg = in.console_options->validate()) return fail(*msg);
        if (contains(in.protocols, "serial") && !in.console_options->serial)
            return fail("a serial console needs a serial port");
    }
    if (in.appearance)
        if (auto msg = in.appearance->validate()) return fail(*msg);
    if (in.monitoring_links)
        if (auto msg = in.monitoring_links->validate()) return fail(*msg);
    if (contains(in.protocols, "ftp") && in.auth_type != "password")
        return fail("FTP profiles require password authentication");
    if (trim(in.environment).empty()) return fail("an environment is required");
    return {};
}

Result<std::string> upsert_server(Connection& c, const models::ServerInput& in) {
    if (in.ssh_options)
        if (auto msg = in.ssh_options->validate()) return fail(*msg);
    if (in.console_options)
        if (auto msg = in.console_options->validate()) return fail(*msg);
    if (in.appearance)
        if (auto msg = in.appearance->validate()) return fail(*msg);
    if (in.monitoring_links)
        if (auto msg = in.monitoring_links->validate()) return fail(*msg);

    ROWS_TRY(protocols, encode_list(in.protocols));
    ROWS_TRY(tags, encode_list(in.tags));
    std::string now = time::store_now();

    std::string id;
    if (in.id) {
        id = *in.id;
        ROWS_TRY(changed, write_row(c, kUpdate, id, in, protocols, tags, now));
        if (changed == 0) {
            ROWS_TRY(inserted, write_row(c, kInsert, id, in, protocols, tags, now));
            (void)inserted;
        }
    } else {
        id = uuid_v4();
        ROWS_TRY(inserted, write_row(c, kInsert, id, in, protocols, tags, now));
        (void)inserted;
    }

    if (in.ssh_options) {
        ROWS_TRY(json, encode_record(*in.ssh_options));
        ROWS_CHECK(store_option(c, "UPDATE servers SET ssh_options_json=?2 WHERE id=?1", id, json));
    }
    if (in.console_options) {
        ROWS_TRY(json, encode_record(*in.console_options));
        ROWS_CHECK(
            store_option(c, "UPDATE servers SET console_options_json=?2 WHERE id=?1", id, json));
    }
    if (in.appearance) {
        ROWS_TRY(json, encode_record(*in.appearance));
        ROWS_CHECK(store_option(c, "UPDATE servers SET appearance_json=?2 WHERE id=?1", id, json));
    }
    if (in.monitoring_links) {
        ROWS_TRY(json, encode_record(*in.monitoring_links));
        ROWS_CHECK(
            store_option(c, "UPDATE servers SET monitoring_links_json=?2 WHERE id=?1", id, json));
    }
    return id;
}

Status record_credential(Connection& c, std::string_view server_id, std::string_view secret_ref,
                         std::string_view auth_type) {
    ROWS_TRY(deleted, execute(c, "DELETE FROM credentials WHERE server_id = ?1", {server_id}));
    (void)deleted;
    std::string id = uuid_v4();
    std::string now = time::store_now();
    ROWS_TRY(inserted,
             execute(c,
                     "INSERT INTO credentials (id, server_id, secret_ref, auth_type, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {id, server_id, secret_ref, auth_type, now}));
    (void)inserted;
    return {};
}

Result<bool> credential_exists(Connection& c, std::string_view server_id,
                               std::string_view secret_ref, std::string_view auth_type) {
    ROWS_TRY(q, Query::prepare(c,
                               "SELECT EXISTS(SELECT 1 FROM credentials WHERE server_id = ?1 AND "
                               "secret_ref = ?2 AND auth_type = ?3) AS found"));
    ROWS_CHECK(q.bind(1, server_id));
    ROWS_CHECK(q.bind(2, secret_ref));
    ROWS_CHECK(q.bind(3, auth_type));
    ROWS_TRY(row, q.step());
    if (!row) return false;
    ROWS_TRY(found, q.row().integer("found"));
    return found != 0;
}

Status delete_server_rows(Connection& c, std::string_view server_id) {
    static constexpr std::array<std::string_view, 5> kStatements = {
        "DELETE FROM tunnel_policies WHERE tunnel_id IN "
        "(SELECT id FROM tunnels WHERE server_id = ?1)",
        "DELETE FROM tunnels WHERE server_id = ?1", "DELETE FROM credentials WHERE server_id = ?1",
        "DELETE FROM terminal_history WHERE server_id = ?1", "DELETE FROM servers WHERE id = ?1"};
    for (std::string_view sql : kStatements) {
        ROWS_TRY(changed, execute(c, sql, {server_id}));
        (void)changed;
    }
    return {};
}

}  // namespace klv::database
