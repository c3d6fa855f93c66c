// Runs the run-time environment steps named on the command line in this fresh process, then
// prints the variables they may change, one "NAME=value" or "NAME unset" line each, so that tests
// see the effect on a real process environment.
//   klv_preflight_env_probe [webkit] [path] [gst] [startup-check]
// "startup-check" opens the start-up log (from HOME and the XDG variables), runs the start-up
// dependency check on its thread and waits for it; the log's path is printed as STARTUP_LOG=.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/preflight/runtime_preflight.hpp"
#include "app/startup_report/startup_report.hpp"

int main(int argc, char** argv) {
    using namespace klv;
    for (int i = 1; i < argc; ++i) {
        const std::string_view step = argv[i];
        if (step == "webkit") {
            runtime_preflight::configure_webkit_compositing();
        } else if (step == "path") {
            runtime_preflight::configure_runtime_path();
        } else if (step == "gst") {
            runtime_preflight::configure_gstreamer_runtime();
        } else if (step == "startup-check") {
            startup_report::init();
            auto thread = startup::spawn_runtime_preflight();
            if (!thread) return 3;
            thread->join();
        } else {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
    }
    for (const char* name :
         {"WEBKIT_DISABLE_DMABUF_RENDERER", "PATH", "PYTHONHOME", "PYTHONPATH",
          "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SCANNER_1_0", "GST_PLUGIN_SCANNER"}) {
        if (const char* value = std::getenv(name))
            std::printf("%s=%s\n", name, value);
        else
            std::printf("%s unset\n", name);
    }
    if (const auto log = startup_report::log_path()) std::printf("STARTUP_LOG=%s\n", log->c_str());
    return 0;
}
