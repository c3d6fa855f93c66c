#pragma once
// A loopback sshd whose host key the application's own store trusts, a key profile for it, and
// the start-up log in a private folder, for the SFTP transport and everything above it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/startup_report/startup_report.hpp"
#include "files/access/sftp_manager.hpp"
#include "inventory/host_identity/names.hpp"
#include "ssh/args_fixture.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class TransportTest : public ArgsStore {
  protected:
    void SetUp() override {
        ArgsStore::SetUp();
        sftp_manager::testing::reset_transports();
        startup_report::testing::close_log();
        env_.set("HOME", home_.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("XDG_STATE_HOME", std::nullopt)
            .set("TMPDIR", home_.path().string());
        startup_report::init();
    }
    void TearDown() override {
        sftp_manager::testing::reset_transports();
        sftp_manager::testing::set_handshake_limit(std::nullopt);
        startup_report::testing::close_log();
        ArgsStore::TearDown();
    }

    // Trusts `sshd`'s host key, reached directly or through `hops`.
    void trust(const Sshd& sshd, const std::vector<const Sshd*>& hops = {}) {
        const auto key = read_file(sshd.dir() / "hostkey.pub");
        std::string name;
        if (hops.empty()) {
            name = "[127.0.0.1]:" + std::to_string(sshd.port());
        } else {
            std::vector<std::string> hosts;
            std::vector<host_identity::Endpoint> endpoints;
            hosts.reserve(hops.size());
            for (const auto* h : hops)
                hosts.push_back(h->host());
            for (std::size_t i = 0; i < hops.size(); ++i)
                endpoints.push_back({hosts[i], hops[i]->port()});
            name = host_identity::route_name(endpoints, sshd.host(), sshd.port());
        }
        const auto path = store_dir_ / "known_hosts";
        const std::string old = std::filesystem::exists(path) ? read_file(path) : "";
        write_file(path, old + name + " " + key, 0600);
    }

    static models::Server profile(const Sshd& sshd, std::string id = "srv-1") {
        auto s = key_server(sshd.host(), sshd.port(), sshd.user());
        s.id = std::move(id);
        s.private_key_path = sshd.user_key().string();
        return s;
    }

    static sftp_manager::Route route_to(const models::Server& server) {
        return {server, server.route, std::nullopt};
    }

    std::string log_text() const {
        const auto p = startup_report::log_path();
        return p ? read_file(*p) : "";
    }

    // The sign-ins the server accepted so far: one per ssh connection.
    static int sign_ins(const Sshd& sshd) {
        const std::string log = sshd.log();
        int n = 0;
        for (std::size_t at = log.find("Accepted publickey"); at != std::string::npos;
             at = log.find("Accepted publickey", at + 1))
            ++n;
        return n;
    }

    // Our ssh children to the server (argv[0] "ssh", "-p" and its port) still alive.
    static int ssh_children_to(const Sshd& sshd) {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline;
            try {
                cmdline = read_file(entry.path() / "cmdline");
            } catch (...) {
                continue;
            }
            std::vector<std::string> argv;
            for (std::size_t at = 0; at < cmdline.size();) {
                const auto end = cmdline.find('\0', at);
                argv.push_back(cmdline.substr(at, end - at));
                if (end == std::string::npos) break;
                at = end + 1;
            }
            if (argv.empty() || argv[0] != "ssh") continue;
            for (std::size_t i = 0; i + 1 < argv.size(); ++i)
                if (argv[i] == "-p" && argv[i + 1] == std::to_string(sshd.port())) ++n;
        }
        return n;
    }

    TempDir home_;
    ScopedEnv env_;
};

}  // namespace klv::test
