#pragma once
// The desktop process's run-time environment and the check of the outside programs and services
// it relies on.
//
// The three configure functions adjust the process environment that the webview and every
// program the application starts inherit. They call setenv/unsetenv, so they must run on the
// main thread before any other thread exists.
//
// The dependency report (`collect`, the `runtime_preflight` command) probes the OpenSSH tools,
// curl, FreeRDP, a VNC viewer, X11 forwarding, Mosh and the OS keyring. It never fails: every
// problem becomes the detail of an unavailable row. It keeps no state; each call probes again.
//
// Module klv_preflight (src/app/preflight/): the desktop role's environment (WebKit compositing,
// cleaned `PATH`, GStreamer and AppImage variables), the OpenSSH version row (from the probe in
// ssh/), the dependency report and the `runtime_preflight` command.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "ssh/openssh_probe.hpp"

namespace klv::dispatch {
class CommandTable;
}

namespace klv::runtime_preflight {

// The keyring reference read (never written) by the keyring probe.
inline constexpr std::string_view kKeyringProbeReference = "__kelvantrim_keyring_probe__";

// Folders tried for GST_PLUGIN_PATH_1_0 and programs tried for the plugin scanner, in order.
inline constexpr std::string_view kGstPluginFolders[] = {
    "/usr/lib/gstreamer-1.0",
    "/usr/lib64/gstreamer-1.0",
    "/usr/local/lib/gstreamer-1.0",
    "/usr/local/lib64/gstreamer-1.0",
    "/usr/lib/x86_64-linux-gnu/gstreamer-1.0",
};
inline constexpr std::string_view kGstPluginScanners[] = {
    "/usr/lib/gstreamer-1.0/gst-plugin-scanner",
    "/usr/lib64/gstreamer-1.0/gst-plugin-scanner",
    "/usr/libexec/gstreamer-1.0/gst-plugin-scanner",
    "/usr/lib/x86_64-linux-gnu/gstreamer1.0/gstreamer-1.0/gst-plugin-scanner",
};

// One probed dependency.
struct DependencyStatus {
    std::string id;
    std::string label;
    bool required = false;
    bool available = false;
    std::string detail;  // where it was found, or why it is missing

    bool operator==(const DependencyStatus&) const = default;
};

// The whole report: `ready` is true when every required row is available.
struct RuntimePreflightReport {
    bool ready = false;
    std::vector<DependencyStatus> dependencies;

    bool operator==(const RuntimePreflightReport&) const = default;
};

// ---- the run-time environment -------------------------------------------------------------

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 unless the variable is present (even empty).
void configure_webkit_compositing();
// Replaces PATH by its cleaned entries (normalize_path_entries); removes it when none remains.
void configure_runtime_path();
// Drops AppImage-internal Python variables when APPDIR is set, and fills in the GStreamer plugin
// folders and scanner when the user has not set them.
void configure_gstreamer_runtime();

// Keeps, in order of first appearance, the canonical form of every entry that is absolute, a
// directory (links followed), not world-writable and not seen before.
std::vector<std::string> normalize_path_entries(const std::vector<std::string>& entries);
// True when the path's status (links followed) cannot be read or others may write to it; the
// sticky bit does not change the answer.
bool world_writable_directory(const std::string& path);

// ---- probes --------------------------------------------------------------------------------

// The probes of the local OpenSSH client live with the ssh module; the report asks for the
// version at every call (callers that connect use the cached ssh_manager::openssh_client_version).
using ssh_manager::openssh_client_banner;
using ssh_manager::parse_openssh_version;
using ssh_manager::supports_askpass_require;
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> openssh_client_version() {
    return ssh_manager::probe_openssh_client_version();
}

// The row of a program dependency: the first of `programs` found on PATH, or a row that names
// them all.
DependencyStatus binary(std::string_view id, std::string_view label, bool required,
                        const std::vector<std::string>& programs);

// Every probe, in the report's order. Never fails.
RuntimePreflightReport collect();

// Adds the `runtime_preflight` command.
void register_commands(dispatch::CommandTable& table);

}  // namespace klv::runtime_preflight

namespace klv::startup {

// The start-up check on a thread named "runtime-preflight": runs `warm_up` first when given (the
// start-up sequence passes the step that caches the SSH client's key-exchange list), then
// collects the report, warns about every missing required dependency and logs how it ended.
Result<std::thread> spawn_runtime_preflight(std::function<void()> warm_up = {});

}  // namespace klv::startup

template <>
struct klv::records::Schema<klv::runtime_preflight::DependencyStatus> {
    using T = klv::runtime_preflight::DependencyStatus;
    static constexpr std::string_view name = "DependencyStatus";
    static constexpr auto fields =
        std::tuple{records::field("id", &T::id, records::kRequired),
                   records::field("label", &T::label, records::kRequired),
                   records::field("required", &T::required, records::kRequired),
                   records::field("available", &T::available, records::kRequired),
                   records::field("detail", &T::detail, records::kRequired)};
};

template <>
struct klv::records::Schema<klv::runtime_preflight::RuntimePreflightReport> {
    using T = klv::runtime_preflight::RuntimePreflightReport;
    static constexpr std::string_view name = "RuntimePreflightReport";
    static constexpr auto fields =
        std::tuple{records::field("ready", &T::ready, records::kRequired),
                   records::field("dependencies", &T::dependencies, records::kRequired)};
};
