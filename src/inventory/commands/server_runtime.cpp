#include "inventory/commands/server_runtime.hpp"

#include <mutex>
#include <utility>

namespace klv::commands::servers {
namespace {

std::mutex g_mutex;
ServerRuntime g_runtime;

}  // namespace

void install_server_runtime(ServerRuntime runtime) {
    std::lock_guard lock(g_mutex);
    g_runtime = std::move(runtime);
}

ServerRuntime server_runtime() {
    std::lock_guard lock(g_mutex);
    return g_runtime;
}

}  // namespace klv::commands::servers
