#pragma once
// The window module (GTK 3, WebKitGTK 4.1 and the desktop modules built on them) is a shared
// module beside the executable that only the desktop role opens, so that the command line, the
// askpass helper and the proxy relay, which `ssh` and scripts start many times, load none of the
// window libraries.
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace klv::desktop_module {

// The module's file name, in the folder of the executable.
inline constexpr std::string_view kFileName = "kelvantrim-desktop.so";
// Its entry: int klv_desktop_main(int argc, char** argv), the desktop role's exit code.
inline constexpr const char* kEntrySymbol = "klv_desktop_main";

using Entry = int (*)(int, char**);

// The module's path: beside the running executable as /proc/self/exe names it, so that a link to
// the executable (the one --install-cli makes) finds it too. Never searched for on a library path
// or in the current folder.
Result<std::filesystem::path> path();

// Opens the module and finds its entry. The module stays loaded for the life of the process.
Result<Entry> load();

}  // namespace klv::desktop_module
