// kelvantrim <server> and kelvantrim ssh <server>: the checks the window applies before a
// connection (policy, grants, session recording, synced key files, trusted host keys of the
// server and its bastions), then the terminal's own ssh command, run in the foreground with the
// terminal handed over. KELVANTRIM_CLI_DRY_RUN prints the command instead.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "cli/cli.hpp"
#include "inventory/commands/host_identity_check.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "policy/effective.hpp"
#include "ssh/ssh_args.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "sync/engine/signals.hpp"
#include "tunnels/relay/proxy_command.hpp"

extern char** environ;

namespace klv::cli {
namespace {

struct Plan {
    models::Server server;
    ssh_manager::SshCommand command;
};

constexpr std::string_view kRecordingRequired =
    "Your organization's policy requires terminal sessions to be recorded. Contact your "
    "organization admin.";

std::expected<Plan, DomainError> plan_for(SharedDatabase& db, const std::string& server_id) {
    Plan plan;
    {
        auto c = db.lock();
        const auto policy = policy::current(*c);
        auto server = database::get_server(*c, server_id);
        if (!server)
            return std::unexpected(DomainError::validation("server", server.error().display()));
        plan.server = std::move(*server);
        const auto& protocols = plan.server.protocols;
        if (std::find(protocols.begin(), protocols.end(), "ssh") == protocols.end())
            return std::unexpected(
                DomainError::validation("protocols", plan.server.name + " has no SSH profile"));
        if (auto allowed = policy::require_connect_under(policy, *c, plan.server, {"protocols.ssh"},
                                                         policy::GrantCapability::Terminal);
            !allowed)
            return std::unexpected(std::move(allowed.error()));
        // This tool cannot record a terminal; the window's terminal can.
        if (policy.session_recording() == policy::SessionRecording::required)
            return std::unexpected(DomainError::policy(
                "history.session_recording",
                fmt::format("{} Open {} in the Kelvantrim app, whose terminal records the session.",
                            kRecordingRequired, plan.server.name)));
    }
    if (auto placed = sync_worker::ensure_server_key_files(db, plan.server); !placed)
        return std::unexpected(DomainError::remote(placed.error()));
    if (auto trusted = commands::host_identity::require_trusted_host_identity(plan.server);
        !trusted)
        return std::unexpected(std::move(trusted.error()));
    auto command = ssh_manager::interactive_argv_via(plan.server, plan.server.route);
    if (!command) return std::unexpected(DomainError::remote(command.error().display()));
    plan.command = std::move(*command);
    return plan;
}

void record_history(SharedDatabase& db, bool start, std::string_view session_id,
                    std::string_view server_id) {
    auto c = db.lock();
    auto written = start ? database::open_session(*c, session_id, server_id, "ssh")
                         : database::close_session(*c, session_id);
    if (!written)
        print_error("could not record the session in history: " + written.error().display());
}

// Runs the program in this process's own process group, so that it stays in the terminal's
// foreground and can read from it; the tool itself ignores the terminal's interrupt keys while
// it waits, as a shell does for its foreground job.
std::expected<int, int> run_in_terminal(const ssh_manager::SshCommand& command) {
    std::vector<std::string> words = {command.program};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    struct sigaction ignore {
    }, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGINT);
    ::sigaddset(&defaults, SIGQUIT);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    int status = 0;
    if (rc == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    if (rc != 0) return std::unexpected(rc);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return kExitFailure;
}

}  // namespace

std::string connecting_line(const models::Server& server) {
    return fmt::format("Connecting to {} ({})\u2026", server.name, target_text(server));
}

CommandResult connect(std::string_view query) {
    auto opened = open_database();
    if (!opened) return std::unexpected(opened.error());
    SharedDatabase& db = **opened;

    models::Server found;
    {
        auto c = db.lock();
        auto servers = database::list_servers(*c);
        if (!servers) return std::unexpected(servers.error().display());
        auto server = find_server(*servers, query);
        if (!server) return std::unexpected(server.error());
        found = std::move(*server);
    }
    print_error_line(fmt::format("Checking access to {}\u2026", found.name));

    auto path = database_path();
    if (!path) return std::unexpected(path.error());
    if (auto store = host_identity::init(path->parent_path() / "known_hosts"); !store)
        return std::unexpected(store.error().display());

    auto plan = plan_for(db, found.id);
    if (plan && std::getenv("KELVANTRIM_CLI_DRY_RUN") != nullptr) {
        std::string line = plan->command.program;
        for (const auto& arg : plan->command.args)
            line += " " + arg;
        (void)write_stdout(line + "\n");
        return kExitOk;
    }
    const std::string detail =
        plan ? proxy_tunnel::audit_detail("ssh (command line)", plan->server.ssh_options.proxy)
             : std::string("ssh (command line)");
    record_audit(db,
                 audit_log::with_result(audit_log::AuditEvent(audit_log::AuditAction::kTerminalOpen)
                                            .with_server(found.id)
                                            .with_detail(detail),
                                        plan));
    if (!plan) return std::unexpected(plan.error().message());

    const std::string session_id = uuid_v4();
    record_history(db, true, session_id, plan->server.id);
    print_error_line(connecting_line(plan->server));
    auto ran = run_in_terminal(plan->command);
    record_history(db, false, session_id, plan->server.id);
    if (!ran)
        return std::unexpected(fmt::format("could not run {}: {} (is OpenSSH installed?)",
                                           plan->command.program, std::strerror(ran.error())));
    return *ran;
}

}  // namespace klv::cli
