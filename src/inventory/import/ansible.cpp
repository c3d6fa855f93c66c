// The Ansible inventory model and the reader of the INI form: groups, child groups, group and
// host variables, host ranges and ports, and the nine connection variables of each host.

#include "inventory/import/ansible.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "inventory/import/candidate.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

namespace ansible {

namespace {

constexpr std::array<std::string_view, var_count> k_var_names = {"ansible_host",
                                                                 "ansible_ssh_host",
                                                                 "ansible_port",
                                                                 "ansible_ssh_port",
                                                                 "ansible_user",
                                                                 "ansible_ssh_user",
                                                                 "ansible_ssh_private_key_file",
                                                                 "ansible_private_key_file",
                                                                 "ansible_connection"};

constexpr std::size_t k_max_hosts = 2000;
constexpr std::size_t k_max_range_problems = 2000;
constexpr std::size_t k_max_range_names = 2000;
constexpr std::size_t k_max_padding = 8;
constexpr std::size_t k_expansion_budget = 1024 * 1024;
constexpr std::size_t k_max_ancestry = 16;
constexpr std::size_t k_max_host_text = 8192;

enum class RangeError { malformed, too_large };

std::optional<char> single_letter(std::string_view t) {
    if (t.size() == 1 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')))
        return t[0];
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_number(std::string_view t) {
    return text::unsigned_number(t, 10, std::numeric_limits<std::uint64_t>::max());
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        return std::numeric_limits<std::size_t>::max();
    return a * b;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max()
                                                           : a + b;
}

// Host names of a pattern with one range; a successful expansion spends from `budget`.
std::expected<std::vector<std::string>, RangeError> expand(std::string_view pattern,
                                                           std::size_t extra, std::size_t& budget) {
    const auto bad = std::unexpected(RangeError::malformed);
    const std::size_t open = pattern.find('[');
    const std::size_t close = pattern.find(']', open);
    if (close == std::string_view::npos) return bad;
    const std::string_view prefix = pattern.substr(0, open);
    const std::string_view suffix = pattern.substr(close + 1);
    if (suffix.find('[') != std::string_view::npos) return bad;
    std::vector<std::string_view> parts;
    const std::string_view inner = pattern.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (parts.size() <= 3) {
        const std::size_t colon = inner.find(':', start);
        parts.push_back(inner.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return bad;
    std::uint64_t step = 1;
    if (parts.size() == 3) {
        auto s = unsigned_number(parts[2]);
        if (!s || *s == 0) return bad;
        step = *s;
    }
    std::size_t working = budget;
    std::vector<std::string> names;
    auto produce = [&](std::string name) {
        const std::size_t cost = saturating_add(name.size(), extra);
        if (cost > working) return false;
        working -= cost;
        names.push_back(std::move(name));
        return true;
    };
    const auto first = unsigned_number(parts[0]);
    const auto last = unsigned_number(parts[1]);
    if (first && last && *last >= *first) {
        const std::size_t width = parts[0].starts_with('0') ? parts[0].size() : 0;
        if (width > k_max_padding) return std::unexpected(RangeError::too_large);
        const std::uint64_t count64 = (*last - *first) / step + 1;
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(count64, k_max_range_names));
        const std::size_t each = saturating_add(saturating_add(prefix.size(), suffix.size()),
                                                saturating_add(width == 0 ? 1 : width, extra));
        if (saturating_mul(count, each) > budget) return std::unexpected(RangeError::too_large);
        std::uint64_t n = *first;
        while (names.size() < k_max_range_names) {
            std::string number = std::to_string(n);
            if (number.size() < width) number.insert(0, width - number.size(), '0');
            if (!produce(fmt::format("{}{}{}", prefix, number, suffix)))
                return std::unexpected(RangeError::too_large);
            if (*last - n < step) break;
            n += step;
        }
    } else {
        const auto a = single_letter(parts[0]);
        const auto b = single_letter(parts[1]);
        if (!a || !b) return bad;
        for (std::uint64_t c = static_cast<unsigned char>(*a);
             c <= static_cast<unsigned char>(*b) && names.size() < k_max_range_names; c += step) {
            if (!produce(fmt::format("{}{}{}", prefix, static_cast<char>(c), suffix)))
                return std::unexpected(RangeError::too_large);
            if (step > 255) break;
        }
    }
    if (names.empty()) return bad;
    budget = working;
    return names;
}

// An IPv6 address, with or without a zone ("fe80::1%eth0").
bool is_ipv6(std::string_view s) {
    if (const std::size_t zone = s.find('%'); zone != std::string_view::npos) s = s.substr(0, zone);
    if (s.empty() || s.size() > 45 || s.find(':') == std::string_view::npos) return false;
    const std::string copy(s);
    in6_addr address{};
    return inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

struct HostPattern {
    std::string_view name;
    std::optional<std::string_view> port;
};

// A pattern's host names and port as Ansible reads them: "[fd00::7]:2222" and "host:2222" carry
// a port after their last colon outside a range; a bare IPv6 address carries none.
HostPattern host_pattern(std::string_view pattern) {
    if (pattern.starts_with('[')) {
        const std::size_t close = pattern.find(']');
        if (close != std::string_view::npos) {
            const std::string_view inner = pattern.substr(1, close - 1);
            const std::string_view rest = pattern.substr(close + 1);
            if (is_ipv6(inner) && (rest.empty() || rest.starts_with(':')))
                return {inner, rest.empty() ? std::nullopt
                                            : std::optional<std::string_view>(rest.substr(1))};
        }
    }
    if (is_ipv6(pattern)) return {pattern, std::nullopt};
    std::size_t depth = 0;
    std::size_t last = std::string_view::npos;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '[')
            ++depth;
        else if (pattern[i] == ']' && depth > 0)
            --depth;
        else if (pattern[i] == ':' && depth == 0)
            last = i;
    }
    if (last == std::string_view::npos || last == 0) return {pattern, std::nullopt};
    return {pattern.substr(0, last), pattern.substr(last + 1)};
}

bool templated(std::string_view value) {
    return value.find("{{") != std::string_view::npos || value.find("{%") != std::string_view::npos;
}

}  // namespace

const std::string_view k_not_a_text = "(a YAML list or mapping)";

std::optional<Var> var_of(std::string_view key) {
    key = text::trim(key);
    for (std::size_t i = 0; i < var_count; ++i)
        if (k_var_names[i] == key) return static_cast<Var>(i);
    return std::nullopt;
}

std::string_view var_name(Var var) {
    return k_var_names[var];
}

Inventory::Inventory() : budget_(k_expansion_budget) {
    group_id("ungrouped");
}

void Inventory::expect_groups(std::size_t count) {
    group_index_.reserve(std::min<std::size_t>(count, 1u << 20));
}

std::size_t Inventory::group_id(std::string_view name) {
    auto [it, added] = group_index_.try_emplace(name, group_names_.size());
    if (added) group_names_.push_back(name);
    return it->second;
}

void Inventory::add_child(std::size_t child, std::size_t parent) {
    if (parent_pairs_.insert({child, parent}).second) parents_[child].push_back(parent);
}

void Inventory::set_group_var(std::size_t group, Var var, std::string_view value) {
    group_vars_[group].set(var, value);
}

std::string_view Inventory::keep(std::string_view t) {
    return kept_.emplace_back(t);
}

Inventory::Vars Inventory::Host::vars() const {
    Vars out;
    for (std::size_t i = 0; i < var_count; ++i)
        if ((present >> i) & 1u) out.set(i, (not_text >> i) & 1u ? k_not_a_text : values[i]);
    return out;
}

void Inventory::add_hosts(std::string_view whole, std::size_t group, const LineVars& vars) {
    const HostPattern pattern = host_pattern(whole);
    std::size_t extra = 0;
    for (const auto& [var, value] : vars)
        extra = saturating_add(extra, k_var_names[var].size() + value.size());
    if (pattern.port) extra = saturating_add(extra, pattern.port->size());
    std::vector<std::string> names;
    if (pattern.name.find('[') == std::string_view::npos) {
        names.emplace_back(pattern.name);
    } else {
        auto expanded = expand(pattern.name, extra, budget_);
        if (!expanded) {
            if (range_problems_.size() < k_max_range_problems)
                range_problems_.emplace_back(whole, expanded.error() == RangeError::too_large
                                                        ? RangeProblem::too_large
                                                        : RangeProblem::malformed);
            return;
        }
        names = std::move(*expanded);
    }
    for (auto& name : names) {
        std::size_t h;
        if (auto it = host_index_.find(name); it != host_index_.end()) {
            h = it->second;
        } else {
            if (hosts_.size() >= k_max_hosts) continue;
            h = hosts_.size();
            host_names_.push_back(name);
            host_index_.emplace(std::move(name), h);
            hosts_.emplace_back();
        }
        if (memberships_.insert({h, group}).second) hosts_[h].groups.push_back(group);
        // The pattern's port is a host variable that the line's own ansible_port overrides.
        if (pattern.port) hosts_[h].set(ansible_port, *pattern.port);
        for (const auto& [var, value] : vars)
            hosts_[h].set(var, value);
    }
}

void Inventory::overlay(Vars& target, const Vars& source) {
    for (std::size_t i = 0; i < var_count; ++i)
        if (source.has(i)) target.set(i, source.values[i]);
}

const Inventory::Vars& Inventory::vars_of(std::size_t g) const {
    static const Vars none;
    auto it = group_vars_.find(g);
    return it == group_vars_.end() ? none : it->second;
}

const std::vector<std::size_t>& Inventory::parents_of(std::size_t g) const {
    static const std::vector<std::size_t> none;
    auto it = parents_.find(g);
    return it == parents_.end() ? none : it->second;
}

const Inventory::Vars& Inventory::resolved(std::size_t g) {
    // A group without parents has its own variables only: nothing to work out or keep.
    if (!parents_.contains(g)) return vars_of(g);
    if (auto it = resolved_.find(g); it != resolved_.end()) return it->second;
    std::unordered_set<std::size_t> visited = {g};
    std::vector<std::size_t> level = {g};
    std::vector<std::size_t> recorded;
    for (std::size_t depth = 0; depth < k_max_ancestry; ++depth) {
        std::vector<std::size_t> next;
        for (std::size_t node : level)
            for (std::size_t p : parents_of(node))
                if (visited.insert(p).second) {
                    recorded.push_back(p);
                    next.push_back(p);
                }
        if (next.empty()) break;
        level = std::move(next);
    }
    Vars vars;
    for (auto it = recorded.rbegin(); it != recorded.rend(); ++it)
        overlay(vars, vars_of(*it));
    overlay(vars, vars_of(g));
    return resolved_.emplace(g, vars).first->second;
}

std::optional<ImportCandidate> Inventory::host_candidate(const std::string& name, const Host& host,
                                                         const Vars& vars) const {
    auto first_of = [&](Var a, Var b) -> std::pair<Var, std::string_view> {
        if (vars.has(a) && !vars.values[a].empty()) return {a, vars.values[a]};
        if (vars.has(b) && !vars.values[b].empty()) return {b, vars.values[b]};
        return {a, {}};
    };
    const std::string_view connection = vars.values[ansible_connection];
    if (connection == "local") return std::nullopt;
    const auto [address_var, given_address] = first_of(ansible_host, ansible_ssh_host);
    const std::string_view address = given_address.empty() ? name : given_address;
    const auto [user_var, user] = first_of(ansible_user, ansible_ssh_user);
    const auto [key_var, key] = first_of(ansible_ssh_private_key_file, ansible_private_key_file);
    const auto [port_var, port] = first_of(ansible_port, ansible_ssh_port);
    std::vector<std::string_view> groups;
    for (std::size_t g : host.groups)
        if (g != 0) groups.push_back(group_names_[g]);
    std::size_t size = address.size() + user.size() + key.size() + port.size() + connection.size();
    for (auto g : groups)
        size += g.size();
    if (!groups.empty()) size += groups.front().size();
    if (size > k_max_host_text) {
        ImportCandidate c = candidate(name, "");
        c.problem = fmt::format(
            "its address, user, key file, port, connection and group names in the inventory "
            "are longer than {} KiB together",
            k_max_host_text / 1024);
        return c;
    }
    const std::array<std::pair<Var, std::string_view>, 5> used = {
        std::pair{address_var, given_address},
        {user_var, user},
        {key_var, key},
        {port_var, port},
        {ansible_connection, connection}};
    for (const auto& [var, value] : used)
        if (value.data() == k_not_a_text.data()) {
            ImportCandidate c = candidate(name, "");
            c.problem = fmt::format("its {} in the inventory is a list or a mapping, not a text",
                                    k_var_names[var]);
            return c;
        }
    ImportCandidate c = candidate(name, address);
    c.username = user;
    if (!key.empty()) c.private_key_path = std::string(key);
    if (!groups.empty()) c.group_name = std::string(groups.front());
    for (auto g : groups)
        c.tags.emplace_back(g);
    set_port(c, port);
    if (!connection.empty() && connection != "ssh" && connection != "paramiko" &&
        connection != "smart")
        c.problem = fmt::format("connects with {}, not SSH", connection);
    // A template is filled in by Ansible when it runs; taken as it stands it names nothing.
    for (const std::string_view value : {address, user, key, port, connection})
        if (templated(value)) {
            c.problem = fmt::format("uses an Ansible template: {}", text::trim(value));
            break;
        }
    return c;
}

ReadResult Inventory::candidates() {
    if (hosts_.empty() && range_problems_.empty())
        return std::unexpected(std::string("the inventory holds no hosts"));
    const std::size_t all = group_id("all");
    Candidates out;
    out.reserve(hosts_.size() + range_problems_.size());
    for (std::size_t h = 0; h < hosts_.size(); ++h) {
        const Host& host = hosts_[h];
        Vars effective = vars_of(all);  // a copy
        for (std::size_t g : host.groups)
            overlay(effective, resolved(g));
        overlay(effective, host.vars());
        if (auto c = host_candidate(host_names_[h], host, effective)) out.push_back(std::move(*c));
    }
    for (const auto& [pattern, problem] : range_problems_) {
        ImportCandidate c = candidate(pattern, pattern);
        c.problem = problem == RangeProblem::too_large
                        ? fmt::format(
                              "the host range in {} is too large to expand (at most {} "
                              "digits of zero padding and {} KiB of host names and the "
                              "variables on their line); list its hosts one by one",
                              pattern, k_max_padding, k_expansion_budget / 1024)
                        : fmt::format(
                              "the host pattern {} has a range that cannot be expanded "
                              "(several ranges, or a reversed, unclosed or malformed "
                              "one); list its hosts one by one",
                              pattern);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace ansible

namespace {

using ansible::Inventory;
using ansible::LineVars;
using ansible::Var;

std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
    return v;
}

std::optional<std::pair<Var, std::string_view>> connection_var(std::string_view key,
                                                               std::string_view value) {
    const auto var = ansible::var_of(key);
    if (!var) return std::nullopt;
    return std::pair{*var, unquote(text::trim(value))};
}

// The tokens of a host line: white space separates them outside quotes; quotes are dropped.
std::vector<std::string> host_tokens(std::string_view line) {
    std::vector<std::string> tokens;
    std::string token;
    char quote = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                token.push_back(c);
            ++i;
            continue;
        }
        if (const std::size_t ws = text::white_space_at(line, i); ws > 0) {
            if (!token.empty()) tokens.push_back(std::move(token));
            token.clear();
            i += ws;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else
            token.push_back(c);
        ++i;
    }
    if (!token.empty()) tokens.push_back(std::move(token));
    return tokens;
}

class IniReader {
  public:
    explicit IniReader(Inventory& inventory) : inventory_(inventory) {}

    void read(std::string_view t) {
        // A header costs at least four bytes of text.
        inventory_.expect_groups(t.size() / 4);
        for (std::string_view raw : text::lines(t)) {
            const std::string_view lead = text::trim_start(raw);
            if (lead.starts_with('#') || lead.starts_with(';')) continue;
            std::string_view line = raw;
            if (const std::size_t cut = line.find(" #"); cut != std::string_view::npos)
                line = line.substr(0, cut);
            line = text::trim(line);
            if (line.empty()) continue;
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
                !bracketed_host(line)) {
                header(line.substr(1, line.size() - 2));
                continue;
            }
            switch (kind_) {
                case Kind::variables:
                    variable_line(line);
                    break;
                case Kind::children:
                    inventory_.add_child(inventory_.group_id(line), current_);
                    break;
                case Kind::hosts:
                    host_line(line);
                    break;
            }
        }
    }

  private:
    enum class Kind { hosts, variables, children };

    // "[fd00::7]" in a hosts section is a host, not a section header.
    bool bracketed_host(std::string_view line) const {
        if (kind_ != Kind::hosts) return false;
        const std::string_view inner = line.substr(1, line.size() - 2);
        return inner.find("::") != std::string_view::npos &&
               inner.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    }

    void header(std::string_view inner) {
        const std::size_t colon = inner.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view after = inner.substr(colon + 1);
            if (after == "vars" || after == "children") {
                kind_ = after == "vars" ? Kind::variables : Kind::children;
                current_ = inventory_.group_id(inner.substr(0, colon));
                return;
            }
        }
        kind_ = Kind::hosts;
        current_ = inventory_.group_id(inner);
    }

    void variable_line(std::string_view line) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        if (auto v = connection_var(line.substr(0, eq), line.substr(eq + 1)))
            inventory_.set_group_var(current_, v->first, v->second);
    }

    void host_line(std::string_view line) {
        std::vector<std::string> tokens = host_tokens(line);
        if (tokens.empty()) return;
        LineVars vars;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            const std::size_t eq = tokens[i].find('=');
            if (eq == std::string::npos) continue;
            if (auto v = connection_var(std::string_view(tokens[i]).substr(0, eq),
                                        std::string_view(tokens[i]).substr(eq + 1)))
                vars.push_back(*v);
        }
        inventory_.add_hosts(tokens[0], current_, vars);
    }

    Inventory& inventory_;
    std::size_t current_ = 0;
    Kind kind_ = Kind::hosts;
};

}  // namespace

ReadResult read_ansible(std::string_view t) {
    Inventory inventory;
    IniReader(inventory).read(t);
    return inventory.candidates();
}

}  // namespace klv::commands::servers::inventory_import
