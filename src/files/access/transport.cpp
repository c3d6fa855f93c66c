#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "files/access/sftp_manager.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/remote_run.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::sftp_client {

bool is_connection_failure(std::string_view text) {
    static constexpr std::string_view kPhrases[] = {
        "host key verification failed",
        "remote host identification has changed",
        "no matching host key",
        "permission denied",
        "too many authentication failures",
        "authentication failed",
        "could not resolve hostname",
        "name or service not known",
        "connection refused",
        "connection timed out",
        "operation timed out",
        "no route to host",
        "network is unreachable",
        "connection reset",
        "connection closed by",
        "kex_exchange_identification",
        "banner exchange",
        "proxycommand",
        "stdio forwarding failed",
        "no stored password",
        "closed by remote host",
        "session open refused",
        "broken pipe",
        "mux_client",
        "control socket",
    };
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto phrase : kPhrases)
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace klv::sftp_client

namespace klv::sftp_manager {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kShellOnlyMemory{600};
constexpr std::uint64_t kHandshakeLimitMs = 45'000;
constexpr std::string_view kCancelledReason = "transfer cancelled by operator";
constexpr int kPipeSize = 1 << 20;

std::atomic<std::int64_t> g_clock_offset_s{0};
std::atomic<std::int64_t> g_handshake_limit_ms{-1};

Clock::time_point memory_now() {
    return Clock::now() + std::chrono::seconds(g_clock_offset_s.load());
}

struct Transports {
    std::mutex lock;
    std::map<std::string, RouteTransport, std::less<>> table;
};

Transports& transports() {
    static Transports* t = new Transports;
    return *t;
}

std::string trim(std::string_view s) {
    return std::string(sftp_client::trim_space(s));
}

// Waits until the process ends or `limit` passes, on a process descriptor: the client usually
// ends within a millisecond of its input closing, and a slot of the transfer queue waits for it.
// False when no descriptor can be had (the caller then polls).
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    const auto deadline = Clock::now() + limit;
    pollfd p{fd, POLLIN, 0};
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const int r = ::poll(&p, 1, int(left.count()) + 1);
        if (r >= 0 || errno != EINTR) break;
    }
    ::close(fd);
    return true;
}

std::string redacted(std::string_view text) {
    redaction::wait_for_preload();
    return redaction::redact_now(text);
}

}  // namespace

namespace detail {

// What the session shares with its watchdog thread.
struct SessionState {
    std::mutex child_lock;
    std::optional<process_group::Child> child;
    std::atomic<bool> stop{false};
    // Wakes the watchdog's pause when the session finishes, so that finishing never waits it out.
    std::mutex stop_lock;
    std::condition_variable stopped;
    mutable std::mutex fired_lock;
    std::optional<std::string_view> fired;
    std::atomic<std::uint64_t> limit_ms{kHandshakeLimitMs};
    Clock::time_point start;
    std::shared_ptr<ssh_manager::WaitClock> clock;
    // The flag of the operation the session serves now; a reused session gets the next one's.
    mutable std::mutex cancel_lock;
    Flag cancel;
    Flag closing;

    Flag current_cancel() const {
        std::lock_guard g(cancel_lock);
        return cancel;
    }
};

void watch(const std::shared_ptr<SessionState>& s) {
    while (true) {
        if (s->stop.load()) return;
        std::optional<std::string_view> reason;
        if (const auto cancel = s->current_cancel(); cancel && cancel->load())
            reason = kCancelledReason;
        else if (s->closing && s->closing->load())
            reason = kClosing;
        else if (s->clock->elapsed_ms_since(s->start) >= s->limit_ms.load())
            reason = kTimeLimit;
        if (reason) {
            {
                std::lock_guard g(s->fired_lock);
                s->fired = reason;
            }
            std::lock_guard g(s->child_lock);
            if (s->child) process_group::kill_tree(*s->child);
            return;
        }
        std::unique_lock lock(s->stop_lock);
        s->stopped.wait_for(lock, std::chrono::milliseconds(25), [&] { return s->stop.load(); });
    }
}

}  // namespace detail

std::string route_key(const Route& route) {
    std::string hops;
    for (const auto& hop : route.hops) {
        if (!hops.empty()) hops += '>';
        hops += fmt::format("{}@{}:{}", hop.server.username, hop.server.host, hop.server.port);
    }
    return fmt::format("{}@{}:{}|{}", route.server.username, route.server.host, route.server.port,
                       hops);
}

const Flag& shutting_down() {
    static const Flag* flag = new Flag(std::make_shared<std::atomic<bool>>(false));
    return *flag;
}

void remember(const models::Server& server, std::string key, bool shell_only,
              std::optional<std::string> reason) {
    auto& t = transports();
    std::lock_guard g(t.lock);
    t.table.insert_or_assign(
        server.id, RouteTransport{std::move(key), std::move(reason), memory_now(), shell_only});
}

std::optional<std::pair<bool, std::optional<std::string>>> transport_info(std::string_view id) {
    auto& t = transports();
    std::lock_guard g(t.lock);
    const auto it = t.table.find(id);
    if (it == t.table.end()) return std::nullopt;
    return std::pair{it->second.shell_only, it->second.reason};
}

void forget(std::string_view id) {
    auto& t = transports();
    std::lock_guard g(t.lock);
    if (const auto it = t.table.find(id); it != t.table.end()) t.table.erase(it);
}

// ---- the session ---------------------------------------------------------------------------

SftpSession::SftpSession(SftpSession&&) noexcept = default;

SftpSession& SftpSession::operator=(SftpSession&& other) noexcept {
    if (this != &other) {
        finish();
        client_ = std::move(other.client_);
        state_ = std::move(other.state_);
        watchdog_ = std::move(other.watchdog_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

SftpSession::~SftpSession() {
    finish();
}

void SftpSession::extend_deadline(std::uint64_t budget_ms) {
    if (!state_) return;
    const std::uint64_t elapsed = state_->clock->elapsed_ms_since(state_->start);
    const std::uint64_t limit = budget_ms > UINT64_MAX - elapsed ? UINT64_MAX : elapsed + budget_ms;
    state_->limit_ms.exchange(limit);
}

void SftpSession::rearm(Flag cancel, std::uint64_t budget_ms) {
    if (!state_) return;
    {
        std::lock_guard g(state_->cancel_lock);
        state_->cancel = std::move(cancel);
    }
    extend_deadline(budget_ms);
}

bool SftpSession::reusable() {
    if (!state_ || !client_ || fired()) return false;
    {
        std::lock_guard g(state_->child_lock);
        if (!state_->child) return false;
        auto st = state_->child->try_wait();
        if (!st || *st) return false;
    }
    return client_->idle();
}

std::optional<pid_t> SftpSession::pid() const {
    if (!state_) return std::nullopt;
    std::lock_guard g(state_->child_lock);
    if (!state_->child || state_->child->reaped()) return std::nullopt;
    return state_->child->pid();
}

std::optional<std::string> SftpSession::fired() const {
    if (!state_) return std::nullopt;
    std::lock_guard g(state_->fired_lock);
    if (!state_->fired) return std::nullopt;
    return std::string(*state_->fired);
}

void SftpSession::finish() {
    if (!state_) return;
    {
        std::lock_guard g(state_->stop_lock);
        state_->stop.store(true);
    }
    state_->stopped.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    const bool first = client_.has_value();
    client_.reset();
    std::lock_guard g(state_->child_lock);
    if (!state_->child) return;
    auto& child = *state_->child;
    if (first && !ended_within(child.pid(), std::chrono::seconds(2))) {
        // Without a process descriptor: look again soon, then less often.
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        auto pause = std::chrono::microseconds(250);
        while (Clock::now() < deadline) {
            auto st = child.try_wait();
            if (!st || *st) break;
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
        }
    }
    auto st = child.try_wait();
    if (!st || !*st) process_group::kill_and_reap(child);
}

std::string SftpSession::take_stderr() {
    if (!stderr_) return {};
    auto handle = std::move(*stderr_);
    stderr_.reset();
    auto got = handle.wait_for(std::chrono::seconds(2));
    if (!got || !*got) return {};
    return ssh_manager::captured_text(**got, "ssh stderr");
}

SftpError SftpSession::explain(SftpError error) {
    if (const auto* s = error.stranded_detail()) {
        sftp_client::Stranded copy = *s;
        copy.error = explain(copy.error);
        return SftpError::stranded(std::move(copy));
    }
    if (auto reason = fired()) return SftpError::stopped(*reason);
    if (error.kind() == SftpError::Kind::connection_lost) {
        finish();
        const std::string err = redacted(trim(take_stderr()));
        if (!err.empty()) return SftpError::protocol(fmt::format("connection lost: {}", err));
    }
    return error;
}

// ---- opening -------------------------------------------------------------------------------

Result<std::optional<SftpSession>> open_transport(const Route& route, const Flag& cancel,
                                                  const Flag& closing) {
    if (closing && closing->load()) return fail(std::string(kClosing));
    const models::Server& server = route.server;
    const std::string key = route_key(route);
    {
        auto& t = transports();
        std::lock_guard g(t.lock);
        const auto it = t.table.find(server.id);
        if (it != t.table.end() && it->second.route_key == key && it->second.shell_only &&
            memory_now() - it->second.when < kShellOnlyMemory)
            return std::optional<SftpSession>{};
    }
    const auto redacted_error = [](const Error& e) {
        return std::unexpected(Error(redaction::redact(e.display())));
    };

    auto base = ssh_manager::base_opts_for(server, route.hops);
    if (!base) return redacted_error(base.error());
    std::vector<std::string> args = std::move(*base);
    if (route.control_socket) {
        args.insert(args.end(), {"-S", utf8::to_lossy(route.control_socket->string()), "-o",
                                 "ControlMaster=no", "-o", "BatchMode=yes"});
    } else {
        args.insert(args.end(), {"-o", ssh_manager::batch_mode_for(server)});
    }
    args.insert(args.end(), {"-T", "-p", std::to_string(server.port)});
    if (auto k = ssh_manager::push_key_args(server, args); !k) return redacted_error(k.error());
    args.insert(args.end(), {"-s", server.username + "@" + server.host, "sftp"});

    ssh_manager::SshCommand command;
    std::optional<auth_prompt::AuthGuard> guard;
    if (route.control_socket) {
        command.program = "ssh";
        command.args = std::move(args);
    } else {
        auto prepared = ssh_manager::password_argv_for(server, route.hops, std::move(args));
        if (!prepared) return redacted_error(prepared.error());
        command = std::move(*prepared);
        auto g = ssh_manager::apply_auth_env_via(command, server, route.hops);
        if (!g) return redacted_error(g.error());
        guard.emplace(std::move(*g));
    }

    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    auto spawned = ssh_manager::spawn_piped(argv, command.env, command.new_session);
    if (!spawned)
        return std::unexpected(Error(redaction::redact(fmt::format(
            "failed to run {}: {}", command.program, spawned.error().chain().back().message))));
    auto& piped = *spawned;
    if (!piped.stdin_fd || !piped.stdout_fd || !piped.stderr_fd) {
        piped.stdin_fd.reset();
        piped.stdout_fd.reset();
        piped.stderr_fd.reset();
        process_group::kill_and_reap(piped.child);
        return fail("failed to open the ssh pipes");
    }

    // Larger pipes let ssh and this client each move several packets per wake-up.
    for (int fd : {piped.stdin_fd.get(), piped.stdout_fd.get()})
        (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);

    SftpSession session;
    auto state = std::make_shared<detail::SessionState>();
    state->cancel = cancel;
    state->closing = closing;
    state->clock = guard ? std::make_shared<ssh_manager::WaitClock>(guard->prompt_time())
                         : std::make_shared<ssh_manager::WaitClock>();
    const auto limit = g_handshake_limit_ms.load();
    state->limit_ms.store(limit >= 0 ? std::uint64_t(limit) : kHandshakeLimitMs);

    auto reader = ssh_manager::collect_reader(piped.stderr_fd.release());
    if (!reader) {
        process_group::kill_and_reap(piped.child);
        return std::unexpected(Error(redaction::redact(fmt::format(
            "cannot start the SFTP session: {}", reader.error().chain().back().message))));
    }
    session.stderr_.emplace(std::move(*reader));
    state->child.emplace(std::move(piped.child));
    state->start = Clock::now();
    session.state_ = state;
    auto thread = threads::spawn("sftp-watchdog", [state] { detail::watch(state); });
    if (!thread) {
        {
            std::lock_guard g(state->child_lock);
            process_group::kill_and_reap(*state->child);
        }
        return std::unexpected(Error(redaction::redact(fmt::format(
            "cannot start the SFTP session: {}", thread.error().chain().back().message))));
    }
    session.watchdog_ = std::move(*thread);
    session.client_.emplace(std::move(piped.stdout_fd), std::move(piped.stdin_fd));

    auto shaken = session.client_->handshake();
    if (guard) guard->release();
    if (shaken) {
        remember(server, key, false, std::nullopt);
        return std::optional<SftpSession>(std::move(session));
    }

    const SftpError& error = shaken.error();
    const auto fired = session.fired();
    session.finish();
    const std::string err = redacted(trim(session.take_stderr()));
    if (fired && *fired != kTimeLimit) return fail(*fired);
    if (sftp_client::is_connection_failure(err)) return fail(err);
    std::string reason;
    if (fired)
        reason = fmt::format("no SFTP reply within {} s", 45);
    else if (!err.empty())
        reason = fmt::format("{}; ssh: {}", error.display(), err);
    else
        reason = error.display();
    reason = redacted(reason);
    startup_report::warn(
        fmt::format("files: SFTP subsystem unavailable for server {}, using shell commands: {}",
                    server.id, reason));
    remember(server, key, true, reason);
    return std::optional<SftpSession>{};
}

namespace testing {

void advance_memory_clock(std::chrono::seconds by) {
    g_clock_offset_s += by.count();
}

void set_handshake_limit(std::optional<std::chrono::milliseconds> limit) {
    g_handshake_limit_ms = limit ? limit->count() : -1;
}

void reset_transports() {
    auto& t = transports();
    std::lock_guard g(t.lock);
    t.table.clear();
}

}  // namespace testing

}  // namespace klv::sftp_manager
