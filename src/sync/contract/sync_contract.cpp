#include "sync/contract/sync_contract.hpp"

#include <mutex>

namespace klv::sync_capabilities {
namespace {

std::mutex g_mutex;
std::optional<IdentityGate> g_gate;

}  // namespace

IdentityGate load(sqlite::Connection&) {
    std::lock_guard lock(g_mutex);
    return g_gate.value_or(IdentityGate{});
}

bool routes_shared(sqlite::Connection& c) {
    return load(c).routes;
}

void testing::set_gate(std::optional<IdentityGate> gate) {
    std::lock_guard lock(g_mutex);
    g_gate = gate;
}

}  // namespace klv::sync_capabilities

namespace klv::sync_engine {

bool enabled(sqlite::Connection&) {
    return false;
}

}  // namespace klv::sync_engine

namespace klv::sync_worker {

void local_change(sqlite::Connection&, ItemKind, std::string_view) {}

void nudge() {}

}  // namespace klv::sync_worker
