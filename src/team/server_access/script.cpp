#include "team/server_access/script.hpp"

#include "os/shell.hpp"
#include "team/server_access/access_script_text.hpp"

namespace klv::server_access {

const std::string_view kScriptText = embedded::kAccessScript;

namespace {
constexpr std::string_view kPlainRun = "exec /bin/sh -c \"$KLV_BODY\" klv \"$@\" </dev/null\n";
constexpr std::string_view kElevatedRun =
    "if [ \"$(id -u)\" = 0 ]; then\n"
    "    exec /bin/sh -c \"$KLV_BODY\" klv \"$@\" </dev/null\n"
    "elif command -v sudo >/dev/null 2>&1 && sudo -n true </dev/null >/dev/null 2>&1; then\n"
    "    exec sudo -n /bin/sh -c \"$KLV_BODY\" klv \"$@\" </dev/null\n"
    "else\n"
    "    echo 'KLV_ERR sudo_unavailable'\n"
    "    exit 3\n"
    "fi\n";
}  // namespace

std::string wrap(const std::vector<std::string>& arguments, bool elevate) {
    std::string out = "set -- ";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) out += ' ';
        out += shell::quote(arguments[i]);
    }
    out += "\nKLV_BODY=";
    out += shell::quote(kScriptText);
    out += '\n';
    out += elevate ? kElevatedRun : kPlainRun;
    return out;
}

}  // namespace klv::server_access
