#pragma once
// The health probe: one POSIX shell script whose output is a series of named sections (a line
// "@@NAME@@" opens each, "@@END@@" closes the output), and the splitting of that output into a
// map from section name to body. Only the section names the script prints open a section, so a
// tool's output that happens to look like a marker ("@@x@@" as a mount's source) stays body text.

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/command_output.hpp"

namespace klv::health_collector {

using Sections = std::map<std::string, std::string, std::less<>>;

// The script sent to the server's /bin/sh on its standard input; `heavy` adds the process
// tables, listening sockets, inode use, CPU model and container engine.
std::string probe_script(bool heavy);

// Whether `name` is one of the sections the script prints (END included).
bool is_section_name(std::string_view name);

// The sections of one run of the script, or the reason the run cannot be read: a failed run, an
// output without its end marker, or a missing CPU, MEM, DISK or NET section.
Result<Sections> validated_sections(const models::CommandOutput& run);

}  // namespace klv::health_collector
