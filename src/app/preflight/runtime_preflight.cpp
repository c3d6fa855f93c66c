#include "app/preflight/runtime_preflight.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "app/dispatch/command_table.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "os/shell.hpp"
#include "store/keyring/keyring.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::runtime_preflight {
namespace {

constexpr std::string_view kNotFoundPrefix = "Not found in PATH. Expected one of: ";
constexpr std::string_view kNoVersion = "Could not determine the OpenSSH version (`ssh -V`).";
constexpr std::string_view kNoDisplay =
    "DISPLAY is not set: no X11 or XWayland display in this session.";
constexpr std::string_view kNoXauth =
    "xauth was not found in PATH; OpenSSH needs it to forward X11.";
constexpr std::string_view kKeyringReachable = "Keyring backend is reachable.";
constexpr std::string_view kKeyringUnavailable = "Keyring is unavailable: ";
constexpr std::string_view kKeyringQueryFailed = "failed to query OS keyring backend";

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> split_colon(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(':', start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The joined list, or nothing when an entry holds the separator and so cannot be written.
std::optional<std::string> join_colon(const std::vector<std::string>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].find(':') != std::string::npos) return std::nullopt;
        if (i > 0) out += ':';
        out += entries[i];
    }
    return out;
}

void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

// A path's components as compared by containment: the root, then every named part; empty parts
// (repeated or trailing slashes) and "." parts do not count.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    while (i <= path.size()) {
        auto end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(i, end - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = end + 1;
    }
    return out;
}

bool lies_inside(std::string_view path, std::string_view base) {
    const auto p = components(path);
    const auto b = components(base);
    if (b.size() > p.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (p[i] != b[i]) return false;
    return true;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string parent_folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

DependencyStatus row(std::string_view id, std::string_view label, bool required, bool available,
                     std::string detail) {
    return {std::string(id), std::string(label), required, available, std::move(detail)};
}

DependencyStatus askpass_row(
    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& version) {
    constexpr std::string_view id = "sshpass";
    constexpr std::string_view label = "SSH password helper (askpass)";
    if (!version) return row(id, label, false, false, std::string(kNoVersion));
    const auto [major, minor] = *version;
    const std::string_view tail =
        supports_askpass_require(*version)
            ? " supports SSH_ASKPASS_REQUIRE; background operations answer stored-password, "
              "MFA, passphrase and PIN prompts through Kelvantrim's private askpass channel."
            : " predates SSH_ASKPASS_REQUIRE (8.4): background prompts reach Kelvantrim only "
              "while it runs without a controlling terminal (started from the desktop, not "
              "from a shell).";
    return row(id, label, false, true, fmt::format("OpenSSH {}.{}{}", major, minor, tail));
}

DependencyStatus x11_row() {
    constexpr std::string_view id = "x11";
    constexpr std::string_view label = "X server (X11 forwarding)";
    const auto display = env("DISPLAY");
    if (!display || !utf8::is_valid(*display) || utf8::is_blank(*display))
        return row(id, label, false, false, std::string(kNoDisplay));
    const auto xauth = platform::find_in_path("xauth");
    if (!xauth) return row(id, label, false, false, std::string(kNoXauth));
    return row(id, label, false, true,
               fmt::format("DISPLAY={}, xauth: {}", *display, utf8::to_lossy(xauth->string())));
}

DependencyStatus keyring_row() {
    constexpr std::string_view id = "keyring";
    constexpr std::string_view label = "OS keyring / Secret Service";
    auto entry = vault::platform::entry(kKeyringProbeReference);
    if (!entry)
        return row(id, label, false, false,
                   fmt::format("{}{}", kKeyringUnavailable, entry.error().display()));
    // Only a read: the probe must never create or remove anything in the user's keyring.
    auto value = (*entry)->get();
    if (value) {
        redaction::register_secret(*value);
    } else if (!value.error().no_entry()) {
        return row(id, label, false, false,
                   fmt::format("{}{}", kKeyringUnavailable, kKeyringQueryFailed));
    }
    return row(id, label, false, true, std::string(kKeyringReachable));
}

}  // namespace

// ---- the run-time environment -------------------------------------------------------------

void configure_webkit_compositing() {
    // The DMA-BUF renderer shows blank windows on many drivers and virtual displays.
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr)
        set_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
}

void configure_runtime_path() {
    // Relative, missing, world-writable and repeated entries would let another user or the
    // current folder decide which `ssh` the application runs.
    const auto path = env("PATH");
    std::vector<std::string> entries;
    if (path) entries = split_colon(*path);
    const auto kept = normalize_path_entries(entries);
    if (kept.empty()) {
        ::unsetenv("PATH");
        return;
    }
    if (const auto joined = join_colon(kept)) set_env("PATH", *joined);
}

void configure_gstreamer_runtime() {
    const auto appdir = env("APPDIR");
    // An empty APPDIR names no mount point; everything would count as inside it.
    if (appdir && !appdir->empty()) {
        // The AppImage's bundled Python would otherwise leak into the programs it starts.
        if (const auto home = env("PYTHONHOME"); home && lies_inside(*home, *appdir))
            ::unsetenv("PYTHONHOME");
        if (const auto pythonpath = env("PYTHONPATH")) {
            const auto entries = split_colon(*pythonpath);
            std::vector<std::string> kept;
            for (const auto& e : entries)
                if (!e.empty() && !lies_inside(e, *appdir)) kept.push_back(e);
            if (kept.size() != entries.size()) {
                if (kept.empty()) {
                    ::unsetenv("PYTHONPATH");
                } else if (const auto joined = join_colon(kept)) {
                    set_env("PYTHONPATH", *joined);
                }
            }
        }
    }
    if (std::getenv("GST_PLUGIN_PATH_1_0") == nullptr) {
        const std::vector<std::string> candidates(std::begin(kGstPluginFolders),
                                                  std::end(kGstPluginFolders));
        const auto kept = normalize_path_entries(candidates);
        if (!kept.empty())
            if (const auto joined = join_colon(kept)) set_env("GST_PLUGIN_PATH_1_0", *joined);
    }
    if (std::getenv("GST_PLUGIN_SCANNER_1_0") == nullptr &&
        std::getenv("GST_PLUGIN_SCANNER") == nullptr) {
        for (const auto candidate : kGstPluginScanners) {
            const std::string path(candidate);
            if (!is_regular_file(path) || world_writable_directory(parent_folder(path))) continue;
            set_env("GST_PLUGIN_SCANNER_1_0", path);
            set_env("GST_PLUGIN_SCANNER", path);
            break;
        }
    }
}

std::vector<std::string> normalize_path_entries(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& entry : entries) {
        if (entry.empty() || entry.front() != '/') continue;
        if (!is_directory(entry) || world_writable_directory(entry)) continue;
        auto resolved = canonical(entry);
        if (!resolved || !seen.insert(*resolved).second) continue;
        out.push_back(std::move(*resolved));
    }
    return out;
}

bool world_writable_directory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    return (st.st_mode & S_IWOTH) != 0;
}

// ---- probes --------------------------------------------------------------------------------

DependencyStatus binary(std::string_view id, std::string_view label, bool required,
                        const std::vector<std::string>& programs) {
    for (const auto& program : programs) {
        if (const auto found = platform::find_in_path(program))
            return row(id, label, required, true,
                       fmt::format("{}: {}", program, utf8::to_lossy(found->string())));
    }
    return row(id, label, required, false,
               fmt::format("{}{}", kNotFoundPrefix, fmt::join(programs, ", ")));
}

RuntimePreflightReport collect() {
    const auto version = openssh_client_version();
    RuntimePreflightReport report;
    auto& rows = report.dependencies;
    rows.push_back(binary("ssh", "OpenSSH client", true, {"ssh"}));
    rows.push_back(binary("scp", "OpenSSH SCP", true, {"scp"}));
    rows.push_back(binary("ssh-keyscan", "OpenSSH host-key scanner", true, {"ssh-keyscan"}));
    rows.push_back(binary("ssh-keygen", "OpenSSH fingerprint tool", true, {"ssh-keygen"}));
    rows.push_back(askpass_row(version));
    rows.push_back(binary("curl", "curl (legacy FTP)", false, {"curl"}));
    rows.push_back(binary("freerdp", "FreeRDP", false, {"xfreerdp3", "xfreerdp"}));
    rows.push_back(binary("vnc", "VNC viewer", false,
                          {"vncviewer", "vinagre", "remmina", "gvncviewer", "xtigervncviewer"}));
    rows.push_back(x11_row());
    rows.push_back(binary("mosh", "Mosh client (optional terminal transport)", false, {"mosh"}));
    rows.push_back(keyring_row());
    report.ready = true;
    for (const auto& r : rows)
        if (r.required && !r.available) report.ready = false;
    return report;
}

void register_commands(dispatch::CommandTable& table) {
    // The probes block while their programs run; the command's runtime task waits for them.
    table.add_blocking("runtime_preflight", [] { return collect(); });
}

}  // namespace klv::runtime_preflight

namespace klv::startup {

Result<std::thread> spawn_runtime_preflight(std::function<void()> warm_up) {
    return threads::spawn("runtime-preflight", [warm_up = std::move(warm_up)] {
        if (warm_up) warm_up();
        const auto report = runtime_preflight::collect();
        for (const auto& r : report.dependencies) {
            if (r.required && !r.available)
                startup_report::warn(fmt::format(
                    "runtime preflight: missing required dependency {}: {}", r.label, r.detail));
        }
        long long since_launch = 0;
        if (const auto launched = startup_report::launched_at())
            since_launch = std::chrono::duration_cast<std::chrono::milliseconds>(
                               startup_report::MonoClock::now() - *launched)
                               .count();
        startup_report::info(
            fmt::format("runtime preflight finished (core dependencies ready: {}, +{} ms since "
                        "launch)",
                        report.ready, since_launch));
    });
}

}  // namespace klv::startup
