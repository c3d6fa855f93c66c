#include "files/access/sftp_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

namespace klv::test {

using sftp_client::Fd;

namespace {

bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

bool write_exact(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

std::uint32_t get32(const std::string& s, std::size_t at) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           u[3];
}

void set32(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = char(v >> 24);
    s[at + 1] = char(v >> 16);
    s[at + 2] = char(v >> 8);
    s[at + 3] = char(v);
}

// One packet body, or nothing at the stream's end.
std::optional<std::string> read_body(int fd) {
    char len[4];
    if (!read_exact(fd, len, 4)) return std::nullopt;
    std::string l(len, 4);
    std::string body(get32(l, 0), '\0');
    if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
    return body;
}

// A closed peer is an EPIPE for the shim's own threads, never a SIGPIPE for the test process.
void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::pair<Fd, Fd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    set32(s, 0, v);
    return s;
}

std::string sftp_string(const std::string& s) {
    return be32(std::uint32_t(s.size())) + s;
}

struct SftpPeer::Shared {
    std::mutex lock;
    std::map<std::uint32_t, std::uint8_t> types;  // request id -> type
    int renames = 0;
    bool wrote = false;
    bool named = false;    // read and written by the reply thread only
    int data_replies = 0;  // likewise
    Fd to_client;          // shared by both directions (the shim answers some requests itself)
    std::mutex write_lock;

    bool send_client(const std::string& body) {
        std::lock_guard g(write_lock);
        const std::string packet = be32(std::uint32_t(body.size())) + body;
        return write_exact(to_client.get(), packet.data(), packet.size());
    }
};

SftpPeer::SftpPeer(const std::filesystem::path& start_dir, ShimRules* rules)
    : dir_(start_dir), rules_(rules) {
    start();
}

SftpPeer::~SftpPeer() {
    stop();
}

void SftpPeer::restart() {
    stop();
    start();
}

void SftpPeer::start() {
    auto child = ssh_manager::spawn_piped({kSftpServer, "-d", dir_.string(), "-l", "QUIET"});
    if (!child) throw std::runtime_error(child.error().display());
    server_.emplace(std::move(*child));
    if (!rules_) {
        client_.emplace(std::move(server_->stdout_fd), std::move(server_->stdin_fd));
    } else {
        auto [client_in, shim_out] = make_pipe();  // shim -> client
        auto [shim_in, client_out] = make_pipe();  // client -> shim
        shared_ = std::make_shared<Shared>();
        shared_->to_client = std::move(shim_out);
        client_.emplace(std::move(client_in), std::move(client_out));
        up_ = std::thread([this, from = std::move(shim_in), shared = shared_,
                           to = std::move(server_->stdin_fd)]() mutable {
            block_sigpipe();
            while (auto body = read_body(from.get())) {
                std::string& b = *body;
                const auto type = std::uint8_t(b[0]);
                if (type != sftp_client::kInit && b.size() >= 5) {
                    std::lock_guard g(shared->lock);
                    shared->types[get32(b, 1)] = type;
                }
                if (type == sftp_client::kRead && rules_->max_read) {
                    const std::size_t at = b.size() - 4;
                    if (get32(b, at) > *rules_->max_read) {
                        set32(b, at, *rules_->max_read);
                        ++rules_->oversized_reads;
                    }
                }
                if (type == sftp_client::kOpen && rules_->before_open) {
                    const std::uint32_t len = get32(b, 5);
                    rules_->before_open(b.substr(9, len), get32(b, 9 + len));
                }
                if (type == sftp_client::kOpendir && rules_->before_opendir)
                    rules_->before_opendir(b.substr(9, get32(b, 5)));
                if (type == sftp_client::kWrite) {
                    const std::uint32_t handle_len = get32(b, 5);
                    rules_->written += get32(b, 9 + handle_len + 8);
                    bool first = false;
                    {
                        std::lock_guard g(shared->lock);
                        first = !shared->wrote;
                        shared->wrote = true;
                    }
                    if (first && rules_->before_first_write) rules_->before_first_write();
                }
                if (type == sftp_client::kRename) {
                    int n;
                    {
                        std::lock_guard g(shared->lock);
                        n = ++shared->renames;
                    }
                    if (std::find(rules_->fail_renames.begin(), rules_->fail_renames.end(), n) !=
                        rules_->fail_renames.end()) {
                        std::string reply = std::string(1, char(sftp_client::kStatus)) +
                                            b.substr(1, 4) + be32(sftp_client::kFailure) +
                                            sftp_string("rename refused by the shim") +
                                            sftp_string("");
                        shared->send_client(reply);
                        continue;
                    }
                }
                const std::string packet = be32(std::uint32_t(b.size())) + b;
                if (!write_exact(to.get(), packet.data(), packet.size())) break;
            }
        });
        down_ = std::thread([this, from = std::move(server_->stdout_fd), shared = shared_] {
            block_sigpipe();
            while (auto body = read_body(from.get())) {
                std::string& b = *body;
                const auto type = std::uint8_t(b[0]);
                if (type == sftp_client::kVersion && !rules_->hide_extension.empty()) {
                    std::string out = b.substr(0, 5);
                    std::size_t at = 5;
                    while (at + 4 <= b.size()) {
                        const std::uint32_t nl = get32(b, at);
                        const std::string name = b.substr(at + 4, nl);
                        const std::uint32_t dl = get32(b, at + 4 + nl);
                        const std::size_t end = at + 8 + nl + dl;
                        if (name != rules_->hide_extension) out += b.substr(at, end - at);
                        at = end;
                    }
                    b = out;
                }
                std::uint8_t asked = 0;
                if (b.size() >= 5 && type != sftp_client::kVersion) {
                    std::lock_guard g(shared->lock);
                    const auto it = shared->types.find(get32(b, 1));
                    if (it != shared->types.end()) {
                        asked = it->second;
                        shared->types.erase(it);
                    }
                }
                if (type == sftp_client::kData) {
                    rules_->read += get32(b, 5);
                    if (rules_->on_data_reply) rules_->on_data_reply(++shared->data_replies);
                }
                if (type == sftp_client::kName && asked == sftp_client::kReaddir &&
                    !rules_->extra_name.empty() && !shared->named) {
                    shared->named = true;
                    set32(b, 5, get32(b, 5) + 1);
                    b += sftp_string(rules_->extra_name) +
                         sftp_string("-rw-r--r--    1 0        0               0 Jan  1 00:00 " +
                                     rules_->extra_name) +
                         be32(0x5) + std::string(8, '\0') + be32(0100644);
                }
                if (!shared->send_client(b)) break;
            }
            std::lock_guard g(shared->write_lock);
            shared->to_client.reset();
        });
    }
    if (auto h = client_->handshake(); !h) throw std::runtime_error(h.error().display());
}

void SftpPeer::stop() {
    client_.reset();
    if (up_.joinable()) up_.join();
    if (server_) {
        server_->stdin_fd.reset();
        // sftp-server ends at the end of its input; a stuck one is killed.
        for (int i = 0; i < 200; ++i) {
            auto st = server_->child.try_wait();
            if (!st || *st) break;
            ::usleep(10'000);
        }
        process_group::kill_and_reap(server_->child);
    }
    if (down_.joinable()) down_.join();
    server_.reset();
    shared_.reset();
}

ScriptedPeer::ScriptedPeer() {
    auto [client_in, reply_w] = make_pipe();
    auto [request_r, client_out] = make_pipe();
    reply_w_ = std::move(reply_w);
    request_r_ = std::move(request_r);
    client_.emplace(std::move(client_in), std::move(client_out));
    drain_ = std::thread([fd = request_r_.get()] {
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
    });
}

ScriptedPeer::~ScriptedPeer() {
    if (writer_.joinable()) writer_.join();
    client_.reset();
    if (drain_.joinable()) drain_.join();
}

void ScriptedPeer::send(std::string bytes) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([fd = reply_w_.get(), bytes = std::move(bytes)] {
        block_sigpipe();
        write_exact(fd, bytes.data(), bytes.size());
    });
}

void ScriptedPeer::close_replies() {
    if (writer_.joinable()) writer_.join();
    reply_w_.reset();
}

std::string ScriptedPeer::framed(const std::string& body) {
    return be32(std::uint32_t(body.size())) + body;
}

}  // namespace klv::test
