// The window module's one entry point. The executable's desktop role opens the module and looks
// this function up by name (app/desktop_module.hpp); everything else the module needs it finds in
// the executable, which exports its symbols.
#include <malloc.h>

#include "app/desktop/commands.hpp"
#include "app/startup/run.hpp"

namespace {

// The desktop process runs three threads per terminal session beside the command pools, and glibc
// gives every thread that allocates an arena of its own (up to eight per core) and keeps what is
// freed in it: the chunks of a closed session's output stayed in arenas that the next sessions'
// threads seldom took again, so the process grew by megabytes with every round of terminals
// opened and closed. A few shared arenas take freed memory back into use, and fixed thresholds
// keep glibc from raising them after the first large free (the 2 MiB batches of a channel), so
// that large blocks keep going back to the system when freed.
void share_freed_memory() {
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int klv_desktop_main(int argc, char** argv) {
    share_freed_memory();
    klv::desktop::register_reactions();
    return klv::startup::run(argc, argv, klv::desktop::register_all, klv::desktop::installs());
}
