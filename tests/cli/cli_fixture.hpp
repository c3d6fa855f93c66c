#pragma once
// The real executable in its command-line role, run in a fixture home folder without a display,
// with a real database made the way the application makes it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace fs = std::filesystem;

inline const std::string kGraphicalRefusal =
    "Kelvantrim requires a graphical Linux session (DISPLAY or WAYLAND_DISPLAY).\n";

class CommandLine : public ::testing::Test {
  protected:
    // With `stdout_full`, standard output is the kernel's always-full device.
    test::ProcessResult run(std::vector<std::string> args,
                            std::map<std::string, std::optional<std::string>> env = {},
                            bool stdout_full = false) {
        args.insert(args.begin(), KLV_EXE);
        if (stdout_full)
            args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
        test::ProcessOptions o;
        o.env = {{"HOME", home_.path().string()},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_STATE_HOME", std::nullopt},
                 {"APPIMAGE", std::nullopt},
                 {"KELVANTRIM_ASKPASS_ENDPOINT", std::nullopt},
                 {"KELVANTRIM_ASKPASS_TOKEN", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
        for (auto& [k, v] : env)
            o.env[k] = v;
        return test::run_process(args, o);
    }

    fs::path data_dir() const { return home_ / ".local/share/app.kelvantrim.desktop"; }

    // The host key of the sshd, trusted in the application's store under `name`.
    void trust(const test::Sshd& sshd, const std::string& name) {
        const std::string line = test::read_file(sshd.dir() / "hostkey.pub");
        const auto space = line.find(' ');
        const auto end = line.find(' ', space + 1);
        std::ofstream out(data_dir() / "known_hosts", std::ios::app);
        out << name << " " << line.substr(0, end) << "\n";
    }
    // `kelvantrim add` of a server for the sshd, signing in with its user key.
    static std::vector<std::string> add_args(const std::string& name, const test::Sshd& sshd) {
        return {"add",
                "--name",
                name,
                "--host",
                "127.0.0.1",
                "--port",
                std::to_string(sshd.port()),
                "--user",
                sshd.user(),
                "--key",
                sshd.user_key().string()};
    }
    fs::path db_file() const { return data_dir() / "kelvantrim.db"; }

    database::Connection make_database() {
        auto c = database::open(data_dir());
        EXPECT_TRUE(c) << c.error().display();
        return std::move(*c);
    }

    static void save(database::Connection& c, std::string name, std::string host,
                     std::uint16_t port, std::string user,
                     std::optional<std::string> group = std::nullopt,
                     std::vector<std::string> tags = {}) {
        models::ServerInput in;
        in.name = std::move(name);
        in.host = std::move(host);
        in.port = port;
        in.username = std::move(user);
        in.protocols = {"ssh"};
        in.auth_type = "key";
        in.group_name = std::move(group);
        in.tags = std::move(tags);
        auto id = database::upsert_server(c, in);
        ASSERT_TRUE(id) << id.error().display();
    }

    test::TempDir home_;
};

}  // namespace klv
