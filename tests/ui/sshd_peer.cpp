// Loopback OpenSSH servers for the page's end-to-end run, which is a Python script and cannot use
// the C++ fixture directly. Starts a key-login server, one whose user key has a passphrase, a
// bastion, one without an SFTP subsystem ("shell", reached through shell commands and scp), and
// (where test accounts can be made) one with password login, then prints one JSON
// line describing them. Each later input line "restart <name>" gives that server a new host key
// and prints the description again; the servers stop when standard input closes.
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/sshd.hpp"

namespace {

constexpr const char* kPassphrase = "peer key passphrase";
constexpr const char* kPassword = "peer account password";

nlohmann::json describe(const std::map<std::string, std::unique_ptr<klv::test::Sshd>>& servers,
                        const std::string& password_skip) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, sshd] : servers) {
        nlohmann::json one;
        one["host"] = sshd->host();
        one["port"] = sshd->port();
        one["user"] = sshd->user();
        one["key"] = sshd->user_key().string();
        one["host_key"] = (sshd->dir() / "hostkey.pub").string();
        one["known_hosts"] = sshd->known_hosts().string();
        if (name == "passphrase") one["passphrase"] = kPassphrase;
        if (name == "password") one["password"] = kPassword;
        out[name] = std::move(one);
    }
    if (!password_skip.empty()) out["password_skipped"] = password_skip;
    return out;
}

}  // namespace

int main() {
    try {
        std::map<std::string, std::unique_ptr<klv::test::Sshd>> servers;
        servers["key"] = std::make_unique<klv::test::Sshd>();
        servers["bastion"] = std::make_unique<klv::test::Sshd>();
        klv::test::SshdOptions with_passphrase;
        with_passphrase.key_passphrase = kPassphrase;
        servers["passphrase"] = std::make_unique<klv::test::Sshd>(with_passphrase);
        klv::test::SshdOptions without_sftp;
        without_sftp.sftp_subsystem = std::nullopt;
        servers["shell"] = std::make_unique<klv::test::Sshd>(without_sftp);
        std::string password_skip = klv::test::Sshd::test_accounts_unavailable().value_or("");
        if (password_skip.empty()) {
            klv::test::SshdOptions with_password;
            with_password.test_account_password = kPassword;
            servers["password"] = std::make_unique<klv::test::Sshd>(with_password);
        }
        std::cout << describe(servers, password_skip).dump() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.starts_with("restart ")) {
                auto it = servers.find(line.substr(8));
                if (it != servers.end()) it->second->restart_with_new_host_key();
            }
            std::cout << describe(servers, password_skip).dump() << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cout << nlohmann::json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
}
