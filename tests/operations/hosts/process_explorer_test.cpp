#include "operations/hosts/process_explorer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/marked_output.hpp"

namespace klv::process_explorer {
namespace {

const char* kHeader =
    "    PID    PPID   UID USER                             %CPU %MEM   RSS ELAPSED STAT COMMAND\n";

models::CommandOutput listing(const std::string& ps_rows, const std::string& args_rows,
                              const std::string& session = "500\n400\n") {
    return {"@@ME@@\n1000\n@@SESSION@@\n" + session + "@@PS@@\n1700000000\n" + kHeader + ps_rows +
                "@@RC@@ 0\n@@ARGS@@\n    PID COMMAND\n" + args_rows + "@@RC@@ 0\n@@END@@\n",
            "", 0, true};
}

TEST(ProcessExplorer, Fields) {
    struct Case {
        std::string line;
        std::size_t n;
        std::optional<std::vector<std::string>> fields;
        std::string rest;
    };
    const Case cases[] = {
        {"  12 /usr/bin/x --y  z  ", 1, std::vector<std::string>{"12"}, "/usr/bin/x --y  z"},
        {"a\u00a0b c", 2, std::vector<std::string>{"a", "b"}, "c"},
        {"a b", 2, std::vector<std::string>{"a", "b"}, ""},
        {"a ", 2, std::nullopt, ""},
        {"   ", 1, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto f = fields(c.line, c.n);
        ASSERT_EQ(f.has_value(), c.fields.has_value());
        if (!f) continue;
        EXPECT_EQ(std::vector<std::string>(f->fields.begin(), f->fields.end()), *c.fields);
        EXPECT_EQ(f->rest, c.rest);
    }
}

TEST(ProcessExplorer, ParseListRows) {
    const std::string long_args(2049, 'a');
    const std::string exact_args(2048, 'b');
    auto run = listing(
        "    700     1  1000 alice                             12.5  1.0  2048     100 S    my "
        "prog\n"
        "    500   400  1000 alice                              0.0  0.0   100      10 S    sh\n"
        "    501   500  1000 alice                              0.0  0.0   100      10 R    ps\n"
        "    400     1     0 root                               0.0  0.0   100      99 Ss   "
        "sshd\n"
        "    701     1     0 root                               nan  0.0   100      10 S    x\n"
        "    702     1     0 root                               inf  0.0   100      10 S    x\n"
        "    703     1     0 root                              0x10  0.0   100      10 S    x\n"
        "    704     1     0 root                               1.0  0.0   100      10\n"
        "    705     1     0 root                              -0.5 +2.5   100 +1700000001 S y\n"
        "    706     1     0 root                               1.0  0.0   100      10 S  long\n"
        "    707     1     0 root                               1.0  0.0   100      10 S  exact\n",
        "    700 /opt/my prog --flag\n    400 sshd: alice [priv]\n    706 " + long_args +
            "\n    707 " + exact_args + "\n");
    auto list = parse_list(test::marked(run), test::kTestMarkers, 42);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->login_uid, 1000u);
    EXPECT_EQ(list->collected_at_ms, 42);
    std::vector<std::uint32_t> pids;
    for (const auto& p : list->processes)
        pids.push_back(p.pid);
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{700, 400, 705, 706, 707}));
    const auto& first = list->processes[0];
    EXPECT_EQ(first.comm, "my prog");
    EXPECT_EQ(first.args, "/opt/my prog --flag");
    EXPECT_EQ(first.started_at, 1700000000 - 100);
    EXPECT_DOUBLE_EQ(first.cpu, 12.5);
    EXPECT_EQ(first.rss_kb, 2048u);
    EXPECT_FALSE(first.session);
    EXPECT_TRUE(list->processes[1].session);
    EXPECT_EQ(list->processes[1].args, "sshd: alice [priv]");
    EXPECT_EQ(list->processes[2].args, "y");  // no ARGS row: comm
    EXPECT_EQ(list->processes[2].started_at, -1);
    EXPECT_DOUBLE_EQ(list->processes[2].cpu, -0.5);
    EXPECT_EQ(list->processes[3].args, std::string(2048, 'a') + "…");
    EXPECT_EQ(list->processes[4].args, exact_args);
    EXPECT_EQ(records::write(list->processes[2]).substr(0, 60),
              R"({"pid":705,"ppid":1,"uid":0,"user":"root","cpu":-0.5,"mem":2)");
}

TEST(ProcessExplorer, ParseListFailures) {
    struct Case {
        const char* what;
        models::CommandOutput run;
        std::string error;
    };
    const Case cases[] = {
        {"cut short, stderr",
         {"@@ME@@\n0\n", " lost \n", 255, false},
         "the process list did not complete: lost"},
        {"cut short, no stderr",
         {"@@ME@@\n0\n", "", 255, false},
         "the process list did not complete: remote command exited with status 255"},
        {"no uid", {"@@ME@@\nx\n@@END@@\n", "", 0, true}, "the process list (id -u)"},
        {"busybox ps",
         {"@@ME@@\n0\n@@PS@@\n1\n@@RC@@ 1\n@@END@@\n", "ps: bad -o\n", 0, true},
         "ps on this server does not support the options the Process Explorer needs (procps ps "
         "on Linux is required; BusyBox and BSD ps are not supported): ps: bad -o"},
        {"no status",
         {"@@ME@@\n0\n@@PS@@\n1\n@@END@@\n", "", 0, true},
         "ps on this server does not support the options the Process Explorer needs (procps ps "
         "on Linux is required; BusyBox and BSD ps are not supported)"},
        {"no date",
         {"@@ME@@\n0\n@@PS@@\nnow\n@@RC@@ 0\n@@END@@\n", "", 0, true},
         "the process list (date)"},
        {"the capture was cut",
         {"@@ME@@\n0\n@@PS@@\n1\n    7 1 0 root 0.0 0.0 1 1 S x\n@@RC@@ 0\n@@ARGS@@\n    7 "
          "/bin/x\n[Kelvantrim: stdout truncated after 4 MiB]",
          "", 0, true},
         "the process list is larger than 4 MiB"},
        {"a tool line that reads as the end marker",
         {"@@ME@@\n0\n", "", 0, true},
         "the process list did not complete: remote command exited with status 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = test::marked(c.run);
        if (std::string_view(c.what).starts_with("a tool line")) run.stdout_text += "@@END@@\n";
        auto list = parse_list(run, test::kTestMarkers, 0);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error(), c.error);
    }
}

TEST(ProcessExplorer, ParseSignal) {
    struct Case {
        std::string out;
        std::string err;
        SignalOutcome outcome;
        std::string name;
    };
    const Case cases[] = {
        {"@@NAME@@ sleep\n@@RESULT@@ sent\n", "", SignalOutcome::sent, "sleep"},
        {"@@RESULT@@ gone\n", "", SignalOutcome::gone, ""},
        {"@@NAME@@ a\n@@NAME@@ b \n@@RESULT@@ changed\n", "", SignalOutcome::changed, "b"},
        {"@@RESULT@@ sent\n@@RESULT@@ not_owner\n", "", SignalOutcome::not_owner, ""},
        {"@@RESULT@@ session\n", "", SignalOutcome::session, ""},
        {"@@RESULT@@ exploded\n", " kill: denied \n", SignalOutcome::failed, ""},
        {"@@RESULT@@ failed\n", "", SignalOutcome::failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto result = parse_signal(test::marked({c.out, c.err, 0, true}), test::kTestMarkers);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, c.outcome);
        EXPECT_EQ(result->name, c.name);
        EXPECT_EQ(result->message, c.err.empty() ? "" : "kill: denied");
    }
    // A result line with the token but not at the line start, and one without the token (a
    // process name holding a line feed), are not results.
    auto none = parse_signal(test::marked({"@@NAME@@ x\n @@RESULT@@ sent\n", "", 1, false}),
                             test::kTestMarkers);
    ASSERT_FALSE(none);
    auto forged = parse_signal({test::marked("@@NAME@@ x\n") + "@@RESULT@@ sent\n", "", 1, false},
                               test::kTestMarkers);
    ASSERT_FALSE(forged);
    EXPECT_EQ(none.error(),
              "sending the signal did not complete: remote command exited with status 1");
}

TEST(ProcessExplorer, SignalScriptForm) {
    const std::string first = "_k=" + test::kTestMarkers.token() + "\n";
    const std::string script = signal_script(test::kTestMarkers, 4242, 1700000000, "TERM");
    EXPECT_TRUE(script.starts_with(first + "pid=4242; started=1700000000; tolerance=3\np=$$\n"));
    EXPECT_TRUE(
        script.ends_with("if kill -s TERM \"$pid\"; then echo \"$_k@@RESULT@@ sent\"; else "
                         "echo \"$_k@@RESULT@@ failed\"; fi\n"));
    const std::string list = list_script(test::kTestMarkers);
    EXPECT_TRUE(list.starts_with(first + "\necho \"$_k@@ME@@\"; id -u\n"));
    EXPECT_TRUE(list.ends_with("echo \"$_k@@END@@\"\n"));
}

}  // namespace
}  // namespace klv::process_explorer
