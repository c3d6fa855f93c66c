#include "sync/engine/capabilities.hpp"

#include <algorithm>

namespace klv::sync_capabilities {
namespace {

bool has(const std::vector<std::string>& tokens, std::string_view token) {
    return std::ranges::find(tokens, token) != tokens.end();
}

}  // namespace

IdentityGate from_answer(const AccountCapabilities& answer, std::string_view now) {
    IdentityGate gate;
    for (const auto& device : answer.devices)
        if (!has(device.capabilities, kIdentitiesToken)) gate.waiting_for.push_back(device.name);
    const bool any_device = !answer.devices.empty();
    gate.shared =
        has(answer.capabilities, kIdentitiesToken) && any_device && gate.waiting_for.empty();
    gate.routes = has(answer.capabilities, kRoutesToken) && any_device &&
                  std::ranges::all_of(answer.devices, [](const DeviceCapabilities& d) {
                      return !d.capabilities.empty() && has(d.capabilities, kRoutesToken);
                  });
    gate.checked_at = std::string(now);
    return gate;
}

}  // namespace klv::sync_capabilities
