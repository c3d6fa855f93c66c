#pragma once
// The health probe: one POSIX shell script whose output is a series of named sections (a line
// "<token>@@NAME@@" opens each, "<token>@@END@@" closes the output), and the splitting of that
// output into a map from section name to body. The token is the run's own (see
// operations/marker_sections.hpp): the tools print text that others on the server choose (a
// process name in `ss`, a mount's source in `df`), and no such line opens, replaces or ends a
// section. Only the section names the script prints open a section.

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/command_output.hpp"
#include "operations/marker_sections.hpp"

namespace klv::health_collector {

using Sections = std::map<std::string, std::string, std::less<>>;

// The script sent to the server's /bin/sh on its standard input, its markers carrying the token
// of `markers`; `heavy` adds the process tables, listening sockets, inode use, CPU model and
// container engine.
std::string probe_script(bool heavy, const service_inventory::Markers& markers);

// Whether `name` is one of the sections the script prints (END included).
bool is_section_name(std::string_view name);

// The sections of one run of the script made with `markers`, or the reason the run cannot be
// read: a failed run, an output without its end marker, or a missing CPU, MEM, DISK or NET
// section.
Result<Sections> validated_sections(const models::CommandOutput& run,
                                    const service_inventory::Markers& markers);

}  // namespace klv::health_collector
