// The Ansible INI inventory reader: groups, child groups, group and host variables, host ranges,
// and the nine connection variables of each host. Every growth is capped so that a hostile file
// costs no more than a few megabytes.

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "inventory/import/candidate.hpp"
#include "inventory/import/readers.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

// The connection variables, the only ones kept, by their canonical names.
enum Var : std::size_t {
    ansible_host,
    ansible_ssh_host,
    ansible_port,
    ansible_ssh_port,
    ansible_user,
    ansible_ssh_user,
    ansible_ssh_private_key_file,
    ansible_private_key_file,
    ansible_connection,
    var_count
};
constexpr std::array<std::string_view, var_count> k_var_names = {"ansible_host",
                                                                 "ansible_ssh_host",
                                                                 "ansible_port",
                                                                 "ansible_ssh_port",
                                                                 "ansible_user",
                                                                 "ansible_ssh_user",
                                                                 "ansible_ssh_private_key_file",
                                                                 "ansible_private_key_file",
                                                                 "ansible_connection"};

// Values are slices of the inventory text, or of a host's own stored values; group variables are
// shared this way instead of being copied into every group and host that inherits them.
struct Vars {
    std::array<std::string_view, var_count> values{};
    std::uint16_t present = 0;

    bool has(std::size_t i) const { return (present >> i) & 1u; }
    void set(std::size_t i, std::string_view v) {
        values[i] = v;
        present = static_cast<std::uint16_t>(present | (1u << i));
    }
    std::optional<std::string_view> get(std::size_t i) const {
        if (!has(i)) return std::nullopt;
        return values[i];
    }
};

constexpr std::size_t k_max_hosts = 2000;
constexpr std::size_t k_max_range_problems = 2000;
constexpr std::size_t k_max_range_names = 2000;
constexpr std::size_t k_max_padding = 8;
constexpr std::size_t k_expansion_budget = 1024 * 1024;
constexpr std::size_t k_max_ancestry = 16;
constexpr std::size_t k_max_host_text = 8192;

enum class RangeProblem { malformed, too_large };

void overlay(Vars& target, const Vars& source) {
    for (std::size_t i = 0; i < var_count; ++i)
        if (source.has(i)) target.set(i, source.values[i]);
}

std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
    return v;
}

std::optional<std::pair<Var, std::string_view>> connection_var(std::string_view key,
                                                               std::string_view value) {
    key = text::trim(key);
    for (std::size_t i = 0; i < var_count; ++i)
        if (k_var_names[i] == key)
            return std::pair{static_cast<Var>(i), unquote(text::trim(value))};
    return std::nullopt;
}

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
std::expected<std::vector<std::string>, RangeProblem> expand(std::string_view pattern,
                                                             std::size_t extra,
                                                             std::size_t& budget) {
    const auto bad = std::unexpected(RangeProblem::malformed);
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
        if (width > k_max_padding) return std::unexpected(RangeProblem::too_large);
        const std::uint64_t count64 = (*last - *first) / step + 1;
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(count64, k_max_range_names));
        const std::size_t each = saturating_add(saturating_add(prefix.size(), suffix.size()),
                                                saturating_add(width == 0 ? 1 : width, extra));
        if (saturating_mul(count, each) > budget) return std::unexpected(RangeProblem::too_large);
        std::uint64_t n = *first;
        while (names.size() < k_max_range_names) {
            std::string number = std::to_string(n);
            if (number.size() < width) number.insert(0, width - number.size(), '0');
            if (!produce(fmt::format("{}{}{}", prefix, number, suffix)))
                return std::unexpected(RangeProblem::too_large);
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
                return std::unexpected(RangeProblem::too_large);
            if (step > 255) break;
        }
    }
    if (names.empty()) return bad;
    budget = working;
    return names;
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

struct Host {
    std::vector<std::size_t> groups;
    std::array<std::string, var_count> values;  // the host's own, from its lines
    std::uint16_t present = 0;

    void set(std::size_t i, std::string_view v) {
        values[i] = v;
        present = static_cast<std::uint16_t>(present | (1u << i));
    }
    // Views of the host's own values; valid while the host is not moved.
    Vars vars() const {
        Vars out;
        for (std::size_t i = 0; i < var_count; ++i)
            if ((present >> i) & 1u) out.set(i, values[i]);
        return out;
    }
};

class Inventory {
  public:
    Inventory() { group_id("ungrouped"); }

    std::size_t group_id(std::string_view name) {
        auto [it, added] = group_index_.try_emplace(name, group_names_.size());
        if (added) group_names_.push_back(name);
        return it->second;
    }

    void read(std::string_view t) {
        // A header costs at least four bytes of text; room for them up front spares the
        // rehashing of a table that may grow to hundreds of thousands of groups.
        group_index_.reserve(std::min<std::size_t>(t.size() / 4, 1u << 20));
        for (std::string_view raw : text::lines(t)) {
            const std::string_view lead = text::trim_start(raw);
            if (lead.starts_with('#') || lead.starts_with(';')) continue;
            std::string_view line = raw;
            if (const std::size_t cut = line.find(" #"); cut != std::string_view::npos)
                line = line.substr(0, cut);
            line = text::trim(line);
            if (line.empty()) continue;
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                header(line.substr(1, line.size() - 2));
                continue;
            }
            switch (kind_) {
                case Kind::variables:
                    variable_line(line);
                    break;
                case Kind::children:
                    child_line(line);
                    break;
                case Kind::hosts:
                    host_line(line);
                    break;
            }
        }
    }

    Candidates candidates() {
        const std::size_t all = group_id("all");
        Candidates out;
        out.reserve(hosts_.size() + range_problems_.size());
        for (std::size_t h = 0; h < hosts_.size(); ++h) {
            const Host& host = hosts_[h];
            Vars effective = vars_of(all);  // a copy
            for (std::size_t g : host.groups)
                overlay(effective, resolved(g));
            overlay(effective, host.vars());
            if (auto c = host_candidate(host_names_[h], host, effective))
                out.push_back(std::move(*c));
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

  private:
    enum class Kind { hosts, variables, children };

    void header(std::string_view inner) {
        const std::size_t colon = inner.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view after = inner.substr(colon + 1);
            if (after == "vars" || after == "children") {
                kind_ = after == "vars" ? Kind::variables : Kind::children;
                current_ = group_id(inner.substr(0, colon));
                return;
            }
        }
        kind_ = Kind::hosts;
        current_ = group_id(inner);
    }

    void variable_line(std::string_view line) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        if (auto v = connection_var(line.substr(0, eq), line.substr(eq + 1)))
            group_vars_[current_].set(v->first, v->second);
    }

    void child_line(std::string_view line) {
        const std::size_t child = group_id(line);
        if (parent_pairs_.insert({child, current_}).second) parents_[child].push_back(current_);
    }

    void host_line(std::string_view line) {
        std::vector<std::string> tokens = host_tokens(line);
        if (tokens.empty()) return;
        std::vector<std::pair<Var, std::string_view>> vars;
        std::size_t extra = 0;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            const std::size_t eq = tokens[i].find('=');
            if (eq == std::string::npos) continue;
            auto v = connection_var(std::string_view(tokens[i]).substr(0, eq),
                                    std::string_view(tokens[i]).substr(eq + 1));
            if (!v) continue;
            extra = saturating_add(extra, k_var_names[v->first].size() + v->second.size());
            vars.push_back(*v);
        }
        std::vector<std::string> names;
        const std::string& pattern = tokens[0];
        if (pattern.find('[') == std::string::npos) {
            names.push_back(pattern);
        } else {
            auto expanded = expand(pattern, extra, budget_);
            if (!expanded) {
                if (range_problems_.size() < k_max_range_problems)
                    range_problems_.emplace_back(pattern, expanded.error());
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
            if (memberships_.insert({h, current_}).second) hosts_[h].groups.push_back(current_);
            for (const auto& [var, value] : vars)
                hosts_[h].set(var, value);
        }
    }

    const Vars& vars_of(std::size_t g) const {
        static const Vars none;
        auto it = group_vars_.find(g);
        return it == group_vars_.end() ? none : it->second;
    }

    const std::vector<std::size_t>& parents_of(std::size_t g) const {
        static const std::vector<std::size_t> none;
        auto it = parents_.find(g);
        return it == parents_.end() ? none : it->second;
    }

    const Vars& resolved(std::size_t g) {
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

    std::optional<ImportCandidate> host_candidate(const std::string& name, const Host& host,
                                                  const Vars& vars) const {
        auto first_of = [&](Var a, Var b) -> std::string_view {
            if (vars.has(a) && !vars.values[a].empty()) return vars.values[a];
            if (vars.has(b) && !vars.values[b].empty()) return vars.values[b];
            return {};
        };
        const std::string_view connection = vars.values[ansible_connection];
        if (connection == "local") return std::nullopt;
        std::string_view address = first_of(ansible_host, ansible_ssh_host);
        if (address.empty()) address = name;
        const std::string_view user = first_of(ansible_user, ansible_ssh_user);
        const std::string_view key =
            first_of(ansible_ssh_private_key_file, ansible_private_key_file);
        const std::string_view port = first_of(ansible_port, ansible_ssh_port);
        std::vector<std::string_view> groups;
        for (std::size_t g : host.groups)
            if (g != 0) groups.push_back(group_names_[g]);
        std::size_t size =
            address.size() + user.size() + key.size() + port.size() + connection.size();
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
        return c;
    }

    struct PairHash {
        std::size_t operator()(const std::pair<std::size_t, std::size_t>& p) const {
            return std::hash<std::size_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
        }
    };

    // Group names are slices of the inventory text (or the two built-in names).
    std::vector<std::string_view> group_names_;
    std::unordered_map<std::string_view, std::size_t> group_index_;
    std::unordered_map<std::size_t, Vars> group_vars_;
    std::unordered_map<std::size_t, std::vector<std::size_t>> parents_;
    std::unordered_set<std::pair<std::size_t, std::size_t>, PairHash> parent_pairs_;
    std::vector<std::string> host_names_;
    std::unordered_map<std::string, std::size_t> host_index_;
    std::vector<Host> hosts_;
    std::unordered_set<std::pair<std::size_t, std::size_t>, PairHash> memberships_;
    std::vector<std::pair<std::string, RangeProblem>> range_problems_;
    std::unordered_map<std::size_t, Vars> resolved_;
    std::size_t budget_ = k_expansion_budget;
    std::size_t current_ = 0;
    Kind kind_ = Kind::hosts;
};

}  // namespace

Candidates read_ansible(std::string_view t) {
    Inventory inventory;
    inventory.read(t);
    return inventory.candidates();
}

}  // namespace klv::commands::servers::inventory_import
