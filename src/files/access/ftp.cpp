#include "files/access/ftp.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::ftp_manager {

namespace {

struct PlainEndpoints {
    std::mutex mutex;
    std::set<std::string, std::less<>> keys;
};

PlainEndpoints& plain_endpoints() {
    static auto* set = new PlainEndpoints;  // lives to the end of the process
    return *set;
}

// Inserts the key; true when it was new.
bool note_plain_endpoint(const std::string& key) {
    auto& set = plain_endpoints();
    std::lock_guard lock(set.mutex);
    return set.keys.insert(key).second;
}

bool has_line_break_or_nul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool keeps_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_' || c == '~';
}

std::string trim_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return std::string(path);
}

std::atomic<std::int64_t> stall_window_ms{kStallWindow.count()};

// The size of the file curl writes, 0 while it does not exist.
std::uint64_t size_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Raises `stop` when the exit flag, the operator's Cancel or the output's rules say so, until
// `done`; what it saw is kept in `reason`.
class Watcher {
  public:
    Watcher(const CurlWatch& watch, child_cancel::Flag stop)
        : watch_(watch), stop_(std::move(stop)) {
        if (auto started = threads::spawn("ftp-watch", [this] { run(); }))
            thread_ = std::move(*started);
    }
    bool started() const { return thread_.joinable(); }
    ~Watcher() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    WatchStop reason() const {
        std::lock_guard lock(mutex_);
        return reason_;
    }

  private:
    void stop(WatchStop why) {
        {
            std::lock_guard lock(mutex_);
            if (reason_ == WatchStop::none) reason_ = why;
        }
        stop_->store(true);
    }
    void run() {
        using Clock = std::chrono::steady_clock;
        const auto window = std::chrono::milliseconds(stall_window_ms.load());
        auto mark_time = Clock::now();
        std::uint64_t mark_bytes = 0;
        std::unique_lock lock(mutex_);
        while (!done_) {
            lock.unlock();
            if (shutting_down()->load()) {
                stop_->store(true);
            } else if (watch_.cancel && watch_.cancel->load()) {
                stop(WatchStop::cancelled);
            } else if (watch_.output) {
                const auto bytes = size_of(*watch_.output);
                const auto now = Clock::now();
                if (watch_.output_limit && bytes > *watch_.output_limit) {
                    stop(WatchStop::too_large);
                } else if (bytes >= mark_bytes + kStallBytes) {
                    mark_time = now;
                    mark_bytes = bytes;
                } else if (watch_.stall && now - mark_time >= window) {
                    stop(WatchStop::stalled);
                }
            }
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
        }
    }

    const CurlWatch& watch_;
    child_cancel::Flag stop_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    WatchStop reason_ = WatchStop::none;
    std::thread thread_;
};

bool exited_with(const CurlOutput& output, int code) {
    return output.status.term_signal == 0 && output.status.exit_code == code;
}

}  // namespace

bool has_code(const Error& error, int code) {
    for (const auto& link : error.chain())
        if (link.domain == kErrorDomain && link.code == code) return true;
    return false;
}

std::uint16_t ftp_port(const FtpProfile& profile) {
    return profile.server.ftp_port.value_or(21);
}

std::string endpoint_key(const FtpProfile& profile) {
    return fmt::format("{}:{}", profile.server.host, ftp_port(profile));
}

const child_cancel::Flag& shutting_down() {
    static const child_cancel::Flag flag = child_cancel::make_flag();
    return flag;
}

std::string normalize_path(std::string_view path, bool folder) {
    std::string out;
    bool blank = true;
    for (char c : path)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
            blank = false;
    if (blank)
        out = "/";
    else if (path.starts_with('/'))
        out = std::string(path);
    else
        out = "/" + std::string(path);
    if (folder && !out.ends_with('/')) out += '/';
    return out;
}

std::string ftp_url(const FtpProfile& profile, std::string_view path, bool folder) {
    const std::string normal = normalize_path(path, folder);
    std::string host = profile.server.host;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    std::string encoded;
    encoded.reserve(normal.size());
    for (unsigned char c : normal) {
        if (keeps_byte(c))
            encoded += char(c);
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return fmt::format("ftp://{}:{}{}", host, ftp_port(profile), encoded);
}

Result<std::string> ftp_command_path(std::string_view path) {
    if (has_line_break_or_nul(path))
        return fail("FTP command paths must not contain CR, LF, or NUL characters");
    if (path.starts_with('/')) return std::string(path);
    return "/" + std::string(path);
}

Result<std::pair<std::string, std::string>> split_remote_path(std::string_view path) {
    const std::string trimmed = trim_trailing_slashes(path);
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return fail(fmt::format("{} is not an absolute remote path", path));
    std::string name = trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return fail(fmt::format("{} does not name a file", path));
    std::string folder = slash == 0 ? "/" : trimmed.substr(0, slash);
    return std::pair{std::move(folder), std::move(name)};
}

std::pair<std::string, std::string> folder_and_name(std::string_view path) {
    const std::string trimmed = trim_trailing_slashes(path);
    const auto slash = trimmed.rfind('/');
    if (slash != std::string::npos && slash != 0)
        return {trimmed.substr(0, slash), trimmed.substr(slash + 1)};
    std::string_view rest = trimmed;
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    return {"/", std::string(rest)};
}

std::vector<std::string> curl_args(bool limit_time) {
    std::vector<std::string> args{
        "--globoff",         "--fail", "--silent", "--show-error", "--path-as-is",
        "--connect-timeout", "15"};
    if (limit_time) {
        args.push_back("--max-time");
        args.push_back("120");
    }
    for (const char* a : {"--speed-limit", "1", "--speed-time", "60"})
        args.push_back(a);
    return args;
}

Result<CurlOutput> run_curl_once(const FtpProfile& profile,
                                 const vault_crypto::SecretString& password,
                                 const std::vector<std::string>& args, TimeLimit limit,
                                 const CurlWatch& watch) {
    if (has_line_break_or_nul(std::string_view(password.data(), password.size())))
        return fail(
            "FTP credentials containing CR, LF, or NUL cannot be passed safely to curl config "
            "input");
    if (has_line_break_or_nul(profile.server.username))
        return fail(
            "FTP credentials containing CR, LF, or NUL cannot be passed safely to curl config "
            "input");
    vault_crypto::SecretString value;
    value.reserve(profile.server.username.size() + password.size() + 1);
    value.append(profile.server.username.data(), profile.server.username.size());
    value += ':';
    value.append(password.data(), password.size());
    vault_crypto::SecretString config = "user = \"";
    for (char c : value) {
        if (c == '\\')
            config += "\\\\";
        else if (c == '"')
            config += "\\\"";
        else
            config += c;
    }
    config += "\"\n";

    std::vector<std::string> argv{"curl", "-q", "--config", "-"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ssh_manager::spawn_piped(argv);
    if (!child)
        return fail(fmt::format("failed to run curl for FTP: {}. Install curl to use FTP profiles.",
                                child.error().display()));
    // The runner wipes its input once written. The copy's buffer is sized beyond the in-place
    // storage of a short string, so each move hands the same heap buffer on and none leaves a
    // copy of the password behind.
    std::string input;
    input.reserve(std::max<std::size_t>(config.size(), 64));
    input.assign(config.data(), config.size());
    WatchStop stopped = WatchStop::none;
    auto run = [&] {
        if (!watch.watches())
            return ssh_manager::run_child_bounded(std::move(*child), std::move(input), limit,
                                                  shutting_down());
        const auto stop = child_cancel::make_flag();
        Watcher watcher(watch, stop);
        // Without its watcher the run would have no stop but the time limit.
        if (!watcher.started()) stop->store(true);
        auto ran = ssh_manager::run_child_bounded(std::move(*child), std::move(input), limit, stop);
        stopped = watcher.reason();
        return ran;
    }();
    if (!run) return std::unexpected(std::move(run.error()));
    CurlOutput output{run->status, std::move(run->out), std::move(run->err), stopped};
    if (run->note != ssh_manager::StopNote::none && stopped == WatchStop::none) {
        std::string note = shutting_down()->load() ? std::string(kStoppedNote)
                                                   : std::string(ssh_manager::note_text(run->note));
        if (!output.err.bytes.empty() && !output.err.bytes.ends_with('\n'))
            output.err.bytes += '\n';
        output.err.bytes += note;
    }
    return output;
}

Result<CurlOutput> run_curl(const FtpProfile& profile, const std::vector<std::string>& args,
                            TimeLimit limit, const CurlWatch& watch) {
    vault_crypto::SecretString password;
    if (profile.password) {
        auto read = profile.password(profile.server);
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read) password = std::move(**read);
    }
    std::vector<std::string> tls{"--ssl-reqd"};
    tls.insert(tls.end(), args.begin(), args.end());
    auto first = run_curl_once(profile, password, tls, limit, watch);
    if (!first || !exited_with(*first, 64)) return first;

    const std::string key = endpoint_key(profile);
    if (!profile.allow_plain)
        return std::unexpected(Error(fmt::format("{} does not offer encrypted FTP (AUTH TLS)", key),
                                     std::string(kErrorDomain), kTlsRefused));
    if (note_plain_endpoint(key))
        startup_report::warn(fmt::format(
            "ftp: {} does not support TLS (AUTH TLS); credentials and files for server {} travel "
            "unencrypted",
            key, profile.server.id));
    profile.ran_plain = true;
    return run_curl_once(profile, password, args, limit, watch);
}

std::string stderr_text(const CurlOutput& output) {
    std::string text = ssh_manager::captured_text(output.err, "FTP stderr");
    // curl ends its message with a line feed, which would otherwise sit inside longer messages.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return redaction::redact(text);
}

Error run_failure(const CurlOutput& output, std::string_view label) {
    switch (output.stopped) {
        case WatchStop::stalled:
            return Error(fmt::format("{} failed: {}", label, kStalledText));
        case WatchStop::cancelled:
            return Error(std::string(kCancelledText));
        case WatchStop::too_large:
        case WatchStop::none:
            break;
    }
    return Error(fmt::format("{} failed: {}", label, stderr_text(output)));
}

Status status_result(const CurlOutput& output, std::string_view label) {
    if (output.status.term_signal == 0 && output.status.exit_code == 0) return {};
    return std::unexpected(run_failure(output, label));
}

Status run_quote(const FtpProfile& profile, const std::vector<std::string>& commands) {
    auto args = curl_args(true);
    for (const auto& command : commands) {
        args.push_back("--quote");
        args.push_back(command);
    }
    args.push_back(ftp_url(profile, "/", true));
    auto output = run_curl(profile, args, kBoundedLimit);
    if (!output) return std::unexpected(std::move(output.error()));
    return status_result(*output, "ftp command");
}

namespace testing {
void set_stall_window(std::optional<std::chrono::milliseconds> window) {
    stall_window_ms.store(window.value_or(kStallWindow).count());
}
void reset_plain_endpoints() {
    auto& set = plain_endpoints();
    std::lock_guard lock(set.mutex);
    set.keys.clear();
}
bool plain_endpoint_known(std::string_view key) {
    auto& set = plain_endpoints();
    std::lock_guard lock(set.mutex);
    return set.keys.contains(key);
}
}  // namespace testing

}  // namespace klv::ftp_manager
