#pragma once
// The check of a container name or id that a container shell is opened for. The name reaches a
// remote shell's command line, so only the characters Docker itself allows in names pass.

#include <optional>
#include <string_view>

namespace klv::docker_inventory {

// Nothing for a valid name: 2 to 256 bytes of ASCII letters, digits, "_", "." and "-", starting
// with a letter or digit (a 64-digit hex id is one such name). Otherwise the message shown.
std::optional<std::string_view> validate_container(std::string_view name);

}  // namespace klv::docker_inventory
