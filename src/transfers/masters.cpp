// The per-server control masters of the transfer manager and the runs over them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/host_identity/store.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/prompt_broker.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kMastersClosed = "the application is closing";
}  // namespace

namespace {

constexpr std::chrono::milliseconds kSocketPoll{50};
// A prompt declined this recently keeps background runs unattended.
constexpr std::int64_t kDeclineMemorySeconds = 600;

void append_profile(std::string& key, const models::Server& profile,
                    const std::vector<std::string>& lines) {
    key += fmt::format("{}@{}:{}|{}|{}|trust=", profile.username, profile.host, profile.port,
                       profile.auth_type, profile.private_key_path.value_or(""));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) key += '\n';
        key += lines[i];
    }
}

std::string destination_of(const models::Server& server) {
    return server.username + "@" + server.host;
}

std::string socket_text(const fs::path& socket) {
    return utf8::to_lossy(socket.string());
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

bool socket_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Whether a process accepts connections on the control socket: a master that died leaves its
// socket file behind, refusing. Microseconds, where the check runs a process of ssh.
bool socket_listening(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int r = 0;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (r != 0 && errno == EINTR);
    ::close(fd);
    return r == 0;
}

// The master's own options: the common ones and the key options, as the key records them.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> master_options(
    const models::Server& server) {
    auto base = KLV_TRY(ssh_manager::base_opts_for(server, server.route));
    std::vector<std::string> keys;
    KLV_TRY(ssh_manager::push_key_args(server, keys));
    return std::pair{std::move(base), std::move(keys)};
}

}  // namespace

void MasterProcess::reap_launcher() {
    if (!launcher) return;
    auto polled = launcher->try_wait();
    if (!polled || *polled) launcher.reset();
}

namespace transfer_manager {

Result<std::string> connection_key(const models::Server& server) {
    const auto& route = server.route;
    std::string key;
    append_profile(key, server,
                   KLV_TRY(host_identity::trusted_host_lines(server.host, server.port, route)));
    for (std::size_t i = 0; i < route.size(); ++i) {
        const ssh_manager::Route before(route.begin(), route.begin() + std::ptrdiff_t(i));
        const auto& hop = route[i].server;
        key += fmt::format("|hop{}=", i);
        append_profile(key, hop,
                       KLV_TRY(host_identity::trusted_host_lines(hop.host, hop.port, before)));
    }
    auto [base, keys] = KLV_TRY(master_options(server));
    key += "|opts=";
    bool first = true;
    for (const auto* list : {&base, &keys})
        for (const auto& arg : *list) {
            if (!first) key += '\n';
            key += arg;
            first = false;
        }
    return key;
}

Result<std::vector<std::string>> multiplexed_exec_args(const models::Server& server,
                                                       const fs::path& socket) {
    auto args = KLV_TRY(ssh_manager::base_opts_for(server, server.route));
    args.insert(args.end(), {"-S", socket_text(socket), "-o", "ControlMaster=no", "-o",
                             "BatchMode=yes", "-T", "-p", std::to_string(server.port)});
    KLV_TRY(ssh_manager::push_key_args(server, args));
    args.push_back(destination_of(server));
    return args;
}

}  // namespace transfer_manager

std::shared_ptr<std::mutex> TransferManager::start_lock(const std::string& server_id) {
    std::lock_guard g(master_locks_lock_);
    auto& entry = master_locks_[server_id];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

std::uint64_t TransferManager::socket_number(const std::string& server_id) {
    std::lock_guard g(socket_numbers_lock_);
    const auto next = std::uint64_t(socket_numbers_.size());
    return socket_numbers_.try_emplace(server_id, next).first->second;
}

std::optional<MasterProcess> TransferManager::take_master(const std::string& server_id) {
    std::lock_guard g(masters_lock_);
    const auto it = masters_.find(server_id);
    if (it == masters_.end()) return std::nullopt;
    auto master = std::move(it->second);
    masters_.erase(it);
    return master;
}

std::optional<MasterProcess> TransferManager::master_of(const std::string& server_id) const {
    std::lock_guard g(masters_lock_);
    const auto it = masters_.find(server_id);
    if (it == masters_.end()) return std::nullopt;
    return it->second.without_launcher();
}

namespace {

void warn_direct(const models::Server& server, const Error& error) {
    startup_report::warn(fmt::format(
        "transfers: persistent SSH master unavailable for server {}, using a direct connection: {}",
        server.id, error.display()));
}

}  // namespace

std::optional<fs::path> TransferManager::master_or_direct_with(const models::Server& server,
                                                               bool unattended) {
    if (!control_dir_) return std::nullopt;
    auto key = transfer_manager::connection_key(server);
    if (!key) {
        warn_direct(server, key.error());
        return std::nullopt;
    }
    auto lease = start_master(server, unattended, *key, false);
    if (lease) return std::move(lease->socket);
    warn_direct(server, lease.error());
    return std::nullopt;
}

std::optional<TransferManager::MasterLease> TransferManager::job_master(
    const models::Server& server, const std::string& key) {
    if (!control_dir_) return std::nullopt;
    auto lease = start_master(server, false, key, true);
    if (lease) return std::move(*lease);
    warn_direct(server, lease.error());
    return std::nullopt;
}

Result<TransferManager::MasterLease> TransferManager::start_master(const models::Server& server,
                                                                   bool unattended,
                                                                   const std::string& key,
                                                                   bool fresh_enough) {
    const auto lock = start_lock(server.id);
    std::lock_guard held(*lock);
    {
        std::lock_guard g(masters_lock_);
        if (masters_closed_) return fail(std::string(kMastersClosed));
    }

    // The master in the table, when there is one: reused while its key matches, its socket is
    // there and it answers; otherwise it goes ("exit" asked only of one made for another key).
    std::optional<MasterProcess> stale;
    bool ask_exit = false;
    std::optional<MasterProcess> candidate;
    {
        std::lock_guard g(masters_lock_);
        if (const auto it = masters_.find(server.id); it != masters_.end()) {
            auto& entry = it->second;
            if (entry.key != key) {
                ask_exit = true;
            } else {
                entry.reap_launcher();
                if (socket_exists(entry.socket)) candidate = entry.without_launcher();
            }
            if (!candidate) {
                stale = std::move(entry);
                masters_.erase(it);
            }
        }
    }
    if (candidate) {
        const auto now = std::chrono::steady_clock::now();
        // A master that passed its check a moment ago is only asked whether it still listens.
        if (fresh_enough && now - candidate->checked_at < transfer_manager::kMasterFresh &&
            socket_listening(candidate->socket))
            return MasterLease{candidate->socket, key, candidate->generation, true};
        if (master_check_(*candidate)) {
            std::lock_guard g(masters_lock_);
            if (const auto it = masters_.find(server.id);
                it != masters_.end() && it->second.generation == candidate->generation)
                it->second.checked_at = now;
            return MasterLease{candidate->socket, key, candidate->generation, false};
        }
        stale = take_master(server.id);
    }
    if (stale) {
        // Sessions over the master that goes can serve no one.
        sessions_.drop_server(server.id);
        teardown_master(std::move(*stale), ask_exit);
    }

    const fs::path socket = *control_dir_ / fmt::format("m{}.sock", socket_number(server.id));
    remove_quietly(socket);

    auto [args, key_args] = KLV_TRY(master_options(server));
    const auto control_path = KLV_TRY(ssh_manager::escaped_option_path("ControlPath", socket));
    args.insert(args.end(),
                {"-M", "-N", "-o", ssh_manager::batch_mode_for(server, unattended), "-o",
                 "ControlMaster=yes", "-o",
                 fmt::format("ControlPersist={}", transfer_manager::kMasterPersist.count()), "-o",
                 "ControlPath=" + control_path, "-o", "ExitOnForwardFailure=yes", "-p",
                 std::to_string(server.port)});
    args.insert(args.end(), key_args.begin(), key_args.end());
    args.push_back(destination_of(server));

    auto command =
        KLV_TRY(ssh_manager::password_argv_for(server, server.route, std::move(args), unattended));
    auto guard =
        KLV_TRY(ssh_manager::apply_auth_env_via(command, server, server.route, unattended));
    // The master's streams are the null device: it outlives this call and nobody reads it.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return std::unexpected(Error::from_errno("cannot open /dev/null", errno));
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    auto spawned = process_group::spawn(argv, {.env = command.env,
                                               .stdin_fd = null_fd,
                                               .stdout_fd = null_fd,
                                               .stderr_fd = null_fd,
                                               .new_session = command.new_session});
    ::close(null_fd);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    process_group::Child child = std::move(*spawned);

    const ssh_manager::WaitClock clock(guard.prompt_time());
    const auto start = std::chrono::steady_clock::now();
    bool exited = false;
    while (true) {
        if (clock.elapsed_since(start) >= master_wait_) {
            process_group::kill_and_reap(child);
            remove_quietly(socket);
            return fail(std::string(transfer_manager::kMasterNoSocket));
        }
        std::this_thread::sleep_for(kSocketPoll);
        auto polled = child.try_wait();
        if (!polled) {
            process_group::kill_and_reap(child);
            return fail("failed to poll persistent SSH master: " + polled.error().display());
        }
        if (socket_exists(socket)) {
            exited = polled->has_value();
            break;
        }
        if (*polled)
            return fail("persistent SSH master exited during startup: " +
                        process_group::status_text(**polled));
    }

    const std::uint64_t generation = ++master_generations_;
    MasterProcess master{
        socket,     destination_of(server),          key, server.port, std::nullopt,
        generation, std::chrono::steady_clock::now()};
    if (!exited) master.launcher.emplace(std::move(child));
    bool closed = false;
    {
        std::lock_guard g(masters_lock_);
        closed = masters_closed_;
        if (!closed) masters_.insert_or_assign(server.id, std::move(master));
    }
    if (closed) {
        // The application shut the masters down while this one came up.
        teardown_master(std::move(master), true);
        return fail(std::string(kMastersClosed));
    }
    guard.release();
    return MasterLease{socket, key, generation, false};
}

ssh_manager::SshCommand TransferManager::master_control_command(const MasterProcess& master,
                                                                std::string_view word) {
    ssh_manager::SshCommand command;
    command.program = "ssh";
    command.args = {"-S",
                    socket_text(master.socket),
                    "-O",
                    std::string(word),
                    "-o",
                    "BatchMode=yes",
                    "-p",
                    std::to_string(master.port),
                    master.destination};
    return command;
}

Result<ssh_manager::BoundedRun> TransferManager::bounded_command_output(
    const ssh_manager::SshCommand& command) {
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    auto child = KLV_TRY(ssh_manager::spawn_piped(argv, command.env, command.new_session));
    auto run = KLV_TRY(ssh_manager::run_child_bounded(std::move(child), std::nullopt,
                                                      transfer_manager::kControlLimit, nullptr));
    if (run.note == ssh_manager::StopNote::timed_out)
        return fail(std::string(transfer_manager::kControlTimedOut));
    return run;
}

bool TransferManager::master_answers_check(const MasterProcess& master) {
    auto run = bounded_command_output(master_control_command(master, "check"));
    return run && run->status.term_signal == 0 && run->status.exit_code == 0;
}

void TransferManager::teardown_master(MasterProcess master, bool ask_exit) {
    master.reap_launcher();
    if (ask_exit && socket_exists(master.socket))
        (void)bounded_command_output(master_control_command(master, "exit"));
    if (master.launcher) process_group::kill_and_reap(*master.launcher);
    remove_quietly(master.socket);
}

void TransferManager::forget_server(std::string_view server_id) {
    sessions_.drop_server(server_id);
    if (auto master = take_master(std::string(server_id)))
        teardown_master(std::move(*master), true);
}

bool TransferManager::retest_master(const std::string& server_id) {
    const auto lock = start_lock(server_id);
    std::lock_guard held(*lock);
    const auto copy = master_of(server_id);
    if (!copy) return false;
    if (master_check_(*copy)) {
        std::lock_guard g(masters_lock_);
        if (const auto it = masters_.find(server_id);
            it != masters_.end() && it->second.generation == copy->generation)
            it->second.checked_at = std::chrono::steady_clock::now();
        return false;
    }
    sessions_.drop_server(server_id);
    if (auto master = take_master(server_id)) teardown_master(std::move(*master), false);
    return true;
}

std::optional<std::pair<sftp_manager::SftpSession, transfer_manager::SessionOwner>>
TransferManager::idle_session(const models::Server& server, const std::string& key) {
    transfer_manager::SessionOwner owner;
    {
        std::lock_guard g(masters_lock_);
        const auto it = masters_.find(server.id);
        if (it == masters_.end() || it->second.key != key) return std::nullopt;
        owner = {server.id, key, it->second.socket, it->second.generation};
    }
    auto session = sessions_.take(owner);
    if (!session) return std::nullopt;
    return std::pair{std::move(*session), std::move(owner)};
}

void TransferManager::keep_session(transfer_manager::SessionOwner owner,
                                   sftp_manager::SftpSession session) {
    bool current = false;
    {
        std::lock_guard g(masters_lock_);
        const auto it = masters_.find(owner.server_id);
        current = it != masters_.end() && it->second.generation == owner.master &&
                  it->second.key == owner.key && it->second.socket == owner.socket;
    }
    if (!current) {
        session.close();
        return;
    }
    sessions_.give(std::move(owner), std::move(session));
}

Result<ssh_manager::RemoteRun> TransferManager::run_over_master_bounded(
    const models::Server& server, const fs::path& socket, std::string_view script,
    const child_cancel::Flag& cancel, std::chrono::seconds limit) {
    ssh_manager::SshCommand command;
    command.program = "ssh";
    command.args = KLV_TRY(transfer_manager::multiplexed_exec_args(server, socket));
    auto run = ssh_manager::run_prepared_supervised(command, script, cancel, limit);
    if (run && run->exit_code == 255) retest_master(server.id);
    return run;
}

Result<ssh_manager::RemoteRun> TransferManager::run_over_master(const models::Server& server,
                                                                const fs::path& socket,
                                                                std::string_view script) {
    return run_over_master_bounded(server, socket, script, nullptr, ssh_manager::kScriptLimit);
}

Result<ssh_manager::RemoteRun> TransferManager::run_multiplexed_on(
    const models::Server& server, const std::optional<fs::path>& socket, std::string_view script) {
    if (socket) return run_over_master(server, *socket, script);
    return ssh_manager::run_script_via(server, script);
}

Result<ssh_manager::RemoteRun> TransferManager::run_control_script(const models::Server& server,
                                                                   const fs::path& socket,
                                                                   std::string_view script) {
    ssh_manager::SshCommand command;
    command.program = "ssh";
    command.args = KLV_TRY(transfer_manager::multiplexed_exec_args(server, socket));
    return ssh_manager::run_prepared_supervised(command, script, nullptr,
                                                transfer_manager::kControlScriptLimit);
}

Result<ssh_manager::RemoteRun> TransferManager::run_on(const models::Server& server,
                                                       const std::optional<fs::path>& socket,
                                                       std::string_view script) {
    if (socket) return run_control_script(server, *socket, script);
    return ssh_manager::run_script_via(server, script);
}

Result<ssh_manager::RemoteRun> TransferManager::run_polled(const models::Server& server,
                                                           std::string_view script,
                                                           const child_cancel::Flag& cancel) {
    const bool declined = auth_prompt::declined_within(server.id, kDeclineMemorySeconds);
    if (const auto socket = master_or_direct_with(server, declined))
        return run_over_master_bounded(server, *socket, script, cancel, ssh_manager::kScriptLimit);
    return ssh_manager::run_remote_with(server, server.route, ssh_manager::RunMode::script, script,
                                        cancel, ssh_manager::kScriptLimit, {.unattended = true});
}

Result<ssh_manager::RemoteRun> TransferManager::run_bounded_on(const FileRoute& route,
                                                               std::string_view script,
                                                               const child_cancel::Flag& cancel,
                                                               std::chrono::seconds limit) {
    if (route.control_socket)
        return run_over_master_bounded(route.server, *route.control_socket, script, cancel, limit);
    return ssh_manager::run_remote_with(route.server, route.server.route,
                                        ssh_manager::RunMode::script, script, cancel, limit);
}

}  // namespace klv
