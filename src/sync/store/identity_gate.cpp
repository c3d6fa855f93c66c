#include "sync/store/identity_gate.hpp"

#include "store/meta.hpp"

namespace klv::sync_capabilities {

IdentityGate load(sqlite::Connection& c) {
    auto text = database::meta_get(c, kGateKey);
    if (!text || !*text) return IdentityGate{};
    auto gate = records::read<IdentityGate>(std::string_view(**text));
    return gate ? *gate : IdentityGate{};
}

bool routes_shared(sqlite::Connection& c) {
    return load(c).routes;
}

}  // namespace klv::sync_capabilities
