// Stand-in until the launcher's guard lands.
#include "ssh/remote_guard.hpp"

namespace klv::ssh_manager::remote_guard {

Guarded wrap(RunMode mode, std::string_view text) {
    if (mode == RunMode::script) return {"exec /bin/sh -s", std::string(text)};
    return {std::string(text), std::nullopt};
}

}  // namespace klv::ssh_manager::remote_guard
