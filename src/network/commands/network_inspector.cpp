#include "network/commands/network_inspector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "models/record.hpp"
#include "operations/marker_sections.hpp"
#include "operations/text_scan.hpp"

namespace klv::network_inspector {
namespace {

namespace st = script_text;
using service_inventory::section_text;

// The script sent to the server's shell, behind the token line that Markers::script puts first.
// It writes the marked sections that parse() reads, so the two change together.
constexpr std::string_view kScript = R"SH(
t() { if command -v timeout >/dev/null 2>&1; then timeout 10 "$@"; else "$@"; fi; }
has() { command -v "$1" >/dev/null 2>&1; }
echo "$_k@@LISTEN@@"
if has ss; then echo 'tool ss'; t ss -tulpn 2>/dev/null | head -n 502
elif has netstat; then echo 'tool netstat'; t netstat -tulpn 2>/dev/null | head -n 503
fi
echo "$_k@@CONNS@@"
if has ss; then t ss -tan 2>/dev/null | awk 'NR > 1 { c[$1]++ } END { for (s in c) print s, c[s] }'
elif has netstat; then t netstat -tan 2>/dev/null | awk '$1 ~ /^tcp/ { c[$6]++ } END { for (s in c) print s, c[s] }'
fi
if has ip; then
  if t ip -j addr show >/dev/null 2>&1; then echo "$_k@@ADDR@@"; t ip -j addr show 2>/dev/null
  else echo "$_k@@ADDRTEXT@@"; t ip -o addr show 2>/dev/null; fi
  if t ip -j route show >/dev/null 2>&1; then
    echo "$_k@@ROUTE@@"; t ip -j route show 2>/dev/null
    echo "$_k@@ROUTE6@@"; t ip -j -6 route show 2>/dev/null
  else echo "$_k@@ROUTETEXT@@"; t ip route show 2>/dev/null; t ip -6 route show 2>/dev/null; fi
else echo "$_k@@NOIP@@"; fi
echo "$_k@@RESOLV@@"
grep -E '^[[:space:]]*(nameserver|search|domain)[[:space:]]' /etc/resolv.conf 2>/dev/null
if has resolvectl; then echo "$_k@@RESOLVED@@"; t resolvectl dns 2>/dev/null; fi
echo "$_k@@END@@"
)SH";

std::string joined(const std::vector<std::string_view>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) out += ' ';
        out.append(words[i]);
    }
    return out;
}

// A SAX reader of `ip -j` output: a top-level array of objects whose members are read straight
// into the record, with no document built. `Element` gets `member(key, value)` for each scalar
// member of an element and `nested(key, subkey, value)` for scalar members of the objects of an
// array member (addr_info); a member of another type clears what an earlier one set. Text that
// is not a JSON array gives no elements.
struct Scalar {
    std::optional<std::string> text;
    std::optional<std::uint64_t> count;  // a non-negative integer
};

template <class Element>
class ArrayReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    using Out = decltype(*std::declval<Element&>().finish());
    std::vector<std::remove_cvref_t<Out>> out;
    bool top_is_array = false;

    bool null() override { return scalar({}); }
    bool boolean(bool) override { return scalar({}); }
    bool number_integer(number_integer_t v) override {
        return scalar({std::nullopt, v >= 0 ? std::optional<std::uint64_t>(v) : std::nullopt});
    }
    bool number_unsigned(number_unsigned_t v) override { return scalar({std::nullopt, v}); }
    bool number_float(number_float_t, const string_t&) override { return scalar({}); }
    bool string(string_t& v) override { return scalar({std::move(v), std::nullopt}); }
    bool binary(binary_t&) override { return scalar({}); }
    bool start_object(std::size_t) override {
        if (stack_.empty()) return false;  // the top must be an array
        if (at({'a'}))
            current_ = Element{};
        else if (at({'a', 'o'}))
            current_.member(member_, {});
        else if (at({'a', 'o', 'a'}))
            current_.nested_object(member_);
        stack_.push_back('o');
        return true;
    }
    bool key(string_t& k) override {
        if (at({'a', 'o'}))
            member_ = std::move(k);
        else if (at({'a', 'o', 'a', 'o'}))
            sub_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        if (at({'a'}))
            if (auto done = current_.finish()) out.push_back(std::move(*done));
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack_.empty())
            top_is_array = true;
        else if (at({'a', 'o'}))
            current_.list(member_);
        stack_.push_back('a');
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool at(std::initializer_list<char> path) const {
        return stack_.size() == path.size() && std::equal(path.begin(), path.end(), stack_.begin());
    }
    bool scalar(Scalar value) {
        if (at({'a', 'o'}))
            current_.member(member_, std::move(value));
        else if (at({'a', 'o', 'a', 'o'}))
            current_.nested(member_, sub_, std::move(value));
        return true;
    }
    Element current_;
    std::vector<char> stack_;
    std::string member_;
    std::string sub_;
};

template <class Element>
auto read_array(std::string_view section) {
    const std::string_view text = st::trim(section);
    ArrayReader<Element> reader;
    if (text.starts_with('[')) {
        // The record layer's scan counts the elements without allocating, so that the result is
        // allocated once; the elements themselves are read by the streaming reader above, which
        // takes a member of another type as absent where a record would be refused whole.
        records::TextCursor cursor(text);
        cursor.begin_array();
        reader.out.reserve(cursor.count_hint(sizeof(Element)));
    }
    const bool ok = nlohmann::json::sax_parse(text, &reader);
    if (!ok || !reader.top_is_array) reader.out.clear();
    return std::move(reader.out);
}

struct LinkElement {
    std::optional<std::string> ifname, operstate, address;
    std::optional<std::uint64_t> mtu;
    struct Addr {
        std::optional<std::string> local;
        std::optional<std::uint64_t> prefixlen;
    };
    std::vector<Addr> addrs;

    // A scalar member, or (with no value) a member of another type, which counts as absent.
    void member(const std::string& key, Scalar v) {
        if (key == "ifname")
            ifname = std::move(v.text);
        else if (key == "operstate")
            operstate = std::move(v.text);
        else if (key == "address")
            address = std::move(v.text);
        else if (key == "mtu")
            mtu = v.count;
        else if (key == "addr_info")
            addrs.clear();
    }
    void list(const std::string& key) {
        if (key == "addr_info")
            addrs.clear();
        else
            member(key, {});
    }
    void nested_object(const std::string& key) {
        if (key == "addr_info") addrs.emplace_back();
    }
    void nested(const std::string& key, const std::string& sub, Scalar v) {
        if (key != "addr_info" || addrs.empty()) return;
        if (sub == "local")
            addrs.back().local = std::move(v.text);
        else if (sub == "prefixlen")
            addrs.back().prefixlen = v.count;
    }
    std::optional<InterfaceInfo> finish() {
        if (!ifname) return std::nullopt;
        InterfaceInfo info{std::move(*ifname), std::move(operstate), std::move(address), mtu, {}};
        info.addresses.reserve(addrs.size());
        for (auto& a : addrs) {
            if (!a.local) continue;
            if (a.prefixlen)
                info.addresses.push_back(fmt::format("{}/{}", *a.local, *a.prefixlen));
            else
                info.addresses.push_back(std::move(*a.local));
        }
        return info;
    }
};

struct RouteElement {
    std::optional<std::string> dst, type, gateway, dev, prefsrc, protocol;
    std::optional<std::uint64_t> metric;

    void member(const std::string& key, Scalar v) {
        if (key == "dst")
            dst = std::move(v.text);
        else if (key == "type")
            type = std::move(v.text);
        else if (key == "gateway")
            gateway = std::move(v.text);
        else if (key == "dev")
            dev = std::move(v.text);
        else if (key == "prefsrc")
            prefsrc = std::move(v.text);
        else if (key == "protocol")
            protocol = std::move(v.text);
        else if (key == "metric")
            metric = v.count;
    }
    void list(const std::string& key) { member(key, {}); }
    void nested_object(const std::string&) {}
    void nested(const std::string&, const std::string&, Scalar) {}
    std::optional<RouteInfo> finish() {
        if (!dst) return std::nullopt;
        RouteInfo route;
        route.destination =
            destination(type ? std::optional<std::string_view>(*type) : std::nullopt, *dst);
        route.gateway = std::move(gateway);
        route.device = std::move(dev);
        route.source = std::move(prefsrc);
        route.protocol = std::move(protocol);
        route.metric = metric;
        return route;
    }
};

}  // namespace

std::string script(const service_inventory::Markers& markers) {
    return markers.script(kScript.substr(1));
}

std::optional<std::string> text(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::pair<std::string, std::optional<std::uint16_t>> split_address(std::string_view column) {
    const auto colon = column.rfind(':');
    if (colon == std::string_view::npos) return {std::string(column), std::nullopt};
    std::string_view address = column.substr(0, colon);
    while (!address.empty() && (address.front() == '[' || address.front() == ']'))
        address.remove_prefix(1);
    while (!address.empty() && (address.back() == '[' || address.back() == ']'))
        address.remove_suffix(1);
    return {std::string(address), st::parse_u16(column.substr(colon + 1))};
}

std::optional<ListeningSocket> parse_ss_row(std::string_view line) {
    const auto w = st::words(line);
    if (w.size() < 6 || w[0] == "Netid") return std::nullopt;
    ListeningSocket socket;
    socket.proto = std::string(w[0]);
    std::tie(socket.address, socket.port) = split_address(w[4]);
    const std::string users = joined(w, 6);
    // users:(("nginx",pid=10,fd=6),("nginx",pid=11,fd=6)): split at each `("`.
    std::vector<std::string> names;
    std::size_t at = users.find("(\"");
    while (at != std::string::npos) {
        const std::size_t start = at + 2;
        const std::size_t next = users.find("(\"", start);
        const std::string_view piece = std::string_view(users).substr(
            start, (next == std::string::npos ? users.size() : next) - start);
        const auto end = piece.find("\",");
        if (end != std::string_view::npos) {
            const std::string name(piece.substr(0, end));
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            std::string_view after = piece.substr(end + 2);
            if (!socket.pid && after.starts_with("pid=")) {
                after.remove_prefix(4);
                std::size_t digits = 0;
                while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9')
                    ++digits;
                socket.pid = st::parse_u32(after.substr(0, digits));
            }
        }
        at = next;
    }
    if (!names.empty()) {
        std::string process;
        for (const auto& n : names) {
            if (!process.empty()) process += ", ";
            process += n;
        }
        socket.process = std::move(process);
    }
    return socket;
}

std::optional<ListeningSocket> parse_netstat_row(std::string_view line) {
    const auto w = st::words(line);
    if (w.size() < 5) return std::nullopt;
    const bool tcp = w[0].starts_with("tcp");
    if (!tcp && !w[0].starts_with("udp")) return std::nullopt;
    ListeningSocket socket;
    socket.proto = std::string(w[0]);
    std::tie(socket.address, socket.port) = split_address(w[3]);
    const std::string program = joined(w, tcp ? 6 : 5);
    const auto slash = program.find('/');
    if (slash != std::string::npos) {
        socket.pid = st::parse_u32(std::string_view(program).substr(0, slash));
        if (slash + 1 < program.size()) socket.process = program.substr(slash + 1);
    }
    return socket;
}

std::vector<StateCount> parse_conns(std::string_view section) {
    std::map<std::string, std::uint64_t, std::less<>> counts;
    st::for_each_line(section, [&](std::string_view line) {
        const std::string_view trimmed = st::trim(line);
        const auto space = trimmed.rfind(' ');
        if (space == std::string_view::npos) return;
        const auto count = st::parse_u64(trimmed.substr(space + 1));
        if (!count) return;
        counts[std::string(trimmed.substr(0, space))] += *count;
    });
    std::vector<StateCount> out;
    out.reserve(counts.size());
    for (auto& [state, count] : counts)
        out.push_back({state, count});
    std::stable_sort(out.begin(), out.end(),
                     [](const StateCount& a, const StateCount& b) { return a.count > b.count; });
    return out;
}

std::vector<InterfaceInfo> parse_addr_json(std::string_view section) {
    return read_array<LinkElement>(section);
}

std::vector<InterfaceInfo> parse_addr_text(std::string_view section) {
    std::vector<InterfaceInfo> out;
    st::for_each_line(section, [&](std::string_view line) {
        const auto w = st::words(line);
        if (w.size() < 4 || w[0].empty() || !w[0].ends_with(':') || !w[2].starts_with("inet"))
            return;
        const std::string name(w[1].substr(0, w[1].find('@')));
        auto found = std::find_if(out.begin(), out.end(),
                                  [&](const InterfaceInfo& i) { return i.name == name; });
        if (found == out.end()) {
            out.push_back({name, std::nullopt, std::nullopt, std::nullopt, {}});
            found = out.end() - 1;
        }
        found->addresses.emplace_back(w[3]);
    });
    return out;
}

std::string destination(std::optional<std::string_view> type, std::string_view prefix) {
    if (!type || *type == "unicast") return std::string(prefix);
    return fmt::format("{} {}", *type, prefix);
}

std::vector<RouteInfo> parse_route_json(std::string_view section) {
    return read_array<RouteElement>(section);
}

std::vector<RouteInfo> parse_route_text(std::string_view section) {
    std::vector<RouteInfo> out;
    st::for_each_line(section, [&](std::string_view line) {
        if (!line.empty() && st::white_space_at(line, 0) != 0) return;
        const auto w = st::words(line);
        if (w.empty()) return;
        std::optional<std::string_view> type;
        std::size_t prefix_at = 0;
        if (w[0] == "throw" || w[0] == "prohibit" || w[0] == "blackhole" || w[0] == "unreachable") {
            if (w.size() < 2) return;
            type = w[0];
            prefix_at = 1;
        }
        RouteInfo route;
        route.destination = destination(type, w[prefix_at]);
        auto after = [&](std::string_view keyword) -> std::optional<std::string_view> {
            for (std::size_t i = prefix_at; i < w.size(); ++i)
                if (w[i] == keyword) {
                    if (i + 1 < w.size()) return w[i + 1];
                    return std::nullopt;
                }
            return std::nullopt;
        };
        auto as_text = [](std::optional<std::string_view> v) -> std::optional<std::string> {
            if (!v) return std::nullopt;
            return std::string(*v);
        };
        route.gateway = as_text(after("via"));
        route.device = as_text(after("dev"));
        route.source = as_text(after("src"));
        route.protocol = as_text(after("proto"));
        if (auto m = after("metric")) route.metric = st::parse_u64(*m);
        out.push_back(std::move(route));
    });
    return out;
}

std::vector<DnsLink> parse_resolved(std::string_view section) {
    std::vector<DnsLink> out;
    st::for_each_line(section, [&](std::string_view raw) {
        const std::string_view line = st::trim(raw);
        DnsLink link;
        std::string_view servers;
        if (line.starts_with("Global:")) {
            link.link = "Global";
            servers = line.substr(7);
        } else {
            const auto end = line.find("):");
            if (end == std::string_view::npos) return;
            link.link = std::string(line.substr(0, end + 1));
            servers = line.substr(end + 2);
        }
        for (auto w : st::words(servers))
            link.servers.emplace_back(w);
        if (!link.servers.empty()) out.push_back(std::move(link));
    });
    return out;
}

std::expected<NetworkInspection, std::string> parse(const models::CommandOutput& run,
                                                    const service_inventory::Markers& markers,
                                                    std::int64_t collected_at_ms) {
    const auto map = markers.sections(run.stdout_text);
    if (!map.contains("END")) {
        const std::string_view err = st::trim(run.stderr_text);
        if (!err.empty())
            return std::unexpected(fmt::format("the network inspection did not complete: {}", err));
        return std::unexpected(fmt::format(
            "the network inspection did not complete: remote command exited with status {}",
            run.exit_code));
    }
    NetworkInspection result;
    result.collected_at_ms = collected_at_ms;

    const std::string_view listen_text = section_text(map, "LISTEN");
    result.listening.reserve(std::min<std::size_t>(
        kMaxListening, std::count(listen_text.begin(), listen_text.end(), '\n')));
    bool first = true;
    bool netstat = false;
    std::size_t parsed = 0;
    auto add_row = [&](std::string_view line) {
        auto row = netstat ? parse_netstat_row(line) : parse_ss_row(line);
        if (!row) return;
        ++parsed;
        if (result.listening.size() < kMaxListening) result.listening.push_back(std::move(*row));
    };
    // ss prints process names raw, and a name may hold line feeds, so one socket's row can span
    // several lines: a row whose process list "users:((" has not closed with "))" goes on in the
    // next line. A name cannot hold ")" (ss reads it from /proc/PID/stat up to the first one), so
    // the first "))" after the opening is the row's own end. The joined row shows each line feed
    // as "?", as ps does.
    std::string pending;
    auto users_open = [](std::string_view row) {
        const auto open = row.find("users:((");
        return open != std::string_view::npos && row.find("))", open + 8) == std::string_view::npos;
    };
    st::for_each_line(listen_text, [&](std::string_view line) {
        if (first) {
            first = false;
            const std::string_view trimmed = st::trim(line);
            if (trimmed.starts_with("tool ")) {
                result.socket_tool = std::string(trimmed.substr(5));
                netstat = *result.socket_tool == "netstat";
            }
            return;
        }
        if (!pending.empty()) {
            pending += '?';
            pending.append(line);
            if (users_open(pending)) return;
            add_row(pending);
            pending.clear();
            return;
        }
        if (!netstat && users_open(line)) {
            pending.assign(line);
            return;
        }
        add_row(line);
    });
    if (!pending.empty()) add_row(pending);
    result.listening_truncated = parsed > kMaxListening;
    result.connections = parse_conns(section_text(map, "CONNS"));

    if (!map.contains("NOIP")) {
        if (map.contains("ADDR"))
            result.interfaces = parse_addr_json(section_text(map, "ADDR"));
        else if (map.contains("ADDRTEXT"))
            result.interfaces = parse_addr_text(section_text(map, "ADDRTEXT"));
        else
            result.interfaces.emplace();
        if (map.contains("ROUTE")) {
            auto routes = parse_route_json(section_text(map, "ROUTE"));
            auto v6 = parse_route_json(section_text(map, "ROUTE6"));
            if (!v6.empty()) {
                routes.reserve(routes.size() + v6.size());
                routes.insert(routes.end(), std::make_move_iterator(v6.begin()),
                              std::make_move_iterator(v6.end()));
            }
            result.routes = std::move(routes);
        } else if (map.contains("ROUTETEXT")) {
            result.routes = parse_route_text(section_text(map, "ROUTETEXT"));
        } else {
            result.routes.emplace();
        }
    }

    st::for_each_line(section_text(map, "RESOLV"), [&](std::string_view line) {
        const auto w = st::words(line);
        if (w.empty()) return;
        if (w[0] == "nameserver") {
            if (w.size() > 1) result.nameservers.emplace_back(w[1]);
        } else if (w[0] == "search" || w[0] == "domain") {
            for (std::size_t i = 1; i < w.size(); ++i)
                if (std::find(result.search_domains.begin(), result.search_domains.end(), w[i]) ==
                    result.search_domains.end())
                    result.search_domains.emplace_back(w[i]);
        }
    });
    if (map.contains("RESOLVED")) result.resolved = parse_resolved(section_text(map, "RESOLVED"));
    return result;
}

}  // namespace klv::network_inspector
