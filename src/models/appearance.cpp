#include "models/appearance.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "models/text_rules.hpp"

namespace klv::models {

namespace {

bool name_ok(std::string_view n) {
    return !n.empty() && n.size() <= 32 && std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool link_ok(std::string_view link) {
    constexpr std::size_t kMaxBytes = 2048;
    if (link.size() > kMaxBytes) return false;
    auto sep = link.find("://");
    if (sep == std::string_view::npos) return false;
    std::string scheme(link.substr(0, sep));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = link.substr(sep + 3);
    std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
    if (host.empty() || host.find('@') != std::string_view::npos) return false;
    return !text::has_control_or_whitespace(link);
}

}  // namespace

std::optional<std::string> ServerAppearance::validate() const {
    if (icon && !name_ok(*icon)) return "the server icon name is invalid";
    if (color && !name_ok(*color)) return "the server color name is invalid";
    return std::nullopt;
}

std::optional<std::string> MonitoringLinks::validate() const {
    const std::pair<const std::optional<std::string>*, std::string_view> links[] = {
        {&grafana, "Grafana"},
        {&prometheus, "Prometheus"},
        {&zabbix, "Zabbix"},
        {&uptime_kuma, "Uptime Kuma"}};
    for (const auto& [link, label] : links)
        if (*link && !link_ok(**link))
            return fmt::format(
                "the {} link must be an http(s) address with a host, without a user name, "
                "password or spaces, of at most {} characters",
                label, 2048);
    return std::nullopt;
}

}  // namespace klv::models
