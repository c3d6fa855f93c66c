#pragma once
// The identity gate of one pass, from the account service's capability answer.

#include <string_view>

#include "sync/client/wire.hpp"
#include "sync/store/identity_gate.hpp"

namespace klv::sync_capabilities {

inline constexpr std::string_view kIdentitiesToken = "sync.identities";
inline constexpr std::string_view kRoutesToken = "sync.routes";

// Identities are shared when the account and every one of its (at least one) devices announce
// "sync.identities"; routes likewise with "sync.routes". Tokens compare exactly. `waiting_for`
// names the devices that hold identity sharing back, in the answer's order; `checked_at` is
// `now`; nothing is closed yet.
IdentityGate from_answer(const AccountCapabilities& answer, std::string_view now);

}  // namespace klv::sync_capabilities
