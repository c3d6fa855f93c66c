#pragma once
// ServerAppearance (icon and colour names) and MonitoringLinks (pages in outside monitoring
// tools) of a server profile.

#include <optional>
#include <string>

#include "models/record.hpp"

namespace klv::models {

struct ServerAppearance {
    std::optional<std::string> icon;
    std::optional<std::string> color;

    bool operator==(const ServerAppearance&) const = default;

    std::optional<std::string> validate() const;
};

struct MonitoringLinks {
    std::optional<std::string> grafana;
    std::optional<std::string> prometheus;
    std::optional<std::string> zabbix;
    std::optional<std::string> uptime_kuma;

    bool operator==(const MonitoringLinks&) const = default;

    std::optional<std::string> validate() const;
};

}  // namespace klv::models

template <>
struct klv::records::Schema<klv::models::ServerAppearance> {
    using R = klv::models::ServerAppearance;
    static constexpr std::string_view name = "ServerAppearance";
    static constexpr auto fields = std::tuple{field("icon", &R::icon), field("color", &R::color)};
};

template <>
struct klv::records::Schema<klv::models::MonitoringLinks> {
    using R = klv::models::MonitoringLinks;
    static constexpr std::string_view name = "MonitoringLinks";
    static constexpr auto fields = std::tuple{field("grafana", &R::grafana, kOmitDefault),
                                              field("prometheus", &R::prometheus, kOmitDefault),
                                              field("zabbix", &R::zabbix, kOmitDefault),
                                              field("uptime_kuma", &R::uptime_kuma, kOmitDefault)};
};
