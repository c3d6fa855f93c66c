#pragma once
// The executable's entry: picks the process's role from its arguments and environment and runs it.
//
// Module klv_app (src/app/): the entry (`klv::app::main`): role choice (relay, askpass, `cli::run`,
// desktop) and `desktop_module::load`, which opens the window module beside the executable for the
// desktop role.

#include <string>
#include <vector>

namespace klv::app {

// The command line's usage text, without the final newline.
const std::string& usage_text();

// Runs the process's role and returns its exit code.
int main(int argc, char** argv);

}  // namespace klv::app
