#include "updates/install.hpp"

#include <memory>

#include "updates/app_update_install.hpp"

namespace klv::app_update {

void start(dispatch::Installer& installer) {
    installer.states.manage(std::make_shared<InstallState>());
}

}  // namespace klv::app_update
