#pragma once
// System services of a server: the inventory script (which service manager runs, and under
// systemd every service with its states and unit-file state), its reader, the unit-name rule
// and the one-line commands of the service actions. Pure: the commands run the scripts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/command_output.hpp"
#include "models/record.hpp"
#include "operations/marker_sections.hpp"

namespace klv::service_inventory {

struct ServiceUnit {
    std::string name;
    std::string description;
    std::optional<std::string> load_state;
    std::optional<std::string> active_state;
    std::optional<std::string> sub_state;
    std::optional<std::string> unit_file_state;
    std::optional<std::string> preset;
    bool template_unit = false;

    bool operator==(const ServiceUnit&) const = default;
};

struct ServiceInventory {
    std::string manager;
    bool supported = false;
    std::vector<ServiceUnit> units;
    std::optional<std::string> units_error;
    std::optional<std::string> files_error;
    std::int64_t collected_at_ms = 0;

    bool operator==(const ServiceInventory&) const = default;
};

inline constexpr std::string_view kUnitNameMessage =
    "unit must be a systemd unit name (letters, digits and :_.\\@-)";

// The inventory script with the markers of one run.
std::string inventory_script(const Markers& markers);

// Nothing for a valid unit name (1 to 256 bytes of ASCII letters, digits and ":_.\@-", not
// starting with "-"), else the message.
std::optional<std::string_view> validate_unit_name(std::string_view unit);
// At least 8 bytes, ends with ".service", does not begin with "-".
bool is_service_name(std::string_view word);
// The six actions that change the server.
bool is_mutating(std::string_view action);

// The command line of `action` on `unit`, or nothing for an unknown action. The unit is not
// checked here.
std::optional<std::string> action_command(std::string_view action, std::string_view unit);

// The run's output, read with the markers its script was made with.
std::expected<ServiceInventory, std::string> parse_inventory(const models::CommandOutput& run,
                                                             const Markers& markers,
                                                             std::int64_t collected_at_ms);

}  // namespace klv::service_inventory

template <>
struct klv::records::Schema<klv::service_inventory::ServiceUnit> {
    using R = klv::service_inventory::ServiceUnit;
    static constexpr std::string_view name = "ServiceUnit";
    static constexpr auto fields = std::tuple{field("name", &R::name),
                                              field("description", &R::description),
                                              field("load_state", &R::load_state),
                                              field("active_state", &R::active_state),
                                              field("sub_state", &R::sub_state),
                                              field("unit_file_state", &R::unit_file_state),
                                              field("preset", &R::preset),
                                              field("template", &R::template_unit)};
};

template <>
struct klv::records::Schema<klv::service_inventory::ServiceInventory> {
    using R = klv::service_inventory::ServiceInventory;
    static constexpr std::string_view name = "ServiceInventory";
    static constexpr auto fields = std::tuple{field("manager", &R::manager),
                                              field("supported", &R::supported),
                                              field("units", &R::units),
                                              field("units_error", &R::units_error),
                                              field("files_error", &R::files_error),
                                              field("collected_at_ms", &R::collected_at_ms)};
};
