#pragma once
// The checks an existing database file passes before anything opens it for writing, shared by the
// start-up's open and the command-line tool: only a missing file is a first run, and a file a
// newer build wrote is left as it is.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "store/database.hpp"

namespace klv::database {

// What lies at the database's path before it is opened: false when there is no file (only that
// is a first run), true for a file that may be opened, and an error that names the fault and the
// way out for an empty, unreadable or odd one, which is left as it is.
Result<bool> examine_file(const std::filesystem::path& database_path);
// Refuses a file whose schema version is above `known` (a newer build wrote it), naming both
// versions and what to do.
Status refuse_newer(std::uint32_t version, std::uint32_t known = kSchemaVersion);

}  // namespace klv::database
