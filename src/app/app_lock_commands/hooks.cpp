#include "app/app_lock_commands/hooks.hpp"

#include <mutex>

namespace klv::commands::app_lock {
namespace {

std::mutex& hooks_mutex() {
    static std::mutex mutex;
    return mutex;
}

Hooks& installed() {
    static Hooks value;
    return value;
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

}  // namespace klv::commands::app_lock
