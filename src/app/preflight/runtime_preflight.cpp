#include "app/preflight/runtime_preflight.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "app/dispatch/command_table.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "os/process_group.hpp"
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

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads both pipes to their end, whichever the child writes first, so that neither fills up.
void drain(int& out_fd, int& err_fd, std::string& out, std::string& err) {
    char buffer[4096];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            int& fd = k == 0 ? out_fd : err_fd;
            if (fd < 0 || fds[k].revents == 0) continue;
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (k == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_fd(fd);
            }
        }
    }
    close_fd(out_fd);
    close_fd(err_fd);
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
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

std::optional<std::string> openssh_client_banner() {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec, so that programs started at the same time by other threads do not keep
    // the pipes open; the child gets its own copies as standard output and error.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return std::nullopt;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int fd : {null_fd, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    process_group::SpawnOptions options;
    options.stdin_fd = null_fd;
    options.stdout_fd = out_pipe[1];
    options.stderr_fd = err_pipe[1];
    auto child = process_group::spawn({"ssh", "-V"}, options);
    ::close(null_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!child) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::nullopt;
    }
    std::string out;
    std::string err;
    drain(out_pipe[0], err_pipe[0], out, err);
    (void)child->wait();
    return utf8::to_lossy(err) + utf8::to_lossy(out);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_openssh_version(
    std::string_view banner) {
    constexpr std::string_view marker = "OpenSSH_";
    const auto at = banner.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = banner.substr(at + marker.size());
    while (rest.starts_with("for_Windows_"))
        rest.remove_prefix(12);
    // The first two runs of digits, separated by exactly one character (a whole UTF-8
    // sequence counts as one).
    std::string_view pieces[2];
    std::size_t start = 0;
    std::size_t i = 0;
    int found = 0;
    while (found < 2) {
        if (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            ++i;
            continue;
        }
        pieces[found++] = rest.substr(start, i - start);
        if (i >= rest.size()) break;
        i += std::max<std::size_t>(1, utf8::sequence_length(rest, i));
        start = i;
    }
    if (found < 2) return std::nullopt;
    const auto major = parse_u32(pieces[0]);
    const auto minor = parse_u32(pieces[1]);
    if (!major || !minor) return std::nullopt;
    return std::pair{*major, *minor};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> openssh_client_version() {
    const auto banner = openssh_client_banner();
    if (!banner) return std::nullopt;
    return parse_openssh_version(*banner);
}

bool supports_askpass_require(std::pair<std::uint32_t, std::uint32_t> version) {
    return version.first > 8 || (version.first == 8 && version.second >= 4);
}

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
    table.add("runtime_preflight", [] { return collect(); });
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
