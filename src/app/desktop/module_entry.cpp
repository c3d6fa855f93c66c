// The window module's one entry point. The executable's desktop role opens the module and looks
// this function up by name (app/desktop_module.hpp); everything else the module needs it finds in
// the executable, which exports its symbols.
#include "app/desktop/commands.hpp"
#include "app/startup/run.hpp"

extern "C" __attribute__((visibility("default"))) int klv_desktop_main(int argc, char** argv) {
    klv::desktop::register_reactions();
    return klv::startup::run(argc, argv, klv::desktop::register_all);
}
