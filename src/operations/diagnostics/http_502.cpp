#include "operations/diagnostics/http_502.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "operations/diagnostics/port.hpp"
#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {
namespace {

using catalog::lines;
using script_text::words;

constexpr std::string_view kSep = " \xC2\xB7 ";
constexpr std::string_view kErrorLog = "/var/log/nginx/error.log";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A target or upstream field without its scheme: "unix:" paths lose their trailing colons, other
// addresses their path.
std::string address_of(std::string_view text) {
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos)
        text.remove_prefix(scheme + 3);
    if (text.starts_with("unix:")) {
        while (text.ends_with(':'))
            text.remove_suffix(1);
        return std::string(text);
    }
    return std::string(text.substr(0, text.find('/')));
}

bool wildcard(std::string_view host) {
    return host == "0.0.0.0" || host == "*" || host == "::";
}

NextStep error_log_step() {
    NextStep s = catalog::step_on("logs_file", kErrorLog);
    s.filter = "upstream";
    return s;
}

}  // namespace

std::uint64_t UpstreamErrors::total() const {
    return refused + timed_out + closed + no_live + permission + missing;
}

std::string UpstreamErrors::summary() const {
    const std::array<std::pair<std::string_view, std::uint64_t>, 6> parts = {{
        {"connection refused", refused},
        {"timed out", timed_out},
        {"prematurely closed", closed},
        {"no live upstreams", no_live},
        {"permission denied", permission},
        {"no such file", missing},
    }};
    std::string out;
    for (const auto& [label, count] : parts) {
        if (count == 0) continue;
        if (!out.empty()) out += kSep;
        out += fmt::format("{} \xC3\x97{}", label, count);
    }
    return out;
}

UpstreamErrors upstream_errors(std::string_view log) {
    UpstreamErrors e;
    script_text::for_each_line(log, [&](std::string_view line) {
        const std::string lower = lower_ascii(line);
        const auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
        if (!has("upstream") && !has("connect()")) return;
        if (has("connection refused"))
            ++e.refused;
        else if (has("timed out"))
            ++e.timed_out;
        else if (has("prematurely closed") || has("reset by peer"))
            ++e.closed;
        else if (has("no live upstreams"))
            ++e.no_live;
        else if (has("permission denied"))
            ++e.permission;
        else if (has("no such file or directory"))
            ++e.missing;
        else
            return;
        constexpr std::string_view kField = "upstream: \"";
        const auto at = line.find(kField);
        if (at == std::string_view::npos) return;
        auto quoted = line.substr(at + kField.size());
        quoted = quoted.substr(0, quoted.find('"'));
        e.upstream = address_of(quoted);
    });
    return e;
}

std::vector<std::string> upstream_targets(std::string_view config) {
    std::vector<std::string> out;
    for (const auto line : lines(config)) {
        const auto f = words(line);
        if (f.size() < 2) continue;
        if (f[1].find('$') != std::string_view::npos) continue;
        std::string target = address_of(f[1]);
        if (target.empty()) continue;
        if (std::find(out.begin(), out.end(), target) == out.end())
            out.push_back(std::move(target));
    }
    return out;
}

Finding judge_nginx_state(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    std::uint32_t count = 0;
    for (const auto line : lines(input.output)) {
        if (!line.starts_with("processes ")) continue;
        count = script_text::parse_u32(script_text::trim(line.substr(10))).value_or(0);
        break;
    }
    const auto p = catalog::key_values(input.output);
    const auto get = [&](std::string_view key) {
        const auto it = p.find(key);
        return it == p.end() ? std::string() : it->second;
    };
    const std::string active = get("ActiveState");
    std::string detail;
    if (!active.empty()) detail = fmt::format("{}/{}{}", active, get("SubState"), kSep);
    detail += fmt::format("nginx \xC3\x97{}", count);
    return catalog::finding(count > 0 || active == "active" ? Verdict::ok : Verdict::fail, detail);
}

Finding judge_nginx_errors(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    if (*input.exit_code != 0) return catalog::refused_or_unknown(input.output);
    const auto e = upstream_errors(input.output);
    if (e.total() > 0) return catalog::finding(Verdict::fail, e.summary());
    return catalog::finding(Verdict::ok, "");
}

Finding judge_nginx_upstreams(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto targets = upstream_targets(input.output);
    if (targets.empty())
        return catalog::unknown_because(catalog::denied(input.output) ? Reason::permission
                                                                      : Reason::none);
    std::string detail;
    for (std::size_t i = 0; i < targets.size() && i < 6; ++i) {
        if (i > 0) detail += ", ";
        detail += targets[i];
    }
    return catalog::finding(Verdict::ok, detail);
}

Finding judge_listeners(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto all = listening(input.output);
    if (all.empty()) return catalog::refused_or_unknown(input.output);
    std::vector<std::uint16_t> ports;
    for (const auto& l : all)
        ports.push_back(l.port);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    std::string detail;
    for (std::size_t i = 0; i < ports.size() && i < 16; ++i) {
        if (i > 0) detail += ' ';
        detail += fmt::format(":{}", ports[i]);
    }
    return catalog::finding(Verdict::ok, detail);
}

Finding judge_upstream_sockets(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    std::string missing;
    std::string present;
    for (const auto line : lines(input.output)) {
        std::string* list = nullptr;
        std::string_view rest;
        if (line.starts_with("missing ")) {
            list = &missing;
            rest = line.substr(8);
        } else if (line.starts_with("present ")) {
            list = &present;
            rest = line.substr(8);
        } else {
            continue;
        }
        if (!list->empty()) *list += ", ";
        list->append(script_text::trim(rest));
    }
    if (!missing.empty()) return catalog::finding(Verdict::fail, missing);
    if (!present.empty()) return catalog::finding(Verdict::ok, present);
    return catalog::unknown_because(Reason::none);
}

std::vector<Cause> conclude_http_502(const Ctx& ctx) {
    const auto output_of = [&](std::string_view probe) {
        const auto* e = ctx.find(probe);
        return e != nullptr ? std::string_view(e->second) : std::string_view();
    };
    const auto has = [&](std::string_view probe, Verdict v) {
        const auto* e = ctx.find(probe);
        return e != nullptr && e->first.verdict == v;
    };
    const auto errors = upstream_errors(output_of("nginx_errors"));
    const auto listeners = listening(output_of("listeners"));
    std::vector<std::pair<std::string, std::uint16_t>> local;
    for (const auto& t : upstream_targets(output_of("nginx_upstreams"))) {
        auto hp = split_host_port(t);
        if (hp && (is_loopback(hp->first) || wildcard(hp->first))) local.push_back(std::move(*hp));
    }
    std::vector<std::string> down;
    if (has("listeners", Verdict::ok)) {
        for (const auto& [host, port] : local) {
            const bool served = std::any_of(listeners.begin(), listeners.end(), [&](const auto& l) {
                return l.port == port && (wildcard(l.host) || l.host == host ||
                                          (host == "localhost" && is_loopback(l.host)));
            });
            if (!served) down.push_back(fmt::format("{}:{}", host, port));
        }
    }
    const bool sockets_failed = has("upstream_sockets", Verdict::fail);

    std::vector<Cause> causes;
    if (has("nginx_state", Verdict::fail))
        causes.push_back(catalog::cause(
            "nginx_down", catalog::or_(ctx.find("nginx_state")->first.detail, "nginx"),
            {"nginx_state"}, {},
            {catalog::step_on("service_restart", "nginx.service"),
             catalog::step_on("service_logs", "nginx.service")}));
    const bool log_down = errors.refused + errors.missing + errors.no_live > 0;
    if (log_down || !down.empty() || sockets_failed) {
        std::string detail;
        for (std::size_t i = 0; i < down.size(); ++i) {
            if (i > 0) detail += ", ";
            detail += down[i];
        }
        if (detail.empty() && sockets_failed) detail = ctx.find("upstream_sockets")->first.detail;
        if (detail.empty()) detail = errors.upstream.value_or("");
        if (detail.empty()) detail = errors.summary();
        std::vector<std::string> supporting;
        if (log_down) supporting.emplace_back("nginx_errors");
        if (!down.empty()) {
            supporting.emplace_back("nginx_upstreams");
            supporting.emplace_back("listeners");
        }
        if (sockets_failed) supporting.emplace_back("upstream_sockets");
        std::vector<std::string> against;
        if (!local.empty() && down.empty()) against = ctx.good({"listeners"});
        causes.push_back(catalog::cause(
            "upstream_down", detail, std::move(supporting), std::move(against),
            {catalog::step("services"), error_log_step(), catalog::step("terminal")}));
    }
    if (errors.timed_out > 0)
        causes.push_back(catalog::cause("upstream_timeout",
                                        fmt::format("timed out \xC3\x97{}", errors.timed_out),
                                        {"nginx_errors"}, {},
                                        {error_log_step(), catalog::step_on("recipe", "high_cpu"),
                                         catalog::step_on("recipe", "high_memory")}));
    if (errors.closed > 0)
        causes.push_back(catalog::cause(
            "upstream_closed", fmt::format("prematurely closed \xC3\x97{}", errors.closed),
            {"nginx_errors"}, {},
            {error_log_step(), catalog::step_on("recipe", "high_memory"),
             catalog::step("services")}));
    if (errors.permission > 0)
        causes.push_back(catalog::cause(
            "upstream_permission", fmt::format("permission denied \xC3\x97{}", errors.permission),
            {"nginx_errors"}, {}, {error_log_step(), catalog::step("terminal")}));
    return causes;
}

}  // namespace klv::diagnostic_recipes
