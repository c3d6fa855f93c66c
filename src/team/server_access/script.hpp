#pragma once
// The one fixed script through which a server is changed (access_script.sh, embedded at build
// time), and the text that carries it with its arguments to the remote shell.

#include <string>
#include <string_view>
#include <vector>

namespace klv::server_access {

// The script exactly as access_script.sh holds it.
extern const std::string_view kScriptText;

// "set -- <quoted arguments>", "KLV_BODY=<quoted script>", then the line that runs the body in a
// fresh /bin/sh named "klv" with standard input from /dev/null. With `elevate`, that line becomes
// a prelude that runs it as root directly, through "sudo -n", or prints
// "KLV_ERR sudo_unavailable" and exits 3.
std::string wrap(const std::vector<std::string>& arguments, bool elevate);

}  // namespace klv::server_access
