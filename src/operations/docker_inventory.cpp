#include "operations/docker_inventory.hpp"

#include <algorithm>

namespace klv::docker_inventory {
namespace {

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string_view> validate_container(std::string_view name) {
    static constexpr std::string_view kMessage =
        "container must be a container name (letters, digits and _.-) or id";
    if (name.size() < 2 || name.size() > 256 || !is_alnum(name.front())) return kMessage;
    const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
        return is_alnum(c) || c == '_' || c == '.' || c == '-';
    });
    if (!allowed) return kMessage;
    return std::nullopt;
}

}  // namespace klv::docker_inventory
