#include "app/window/hooks.hpp"

#include <mutex>

namespace klv::window {
namespace {
std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
Hooks& installed() {
    static Hooks h;
    return h;
}
}  // namespace

Hooks install_hooks(Hooks hooks) {
    std::lock_guard lock(hooks_mutex());
    std::swap(installed(), hooks);
    return hooks;
}

Hooks hooks() {
    std::lock_guard lock(hooks_mutex());
    return installed();
}

}  // namespace klv::window
