#pragma once
// The operating system's display name from the text of /etc/os-release, as the health collection
// and the host comparison show it.

#include <string>
#include <string_view>

namespace klv::health_collector {

// The value of the first line that begins with PRETTY_NAME=, double quotes taken off both ends;
// "Linux" when no line begins so.
std::string parse_os_name(std::string_view os_release);

}  // namespace klv::health_collector
