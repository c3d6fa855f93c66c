#include "app/startup_report/startup_report.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "app/startup_report/detail.hpp"
#include "base/app_info.hpp"
#include "base/dirs.hpp"
#include "base/markup.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"

extern char** environ;

namespace klv::startup_report {
namespace fs = std::filesystem;

namespace {

struct StartupLog {
    fs::path path;
    int fd = -1;
    std::uint64_t size = 0;
    bool shared_temp = false;
    // The file was moved to the older generation but no fresh file could be opened at the path:
    // keep writing to the moved file and try to open a fresh one at every line, never deleting
    // the generation that is in use.
    bool displaced = false;
};

struct LogState {
    std::timed_mutex mutex;
    std::atomic<long> owner{0};  // thread id holding the mutex, for the panic path
    std::optional<StartupLog> log;
};
LogState& log_state() {
    static LogState* s = new LogState();  // lives until exit: any thread may log while exiting
    return *s;
}

std::atomic<bool> g_dialog_shown{false};
std::atomic<bool> g_launch_set{false};
MonoClock::time_point g_launched_at{};

std::atomic<int> g_failing_opens{0};

long this_tid() {
    return static_cast<long>(::syscall(SYS_gettid));
}

fs::path older_generation(const fs::path& p) {
    return fs::path(p.native() + ".1");
}

// The number of bytes that reached the file: all of them, or fewer when a write failed.
std::size_t write_all(int fd, std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

std::string_view rtrim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}
std::string_view trim(std::string_view s) {
    s = rtrim(s);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    return s;
}

// Rotation and the write itself, with the log's lock held. True when the whole line was written.
bool write_locked(StartupLog& log, std::string_view line) {
    if (log.displaced) {
        if (auto fresh = open_log_file(log.path, false)) {
            ::close(log.fd);
            log.fd = *fresh;
            log.size = 0;
            log.displaced = false;
        }
    } else if (log.size != 0 && log.size + line.size() > kMaxLogBytes) {
        if (log.shared_temp) {
            if (::ftruncate(log.fd, 0) == 0 && ::lseek(log.fd, 0, SEEK_SET) == 0) log.size = 0;
        } else {
            const fs::path old = older_generation(log.path);
            ::unlink(old.c_str());
            if (::rename(log.path.c_str(), old.c_str()) == 0) {
                if (auto fresh = open_log_file(log.path, false)) {
                    ::close(log.fd);
                    log.fd = *fresh;
                    log.size = 0;
                } else {
                    log.displaced = true;
                }
            }
        }
    }
    // Only what reached the file counts toward rotation: lines lost on a full disk do not.
    const std::size_t written = write_all(log.fd, line);
    log.size += written;
    return written == line.size();
}

// True when the line went whole into an open log.
bool write_line(std::string_view line, bool panicking) {
    LogState& s = log_state();
    const long me = this_tid();
    bool locked = false;
    if (!panicking) {
        s.mutex.lock();
        locked = true;
    } else if (s.owner.load() != me) {
        // A panicking thread that does not hold the lock waits a bounded time for it, then
        // writes regardless: the report matters more than a perfectly separated line.
        locked = s.mutex.try_lock_for(std::chrono::seconds(2));
    }
    if (locked) s.owner.store(me);
    const bool written = s.log && write_locked(*s.log, line);
    if (locked) {
        s.owner.store(0);
        s.mutex.unlock();
    }
    return written;
}

void print_stderr(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)write_all(STDERR_FILENO, line);
}

// Runs a dialog program with its standard streams on /dev/null and waits for it. Returns false
// when it could not be started.
bool run_dialog(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

std::vector<Candidate> candidate_paths() {
    std::vector<Candidate> out;
    if (auto data = dirs::app_data()) out.push_back({*data / "logs" / "startup.log", false});
    if (auto state = dirs::state_home())
        out.push_back({*state / "Kelvantrim" / "startup.log", false});
    const fs::path tmp = dirs::temp();
    fs::path shared = tmp / fmt::format("Kelvantrim-startup-{}.log", ::getpid());
    out.push_back({shared, true});
    for (Candidate& c : out)
        c.shared_temp = is_shared_temp_path(c.path, tmp);
    return out;
}

bool is_shared_temp_path(const fs::path& path, const fs::path& temp_dir) {
    // Component by component, so that "/tmp/" and "/tmp" are the same folder.
    auto norm = [](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& c : p)
            if (!c.empty() && c != "/" && c != ".")
                parts.push_back(c.string());
            else if (c == "/" && parts.empty())
                parts.push_back("/");
        return parts;
    };
    return norm(path.parent_path()) == norm(temp_dir);
}

Result<int> open_log_file(const fs::path& path, bool shared_temp) {
    if (g_failing_opens.load() > 0 && g_failing_opens.fetch_sub(1) > 0)
        return std::unexpected(Error::from_errno("could not open " + path.string(), EROFS));
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return std::unexpected(
                Error::from_error_code("could not create " + path.parent_path().string(), ec));
    }
    // Never through a link, never blocked by a FIFO (which refuses a non-blocking writer without
    // a reader), and only into a regular file of this user: anything else planted at the path
    // sends the log to the next candidate.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd;
    if (shared_temp) {
        fd = ::open(path.c_str(), kFlags | O_EXCL, 0600);
    } else {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) > kMaxLogBytes) {
            const fs::path old = older_generation(path);
            ::unlink(old.c_str());
            ::rename(path.c_str(), old.c_str());
        }
        fd = ::open(path.c_str(), kFlags | O_APPEND, 0600);
    }
    if (fd < 0) return std::unexpected(Error::from_errno("could not open " + path.string(), errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return fail(path.string() + " is not a regular file of this user");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void init() {
    LogState& s = log_state();
    {
        std::lock_guard lock(s.mutex);
        if (s.log) return;
        std::vector<Candidate> candidates = candidate_paths();
        for (const Candidate& c : candidates) {
            auto fd = open_log_file(c.path, c.shared_temp);
            if (!fd) continue;
            struct stat st {};
            std::uint64_t size =
                ::fstat(*fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            s.log = StartupLog{c.path, *fd, size, c.shared_temp, false};
            break;
        }
        if (!s.log) {
            std::string list;
            for (const Candidate& c : candidates) {
                if (!list.empty()) list += ", ";
                list += '"' + c.path.string() + '"';
            }
            print_stderr("Kelvantrim: could not open a startup log in any of [" + list + "]");
            return;
        }
    }
    info(fmt::format("=== Kelvantrim {} starting (pid {}, {} {}) ===", app_info::kVersion,
                     ::getpid(), app_info::kOsName, app_info::kArch));
}

std::optional<fs::path> log_path() {
    LogState& s = log_state();
    std::lock_guard lock(s.mutex);
    if (!s.log) return std::nullopt;
    return s.log->path;
}

std::string format_line(std::string_view level, std::string_view message) {
    return fmt::format("{} {:<5} {}\n", time::log_now(), level,
                       rtrim(redaction::redact_now(message)));
}

void write(std::string_view level, std::string_view message) {
    (void)write_line(format_line(level, message), false);
}

void info(std::string_view message) {
    write("INFO", message);
}

void warn(std::string_view message) {
    print_stderr(redaction::redact_now(message));
    write("WARN", message);
}

void error(std::string_view message) {
    print_stderr(redaction::redact_now(message));
    write("ERROR", message);
}

void mark_launch() {
    if (g_launch_set.load()) return;
    g_launched_at = MonoClock::now();
    g_launch_set.store(true);
}

std::optional<MonoClock::time_point> launched_at() {
    if (!g_launch_set.load()) return std::nullopt;
    return g_launched_at;
}

std::string step_ok_line(std::string_view step, MonoClock::time_point started) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = MonoClock::now();
    const long long step_ms = duration_cast<milliseconds>(now - started).count();
    const auto launch = launched_at();
    const long long since = launch ? duration_cast<milliseconds>(now - *launch).count() : 0;
    return fmt::format("step ok: {} ({} ms, +{} ms since launch)", step, step_ms, since);
}

bool mentions_webview(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view needle :
         {"webview2", "webviewruntimenotinstalled", "webview runtime", "create webview"})
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

std::string fatal_text(std::string_view message, bool webview_hint,
                       const std::optional<fs::path>& log) {
    std::string shown(trim(redaction::redact_now(message)));
    // Cut at 600 characters (code points), never inside a UTF-8 sequence.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if ((static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80) continue;
        if (chars == kFatalMessageLimit) {
            shown.resize(i);
            shown += "\u2026";
            break;
        }
        ++chars;
    }
    std::string text = "Kelvantrim could not start.\n\n" + shown;
    // The webview of this platform is WebKitGTK; a hint naming another runtime would mislead.
    if (webview_hint)
        text += fmt::format("\n\nWebKitGTK 4.1 is required: {}", app_info::kWebkitHelpLink);
    if (log) {
        // Invalid UTF-8 in the path is replaced so that the dialog can show it.
        const std::string p = utf8::to_lossy(log->string());
        text += "\n\nDetails were written to:\n" + p;
    } else {
        text += "\n\nNo startup log could be written.";
    }
    return text;
}

void report_fatal(std::string_view message, bool webview_hint) {
    // The dialog points at the log only when the details did reach it (not on a full disk).
    const bool logged = write_line(format_line("FATAL", message), false);
    const std::string text = fatal_text(message, webview_hint, logged ? log_path() : std::nullopt);
    print_stderr(text);
    if (g_dialog_shown.exchange(true)) return;
    const std::string title = "Kelvantrim failed to start";
    if (!run_dialog({"zenity", "--error", "--title", title, "--text", markup::escape(text)}))
        run_dialog({"kdialog", "--title", title, "--error", text});
}

std::string fatal_message_for_panic(std::string_view panic_message) {
    constexpr std::string_view kSetup = "Failed to setup app: ";
    constexpr std::string_view kHook = "error encountered during setup hook: ";
    if (panic_message.starts_with(kSetup)) {
        std::string_view rest = panic_message.substr(kSetup.size());
        if (rest.starts_with(kHook)) rest.remove_prefix(kHook.size());
        return "Startup failed: " + std::string(rest);
    }
    return "Unexpected internal error: " + std::string(panic_message);
}

namespace testing {
void close_log() {
    LogState& s = log_state();
    std::lock_guard lock(s.mutex);
    if (s.log) ::close(s.log->fd);
    s.log.reset();
    g_dialog_shown.store(false);
    g_failing_opens.store(0);
}
void fail_next_opens(int count) {
    g_failing_opens.store(count);
}
}  // namespace testing

void detail::write_panic_line(std::string_view line) {
    (void)write_line(line, true);
}

}  // namespace klv::startup_report
