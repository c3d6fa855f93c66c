// The import sources and previews: the OpenSSH configuration as a source, the chosen file read
// through real file-system objects (FIFOs, links, folders, files at and over the size limit), the
// reader picked by the name the user gave, and the tailnet read from fake tailscale programs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "inventory/commands/exchange_fixture.hpp"
#include "inventory/commands/import_commands.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 4 * 1024 * 1024;
constexpr std::string_view kCsv = "name,host\nweb,10.0.0.1\n";

class Preview : public ExchangeWorld {
  protected:
    void SetUp() override {
        ExchangeWorld::SetUp();
        // A call that hangs fails here instead of holding the test.
        reply_limit = std::chrono::seconds(20);
    }
    fs::path at(const std::string& name) const { return files_.path() / name; }
    Answer preview(const fs::path& path) {
        return call("inventory_import_preview", {{"path", path.string()}});
    }
    TempDir files_;
};

TEST_F(Preview, SourcesListTheSshConfigurationWhenItIsAFile) {
    const fs::path config = home() / ".ssh" / "config";
    EXPECT_EQ(call("inventory_import_sources").value, json::array());
    spill(at("real-config"), "Host web\n");
    fs::create_symlink(at("real-config"), config);
    const json listed = json::array({{{"kind", "ssh_config"}, {"path", config.string()}}});
    EXPECT_EQ(call("inventory_import_sources").value, listed);
    fs::remove(config);
    spill(config, "Host web\n");
    EXPECT_EQ(call("inventory_import_sources").value, listed);
    fs::remove(config);
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    EXPECT_EQ(call("inventory_import_sources").value, json::array());
}

TEST_F(Preview, ReadsRegularFilesOnlyAndAtMostTheLimit) {
    std::string exact(kCsv);
    exact.resize(kLimit, '\n');
    spill(at("exact.csv"), exact);
    spill(at("over.csv"), exact + "\n");
    spill(at("list.csv"), kCsv);
    ASSERT_EQ(::mkfifo(at("pipe.csv").c_str(), 0600), 0);
    fs::create_symlink(at("pipe.csv"), at("to-pipe.csv"));
    fs::create_symlink(at("list.csv"), at("to-list.csv"));
    fs::create_symlink(at("missing.csv"), at("dangling.csv"));
    fs::create_directory(at("folder.csv"));
    struct Case {
        std::string name;
        std::string field;  // "" for a preview
        std::string message;
    } cases[] = {
        {"exact.csv", "", ""},
        {"over.csv", "path", "inventory file: larger than the 4 MiB limit"},
        {"pipe.csv", "path", "the path is not a regular file"},
        {"to-pipe.csv", "path", "the path is not a regular file"},
        {"dangling.csv", "path", "the file does not exist"},
        {"to-list.csv", "", ""},
        {"folder.csv", "path", "the path is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        auto answer = preview(at(c.name));
        if (c.field.empty()) {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.value["format"], "csv");
            EXPECT_EQ(answer.value["candidates"][0]["host"], "10.0.0.1");
        } else {
            EXPECT_EQ(answer.code(), "validation.invalid_value");
            EXPECT_EQ(answer.field(), c.field);
            EXPECT_EQ(answer.message(), c.message);
        }
        // Nothing here waits on a writer.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

// What passed the path check may be swapped before the file is opened: a FIFO put in its place
// is refused at once (not waited on for a writer), and a link is not followed.
TEST_F(Preview, AFileSwappedAfterItsCheckIsNeitherWaitedOnNorFollowed) {
    spill(at("list.csv"), kCsv);
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    fs::create_symlink(at("list.csv"), at("link"));
    struct Case {
        std::string name;
        std::string message;  // "" for the file's bytes
    } cases[] = {
        {"list.csv", ""},
        {"pipe", "the path is not a regular file"},
        {"link", "inventory file: Too many levels of symbolic links"},
        {"missing", "inventory file: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = std::async(std::launch::async,
                               [&] { return commands::imports::read_inventory_file(at(c.name)); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A writer lets a blocked open return, so that the test ends rather than hangs.
            const int w = ::open(at(c.name).c_str(), O_WRONLY | O_NONBLOCK);
            read.wait();
            if (w >= 0) ::close(w);
            ADD_FAILURE() << "the read waited for a writer";
            continue;
        }
        auto got = read.get();
        if (c.message.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, kCsv);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

TEST_F(Preview, TheNameTheUserGaveChoosesTheReader) {
    const std::string exchange =
        R"({"format":"kelvantrim-servers","version":1,"servers":[{"name":"web","host":"10.0.0.9",)"
        R"("protocols":["ssh"],"username":"ops","key_file":"id_ed25519","environment":"dev"}]})";
    spill(at("data.KLVSERVERS"), kCsv);
    spill(at("data.klvservers.csv"), kCsv);
    spill(at("plain.json"), exchange);
    fs::create_symlink(at("plain.json"), at("linked.klvservers"));
    spill(at("team.klvservers"), exchange);

    auto capitals = preview(at("data.KLVSERVERS"));
    EXPECT_EQ(capitals.field(), "file");
    EXPECT_TRUE(capitals.message().starts_with("the file is not a valid Kelvantrim servers file: "))
        << capitals.message();
    auto csv = preview(at("data.klvservers.csv"));
    ASSERT_TRUE(csv.ok) << csv.text;
    EXPECT_EQ(csv.value["format"], "csv");
    for (const char* name : {"linked.klvservers", "team.klvservers"}) {
        auto read = preview(at(name));
        ASSERT_TRUE(read.ok) << name << ": " << read.text;
        EXPECT_EQ(read.value["format"], "klvservers");
        EXPECT_EQ(read.value["candidates"][0]["private_key_path"],
                  (home() / ".ssh" / "id_ed25519").string());
    }
    // Not named as an exchange file, it is just JSON the detection does not know.
    EXPECT_EQ(preview(at("plain.json")).field(), "file");
}

class Tailnet : public Preview {
  protected:
    void SetUp() override {
        Preview::SetUp();
        path_.set("PATH", bin_.path().string() + ":/usr/bin:/bin");
    }
    // The fake tailscale: a shell script body.
    void fake(const std::string& body) {
        const fs::path script = bin_.path() / "tailscale";
        spill(script, "#!/bin/sh\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    static bool gone(const std::string& pid) {
        std::ifstream stat("/proc/" + pid + "/stat");
        if (!stat) return true;
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }
    TempDir bin_;
    ScopedEnv path_;
};

TEST_F(Tailnet, ReadsTheStatusOrSaysWhyNot) {
    const std::string status = slurp(std::string(KLV_IMPORT_TEST_DATA) + "/tailscale.json");
    std::string padded = status;
    padded.resize(kLimit, ' ');
    spill(at("status.json"), status);
    spill(at("padded.json"), padded);
    struct Case {
        std::string label;
        std::string body;
        std::string code;  // "" for a preview of the tailnet
        std::string field;
        std::string message;
    } cases[] = {
        {"running", "cat '" + at("status.json").string() + "'", "", "", ""},
        {"exactly 4 MiB", "cat '" + at("padded.json").string() + "'", "", "", ""},
        {"stopped", R"(printf '{"BackendState": "Stopped"}')", "validation.invalid_value",
         "tailscale",
         "Tailscale is not connected (state: Stopped): sign in with `tailscale up`, then try "
         "again"},
        {"another format", "printf 'name,host\\nweb,10.0.0.1\\n'", "remote.operation_failed", "",
         "tailscale status did not print a Tailscale status"},
        {"a failure", "printf '\\n  first  \\nsecond\\n\\nthird\\nfourth\\nfifth\\n' >&2; exit 1",
         "remote.operation_failed", "", "tailscale status failed: first second third"},
        {"a silent failure", "exit 2", "remote.operation_failed", "",
         "tailscale status failed: no error output"},
        {"5 MiB", "head -c 5242880 /dev/zero | tr '\\000' ' '", "remote.operation_failed", "",
         "tailscale status printed more than 4 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake(c.body);
        const auto started = std::chrono::steady_clock::now();
        auto answer = call("inventory_import_tailscale");
        if (c.code.empty()) {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.value["format"], "tailscale");
            // Three peers, one of them shared in from another tailnet.
            EXPECT_EQ(answer.value["candidates"].size(), 2u);
        } else {
            EXPECT_EQ(answer.code(), c.code);
            EXPECT_EQ(answer.field(), c.field);
            EXPECT_EQ(answer.message(), c.message);
        }
        // Output is read as it comes: a flood ends with its writer, not at the 15 s limit (the
        // margin is for a loaded machine under the sanitizers).
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST_F(Tailnet, AMissingProgramIsARetryableRemoteFailure) {
    path_.set("PATH", bin_.path().string());
    auto answer = call("inventory_import_tailscale");
    EXPECT_EQ(answer.code(), "remote.operation_failed");
    EXPECT_EQ(answer.value["retryable"], true);
    EXPECT_EQ(answer.message(),
              "the tailscale command was not found: install Tailscale, sign in, and try again");
}

TEST_F(Tailnet, AHangIsStoppedAtTheLimitWithEverythingItStarted) {
    const fs::path pids = at("pids");
    fake("echo $$ > '" + pids.string() + ".tmp'; sleep 600 & echo $! >> '" + pids.string() +
         ".tmp'; mv '" + pids.string() + ".tmp' '" + pids.string() + "'; wait");
    auto answer = call("inventory_import_tailscale");
    EXPECT_EQ(answer.code(), "remote.operation_failed");
    EXPECT_EQ(answer.message(), "tailscale did not finish within 15 seconds");
    std::ifstream in(pids);
    std::string shell, sleeper;
    in >> shell >> sleeper;
    ASSERT_FALSE(shell.empty());
    ASSERT_FALSE(sleeper.empty());
    EXPECT_TRUE(eventually([&] { return gone(shell) && gone(sleeper); }, std::chrono::seconds(10)))
        << shell << " " << sleeper;
}

}  // namespace
}  // namespace klv::test
