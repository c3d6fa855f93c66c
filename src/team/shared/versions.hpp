#pragma once
// The version list a shared runbook carries inside its vault item: how a change is recorded, how
// many versions and how much older YAML the item keeps, how the list is shown, and how an older
// version becomes current again. Plain values in, plain values out; callers store the item.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sync/items/records.hpp"

namespace klv::team_shared {

using sync_items::RunbookData;
using sync_items::RunbookVersionData;

// The item goes to every member sealed in one piece, so its history is bounded: this many
// entries, and older YAML within min(kYamlCeiling - current YAML, kOlderYamlCap) bytes.
inline constexpr std::size_t kMaxVersions = 200;
inline constexpr std::size_t kYamlCeiling = 0x30000;
inline constexpr std::size_t kOlderYamlCap = 0x18000;

inline constexpr std::string_view kNoSuchVersion = "that version does not exist";
inline constexpr std::string_view kYamlNotKept = "this runbook no longer keeps that version's YAML";
inline constexpr std::string_view kAlreadyCurrent = "that version is already the current one";
inline constexpr std::string_view kNotShared = "That runbook is not shared.";

// The stored versions, oldest first; an item that stores none has one implicit version 1 with the
// plan hash of its YAML.
std::vector<RunbookVersionData> version_list(const RunbookData& data);
// Newest first, the current one carrying the current YAML.
std::vector<RunbookVersionData> version_views(const RunbookData& data);
// The data with one more version, or nothing when name, description and YAML are all unchanged.
std::optional<RunbookData> with_new_version(std::optional<RunbookData> current, std::string name,
                                            std::string description, std::string content_yaml,
                                            std::string_view author, std::string_view at,
                                            std::optional<std::uint32_t> restored_from);
// An older version made current again, recorded as a new version that names the one restored;
// the restored item takes its name and description from that version's YAML.
Result<RunbookData> restore_version(RunbookData data, std::uint32_t number, std::string_view author,
                                    std::string_view at);

}  // namespace klv::team_shared
