#pragma once
// The worlds of the file commands: `TransferWorld`, the SSH command world's dispatcher, audit log
// and connect checks with the real transfer queue and loopback sshds saved as servers, which each
// fixture serves its own commands over; and `FileWorld`, the SFTP pane's changing commands (the
// file operations and the permission commands) over root logins, and test accounts where they can
// be made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/ssh_world.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/commands/commands.hpp"
#include "files/commands/file_ops.hpp"
#include "files/commands/permissions.hpp"
#include "support/process.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::test {

class TransferWorld : public SshCommandWorld {
  protected:
    // The world with `limit` for each command, and the transfer queue registered as state.
    void set_up_transfers(std::chrono::seconds limit) {
        ASSERT_NO_FATAL_FAILURE(set_up_world(limit));
        sftp_manager::testing::reset_transports();
        transfers = std::make_shared<TransferManager>(control_.path());
        transfers->set_self(transfers);
        registry.manage(transfers);
        remote = std::filesystem::canonical(remote_dir_.path());
    }
    void TearDown() override {
        if (transfers) transfers->shutdown();
        sftp_manager::testing::reset_transports();
        SshCommandWorld::TearDown();
    }

    // A server saved as `id`, every server started so far trusted; with `session_home_here`, its
    // sessions' HOME is in the test's folder unless it has test accounts (whose homes are theirs).
    const Sshd& start_server(const std::string& id, SshdOptions options = {}) {
        if (session_home_here && options.test_account_password.empty())
            options.extra_config.push_back("SetEnv HOME=" + session_home_.path().string());
        servers_.push_back(std::make_unique<Sshd>(std::move(options)));
        std::vector<const Sshd*> all;
        for (const auto& s : servers_)
            all.push_back(s.get());
        trust(all);
        add_server(id, *servers_.back());
        return *servers_.back();
    }
    const Sshd& sftp_server() { return start_server("sftp"); }
    const Sshd& shell_server() { return start_server("shell", {.sftp_subsystem = std::nullopt}); }

    Answer on(const std::string& command, const std::string& server,
              nlohmann::json args = nlohmann::json::object()) {
        args["serverId"] = server;
        return call(command, std::move(args));
    }

    std::shared_ptr<TransferManager> transfers;
    std::filesystem::path remote;
    TempDir session_home_;
    bool session_home_here = true;

  private:
    TempDir control_;
    TempDir remote_dir_;
    std::vector<std::unique_ptr<Sshd>> servers_;
};

class FileWorld : public TransferWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_transfers(std::chrono::seconds(120)));
        dispatch::CommandTable table;
        commands::files::register_commands(table);
        commands::files::register_file_ops(table);
        commands::files::register_permissions(table);
        serve(std::move(table));
    }
    void TearDown() override {
        commands::files::testing::set_file_op_limits({});
        commands::files::testing::set_permission_limits({});
        TransferWorld::TearDown();
    }

    void set_environment(const std::string& id, const std::string& environment) {
        auto db = state->db.lock();
        auto st = db->prepare("UPDATE servers SET environment = ?1 WHERE id = ?2");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, environment));
        ASSERT_TRUE(st->bind(2, id));
        ASSERT_TRUE(st->run());
    }

    static void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

}  // namespace klv::test
