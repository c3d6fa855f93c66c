#include "operations/diagnostics/dns.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {
namespace {

using catalog::DnsStatus;
using catalog::lines;
using script_text::words;

constexpr std::string_view kSep = " \xC2\xB7 ";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

DnsStatus section_status(const catalog::Section& s) {
    std::string text;
    for (const auto line : s.lines) {
        if (!text.empty()) text += '\n';
        text.append(line);
    }
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (contains(text, "NXDOMAIN")) return DnsStatus::no_such_name;
    if (contains(text, "SERVFAIL")) return DnsStatus::server_failure;
    if (contains(text, "REFUSED")) return DnsStatus::refused;
    if (contains(text, "TIMED OUT") || contains(text, "NO SERVERS")) return DnsStatus::no_response;
    if (s.name != "nslookup") {
        if (!contains(text, "STATUS: NOERROR")) return DnsStatus::unreadable;
        const bool answer = std::any_of(s.lines.begin(), s.lines.end(), [](auto l) {
            return !l.starts_with(';') && contains(l, "IN");
        });
        return answer ? DnsStatus::answered : DnsStatus::no_data;
    }
    const bool named = std::any_of(s.lines.begin(), s.lines.end(), [](auto l) {
        return l.size() > 4 && l.starts_with("Name") && l.substr(4).starts_with(':');
    });
    return named ? DnsStatus::answered : DnsStatus::unreadable;
}

}  // namespace

namespace catalog {

std::string_view dns_label(DnsStatus status) {
    switch (status) {
        case DnsStatus::answered:
            return "ok";
        case DnsStatus::no_data:
            return "nodata";
        case DnsStatus::no_such_name:
            return "nxdomain";
        case DnsStatus::server_failure:
            return "servfail";
        case DnsStatus::refused:
            return "refused";
        case DnsStatus::no_response:
            return "timeout";
        case DnsStatus::unreadable:
            return "?";
    }
    return "?";
}

std::vector<DnsAnswer> dns_answers(std::string_view output) {
    std::vector<DnsAnswer> out;
    for (const auto& s : sections(output))
        out.emplace_back(s.name, section_status(s));
    return out;
}

std::string show_answers(const std::vector<DnsAnswer>& answers) {
    std::vector<std::string> parts;
    for (const auto& [server, status] : answers)
        parts.push_back(fmt::format("{} {}", server, dns_label(status)));
    return join(parts, kSep);
}

}  // namespace catalog

Finding judge_resolv_conf(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    if (*input.exit_code == 2)
        return catalog::finding(Verdict::fail,
                                catalog::clip_line(catalog::first_line(input.output)));
    std::vector<std::string> servers;
    for (const auto line : lines(input.output)) {
        if (!line.starts_with("nameserver")) continue;
        const auto f = words(line.substr(10));
        if (!f.empty()) servers.emplace_back(f.front());
    }
    if (servers.empty()) return catalog::finding(Verdict::fail, "/etc/resolv.conf");
    return catalog::finding(Verdict::ok, join(servers, ", "));
}

Finding judge_name_lookup(const JudgeInput& input) {
    if (!input.exit_code) return catalog::unknown_because(Reason::partial);
    const auto code = *input.exit_code;
    if (code == 127) return catalog::unknown_because(Reason::dependency);
    if (code == 0) {
        std::vector<std::string> addresses;
        for (const auto line : lines(input.output)) {
            const auto f = words(line);
            if (f.empty()) continue;
            std::string a(f.front());
            if (std::find(addresses.begin(), addresses.end(), a) != addresses.end()) continue;
            addresses.push_back(std::move(a));
            if (addresses.size() == 3) break;
        }
        return catalog::finding(Verdict::ok, join(addresses, ", "));
    }
    if (code == 2) return catalog::finding(Verdict::fail, input.target);
    if (code == 124 || code == 143)
        return catalog::finding(Verdict::fail, fmt::format("{}{}timeout", input.target, kSep));
    return catalog::unknown_saying(input.output);
}

Finding judge_hosts_file(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    for (const auto line : lines(input.output)) {
        const auto f = words(line);
        for (std::size_t i = 1; i < f.size(); ++i)
            if (iequals_ascii(f[i], input.target))
                return catalog::finding(Verdict::warn, catalog::clip_line(line));
    }
    return catalog::finding(Verdict::ok, "");
}

Finding judge_dns_query(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto answers = catalog::dns_answers(input.output);
    if (answers.empty()) return catalog::unknown_because(Reason::none);
    const auto answered = std::count_if(answers.begin(), answers.end(), [](const auto& a) {
        return a.second == DnsStatus::answered;
    });
    const Verdict v = answered == static_cast<std::ptrdiff_t>(answers.size()) ? Verdict::ok
                      : answered > 0                                          ? Verdict::warn
                                                                              : Verdict::fail;
    return catalog::finding(v, catalog::show_answers(answers));
}

std::vector<Cause> conclude_dns(const Ctx& ctx) {
    std::vector<Cause> causes;
    const auto detail_of = [&](std::string_view probe) {
        const auto* e = ctx.find(probe);
        return e != nullptr ? e->first.detail : std::string();
    };
    const auto verdict_is = [&](std::string_view probe, Verdict v) {
        const auto* e = ctx.find(probe);
        return e != nullptr && e->first.verdict == v;
    };
    const auto lookup_failed = ctx.bad({"name_lookup"});
    if (verdict_is("resolv_conf", Verdict::fail))
        causes.push_back(catalog::cause("dns_no_nameserver", detail_of("resolv_conf"),
                                        catalog::joined({"resolv_conf"}, lookup_failed), {},
                                        {catalog::step("terminal")}));
    if (ctx.is_bad("hosts_file"))
        causes.push_back(catalog::cause("dns_hosts_override", detail_of("hosts_file"),
                                        {"hosts_file"}, {}, {catalog::step("terminal")}));
    const auto* query = ctx.find("dns_query");
    const auto answers =
        query != nullptr ? catalog::dns_answers(query->second) : std::vector<catalog::DnsAnswer>{};
    const auto any = [&](auto pred) { return std::any_of(answers.begin(), answers.end(), pred); };
    const auto supporting = catalog::joined({"dns_query"}, lookup_failed);
    const bool all_missing =
        !answers.empty() && std::all_of(answers.begin(), answers.end(), [](const auto& a) {
            return a.second == DnsStatus::no_data || a.second == DnsStatus::no_such_name;
        });
    if (all_missing) {
        causes.push_back(catalog::cause(
            "dns_nxdomain", fmt::format("{}{}{}", ctx.target, kSep, catalog::show_answers(answers)),
            supporting, {}, {catalog::step("network_tools")}));
    } else if (any([](const auto& a) { return a.second == DnsStatus::no_response; })) {
        std::vector<std::string> silent;
        for (const auto& [server, status] : answers)
            if (status == DnsStatus::no_response) silent.push_back(server + " timeout");
        causes.push_back(
            catalog::cause("dns_unreachable", join(silent, kSep), supporting, {},
                           {catalog::step("network_tools"), catalog::step("terminal")}));
    } else if (!any([](const auto& a) { return a.second == DnsStatus::answered; }) &&
               any([](const auto& a) {
                   return a.second == DnsStatus::server_failure || a.second == DnsStatus::refused;
               })) {
        causes.push_back(catalog::cause("dns_server_error", catalog::show_answers(answers),
                                        supporting, {}, {catalog::step("network_tools")}));
    }
    if (verdict_is("name_lookup", Verdict::fail) && verdict_is("dns_query", Verdict::ok))
        causes.push_back(catalog::cause("dns_nss", ctx.target, {"name_lookup"}, {"dns_query"},
                                        {catalog::step("terminal")}));
    return causes;
}

}  // namespace klv::diagnostic_recipes
