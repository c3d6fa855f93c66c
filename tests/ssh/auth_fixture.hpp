#pragma once
// What the askpass tests of a run share: the application's host-key store and a memory keyring
// (AuthRun), the real executable as the askpass client, a page that plays the window's side of
// the prompt broker (Page), and a real ssh run through spawn_with_prompts under the supervising
// loop, as the launcher drives it (AuthRun::login).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/try.hpp"
#include "inventory/host_identity/names.hpp"
#include "os/process_group.hpp"
#include "ssh/args_fixture.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/prompt_broker.hpp"
#include "ssh/remote_run.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"

namespace klv::test {

// The window's side of the broker: records every prompt shown, every resolution and every audit
// record, and handles each prompt from a thread of its own: answers it with `reply`, dismisses
// it, leaves it waiting, or runs `on_prompt` with its id.
class Page {
  public:
    enum class Act { answer, dismiss, ignore };

    explicit Page(std::string reply) : Page(Act::answer, std::move(reply)) {}
    explicit Page(Act act, std::string reply = {}) {
        install([act, reply](const std::string& id) {
            if (act == Act::answer) (void)auth_prompt::answer(id, reply);
            if (act == Act::dismiss) (void)auth_prompt::dismiss(id);
        });
    }
    explicit Page(std::function<void(const std::string& id)> on_prompt) {
        install(std::move(on_prompt));
    }
    ~Page() {
        // The hooks point at this page.
        auth_prompt::testing::reset();
        answerers.clear();
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    std::vector<std::string> shown() {
        std::lock_guard lock(mutex);
        return prompts;
    }
    std::vector<std::string> resolved() {
        std::lock_guard lock(mutex);
        return outcomes;
    }
    std::vector<auth_prompt::AuditRecord> audited() {
        std::lock_guard lock(mutex);
        return audits;
    }

    std::mutex mutex;
    std::vector<std::string> prompts;
    std::vector<std::string> outcomes;
    std::vector<auth_prompt::AuditRecord> audits;
    std::vector<std::jthread> answerers;

  private:
    void install(std::function<void(const std::string& id)> on_prompt) {
        auth_prompt::install_hooks(
            {.emit =
                 [this, on_prompt](std::string_view event, const nlohmann::ordered_json& payload) {
                     std::lock_guard lock(mutex);
                     if (event == auth_prompt::kResolvedEvent) {
                         outcomes.push_back(payload.at("outcome").get<std::string>());
                         return;
                     }
                     prompts.push_back(payload.at("prompt").get<std::string>());
                     const auto id = payload.at("id").get<std::string>();
                     answerers.emplace_back([id, on_prompt] { on_prompt(id); });
                 },
             .locked = [] { return false; },
             .attention = [] {},
             .audit =
                 [this](const auth_prompt::AuditRecord& record) {
                     std::lock_guard lock(mutex);
                     audits.push_back(record);
                 }});
    }
};

// How a real ssh run through the askpass relay ended.
struct Login {
    process_group::ExitStatus status;
    ssh_manager::StopNote note = ssh_manager::StopNote::none;
    std::string out;
    std::string err;
    std::filesystem::path socket_folder;
};

class AuthRun : public ArgsStore {
  protected:
    void SetUp() override {
        ArgsStore::SetUp();
        ssh_manager::testing::set_askpass_executable(KLV_EXE);
    }
    void TearDown() override {
        auth_prompt::testing::reset();
        ssh_manager::testing::set_askpass_executable(std::nullopt);
        ArgsStore::TearDown();
    }

    // Trusts `sshd`'s host key in the application's store under `name` (ssh's name for the
    // connection: "[127.0.0.1]:<port>" directly, a route name behind bastions).
    void trust(const Sshd& sshd, const std::optional<std::string>& name = std::nullopt) {
        const auto file = store_dir_ / "known_hosts";
        std::error_code ec;
        const std::string before =
            std::filesystem::exists(file, ec) ? read_file(file) : std::string();
        write_file(file,
                   before + name.value_or("[127.0.0.1]:" + std::to_string(sshd.port())) + " " +
                       read_file(sshd.dir() / "hostkey.pub"),
                   0600);
    }

    // Trusts `sshd`'s key under the name ssh gives it when reached through `before`.
    void trust_via(const Sshd& sshd, const ssh_manager::Route& before) {
        trust(sshd, host_identity::reached_name(sshd.host(), sshd.port(), before));
    }

    // The loopback sshd's key login, its host key trusted.
    models::Server trusted_key_server(const Sshd& sshd) {
        trust(sshd);
        auto server = key_server(sshd.host(), sshd.port(), sshd.user());
        server.private_key_path = sshd.user_key().string();
        return server;
    }

    // Runs `command_text` on `server` (its route included) the way the launcher does: the
    // builders' ssh, started with the relay's environment, supervised with the guard's prompt
    // time taken from its limit, then the guard released. `stop` cancels the run.
    Result<Login> login(const models::Server& server, bool unattended,
                        const std::string& command_text = "echo signed-in",
                        child_cancel::Flag stop = nullptr,
                        std::chrono::milliseconds limit = std::chrono::seconds{60}) {
        auto command = KLV_TRY(ssh_manager::exec_argv_with(
            server, server.route, ssh_manager::RunMode::command, command_text, unattended));
        auto started = KLV_TRY(ssh_manager::spawn_with_prompts(command, server, unattended));
        Login login;
        login.socket_folder = std::filesystem::path(started.guard.endpoint()).parent_path();
        const ssh_manager::WaitClock clock(started.guard.prompt_time());
        ssh_manager::detail::SuperviseOptions options;
        options.input = command.input;
        options.keep_stdin_open = true;  // the remote guard reads its end as "client gone"
        options.limit = limit;
        options.stop = std::move(stop);
        options.clock = &clock;
        auto run = ssh_manager::detail::supervise(std::move(started.child), std::move(options));
        started.guard.release();
        KLV_TRY(run);
        login.status = run->status;
        login.note = run->note;
        login.out.assign(run->out.bytes.begin(), run->out.bytes.end());
        login.err.assign(run->err.bytes.begin(), run->err.bytes.end());
        return login;
    }

    vault::platform::ScopedMemoryKeyring keyring_;
};

}  // namespace klv::test
