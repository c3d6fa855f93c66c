#include "operations/diagnostics/port.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {
namespace {

using catalog::lines;
using script_text::words;

constexpr std::string_view kSep = " \xC2\xB7 ";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string joined_lines(const std::vector<std::string_view>& ls) {
    std::string out;
    for (std::size_t i = 0; i < ls.size(); ++i) {
        if (i > 0) out += '\n';
        out.append(ls[i]);
    }
    return out;
}

bool wildcard(std::string_view host) {
    return host == "0.0.0.0" || host == "*" || host == "::";
}

std::uint16_t target_port(std::string_view target) {
    return script_text::parse_u16(target).value_or(0);
}

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool digits_only(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_word(const std::vector<std::string_view>& fields, std::string_view word) {
    return std::find(fields.begin(), fields.end(), word) != fields.end();
}

// What a firewall rule that names the port does with it.
enum class Rule { none, allows, blocks };

// ufw's rules: the first whose To column covers the port decides by its action; an ALLOW from
// "Anywhere" lets everything in. Nothing decided: the default incoming policy does.
bool ufw_blocks(std::string_view text, const std::vector<std::string_view>& section,
                std::uint16_t port) {
    for (const auto line : section) {
        const auto f = words(line);
        std::size_t at = f.size();
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (f[i] == "ALLOW" || f[i] == "LIMIT" || f[i] == "DENY" || f[i] == "REJECT") {
                at = i;
                break;
            }
        }
        if (at == f.size() || at == 0) continue;
        if (at + 1 < f.size() && f[at + 1] == "OUT") continue;
        const bool allow = f[at] == "ALLOW" || f[at] == "LIMIT";
        if (f[0] == "Anywhere") {
            if (allow) return false;
            continue;
        }
        const auto to = f[0].substr(0, f[0].find('/'));
        if (covers_port(to, ':', port)) return !allow;
    }
    return text.find("allow (incoming)") == std::string::npos;
}

// An nft rule's verdict word, or nothing for a line that only counts, logs or jumps.
Rule nft_rule(std::string_view line) {
    const auto f = words(line);
    if (has_word(f, "accept")) return Rule::allows;
    if (has_word(f, "drop") || has_word(f, "reject")) return Rule::blocks;
    return Rule::none;
}

Rule iptables_rule(std::string_view line) {
    if (line.find("-j DROP") != std::string_view::npos ||
        line.find("-j REJECT") != std::string_view::npos)
        return Rule::blocks;
    if (line.find("ACCEPT") != std::string_view::npos) return Rule::allows;
    return Rule::none;
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
    const auto port = script_text::parse_u16(address.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    while (!host.empty() && host.front() == '[')
        host.remove_prefix(1);
    while (!host.empty() && host.back() == ']')
        host.remove_suffix(1);
    host = host.substr(0, host.find('%'));
    return std::pair{host.empty() ? std::string("::") : std::string(host), *port};
}

bool is_loopback(std::string_view host) {
    return (host.size() >= 4 && host.starts_with("127.")) || host == "localhost" || host == "::1";
}

std::vector<Listener> listening(std::string_view text) {
    // One pass over the text without splitting it into vectors first: a big server lists tens of
    // thousands of sockets, and only the first, fourth and last fields of a line matter.
    std::vector<Listener> out;
    // Room for a listener per line up front, so that a long listing is never moved while it grows;
    // no fewer than 14 bytes make a listener's line ("LISTEN 0 0 :1" and its line feed), which
    // bounds what a text of blank lines reserves.
    const auto line_count =
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    out.reserve(std::min(line_count, text.size() / 14 + 1));
    script_text::for_each_line(text, [&](std::string_view raw) {
        const auto line = script_text::trim(raw);
        if (!line.starts_with("LISTEN") && !line.starts_with("tcp")) return;
        std::array<std::string_view, 4> f;
        std::size_t n = 0;
        std::size_t i = 0;
        while (n < 4) {
            while (i < line.size() && ascii_space(line[i]))
                ++i;
            if (i == line.size()) break;
            const std::size_t from = i;
            while (i < line.size() && !ascii_space(line[i]))
                ++i;
            f[n++] = line.substr(from, i - from);
        }
        if (n < 4 || (f[0] != "LISTEN" && !f[0].starts_with("tcp"))) return;
        auto hp = split_host_port(f[3]);
        if (!hp) return;
        std::optional<std::string> process;
        if (const auto users = line.find("((\""); users != std::string_view::npos) {
            const auto from = users + 3;
            const auto end = line.find('"', from);
            process = std::string(line.substr(
                from, end == std::string_view::npos ? std::string_view::npos : end - from));
        } else {
            std::size_t j = line.size();
            while (j > 0 && !ascii_space(line[j - 1]))
                --j;
            const auto last = line.substr(j);
            if (const auto slash = last.find('/');
                slash != std::string_view::npos && digits_only(last.substr(0, slash)))
                process = std::string(last.substr(slash + 1));
        }
        out.push_back({std::move(hp->first), hp->second, std::move(process)});
    });
    return out;
}

bool port_mentioned(std::string_view line, std::string_view target) {
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] < '0' || line[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] >= '0' && line[j] <= '9')
            ++j;
        if (line.substr(i, j - i) == target) return true;
        i = j;
    }
    return false;
}

bool covers_port(std::string_view spec, char separator, std::uint16_t port) {
    std::size_t pos = 0;
    while (pos <= spec.size()) {
        const auto comma = spec.find(',', pos);
        const auto item = spec.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (const auto sep = item.find(separator); sep != std::string_view::npos) {
            const auto low = script_text::parse_u16(item.substr(0, sep));
            const auto high = script_text::parse_u16(item.substr(sep + 1));
            if (low && high && *low <= port && port <= *high) return true;
        } else if (const auto p = script_text::parse_u16(item); p && *p == port) {
            return true;
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return false;
}

Finding judge_port_listen(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto all = listening(input.output);
    if (all.empty()) return catalog::refused_or_unknown(input.output);
    const std::uint16_t port = target_port(input.target);
    std::string detail;
    bool any = false;
    bool loopback_only = true;
    for (const auto& l : all) {
        if (l.port != port) continue;
        if (any) detail += kSep;
        any = true;
        if (l.host.find(':') != std::string::npos)
            detail += fmt::format("[{}]:{}", l.host, l.port);
        else
            detail += fmt::format("{}:{}", l.host, l.port);
        if (l.process) detail += " " + *l.process;
        if (!is_loopback(l.host)) loopback_only = false;
    }
    if (!any) return catalog::finding(Verdict::fail, fmt::format(":{}", port));
    return catalog::finding(loopback_only ? Verdict::warn : Verdict::ok, detail);
}

Finding judge_port_connect(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const std::string detail = fmt::format("127.0.0.1:{}", input.target);
    const auto first = catalog::first_line(input.output);
    if (first == "open") return catalog::finding(Verdict::ok, detail);
    if (first == "closed") return catalog::finding(Verdict::warn, detail);
    return catalog::unknown_saying(input.output);
}

Finding judge_firewall(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto sections = catalog::sections(input.output);
    if (sections.empty()) return catalog::finding(Verdict::ok, "");
    const std::uint16_t port = target_port(input.target);
    const std::string target(input.target);
    std::vector<std::string> findings;
    bool inspected = false;
    bool refused = false;
    for (const auto& s : sections) {
        const std::string text = joined_lines(s.lines);
        if (catalog::denied(text)) {
            refused = true;
            continue;
        }
        const std::string lower = lower_ascii(text);
        if (s.name == "ufw") {
            if (lower.find("status: active") != std::string::npos) {
                inspected = true;
                if (ufw_blocks(lower, s.lines, port)) findings.push_back("ufw: " + target);
            } else if (lower.find("status: inactive") != std::string::npos) {
                inspected = true;
            }
        } else if (s.name == "firewalld") {
            inspected = true;
            if (s.lines.empty() || s.lines.front() != "running") continue;
            bool open = false;
            for (std::size_t i = 1; i < s.lines.size() && !open; ++i) {
                for (const auto w : words(s.lines[i])) {
                    if (w.size() >= 4 && w.ends_with("/tcp") &&
                        covers_port(w.substr(0, w.size() - 4), '-', port)) {
                        open = true;
                        break;
                    }
                }
            }
            if (!open) findings.push_back("firewalld: " + target + "/tcp");
        } else if (s.name == "nft") {
            if (s.lines.empty()) continue;
            inspected = true;
            Rule rule = Rule::none;
            for (const auto line : s.lines) {
                if (line.find("dport") == std::string_view::npos || !port_mentioned(line, target))
                    continue;
                rule = nft_rule(line);
                if (rule != Rule::none) break;
            }
            const bool closed = lower.find("hook input") != std::string::npos &&
                                lower.find("policy drop") != std::string::npos;
            if (rule == Rule::blocks || (rule == Rule::none && closed))
                findings.push_back("nft: " + target);
        } else if (s.name == "iptables") {
            const bool has_policy = std::any_of(s.lines.begin(), s.lines.end(), [](auto l) {
                return l.size() >= 8 && l.starts_with("-P INPUT");
            });
            if (!has_policy) continue;
            inspected = true;
            bool closed = false;
            Rule rule = Rule::none;
            for (const auto line : s.lines) {
                if (line == "-P INPUT DROP" || line == "-P INPUT REJECT") closed = true;
                if (line.starts_with("-A INPUT") &&
                    (line.ends_with("-j DROP") ||
                     line.find("-j REJECT") != std::string_view::npos) &&
                    line.find("--dport") == std::string_view::npos &&
                    line.find("--state") == std::string_view::npos)
                    closed = true;
                if (rule == Rule::none && line.find("dport") != std::string_view::npos &&
                    port_mentioned(line, target))
                    rule = iptables_rule(line);
            }
            if (rule == Rule::blocks || (rule == Rule::none && closed))
                findings.push_back("iptables: " + target);
        }
    }
    if (!findings.empty()) {
        std::string detail;
        for (std::size_t i = 0; i < findings.size(); ++i) {
            if (i > 0) detail += kSep;
            detail += findings[i];
        }
        return catalog::finding(Verdict::warn, detail);
    }
    if (refused && !inspected) return catalog::unknown_because(Reason::permission);
    return catalog::finding(Verdict::ok, "");
}

std::vector<Cause> conclude_port(const Ctx& ctx) {
    std::vector<Cause> causes;
    const auto detail_of = [&](std::string_view probe) {
        const auto* e = ctx.find(probe);
        return e != nullptr ? e->first.detail : std::string();
    };
    const auto verdict_is = [&](std::string_view probe, Verdict v) {
        const auto* e = ctx.find(probe);
        return e != nullptr && e->first.verdict == v;
    };
    if (verdict_is("port_listen", Verdict::fail)) {
        causes.push_back(catalog::cause("port_not_listening", ":" + ctx.target,
                                        catalog::joined({"port_listen"}, ctx.bad({"port_connect"})),
                                        ctx.good({"port_connect"}),
                                        {catalog::step("services"), catalog::step("terminal")}));
    } else if (verdict_is("port_listen", Verdict::warn)) {
        causes.push_back(catalog::cause("port_loopback_only", detail_of("port_listen"),
                                        {"port_listen"}, {}, {catalog::step("terminal")}));
    }
    if (ctx.is_bad("firewall"))
        causes.push_back(
            catalog::cause("port_firewall", detail_of("firewall"), {"firewall"}, {},
                           {catalog::step("network_tools"), catalog::step("terminal")}));
    const auto* listen = ctx.find("port_listen");
    bool reachable = false;
    if (listen != nullptr) {
        for (const auto& l : listening(listen->second)) {
            if (std::to_string(l.port) != ctx.target) continue;
            if (wildcard(l.host) || is_loopback(l.host)) reachable = true;
        }
    }
    const bool listen_ok = verdict_is("port_listen", Verdict::ok);
    if (listen_ok && verdict_is("port_connect", Verdict::warn) && reachable)
        causes.push_back(catalog::cause("port_unresponsive", detail_of("port_connect"),
                                        {"port_connect"}, {},
                                        {catalog::step("services"), catalog::step("terminal")}));
    if (causes.empty() && listen_ok)
        causes.push_back(catalog::cause("port_path", detail_of("port_listen"),
                                        ctx.good({"port_listen", "port_connect", "firewall"}), {},
                                        {catalog::step("network_tools")}));
    return causes;
}

}  // namespace klv::diagnostic_recipes
