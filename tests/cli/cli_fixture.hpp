#pragma once
// The real executable in its command-line role, run in a fixture home folder without a display,
// with a real database made the way the application makes it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"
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
