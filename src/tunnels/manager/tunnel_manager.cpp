#include "tunnels/manager/tunnel_manager.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/try.hpp"
#include "os/process_group.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/remote_run.hpp"
#include "store/redaction/redaction.hpp"
#include "tunnels/forward.hpp"

namespace klv {

namespace tunnel_manager {

namespace {
constexpr std::string_view kDomain = "tunnel";
constexpr int kSupersededCode = 1;

Error superseded() {
    return Error(std::string(kSuperseded), std::string(kDomain), kSupersededCode);
}

// A descriptor closed when the holder goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// The first local address of the listening port that cannot be bound, as the start's error.
Status check_local_port(const models::Tunnel& tunnel, const std::string& bind_host) {
    for (const SocketAddress& a : resolve_tcp(bind_host, tunnel.local_port)) {
        Fd fd(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) continue;
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0)
            continue;
        const int err = errno;
        if (err == EADDRINUSE)
            return fail(fmt::format("local port {} on {} is already in use by another program",
                                    tunnel.local_port, local_bind_label(tunnel)));
        if (err == EACCES)
            return fail(fmt::format("not permitted to listen on local port {} on {}: {}",
                                    tunnel.local_port, local_bind_label(tunnel),
                                    std::strerror(err)));
    }
    return {};
}

// The system's own text of a spawn failure (its innermost link).
std::string system_text(const Error& error) {
    return error.chain().back().message;
}

}  // namespace

bool is_superseded(const Error& error) {
    const Error::Link* link = error.find(kDomain);
    return link && link->code == kSupersededCode;
}

std::string exit_status_text(const process_group::ExitStatus& status) {
    return process_group::status_text(status);
}

void kill_unless_reaped(process_group::Child& child) {
    auto state = child.try_wait();
    if (!state || state->has_value()) return;
    process_group::kill_and_reap(child);
}

}  // namespace tunnel_manager

using namespace tunnel_manager;

TunnelManager::TunnelManager(clock::Clock& clock) : clock_(clock) {}

TunnelManager::~TunnelManager() {
    shutdown();
}

bool TunnelManager::is_current(const std::string& id, std::uint64_t generation) const {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_starts_.find(id);
    return it != pending_starts_.end() && it->second == generation;
}

Status TunnelManager::start_via(const models::Server& server, const ssh_manager::Route& route,
                                const models::Tunnel& tunnel) {
    if (auto valid = validate_tunnel(tunnel); !valid)
        return std::unexpected(valid.error().to_error());
    const std::uint64_t generation = next_generation_.fetch_add(1);
    std::optional<Running> old;
    {
        std::lock_guard running(running_mutex_);
        if (shut_down_.load()) {
            // The exit routine has begun: nothing may outlive it.
            record_error(tunnel.id, std::string(kSuperseded));
            return std::unexpected(superseded());
        }
        {
            std::lock_guard pending(pending_mutex_);
            pending_starts_[tunnel.id] = generation;
        }
        if (auto it = running_.find(tunnel.id); it != running_.end()) {
            old = std::move(it->second);
            running_.erase(it);
        }
    }
    if (old && old->child) kill_unless_reaped(*old->child);
    auto result = start_child(server, route, tunnel, generation);
    if (!result) record_error(tunnel.id, result.error().display());
    return result;
}

Status TunnelManager::start_child(const models::Server& server, const ssh_manager::Route& route,
                                  const models::Tunnel& tunnel, std::uint64_t generation) {
    std::unique_ptr<process_group::Child> child;
    std::shared_ptr<StderrTail> tail;
    // Steps up to readiness; an error here is the start's failure (with the tail once a child
    // exists). The completion below always runs.
    auto attempt = [&]() -> Status {
        std::vector<std::string> args{"-N"};
        auto base = KLV_TRY(ssh_manager::base_opts_for(server, route, false));
        args.insert(args.end(), base.begin(), base.end());
        args.insert(args.end(), {"-o", ssh_manager::batch_mode_for(server, false), "-o",
                                 "ExitOnForwardFailure=yes", "-p", std::to_string(server.port)});
        if (tunnel.type == "remote") args.insert(args.end(), {"-o", "LogLevel=DEBUG1"});
        KLV_TRY(ssh_manager::push_key_args(server, args));
        auto forward = forward_args(tunnel);
        if (!forward) return fail(forward.error());
        args.push_back(forward->first);
        args.push_back(forward->second);
        args.push_back(fmt::format("{}@{}", server.username, server.host));
        auto command =
            KLV_TRY(ssh_manager::password_argv_for(server, route, std::move(args), false));

        const bool listens_here = tunnel.type == "local" || tunnel.type == "dynamic";
        if (listens_here) {
            auto bind_host = loopback_bind_host(tunnel.local_host);
            if (!bind_host) return std::unexpected(bind_host.error().to_error());
            KLV_TRY(check_local_port(tunnel, *bind_host));
        }

        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return std::unexpected(Error::from_errno("failed to start tunnel", errno));
        Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
        Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null_fd.get() < 0)
            return std::unexpected(Error::from_errno("failed to start tunnel", errno));

        auto guard = KLV_TRY(ssh_manager::apply_auth_env_via(command, server, route, false));
        guard.measure_with(clock_);
        if (shut_down_.load()) return std::unexpected(superseded());

        std::vector<std::string> argv{command.program};
        argv.insert(argv.end(), command.args.begin(), command.args.end());
        process_group::SpawnOptions options;
        options.env = command.env;
        options.new_session = command.new_session;
        options.stdin_fd = null_fd.get();
        options.stdout_fd = null_fd.get();
        options.stderr_fd = write_end.get();
        auto spawned = process_group::spawn(argv, options);
        if (!spawned)
            return fail(fmt::format("failed to start tunnel: {}", system_text(spawned.error())));
        child = std::make_unique<process_group::Child>(std::move(*spawned));
        write_end.reset();
        null_fd.reset();

        tail = std::make_shared<StderrTail>();
        (void)StderrTail::capture(tail, read_end.release());

        const ssh_manager::WaitClock waited(guard.prompt_time(), clock_);
        const auto start = clock_.now();
        std::optional<clock::Mono::time_point> seen;
        const std::string probe_host = tunnel_probe_host(tunnel.local_host);
        for (;;) {
            auto state = child->try_wait();
            if (!state) return fail(state.error().display());
            if (state->has_value())
                return fail(fmt::format("SSH tunnel exited during startup with {}",
                                        exit_status_text(**state)));
            if (tunnel.type == "remote") {
                if (tail->forward_confirmed()) return {};
            } else if (listens_here) {
                if (!seen) {
                    bool answered = false;
                    for (const SocketAddress& a : resolve_tcp(probe_host, tunnel.local_port))
                        if (local_listener_ready(a)) {
                            answered = true;
                            break;
                        }
                    // Only ssh's own listener is the forward: one another program opened on the
                    // port since it was checked keeps ssh from ever listening there.
                    const auto owner = answered ? listener_owner(child->pid(), tunnel.local_port)
                                                : ListenerOwner::unknown;
                    if (answered && owner != ListenerOwner::others)
                        seen = clock_.now();
                    else if (answered)
                        return fail(
                            fmt::format("local port {} on {} is already in use by another program",
                                        tunnel.local_port, local_bind_label(tunnel)));
                }
                if (seen && clock_.now() - *seen >= kListenerHold) return {};
            }
            if (shut_down_.load()) return std::unexpected(superseded());
            if (waited.elapsed_since(start) >= kReadyLimit)
                return fail("SSH tunnel did not become ready within 12 seconds");
            clock_.sleep_for(kPollInterval);
        }
    };

    Status outcome = attempt();
    if (!outcome && child) {
        kill_unless_reaped(*child);
        if (!is_superseded(outcome.error()))
            if (auto text = tail ? tail->finish() : std::nullopt)
                outcome = fail(fmt::format("{}: {}", outcome.error().display(), *text));
    }

    std::optional<Running> replaced;
    bool current = false;
    {
        std::lock_guard running(running_mutex_);
        {
            std::lock_guard pending(pending_mutex_);
            auto it = pending_starts_.find(tunnel.id);
            current = it != pending_starts_.end() && it->second == generation;
            if (current) pending_starts_.erase(it);
        }
        if (outcome && current) {
            auto& slot = running_[tunnel.id];
            if (slot.child) replaced = std::move(slot);
            slot = Running{time::format_rfc3339(clock_.wall_now(), time::Fraction::kAuto,
                                                time::Offset::kPlusZero),
                           tail, std::move(child)};
        }
    }
    if (replaced && replaced->child) kill_unless_reaped(*replaced->child);
    if (!current) {
        // A stop, a newer start or the exit overtook this start: whatever it came to, it ends
        // here and leaves no child.
        if (child) kill_unless_reaped(*child);
        return std::unexpected(superseded());
    }
    if (!outcome) return outcome;
    record_error(tunnel.id, std::nullopt);
    return {};
}

void TunnelManager::stop(std::string_view id) {
    retries_.forget(id);
    std::optional<Running> removed;
    {
        std::lock_guard running(running_mutex_);
        {
            std::lock_guard pending(pending_mutex_);
            if (auto it = pending_starts_.find(std::string(id)); it != pending_starts_.end())
                pending_starts_.erase(it);
        }
        if (auto it = running_.find(std::string(id)); it != running_.end()) {
            removed = std::move(it->second);
            running_.erase(it);
        }
    }
    if (removed && removed->child) kill_unless_reaped(*removed->child);
}

void TunnelManager::shutdown() {
    std::unordered_map<std::string, Running> all;
    {
        std::lock_guard running(running_mutex_);
        shut_down_ = true;
        {
            std::lock_guard pending(pending_mutex_);
            pending_starts_.clear();
        }
        all.swap(running_);
    }
    for (auto& [id, r] : all)
        if (r.child) kill_unless_reaped(*r.child);
}

std::vector<std::string> TunnelManager::active_ids() {
    std::vector<std::string> alive;
    std::vector<std::pair<std::string, std::string>> ended;
    std::vector<std::shared_ptr<StderrTail>> tails;
    {
        std::lock_guard running(running_mutex_);
        for (auto& [id, r] : running_) {
            auto state = r.child->try_wait();
            if (!state) {
                ended.emplace_back(
                    id, fmt::format("SSH tunnel state unknown: {}", state.error().display()));
            } else if (state->has_value()) {
                ended.emplace_back(
                    id, fmt::format("SSH tunnel exited ({})", exit_status_text(**state)));
            } else {
                alive.push_back(id);
                continue;
            }
            tails.push_back(r.tail);
        }
        for (const auto& [id, message] : ended)
            running_.erase(id);
    }
    for (std::size_t i = 0; i < ended.size(); ++i) {
        std::string message = std::move(ended[i].second);
        if (tails[i])
            if (auto text = tails[i]->finish()) message = fmt::format("{}: {}", message, *text);
        record_error(ended[i].first, std::move(message));
    }
    return alive;
}

void TunnelManager::record_error(std::string_view id, std::optional<std::string> text) {
    std::optional<std::string> redacted;
    if (text) redacted = redaction::redact(*text);
    std::lock_guard lock(errors_mutex_);
    if (redacted)
        last_errors_[std::string(id)] = std::move(*redacted);
    else if (auto it = last_errors_.find(std::string(id)); it != last_errors_.end())
        last_errors_.erase(it);
}

std::map<std::string, std::string> TunnelManager::started_at() const {
    std::lock_guard lock(running_mutex_);
    std::map<std::string, std::string> out;
    for (const auto& [id, r] : running_)
        out.emplace(id, r.started_at);
    return out;
}

std::map<std::string, std::string> TunnelManager::last_errors() const {
    std::lock_guard lock(errors_mutex_);
    return {last_errors_.begin(), last_errors_.end()};
}

std::vector<int> TunnelManager::child_pids() const {
    std::lock_guard lock(running_mutex_);
    std::vector<int> out;
    for (const auto& [id, r] : running_)
        if (r.child) out.push_back(r.child->pid());
    return out;
}

}  // namespace klv
