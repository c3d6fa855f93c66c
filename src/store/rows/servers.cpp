#include "store/rows/servers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "models/anydesk_target.hpp"
#include "models/text_rules.hpp"

namespace klv::database {

namespace {

// The common case of a stored list, a compact array of plain strings such as ["ssh","sftp"], read
// without the general reader: `add(item)` for each item, a view into `json`, until it returns
// false. False when the text has any other shape or `add` stopped.
template <class Add>
bool scan_plain_text_list(std::string_view json, Add add) {
    if (json.size() < 2 || json.front() != '[' || json.back() != ']') return false;
    std::size_t i = 1;
    const std::size_t end = json.size() - 1;
    if (i == end) return true;
    for (;;) {
        if (json[i] != '"') return false;
        std::size_t close = i + 1;
        while (close < end && json[close] != '"') {
            unsigned char c = static_cast<unsigned char>(json[close]);
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
            ++close;
        }
        if (close >= end) return false;
        if (!add(json.substr(i + 1, close - i - 1))) return false;
        i = close + 1;
        if (i == end) return true;
        if (json[i] != ',') return false;
        ++i;
    }
}

// The plain list as a vector; nothing when the text has any other shape. Items are std::string,
// or std::string_view into `json`.
template <class Item>
std::optional<std::vector<Item>> plain_text_list(std::string_view json) {
    std::vector<Item> out;
    if (json.size() > 2)
        out.reserve(static_cast<std::size_t>(std::count(json.begin(), json.end(), ',')) + 1);
    if (!scan_plain_text_list(json, [&](std::string_view item) {
            out.emplace_back(item);
            return true;
        }))
        return std::nullopt;
    return out;
}

std::vector<std::string> text_list(std::string_view json) {
    if (auto plain = plain_text_list<std::string>(json)) return std::move(*plain);
    auto v = records::read<std::vector<std::string>>(json);
    return v ? std::move(*v) : std::vector<std::string>();
}

// A NULL column or one that does not decode gives the record's default.
template <class T>
T option_record(std::optional<std::string_view> json) {
    if (!json) return T{};
    auto v = records::read<T>(*json);
    return v ? std::move(*v) : T{};
}

// Profiles made in bulk or from one template tend to carry the same option text; a list decodes
// each distinct text of a column once in a row and copies the record after that. It lives for
// one list only.
template <class T>
struct OptionMemo {
    std::string text;
    T value{};
    bool filled = false;

    void read_into(T& out, std::optional<std::string_view> json) {
        if (!json) {
            out = T{};
            return;
        }
        if (!filled || *json != text) {
            value = option_record<T>(json);
            text.assign(*json);
            filled = true;
        }
        out = value;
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

// Columns ?1..?21 of a new row; created_at and updated_at both take ?13.
constexpr std::string_view kInsert =
    "INSERT INTO servers (id, name, host, port, username, protocols_json, auth_type, "
    "private_key_path, tags_json, group_name, environment, notes, created_at, updated_at, "
    "ftp_port, rdp_port, vnc_port, anydesk_id, ssh_options_json, console_options_json, "
    "appearance_json, monitoring_links_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?14, ?15, ?16, ?17, "
    "?18, ?19, ?20, ?21)";

// An option record the input leaves out (NULL) keeps the one stored.
constexpr std::string_view kUpdate =
    "UPDATE servers SET name = ?2, host = ?3, port = ?4, username = ?5, protocols_json = ?6, "
    "auth_type = ?7, private_key_path = ?8, tags_json = ?9, group_name = ?10, environment = ?11, "
    "notes = ?12, updated_at = ?13, ftp_port = ?14, rdp_port = ?15, vnc_port = ?16, "
    "anydesk_id = ?17, ssh_options_json = COALESCE(?18, ssh_options_json), "
    "console_options_json = COALESCE(?19, console_options_json), "
    "appearance_json = COALESCE(?20, appearance_json), "
    "monitoring_links_json = COALESCE(?21, monitoring_links_json) WHERE id = ?1";

// The option records an input brings, as stored; none for a record it leaves out.
struct OptionTexts {
    std::optional<std::string> ssh, console, appearance, monitoring;
};

template <class T>
Result<std::optional<std::string>> encode_present(const std::optional<T>& value) {
    if (!value) return std::optional<std::string>();
    return std::optional<std::string>(KLV_TRY(encode_record(*value)));
}

// The same 21 parameters serve the insert and the update: one statement writes the row with its
// option records.
Result<std::int64_t> write_row(Connection& c, std::string_view sql, std::string_view id,
                               const models::ServerInput& in, const std::string& protocols,
                               const std::string& tags, const std::string& now,
                               const OptionTexts& options) {
    auto q = KLV_TRY(c.prepare(sql));
    KLV_TRY(q.bind(1, id));
    KLV_TRY(q.bind(2, in.name));
    KLV_TRY(q.bind(3, in.host));
    KLV_TRY(q.bind(4, static_cast<std::int64_t>(in.port)));
    KLV_TRY(q.bind(5, in.username));
    KLV_TRY(q.bind(6, protocols));
    KLV_TRY(q.bind(7, in.auth_type));
    KLV_TRY(q.bind(8, in.private_key_path));
    KLV_TRY(q.bind(9, tags));
    KLV_TRY(q.bind(10, in.group_name));
    KLV_TRY(q.bind(11, in.environment));
    KLV_TRY(q.bind(12, in.notes));
    KLV_TRY(q.bind(13, now));
    KLV_TRY(q.bind(14, in.ftp_port));
    KLV_TRY(q.bind(15, in.rdp_port));
    KLV_TRY(q.bind(16, in.vnc_port));
    KLV_TRY(q.bind(17, in.anydesk_id));
    KLV_TRY(q.bind(18, options.ssh));
    KLV_TRY(q.bind(19, options.console));
    KLV_TRY(q.bind(20, options.appearance));
    KLV_TRY(q.bind(21, options.monitoring));
    KLV_TRY(q.run());
    return q.changes();
}

}  // namespace

namespace {

// The positions of the columns a profile is read from, looked up once per statement.
struct ServerColumns {
    int id, name, host, port, ftp_port, rdp_port, vnc_port, username, protocols, auth_type,
        private_key_path, tags, group_name, environment, notes, created_at, updated_at, anydesk_id,
        ssh_options, console_options, appearance, monitoring_links;

    static Result<ServerColumns> of(const sqlite::Row& row) {
        ServerColumns c{};
        // In the order of the table, which keeps the lookups by name short.
        const std::pair<int ServerColumns::*, std::string_view> names[] = {
            {&ServerColumns::id, "id"},
            {&ServerColumns::name, "name"},
            {&ServerColumns::host, "host"},
            {&ServerColumns::port, "port"},
            {&ServerColumns::ftp_port, "ftp_port"},
            {&ServerColumns::rdp_port, "rdp_port"},
            {&ServerColumns::vnc_port, "vnc_port"},
            {&ServerColumns::username, "username"},
            {&ServerColumns::protocols, "protocols_json"},
            {&ServerColumns::auth_type, "auth_type"},
            {&ServerColumns::private_key_path, "private_key_path"},
            {&ServerColumns::tags, "tags_json"},
            {&ServerColumns::group_name, "group_name"},
            {&ServerColumns::environment, "environment"},
            {&ServerColumns::notes, "notes"},
            {&ServerColumns::created_at, "created_at"},
            {&ServerColumns::updated_at, "updated_at"},
            {&ServerColumns::anydesk_id, "anydesk_id"},
            {&ServerColumns::ssh_options, "ssh_options_json"},
            {&ServerColumns::console_options, "console_options_json"},
            {&ServerColumns::appearance, "appearance_json"},
            {&ServerColumns::monitoring_links, "monitoring_links_json"},
        };
        for (const auto& [member, name] : names) {
            auto index = KLV_TRY(row.index(name));
            c.*member = index;
        }
        return c;
    }
};

// Fills `s` from the row. Every column is checked before the record is touched, so a row that
// fails leaves `s` as it was.
Status decode_server(const sqlite::Row& row, const ServerColumns& col, models::Server& s,
                     ServerMemo& memo) {
    // Views into the row, copied into the record once every column has passed its check.
    auto id = KLV_TRY(row.view_at(col.id, "id"));
    auto name = KLV_TRY(row.view_at(col.name, "name"));
    auto host = KLV_TRY(row.view_at(col.host, "host"));
    auto port = KLV_TRY(row.port_at(col.port, "port"));
    auto ftp_port = KLV_TRY(row.optional_port_at(col.ftp_port, "ftp_port"));
    auto rdp_port = KLV_TRY(row.optional_port_at(col.rdp_port, "rdp_port"));
    auto vnc_port = KLV_TRY(row.optional_port_at(col.vnc_port, "vnc_port"));
    auto username = KLV_TRY(row.view_at(col.username, "username"));
    auto protocols = KLV_TRY(row.view_at(col.protocols, "protocols_json"));
    auto auth_type = KLV_TRY(row.view_at(col.auth_type, "auth_type"));
    auto private_key_path = KLV_TRY(row.optional_view_at(col.private_key_path, "private_key_path"));
    auto tags = KLV_TRY(row.view_at(col.tags, "tags_json"));
    auto group_name = KLV_TRY(row.optional_view_at(col.group_name, "group_name"));
    auto environment = KLV_TRY(row.view_at(col.environment, "environment"));
    auto notes = KLV_TRY(row.optional_view_at(col.notes, "notes"));
    auto created_at = KLV_TRY(row.view_at(col.created_at, "created_at"));
    auto updated_at = KLV_TRY(row.view_at(col.updated_at, "updated_at"));
    auto anydesk_id = KLV_TRY(row.optional_view_at(col.anydesk_id, "anydesk_id"));
    auto ssh_options = KLV_TRY(row.optional_view_at(col.ssh_options, "ssh_options_json"));
    auto console_options =
        KLV_TRY(row.optional_view_at(col.console_options, "console_options_json"));
    auto appearance = KLV_TRY(row.optional_view_at(col.appearance, "appearance_json"));
    auto monitoring_links =
        KLV_TRY(row.optional_view_at(col.monitoring_links, "monitoring_links_json"));
    auto assign = [](std::optional<std::string>& out, std::optional<std::string_view> text) {
        if (text)
            out.emplace(*text);
        else
            out.reset();
    };
    s.id.assign(id);
    s.name.assign(name);
    s.host.assign(host);
    s.port = port;
    s.ftp_port = ftp_port;
    s.rdp_port = rdp_port;
    s.vnc_port = vnc_port;
    assign(s.anydesk_id, anydesk_id);
    s.username.assign(username);
    s.protocols = text_list(protocols);
    s.auth_type.assign(auth_type);
    assign(s.private_key_path, private_key_path);
    s.tags = text_list(tags);
    assign(s.group_name, group_name);
    s.environment.assign(environment);
    assign(s.notes, notes);
    s.created_at.assign(created_at);
    s.updated_at.assign(updated_at);
    memo.ssh.read_into(s.ssh_options, ssh_options);
    memo.console.read_into(s.console_options, console_options);
    memo.appearance.read_into(s.appearance, appearance);
    memo.monitoring.read_into(s.monitoring_links, monitoring_links);
    return {};
}

}  // namespace

Result<models::Server> row_to_server(const sqlite::Row& row) {
    auto columns = KLV_TRY(ServerColumns::of(row));
    models::Server s;
    ServerMemo memo;
    KLV_TRY(decode_server(row, columns, s, memo));
    return s;
}

void ListingOrder::reserve(std::size_t profiles) {
    entries_.reserve(profiles);
}

void ListingOrder::add(std::optional<std::string_view> group_name, std::string_view name) {
    std::uint32_t group = kUngrouped;
    if (group_name) {
        auto it = groups_.find(*group_name);
        if (it == groups_.end()) {
            it = groups_.emplace(std::string(*group_name), group_names_.size()).first;
            group_names_.push_back(it->first);
        }
        group = it->second;
    }
    const std::size_t at = names_.size();
    names_.append(name);
    std::transform(names_.begin() + static_cast<std::ptrdiff_t>(at), names_.end(),
                   names_.begin() + static_cast<std::ptrdiff_t>(at), ascii::lower);
    entries_.push_back({at, static_cast<std::uint32_t>(name.size()), group});
}

std::vector<std::uint32_t> ListingOrder::take() {
    // ORDER BY group_name IS NULL, group_name, name COLLATE NOCASE: SQLite's BINARY collation is
    // a byte comparison, its NOCASE one folds only the ASCII letters. Few distinct groups serve
    // many profiles: each distinct name is ranked once.
    std::vector<std::uint32_t> by_name(group_names_.size());
    std::iota(by_name.begin(), by_name.end(), 0);
    std::sort(by_name.begin(), by_name.end(),
              [&](std::uint32_t a, std::uint32_t b) { return group_names_[a] < group_names_[b]; });
    std::vector<std::uint32_t> rank(group_names_.size());
    for (std::size_t r = 0; r < by_name.size(); ++r)
        rank[by_name[r]] = static_cast<std::uint32_t>(r);
    const auto ungrouped = static_cast<std::uint32_t>(group_names_.size());
    const auto rank_of = [&](const Entry& e) {
        return e.group == kUngrouped ? ungrouped : rank[e.group];
    };

    // The keys go to the range of their group (in table order), and each range is sorted by name.
    struct Key {
        std::string_view name;
        std::uint32_t index;  // the position in the table, which orders equal names
    };
    // Ranks 0 .. ungrouped; next[r + 2] counts rank r, and after the sums next[r + 1] is where
    // the range of rank r begins.
    const std::size_t ranks = group_names_.size() + 1;
    std::vector<std::size_t> next(ranks + 2, 0);
    for (const Entry& e : entries_)
        ++next[rank_of(e) + 2];
    for (std::size_t g = 2; g < next.size(); ++g)
        next[g] += next[g - 1];
    std::vector<Key> keys(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        keys[next[rank_of(e) + 1]++] = {std::string_view(names_).substr(e.name_at, e.name_size),
                                        static_cast<std::uint32_t>(i)};
    }
    // next[r + 1] is now where the range of rank r ends: rank r spans next[r] .. next[r + 1].
    for (std::size_t g = 0; g < ranks; ++g)
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(next[g]),
                  keys.begin() + static_cast<std::ptrdiff_t>(next[g + 1]),
                  [](const Key& a, const Key& b) {
                      if (int c = a.name.compare(b.name); c != 0) return c < 0;
                      return a.index < b.index;
                  });
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const Key& key : keys)
        order.push_back(key.index);
    *this = ListingOrder();
    return order;
}

namespace {

// Puts rows[order[k]] at position k, moving every profile once.
template <class Record>
void apply_order(std::vector<Record>& rows, std::vector<std::uint32_t> order) {
    constexpr auto kPlaced = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t start = 0; start < rows.size(); ++start) {
        if (order[start] == kPlaced || order[start] == start) continue;
        Record held = std::move(rows[start]);
        std::size_t to = start;
        for (;;) {
            std::size_t from = order[to];
            order[to] = kPlaced;
            if (from == start) {
                rows[to] = std::move(held);
                break;
            }
            rows[to] = std::move(rows[from]);
            to = from;
        }
    }
}

// Every row that `sql` yields, in the table's order: `expect(rows)` first with the number of
// rows, then `decode(row)` for each.
template <class Expect, class Decode>
Status scan_rows(Connection& c, std::string_view sql, Expect expect, Decode decode) {
    auto count = KLV_TRY(c.query_int64("SELECT COUNT(*) FROM servers"));
    expect(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    auto q = KLV_TRY(c.prepare(sql));
    const sqlite::Row row = q.row();
    for (;;) {
        auto more = KLV_TRY(q.step());
        if (!more) return {};
        if (auto st = decode(row); !st)
            return std::unexpected(st.error().context("cannot read a server row"));
    }
}

// Memory for the text and the lists of one listing, taken from blocks that never move.
class Arena {
  public:
    explicit Arena(std::vector<std::unique_ptr<std::byte[]>>& blocks) : blocks_(blocks) {}

    std::string_view copy(std::string_view text) {
        if (text.empty()) return {};
        auto* p = static_cast<char*>(take(text.size(), 1));
        std::memcpy(p, text.data(), text.size());
        return {p, text.size()};
    }

    std::span<const std::string_view> copy_list(std::span<const std::string_view> items) {
        if (items.empty()) return {};
        auto* out = static_cast<std::string_view*>(
            take(items.size() * sizeof(std::string_view), alignof(std::string_view)));
        for (std::size_t i = 0; i < items.size(); ++i)
            new (out + i) std::string_view(copy(items[i]));
        return {out, items.size()};
    }

  private:
    static constexpr std::size_t kBlock = 64 * 1024;

    void* take(std::size_t size, std::size_t align) {
        std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
        if (next_ == nullptr || pad + size > left_) {
            // A fresh block is aligned for any type.
            const std::size_t block = std::max(size, kBlock);
            next_ = blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(block)).get();
            left_ = block;
            pad = 0;
        }
        void* p = next_ + pad;
        next_ += pad + size;
        left_ -= pad + size;
        return p;
    }

    std::vector<std::unique_ptr<std::byte[]>>& blocks_;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
};

// The list decoding of text_list, as views that stay valid until the next read or the text goes.
class ListReader {
  public:
    std::span<const std::string_view> read(std::string_view json) {
        // The usual lists are short and plain: views into the text itself.
        std::size_t n = 0;
        if (scan_plain_text_list(json, [&](std::string_view item) {
                if (n == short_.size()) return false;
                short_[n++] = item;
                return true;
            }))
            return {short_.data(), n};
        if (auto plain = plain_text_list<std::string_view>(json)) {
            views_ = std::move(*plain);
            return views_;
        }
        auto v = records::read<std::vector<std::string>>(json);
        if (!v) return {};
        owned_ = std::move(*v);
        views_.assign(owned_.begin(), owned_.end());
        return views_;
    }

  private:
    std::array<std::string_view, 8> short_;
    std::vector<std::string_view> views_;
    std::vector<std::string> owned_;
};

// The columns of a summary, in the order in which decode_server checks them.
constexpr std::string_view kSelectSummaries =
    "SELECT id, name, host, port, username, protocols_json, tags_json, group_name, environment, "
    "ftp_port FROM servers";

}  // namespace

Result<std::vector<models::Server>> list_servers(Connection& c) {
    ServerMemo memo;
    std::optional<ServerColumns> columns;  // looked up with the first row
    std::vector<models::Server> rows;
    ListingOrder order;
    KLV_TRY(scan_rows(
        c, "SELECT * FROM servers",
        [&](std::size_t n) {
            rows.reserve(n);
            order.reserve(n);
        },
        [&](const sqlite::Row& row) -> Status {
            if (!columns) columns = KLV_TRY(ServerColumns::of(row));
            models::Server& s = rows.emplace_back();
            KLV_TRY(decode_server(row, *columns, s, memo));
            order.add(s.group_name, s.name);
            return {};
        }));
    // Sorting the decoded profiles here costs far less than letting SQLite sort the wide rows,
    // and gives the same order.
    apply_order(rows, order.take());
    return rows;
}

Status scan_server_summaries(Connection& c, const std::function<void(std::size_t rows)>& expect,
                             const std::function<Status(const ServerSummary&)>& visit) {
    ListReader protocols_list, tags_list;
    return scan_rows(c, kSelectSummaries, expect, [&](const sqlite::Row& row) -> Status {
        // decode_server's checks and decoding for these columns.
        auto id = KLV_TRY(row.view_at(0, "id"));
        auto name = KLV_TRY(row.view_at(1, "name"));
        auto host = KLV_TRY(row.view_at(2, "host"));
        auto port = KLV_TRY(row.port_at(3, "port"));
        auto username = KLV_TRY(row.view_at(4, "username"));
        auto protocols = KLV_TRY(row.view_at(5, "protocols_json"));
        auto tags = KLV_TRY(row.view_at(6, "tags_json"));
        auto group_name = KLV_TRY(row.optional_view_at(7, "group_name"));
        auto environment = KLV_TRY(row.view_at(8, "environment"));
        auto ftp_port = KLV_TRY(row.optional_port_at(9, "ftp_port"));
        return visit({id, name, host, port, ftp_port, username, protocols_list.read(protocols),
                      tags_list.read(tags), group_name, environment});
    });
}

Result<ServerSummaries> list_server_summaries(Connection& c) {
    ServerSummaries out;
    Arena arena(out.storage_);
    ListingOrder order;
    KLV_TRY(scan_server_summaries(
        c,
        [&](std::size_t n) {
            out.rows_.reserve(n);
            order.reserve(n);
        },
        [&](const ServerSummary& s) -> Status {
            ServerSummary& copy = out.rows_.emplace_back();
            copy.id = arena.copy(s.id);
            copy.name = arena.copy(s.name);
            copy.host = arena.copy(s.host);
            copy.port = s.port;
            copy.ftp_port = s.ftp_port;
            copy.username = arena.copy(s.username);
            copy.protocols = arena.copy_list(s.protocols);
            copy.tags = arena.copy_list(s.tags);
            if (s.group_name) copy.group_name = arena.copy(*s.group_name);
            copy.environment = arena.copy(s.environment);
            order.add(s.group_name, s.name);
            return {};
        }));
    apply_order(out.rows_, order.take());
    return out;
}

Result<std::optional<models::Server>> read_server_row(Connection& c, std::string_view id) {
    auto q = KLV_TRY(c.prepare(kSelectById));
    KLV_TRY(q.bind(1, id));
    auto found = KLV_TRY(q.step());
    if (!found) return std::optional<models::Server>();
    auto server = row_to_server(q.row());
    if (!server) return std::unexpected(server.error().context("cannot read the server row"));
    return std::optional<models::Server>(std::move(*server));
}

Result<std::optional<models::Server>> load_profile(Connection& c, std::string_view id) {
    auto server = KLV_TRY(read_server_row(c, id));
    if (server) KLV_TRY(checked_profile(*server));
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
        return refuse_setting(
            fmt::format("stored server profile '{}' is unsafe: {}; edit or delete it", server.name,
                        st.error().message()));
    return {};
}

Result<std::uint64_t> count_servers(Connection& c) {
    auto n = KLV_TRY(c.query_int64("SELECT COUNT(*) FROM servers"));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

Result<std::unordered_set<std::string>> server_ids(Connection& c) {
    auto q = KLV_TRY(c.prepare("SELECT id FROM servers"));
    std::unordered_set<std::string> out;
    for (;;) {
        auto more = KLV_TRY(q.step());
        if (!more) break;
        auto id = KLV_TRY(q.row().text("id"));
        out.insert(std::move(id));
    }
    return out;
}

Result<std::optional<std::string>> credential_ref(Connection& c, std::string_view server_id) {
    auto q = KLV_TRY(
        c.prepare("SELECT secret_ref FROM credentials WHERE server_id = ?1 ORDER BY id LIMIT 1"));
    KLV_TRY(q.bind(1, server_id));
    if (!KLV_TRY(q.step())) return std::optional<std::string>();
    return std::optional<std::string>(KLV_TRY(q.row().text("secret_ref")));
}

Result<std::vector<std::string>> tunnel_ids_for_server(Connection& c, std::string_view server_id) {
    auto q = KLV_TRY(c.prepare("SELECT id FROM tunnels WHERE server_id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    std::vector<std::string> out;
    for (;;) {
        auto more = KLV_TRY(q.step());
        if (!more) break;
        auto id = KLV_TRY(q.row().text("id"));
        out.push_back(std::move(id));
    }
    return out;
}

Status validate_server_input(const models::ServerInput& in) {
    using models::text::trim;
    if (trim(in.name).empty() || trim(in.host).empty() || trim(in.username).empty())
        return fail("name, host and username are required");
    KLV_TRY(validate_connection_target(in.host, in.username));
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

    auto protocols = KLV_TRY(encode_list(in.protocols));
    auto tags = KLV_TRY(encode_list(in.tags));
    const OptionTexts options{.ssh = KLV_TRY(encode_present(in.ssh_options)),
                              .console = KLV_TRY(encode_present(in.console_options)),
                              .appearance = KLV_TRY(encode_present(in.appearance)),
                              .monitoring = KLV_TRY(encode_present(in.monitoring_links))};
    std::string now = time::store_now();

    std::string id;
    if (in.id) {
        id = *in.id;
        auto changed = KLV_TRY(write_row(c, kUpdate, id, in, protocols, tags, now, options));
        if (changed == 0) {
            KLV_TRY(write_row(c, kInsert, id, in, protocols, tags, now, options));
        }
    } else {
        id = uuid_v4();
        KLV_TRY(write_row(c, kInsert, id, in, protocols, tags, now, options));
    }
    return id;
}

models::Server as_written(models::Server stored, const models::ServerInput& in) {
    // The columns of write_row, then the option records upsert_server stores when present.
    stored.name = in.name;
    stored.host = in.host;
    stored.port = in.port;
    stored.username = in.username;
    stored.protocols = in.protocols;
    stored.auth_type = in.auth_type;
    stored.private_key_path = in.private_key_path;
    stored.tags = in.tags;
    stored.group_name = in.group_name;
    stored.environment = in.environment;
    stored.notes = in.notes;
    stored.ftp_port = in.ftp_port;
    stored.rdp_port = in.rdp_port;
    stored.vnc_port = in.vnc_port;
    stored.anydesk_id = in.anydesk_id;
    if (in.ssh_options) stored.ssh_options = *in.ssh_options;
    if (in.console_options) stored.console_options = *in.console_options;
    if (in.appearance) stored.appearance = *in.appearance;
    if (in.monitoring_links) stored.monitoring_links = *in.monitoring_links;
    return stored;
}

Status record_credential(Connection& c, std::string_view server_id, std::string_view secret_ref,
                         std::string_view auth_type) {
    KLV_TRY(execute(c, "DELETE FROM credentials WHERE server_id = ?1", {server_id}));
    std::string id = uuid_v4();
    std::string now = time::store_now();
    KLV_TRY(execute(c,
                    "INSERT INTO credentials (id, server_id, secret_ref, auth_type, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    {id, server_id, secret_ref, auth_type, now}));
    return {};
}

Result<bool> credential_exists(Connection& c, std::string_view server_id,
                               std::string_view secret_ref, std::string_view auth_type) {
    auto q =
        KLV_TRY(c.prepare("SELECT EXISTS(SELECT 1 FROM credentials WHERE server_id = ?1 AND "
                          "secret_ref = ?2 AND auth_type = ?3) AS found"));
    KLV_TRY(q.bind(1, server_id));
    KLV_TRY(q.bind(2, secret_ref));
    KLV_TRY(q.bind(3, auth_type));
    auto row = KLV_TRY(q.step());
    if (!row) return false;
    auto found = KLV_TRY(q.row().integer("found"));
    return found != 0;
}

Status delete_server_rows(Connection& c, std::string_view server_id) {
    // Every row that names the server goes with it, whether or not its table cascades: a file
    // from an older build may enforce no foreign keys, and some tables have none. Another server's
    // route through this one is left alone: shortening it would connect that server directly.
    static constexpr std::array<std::string_view, 9> kStatements = {
        "DELETE FROM tunnel_policies WHERE tunnel_id IN "
        "(SELECT id FROM tunnels WHERE server_id = ?1)",
        "DELETE FROM tunnels WHERE server_id = ?1",
        "DELETE FROM credentials WHERE server_id = ?1",
        "DELETE FROM terminal_history WHERE server_id = ?1",
        "DELETE FROM server_route_hops WHERE server_id = ?1",
        "DELETE FROM alert_rules WHERE server_id = ?1",
        "DELETE FROM health_checks WHERE server_id = ?1",
        "DELETE FROM import_batch_servers WHERE server_id = ?1",
        "DELETE FROM servers WHERE id = ?1"};
    for (std::string_view sql : kStatements) {
        KLV_TRY(execute(c, sql, {server_id}));
    }
    return {};
}

}  // namespace klv::database
