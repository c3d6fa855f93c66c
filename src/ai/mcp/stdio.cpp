// The standard-I/O transport: the server is a child process leading its own process group (an
// `npx` start has a `node` below it), its standard input and output are the message pipes, one
// message per line, and its standard error is ours. One thread, "mcp-stdio-read", reads what it
// writes and hands answers to the waiting request.
//
// A server may start helpers that leave its group (setsid(), a daemon's double fork). The server
// is a child subreaper, so a helper whose parent ends becomes the server's child rather than
// init's, and its environment holds one more entry, KLV_MCP_TREE with a random value of its own,
// which helpers inherit unless they start with a clean environment: at close and at the
// application's exit, whatever is still a descendant of the server or carries that entry ends
// with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ai/mcp/protocol/framing.hpp"
#include "ai/mcp/protocol/messages.hpp"
#include "ai/mcp/transport.hpp"
#include "base/random.hpp"
#include "base/threads.hpp"
#include "os/process_group.hpp"
#include "store/redaction/redaction.hpp"

extern char** environ;

namespace klv::mcp_client {

namespace {

namespace proto = mcp_protocol;
using Clock = std::chrono::steady_clock;

std::mutex g_children_mutex;
std::set<int> g_children;

constexpr std::string_view kClosed = "the MCP server closed the connection";
constexpr std::string_view kShuttingDown = "the application is shutting down";

int poll_ms(Deadline deadline, int slice = 100) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, slice));
}

std::string join_failure(std::string_view text) {
    return std::string(text);
}

// Writes with SIGPIPE blocked on this thread: a server that closed its input is the error EPIPE,
// and a SIGPIPE left pending for the thread is taken before the mask is restored.
class PipeSignalGuard {
  public:
    PipeSignalGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
    }
    ~PipeSignalGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

  private:
    sigset_t previous_;
};

constexpr std::string_view kTreeVariable = "KLV_MCP_TREE";

// "KLV_MCP_TREE=<32 hex digits>", fresh for each server.
std::string fresh_tree_marker() {
    std::array<std::byte, 16> raw;
    random_bytes(raw);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string marker(kTreeVariable);
    marker += '=';
    for (const std::byte b : raw) {
        marker += kHex[std::to_integer<unsigned>(b) >> 4];
        marker += kHex[std::to_integer<unsigned>(b) & 0xF];
    }
    return marker;
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

class StdioTransport final : public Transport {
  public:
    StdioTransport(process_group::Child child, std::string tree_marker, int in_fd, int out_fd,
                   int wake_fd)
        : child_(std::move(child)),
          tree_marker_(std::move(tree_marker)),
          in_fd_(in_fd),
          out_fd_(out_fd),
          wake_fd_(wake_fd) {
        cancel_ = child_cancel::make_flag();
        registration_.emplace(child_cancel::register_flag(cancel_));
        std::lock_guard lock(g_children_mutex);
        g_children.insert(child_.pid());
    }

    ~StdioTransport() override { release(); }

    Status start_reader() {
        auto t = threads::spawn("mcp-stdio-read", [this] { read_loop(); });
        if (!t) return std::unexpected(t.error());
        reader_ = std::move(*t);
        return {};
    }

    std::expected<nlohmann::json, RequestFailure> exchange(std::int64_t id, const std::string& text,
                                                           Deadline deadline) override {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return std::unexpected(RequestFailure{false, *ended_});
            waiting_.insert(id);
        }
        remember_tree();
        if (auto sent = write_line(text, deadline); !sent) {
            std::lock_guard lock(mutex_);
            waiting_.erase(id);
            return std::unexpected(sent.error());
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            if (auto it = answers_.find(id); it != answers_.end()) {
                auto answer = std::move(it->second);
                answers_.erase(it);
                waiting_.erase(id);
                return answer;
            }
            if (ended_) {
                waiting_.erase(id);
                return std::unexpected(RequestFailure{false, *ended_});
            }
            if (cancel_->load()) {
                waiting_.erase(id);
                return std::unexpected(RequestFailure{false, std::string(kShuttingDown)});
            }
            if (Clock::now() >= deadline) {
                waiting_.erase(id);
                return std::unexpected(RequestFailure{true, "the request timed out"});
            }
            changed_.wait_until(lock,
                                std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
        }
    }

    void notify(const std::string& text, Deadline deadline) override {
        (void)write_line(text, deadline);
    }

    void close(Deadline deadline) override {
        if (released_) return;
        cancel_->store(true);
        // The server may end by itself once its input closes, and what it left running then
        // goes to init: its tree is taken again first, while it is still the server's.
        remember_tree();
        close_input();
        const auto step = std::chrono::milliseconds(1000);
        if (!wait_exit(std::min(deadline, Clock::now() + step))) {
            const pid_t pid = child_.pid();
            if (pid > 1) ::kill(-pid, SIGTERM);
            (void)wait_exit(std::min(deadline, Clock::now() + step));
        }
        release();
    }

    void release() override {
        if (released_) return;
        released_ = true;
        cancel_->store(true);
        close_input();
        // The whole tree goes, whatever the leader did: nothing of the server outlives it.
        end_whole_tree();
        process_group::kill_and_reap(child_);
        {
            std::lock_guard lock(g_children_mutex);
            g_children.erase(child_.pid());
        }
        if (reader_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
            reader_.join();
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
        out_fd_ = wake_fd_ = -1;
        registration_.reset();
    }

  private:
    // The server's descendants and whatever carries its marker, then its group. The server is
    // not reaped before release() has done this, so its pid is still its own.
    void end_whole_tree() {
        std::vector<process_group::Found> held;
        {
            std::lock_guard lock(held_mutex_);
            held = held_;
        }
        process_group::end_tree(child_.reaped() ? 0 : child_.pid(), tree_marker_, held);
        process_group::kill_tree(child_);
    }

    // The server's tree as it is now, kept for the end: a server that dies (or ends once its
    // input closes) hands what it left running to init, where only this list finds it. Taken at
    // each request and at close, while the server is there.
    void remember_tree() {
        if (child_.reaped()) return;
        auto found = process_group::descendants(child_.pid());
        std::lock_guard lock(held_mutex_);
        // What ended since is dropped; what left the tree since is kept.
        for (const auto& f : held_)
            if (std::find(found.begin(), found.end(), f) == found.end() &&
                process_group::still_there(f))
                found.push_back(f);
        held_ = std::move(found);
    }

    void close_input() {
        std::lock_guard lock(write_mutex_);
        if (in_fd_ >= 0) ::close(in_fd_);
        in_fd_ = -1;
    }

    // Whether the child ended before the deadline (it is not reaped here).
    bool wait_exit(Deadline deadline) {
        const int fd = open_pidfd(child_.pid());
        if (fd < 0) return child_.reaped();
        bool ended = false;
        while (!ended) {
            pollfd p{fd, POLLIN, 0};
            const int ms = poll_ms(deadline, 1000);
            const int r = ::poll(&p, 1, ms);
            if (r > 0) ended = true;
            if (r == 0 && Clock::now() >= deadline) break;
            if (r < 0 && errno != EINTR) break;
        }
        ::close(fd);
        return ended;
    }

    std::expected<void, RequestFailure> write_line(const std::string& text, Deadline deadline) {
        std::string line = text;
        line.push_back('\n');
        std::lock_guard lock(write_mutex_);
        if (in_fd_ < 0) return std::unexpected(RequestFailure{false, std::string(kClosed)});
        PipeSignalGuard guard;
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(in_fd_, line.data() + done, line.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN)
                return std::unexpected(RequestFailure{false, std::string(kClosed)});
            if (cancel_->load())
                return std::unexpected(RequestFailure{false, std::string(kShuttingDown)});
            if (Clock::now() >= deadline)
                return std::unexpected(RequestFailure{true, "the request timed out"});
            pollfd p{in_fd_, POLLOUT, 0};
            (void)::poll(&p, 1, poll_ms(deadline));
        }
        return {};
    }

    void end(std::string why) {
        std::lock_guard lock(mutex_);
        if (!ended_) ended_ = std::move(why);
        changed_.notify_all();
    }

    void handle(const std::string& line) {
        auto message = proto::read_message(line);
        if (!message) return;  // not a message: skipped, as a stray line on the pipe
        switch (message->kind) {
            case proto::Kind::result:
            case proto::Kind::error: {
                if (!message->id.is_number_integer()) return;
                const auto id = message->id.get<std::int64_t>();
                std::lock_guard lock(mutex_);
                if (!waiting_.contains(id)) return;
                if (message->kind == proto::Kind::result) {
                    answers_.emplace(id, std::move(message->result));
                } else {
                    answers_.emplace(id,
                                     std::unexpected(RequestFailure{
                                         false, fmt::format("MCP error {}: {}", message->error_code,
                                                            message->error_message)}));
                }
                changed_.notify_all();
                return;
            }
            case proto::Kind::request: {
                const auto text = message->method == "ping"
                                      ? proto::result_text(message->id, nlohmann::json::object())
                                      : proto::error_text(message->id, proto::kMethodNotFound,
                                                          "Method not found");
                (void)write_line(text, Clock::now() + std::chrono::seconds(1));
                return;
            }
            case proto::Kind::notification:
                return;
        }
    }

    void read_loop() {
        proto::LineReader reader;
        std::vector<std::string> lines;
        std::string buffer(64 * 1024, '\0');
        bool killed = false;
        for (;;) {
            if (cancel_->load() && !killed && child_cancel::shutting_down()) {
                // The application is leaving: the server goes with it.
                end_whole_tree();
                killed = true;
            }
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            const int r = ::poll(fds, 2, 100);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            if (fds[1].revents != 0) break;
            if (fds[0].revents == 0) continue;
            const ssize_t n = ::read(out_fd_, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                end(join_failure(kClosed));
                break;
            }
            lines.clear();
            const bool ok =
                reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), lines);
            for (const auto& l : lines)
                handle(l);
            if (!ok) {
                end(std::string(proto::kTooLargeText));
                break;
            }
        }
        end(join_failure(kClosed));
    }

    process_group::Child child_;
    std::string tree_marker_;
    std::mutex held_mutex_;
    std::vector<process_group::Found> held_;  // every descendant remember_tree() has seen
    int in_fd_;
    int out_fd_;
    int wake_fd_;
    std::thread reader_;
    child_cancel::Flag cancel_;
    std::optional<child_cancel::Registration> registration_;
    bool released_ = false;

    std::mutex write_mutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::int64_t> waiting_;
    std::map<std::int64_t, std::expected<nlohmann::json, RequestFailure>> answers_;
    std::optional<std::string> ended_;
};

std::vector<std::string> child_environment(const McpSecrets& secrets,
                                           const std::string& tree_marker) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    for (const auto& [name, value] : secrets.env) {
        const std::string prefix = name + "=";
        bool replaced = false;
        for (auto& entry : env) {
            if (entry.starts_with(prefix)) {
                entry = prefix + value;
                replaced = true;
            }
        }
        if (!replaced) env.push_back(prefix + value);
    }
    const std::string tree_prefix = std::string(kTreeVariable) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(tree_prefix); });
    env.push_back(tree_marker);
    return env;
}

}  // namespace

Outcome<std::unique_ptr<Transport>> start_stdio(const McpServerProfile& profile,
                                                const McpSecrets& secrets) {
    if (!profile.command)
        return std::unexpected(validation("command", "stdio executable is missing"));
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0)
        return std::unexpected(internal(Error::from_errno("making the MCP input pipe", errno)));
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return std::unexpected(internal(Error::from_errno("making the MCP output pipe", e)));
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    std::vector<std::string> argv{*profile.command};
    argv.insert(argv.end(), profile.args.begin(), profile.args.end());
    process_group::SpawnOptions options;
    std::string tree_marker = fresh_tree_marker();
    options.env = child_environment(secrets, tree_marker);
    options.stdin_fd = to_child[0];
    options.stdout_fd = from_child[1];
    options.search_child_path = true;
    options.close_other_fds = true;
    // What the server's helpers leave behind when they detach stays in its tree.
    options.child_subreaper = true;
    if (profile.cwd) options.cwd = *profile.cwd;
    auto child = process_group::spawn(argv, options);
    for (auto& e : *options.env)
        if (!e.empty()) ::explicit_bzero(e.data(), e.size());
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (!child) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        if (wake >= 0) ::close(wake);
        const auto* os = child.error().find("errno");
        return std::unexpected(remote(os ? os->message : child.error().message()));
    }
    (void)::fcntl(to_child[1], F_SETFL, ::fcntl(to_child[1], F_GETFL) | O_NONBLOCK);
    auto transport = std::make_unique<StdioTransport>(std::move(*child), std::move(tree_marker),
                                                      to_child[1], from_child[0], wake);
    if (wake < 0)
        return std::unexpected(internal(Error::from_errno("making the MCP wake-up", errno)));
    if (auto started = transport->start_reader(); !started)
        return std::unexpected(internal(started.error()));
    return std::unique_ptr<Transport>(std::move(transport));
}

namespace testing {
std::vector<int> live_children() {
    std::lock_guard lock(g_children_mutex);
    return {g_children.begin(), g_children.end()};
}
}  // namespace testing

}  // namespace klv::mcp_client
