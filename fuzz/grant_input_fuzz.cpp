// The grant form comes from the page, which any script in it could fill: any bytes either read to
// a form that writes back to text reading to the same form, or give one message; and a form the
// checks let through has UUID ids, a valid user name, a mode, level and name that fit, no
// just-in-time created account and distinct catalogue capabilities, checked here by hand.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "models/record.hpp"
#include "team/access/grants.hpp"
#include "team/server_access/server_access.hpp"

namespace {

using klv::server_access::AccountMode;
using klv::server_access::LinuxLevel;

bool plain_user_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    if (!(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
    for (const char ch : name)
        if (!(ch == '_' || ch == '-' || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto input = klv::records::read<klv::team_access::GrantInput>(text);
    if (!input) {
        if (input.error().message().empty()) __builtin_trap();
        return 0;
    }
    const std::string written = klv::records::write(*input);
    auto again = klv::records::read<klv::team_access::GrantInput>(written);
    if (!again || !(*again == *input) || klv::records::write(*again) != written) __builtin_trap();

    const auto refusal = klv::team_access::validate_grant_input(*input);
    if (refusal) {
        if (refusal->empty()) __builtin_trap();
        return 0;
    }
    for (const auto* id : {&input->org_id, &input->user_id, &input->server_ref})
        if (!klv::uuid::canonical(*id)) __builtin_trap();
    if (!plain_user_name(input->linux_username)) __builtin_trap();
    const bool root_mode = input->account_mode == AccountMode::root;
    if (root_mode != (input->linux_level == LinuxLevel::root) ||
        root_mode != (input->linux_username == "root"))
        __builtin_trap();
    if (input->jit && input->account_mode == AccountMode::created) __builtin_trap();
    const auto& catalog = klv::server_access::CATALOG();
    for (std::size_t i = 0; i < input->capabilities.size(); ++i) {
        if (!catalog.has_capability(input->capabilities[i])) __builtin_trap();
        for (std::size_t j = 0; j < i; ++j)
            if (input->capabilities[j] == input->capabilities[i]) __builtin_trap();
    }
    return 0;
}
