#pragma once
// Host comparison: the request and its entry checks, the probe script that reads the facts of one
// server (system, kernel, enabled units, listening ports, chosen package versions, kernel
// parameters and file digests), and the reader of what it prints.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/command_output.hpp"
#include "models/record.hpp"

namespace klv::host_compare {

inline constexpr std::size_t kMaxEntries = 50;

struct CompareRequest {
    std::vector<std::string> server_ids;
    std::vector<std::string> packages;
    std::vector<std::string> sysctls;
    std::vector<std::string> files;

    bool operator==(const CompareRequest&) const = default;
};

struct HostFacts {
    std::optional<std::string> os;
    std::optional<std::string> kernel;
    std::map<std::string, std::optional<std::string>> packages;
    std::optional<std::vector<std::string>> units;
    std::optional<std::vector<std::string>> ports;
    std::map<std::string, std::optional<std::string>> sysctls;
    std::map<std::string, std::string> files;

    bool operator==(const HostFacts&) const = default;
};

struct HostCompareResult {
    std::string server_id;
    std::optional<HostFacts> facts;
    std::optional<std::string> error;

    bool operator==(const HostCompareResult&) const = default;
};

// A refused list: the request key it came from and why.
struct ItemsRefusal {
    std::string field;
    std::string message;
};

bool package_name(std::string_view text);
bool sysctl_key(std::string_view text);
bool config_path(std::string_view text);

// The list trimmed, without empty entries and repeats, in first-seen order; the first refused
// entry ("\"-x\" is not a valid entry") or more than 50 entries ("at most 50 entries") refuse it.
std::expected<std::vector<std::string>, ItemsRefusal> items(std::string_view field,
                                                            const std::vector<std::string>& list,
                                                            bool (*check)(std::string_view));

// A text in double quotes with `"`, `\`, tab, CR and LF escaped by a backslash and other
// characters that do not print as \u{hex}.
std::string quote_entry(std::string_view text);

// Each text as one single-quoted shell word, joined by spaces.
std::string quoted(const std::vector<std::string>& texts);

// The part of the probe script that is the same for every request.
std::string_view fixed_script();
// The whole script for the three cleaned lists.
std::string script(const std::vector<std::string>& packages,
                   const std::vector<std::string>& sysctls, const std::vector<std::string>& files);

// The facts in the probe's output, or the detail of why the output is not whole.
std::expected<HostFacts, std::string> parse(const models::CommandOutput& output);

}  // namespace klv::host_compare

template <>
struct klv::records::Schema<klv::host_compare::CompareRequest> {
    using R = klv::host_compare::CompareRequest;
    static constexpr std::string_view name = "HostCompareRequest";
    static constexpr auto fields = std::tuple{
        field("serverIds", &R::server_ids, kRequired), field("packages", &R::packages, kRequired),
        field("sysctls", &R::sysctls, kRequired), field("files", &R::files, kRequired)};
};

template <>
struct klv::records::Schema<klv::host_compare::HostFacts> {
    using R = klv::host_compare::HostFacts;
    static constexpr std::string_view name = "HostFacts";
    static constexpr auto fields = std::tuple{
        field("os", &R::os),       field("kernel", &R::kernel), field("packages", &R::packages),
        field("units", &R::units), field("ports", &R::ports),   field("sysctls", &R::sysctls),
        field("files", &R::files)};
};

template <>
struct klv::records::Schema<klv::host_compare::HostCompareResult> {
    using R = klv::host_compare::HostCompareResult;
    static constexpr std::string_view name = "HostCompareResult";
    static constexpr auto fields = std::tuple{field("serverId", &R::server_id, kRequired),
                                              field("facts", &R::facts), field("error", &R::error)};
};
