#pragma once
// Disk usage under one folder of a server: the path check, the low-priority scan script (sizes
// of the folder's children, or its largest files) and the reader of its output, which keeps what
// a stopped scan had measured. Pure: the command runs the script.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/command_output.hpp"
#include "models/record.hpp"
#include "operations/marker_sections.hpp"

namespace klv::disk_usage {

struct DiskEntry {
    std::string path;
    std::uint64_t size_kb = 0;

    bool operator==(const DiskEntry&) const = default;
};

struct DiskUsage {
    std::string path;
    std::optional<std::uint64_t> total_kb;
    std::vector<DiskEntry> entries;
    bool partial = false;
    std::optional<std::string> stopped;
    std::int64_t collected_at_ms = 0;

    bool operator==(const DiskUsage&) const = default;
};

inline constexpr std::size_t kMaxEntries = 50;

// The normalised path ("/srv/data///" is "/srv/data"), or the message for the field `path`.
std::expected<std::string, std::string> normalise(std::string_view path);

// The scan script with the markers of one run.
std::string script(const service_inventory::Markers& markers, std::string_view normalised_path,
                   bool largest_files);

// The run's output, read with the markers its script was made with.
std::expected<DiskUsage, std::string> parse(const models::CommandOutput& run,
                                            const service_inventory::Markers& markers,
                                            std::string_view normalised_path,
                                            std::int64_t collected_at_ms);

}  // namespace klv::disk_usage

template <>
struct klv::records::Schema<klv::disk_usage::DiskEntry> {
    using R = klv::disk_usage::DiskEntry;
    static constexpr std::string_view name = "DiskEntry";
    static constexpr auto fields =
        std::tuple{field("path", &R::path), field("size_kb", &R::size_kb)};
};

template <>
struct klv::records::Schema<klv::disk_usage::DiskUsage> {
    using R = klv::disk_usage::DiskUsage;
    static constexpr std::string_view name = "DiskUsage";
    static constexpr auto fields =
        std::tuple{field("path", &R::path),       field("total_kb", &R::total_kb),
                   field("entries", &R::entries), field("partial", &R::partial),
                   field("stopped", &R::stopped), field("collected_at_ms", &R::collected_at_ms)};
};
