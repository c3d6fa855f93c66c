// The page's terminal session ids, and the container shell command run by a real sh with fake
// container engines first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal/commands/commands.hpp"

namespace klv::test {
namespace {

TEST(TerminalSessionIds, OneTo128BytesWithoutControlCharacters) {
    struct Case {
        std::string id;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"9b2f7c1e-4a1d-4c55-8f0e-2a5b6c7d8e9f", true},
        {"a", true},
        {std::string(128, 'x'), true},
        {std::string(126, 'x') + "\xc3\xa4", true},  // 128 bytes, 127 characters
        {"tab \xc3\xa4 ok", true},
        {"", false},
        {std::string(129, 'x'), false},
        {std::string(127, 'x') + "\xc3\xa4", false},  // 129 bytes
        {"line\nfeed", false},
        {"carriage\rreturn", false},
        {std::string("nul\0x", 5), false},
        {"tab\there", false},
        {"del\x7f", false},
        {"c1 \xc2\x85 next line", false},
        {"c1 \xc2\x9f", false},
        {"latin \xc2\xa0 no-break space", true},
    };
    for (const auto& c : cases) {
        auto checked = commands::pty::check_session_id(c.id);
        EXPECT_EQ(checked.has_value(), c.ok) << c.id;
        if (checked) continue;
        EXPECT_EQ(checked.error().code(), "validation.invalid_value");
        EXPECT_EQ(checked.error().context().at("field"), "sessionId");
        EXPECT_EQ(checked.error().message(),
                  "a terminal session id is 1 to 128 characters without control characters");
    }
}

// The script a server's sh receives, as the remote command hands it over.
// A folder of links to the few tools the script and the fakes use, so that no engine of this
// machine (Debian's podman is in /usr/bin) is ever on the PATH.
std::string tools_path(const TempDir& dir) {
    for (const char* tool : {"sh", "cat", "dirname", "env"})
        for (const char* base : {"/usr/bin", "/bin"})
            if (std::filesystem::exists(std::filesystem::path(base) / tool)) {
                std::filesystem::create_symlink(std::filesystem::path(base) / tool,
                                                dir.path() / tool);
                break;
            }
    return dir.path().string();
}

std::string script_received(const std::string& command) {
    // The server's login shell splits the command into words: sh, -c and the script.
    auto got = run_process({"/bin/sh", "-c", "f() { printf %s \"$3\"; }; f " + command});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    return got.out;
}

TEST(ContainerShell, TheServerGetsTheScriptWithTheNameQuoted) {
    const std::string expected =
        R"(e=; m=; for c in docker podman; do command -v "$c" >/dev/null 2>&1 || continue; if s=$("$c" inspect --type container --format '{{.State.Status}}' -- 'web-1' 2>&1); then e=$c; break; fi; [ -n "$m" ] || m=$s; done; [ -n "$e" ] || { printf '%s\n' "${m:-no docker or podman on this server}" >&2; exit 1; }; [ "$s" = running ] || { printf 'Container %s is %s, not running: start it, then reconnect.\n' 'web-1' "$s" >&2; exit 1; }; exec "$e" exec -it -- 'web-1' sh -c 'command -v bash >/dev/null && exec bash || exec sh')";
    const std::string command = commands::pty::container_shell_command("web-1");
    EXPECT_TRUE(command.starts_with("sh -c ")) << command;
    EXPECT_EQ(script_received(command), expected);
}

TEST(ContainerShell, RunsTheShellOfARunningContainerAndExplainsAnyOther) {
    struct Case {
        const char* what;
        std::string engine;  // the one fake on PATH
        std::optional<std::string> status;
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"running under docker", "docker", "running", 0, "inside docker\n", ""},
        {"running under podman", "podman", "running", 0, "inside podman\n", ""},
        {"exited", "docker", "exited", 1, "",
         "Container web-1 is exited, not running: start it, then reconnect.\n"},
        {"paused", "podman", "paused", 1, "",
         "Container web-1 is paused, not running: start it, then reconnect.\n"},
        {"unknown container", "docker", std::nullopt, 1, "", "Error: No such object: web-1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_fake_engine(dir.path(), c.engine);
        if (c.status) set_fake_status(dir.path(), *c.status);
        ProcessOptions options;
        // No other engine is reachable.
        TempDir tools;
        options.env["PATH"] = dir.path().string() + ":" + tools_path(tools);
        options.stdin_data = "echo inside $ENGINE\n";
        auto got = run_process({"/bin/sh", "-c", commands::pty::container_shell_command("web-1")},
                               options);
        EXPECT_EQ(got.exit_code, c.exit_code);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
}

TEST(ContainerShell, TheEngineThatKnowsTheContainerRunsItsShell) {
    struct Case {
        const char* what;
        std::optional<std::string> docker, podman;  // each engine's status of the container
        std::optional<std::string_view> engine;     // the engine the Containers screen showed
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"docker does not answer, podman has it", std::nullopt, "running", std::nullopt, 0,
         "inside podman\n", ""},
        {"both have it: docker first", "running", "running", std::nullopt, 0, "inside docker\n",
         ""},
        {"neither has it: docker's answer", std::nullopt, std::nullopt, std::nullopt, 1, "",
         "Error: No such object: web-1\n"},
        {"both have it, podman shown", "running", "running", "podman", 0, "inside podman\n", ""},
        {"docker shown, only podman has it", std::nullopt, "running", "docker", 1, "",
         "Error: No such object: web-1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir docker;
        TempDir podman;
        write_fake_engine(docker.path(), "docker");
        write_fake_engine(podman.path(), "podman");
        if (c.docker) set_fake_status(docker.path(), *c.docker);
        if (c.podman) set_fake_status(podman.path(), *c.podman);
        ProcessOptions options;
        TempDir tools;
        options.env["PATH"] =
            docker.path().string() + ":" + podman.path().string() + ":" + tools_path(tools);
        options.stdin_data = "echo inside $ENGINE\n";
        auto got = run_process(
            {"/bin/sh", "-c", commands::pty::container_shell_command("web-1", c.engine)}, options);
        EXPECT_EQ(got.exit_code, c.exit_code);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
    // No engine on the path at all.
    ProcessOptions bare;
    TempDir tools;
    bare.env["PATH"] = tools_path(tools);
    auto got =
        run_process({"/bin/sh", "-c", commands::pty::container_shell_command("web-1")}, bare);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, "no docker or podman on this server\n");
    got = run_process({"/bin/sh", "-c", commands::pty::container_shell_command("web-1", "podman")},
                      bare);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, "no podman on this server\n");
}

}  // namespace
}  // namespace klv::test
