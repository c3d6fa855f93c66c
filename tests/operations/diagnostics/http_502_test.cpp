// The HTTP 502 recipe: nginx's error-log and configuration readers over the lines nginx writes,
// the five judges and the conclusion.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/diagnostics/http_502.hpp"
#include "recipe_cases.hpp"

namespace klv::diagnostic_recipes {
namespace {

using recipe_cases::evidence;

const std::string kDot = " \xC2\xB7 ";
const std::string kTimes = "\xC3\x97";

Finding judge(Judge j, const std::string& output, std::optional<std::int32_t> code = 0) {
    return j(JudgeInput{code, output, "", 0});
}

const std::string kRefused =
    "2026/12/28 09:00:01 [error] 12#12: *1 connect() failed (111: Connection refused) while "
    "connecting to upstream, client: 127.0.0.1, server: _, request: \"GET / HTTP/1.1\", "
    "upstream: \"http://127.0.0.1:8080/\", host: \"localhost\"\n";
const std::string kTimedOut =
    "2026/12/28 09:00:02 [error] 12#12: *2 upstream timed out (110: Connection timed out) while "
    "reading response header from upstream, client: 127.0.0.1, server: _, request: \"GET / "
    "HTTP/1.1\", upstream: \"http://127.0.0.1:9000/\", host: \"localhost\"\n";
const std::string kReset =
    "2026/12/28 09:00:03 [error] 12#12: *3 recv() failed (104: Connection reset by peer) while "
    "reading response header from upstream, client: 127.0.0.1, upstream: \"http://[::1]:81/x\"\n";
const std::string kMissing =
    "2026/12/28 09:00:04 [crit] 12#12: *4 connect() to unix:/run/php/php-fpm.sock failed (2: No "
    "such file or directory) while connecting to upstream, client: 127.0.0.1, upstream: "
    "\"fastcgi://unix:/run/php/php-fpm.sock:\"\r\n";
const std::string kPermission =
    "2026/12/28 09:00:05 [crit] 12#12: *5 connect() to unix:/run/app.sock failed (13: Permission "
    "denied) while connecting to upstream, upstream: \"http://unix:/run/app.sock:/\"\n";
const std::string kOther =
    "2026/12/28 09:00:06 [warn] 12#12: *6 an upstream response is buffered to a temporary file, "
    "upstream: \"http://10.0.0.9:80/\"\n";

TEST(Http502Recipe, UpstreamErrors) {
    struct Case {
        std::string log;
        UpstreamErrors expected;
    };
    const Case cases[] = {
        {kRefused, {"127.0.0.1:8080", 1, 0, 0, 0, 0, 0}},
        {kTimedOut, {"127.0.0.1:9000", 0, 1, 0, 0, 0, 0}},
        {kReset, {"[::1]:81", 0, 0, 1, 0, 0, 0}},
        {kMissing, {"unix:/run/php/php-fpm.sock", 0, 0, 0, 0, 0, 1}},
        {kPermission, {"unix:/run/app.sock:/", 0, 0, 0, 0, 1, 0}},
        {kOther, {std::nullopt, 0, 0, 0, 0, 0, 0}},
        {kRefused + kOther, {"127.0.0.1:8080", 1, 0, 0, 0, 0, 0}},
        {kRefused + kTimedOut + kRefused, {"127.0.0.1:8080", 2, 1, 0, 0, 0, 0}},
        {"no live upstreams while connecting to upstream\n", {std::nullopt, 0, 0, 0, 1, 0, 0}},
        {"upstream prematurely closed connection, upstream: \"http://app\n",
         {"app", 0, 0, 1, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upstream_errors(c.log), c.expected) << c.log;

    UpstreamErrors e;
    e.refused = 3;
    e.timed_out = 1;
    EXPECT_EQ(e.summary(),
              "connection refused " + kTimes + "3" + kDot + "timed out " + kTimes + "1");
    EXPECT_EQ(UpstreamErrors{}.summary(), "");
}

TEST(Http502Recipe, UpstreamTargets) {
    const std::string config =
        "proxy_pass http://127.0.0.1:8080/api\n"
        "proxy_pass http://$backend\n"
        "server 127.0.0.1:8080\n"
        "fastcgi_pass unix:/run/php.sock:\n"
        "grep: /etc/nginx/private: Permission denied\n"
        "server\n"
        "proxy_pass http://backend\n";
    EXPECT_EQ(upstream_targets(config),
              (std::vector<std::string>{"127.0.0.1:8080", "unix:/run/php.sock", "backend"}));
}

TEST(Http502Recipe, Judges) {
    const auto ok = [](std::string d) { return Finding{std::move(d), std::nullopt, Verdict::ok}; };
    const auto fail = [](std::string d) {
        return Finding{std::move(d), std::nullopt, Verdict::fail};
    };
    EXPECT_EQ(judge(judge_nginx_state, "processes 0\nActiveState=active\nSubState=running\n"),
              ok("active/running" + kDot + "nginx " + kTimes + "0"));
    EXPECT_EQ(judge(judge_nginx_state, "processes 2\n"), ok("nginx " + kTimes + "2"));
    EXPECT_EQ(judge(judge_nginx_state, "processes 0\nActiveState=failed\nSubState=failed\n"),
              fail("failed/failed" + kDot + "nginx " + kTimes + "0"));
    EXPECT_EQ(judge(judge_nginx_state, "processes x\nprocesses 3\n"),
              fail("nginx " + kTimes + "0"));

    EXPECT_EQ(judge(judge_nginx_errors, kRefused + kTimedOut),
              fail("connection refused " + kTimes + "1" + kDot + "timed out " + kTimes + "1"));
    EXPECT_EQ(judge(judge_nginx_errors, kOther), ok(""));
    EXPECT_EQ(judge(judge_nginx_errors,
                    "tail: cannot open '/var/log/nginx/error.log' for reading: "
                    "Permission denied\n",
                    1),
              (Finding{"", Reason::permission, Verdict::unknown}));
    EXPECT_EQ(judge(judge_nginx_errors, "tail: cannot open 'x' for reading: No such file\n", 1),
              (Finding{"tail: cannot open 'x' for reading: No such file", std::nullopt,
                       Verdict::unknown}));

    EXPECT_EQ(judge(judge_nginx_upstreams, "proxy_pass http://127.0.0.1:8080/\n"),
              ok("127.0.0.1:8080"));
    EXPECT_EQ(judge(judge_nginx_upstreams, ""), (Finding{"", Reason::none, Verdict::unknown}));
    EXPECT_EQ(judge(judge_nginx_upstreams, "grep: /etc/nginx/x: Permission denied\n"),
              (Finding{"", Reason::permission, Verdict::unknown}));

    EXPECT_EQ(judge(judge_listeners,
                    "LISTEN 0 1 0.0.0.0:443 0.0.0.0:*\nLISTEN 0 1 0.0.0.0:22 "
                    "0.0.0.0:*\nLISTEN 0 1 [::]:80 [::]:*\nLISTEN 0 1 [::]:22 "
                    "[::]:*\n"),
              ok(":22 :80 :443"));
    EXPECT_EQ(judge(judge_listeners, "Permission denied\n"),
              (Finding{"", Reason::permission, Verdict::unknown}));

    EXPECT_EQ(judge(judge_upstream_sockets, "present /run/a.sock\nmissing /run/b.sock\n"),
              fail("/run/b.sock"));
    EXPECT_EQ(judge(judge_upstream_sockets, "present /run/a.sock\n"), ok("/run/a.sock"));
    EXPECT_EQ(judge(judge_upstream_sockets, ""), (Finding{"", Reason::none, Verdict::unknown}));
}

TEST(Http502Recipe, Conclusion) {
    const auto listeners = [](std::string out) {
        return evidence("listeners", Verdict::ok, "", std::move(out));
    };
    const auto upstreams = [](std::string out) {
        return evidence("nginx_upstreams", Verdict::ok, "", std::move(out));
    };
    const auto errors = [](std::string out) {
        return evidence("nginx_errors", Verdict::fail, "", std::move(out));
    };
    struct Case {
        std::vector<EvidencePair> evidence;
        std::vector<std::string> causes;
        std::string detail = "";
        std::vector<std::string> supporting = {};
        std::vector<std::string> against = {};
    };
    const Case cases[] = {
        {{evidence("nginx_state", Verdict::fail, "")}, {"nginx_down"}, "nginx", {"nginx_state"}},
        {{upstreams("proxy_pass http://localhost:3000\n"),
          listeners("LISTEN 0 1 127.0.0.1:3000 0.0.0.0:*\n")},
         {}},
        {{upstreams("proxy_pass http://127.0.0.1:3000\n"),
          listeners("LISTEN 0 1 [::1]:3000 [::]:*\n")},
         {"upstream_down"},
         "127.0.0.1:3000",
         {"nginx_upstreams", "listeners"}},
        {{upstreams("proxy_pass http://10.0.0.5:8080\n"),
          listeners("LISTEN 0 1 [::1]:3000 [::]:*\n")},
         {}},
        {{upstreams("proxy_pass http://127.0.0.1:3000\n"),
          evidence("listeners", Verdict::unknown, "", "LISTEN 0 1 [::1]:3000 [::]:*\n")},
         {}},
        {{errors(kRefused + kRefused), upstreams("proxy_pass http://127.0.0.1:8080\n"),
          listeners("LISTEN 0 1 0.0.0.0:8080 0.0.0.0:*\n")},
         {"upstream_down"},
         "127.0.0.1:8080",
         {"nginx_errors"},
         {"listeners"}},
        {{evidence("upstream_sockets", Verdict::fail, "/run/php.sock")},
         {"upstream_down"},
         "/run/php.sock",
         {"upstream_sockets"}},
        {{errors(kTimedOut)}, {"upstream_timeout"}, "timed out " + kTimes + "1", {"nginx_errors"}},
        {{errors(kReset)},
         {"upstream_closed"},
         "prematurely closed " + kTimes + "1",
         {"nginx_errors"}},
        {{errors(kPermission)},
         {"upstream_permission"},
         "permission denied " + kTimes + "1",
         {"nginx_errors"}},
        {{evidence("nginx_state", Verdict::fail, "failed/failed"), errors(kRefused + kTimedOut)},
         {"nginx_down", "upstream_down", "upstream_timeout"},
         "failed/failed",
         {"nginx_state"}},
    };
    for (const auto& c : cases) {
        const auto causes = conclude_http_502(Ctx{"", c.evidence});
        std::vector<std::string> got;
        for (const auto& cause : causes)
            got.push_back(cause.id);
        ASSERT_EQ(got, c.causes);
        if (causes.empty()) continue;
        EXPECT_EQ(causes[0].detail, c.detail) << causes[0].id;
        EXPECT_EQ(causes[0].supporting, c.supporting) << causes[0].id;
        EXPECT_EQ(causes[0].against, c.against) << causes[0].id;
    }
    NextStep log = catalog::step_on("logs_file", "/var/log/nginx/error.log");
    log.filter = "upstream";
    const auto down = conclude_http_502(Ctx{"", {errors(kRefused)}});
    EXPECT_EQ(down[0].next,
              (std::vector<NextStep>{catalog::step("services"), log, catalog::step("terminal")}));
    const auto timeout = conclude_http_502(Ctx{"", {errors(kTimedOut)}});
    EXPECT_EQ(timeout[0].next, (std::vector<NextStep>{log, catalog::step_on("recipe", "high_cpu"),
                                                      catalog::step_on("recipe", "high_memory")}));
}

}  // namespace
}  // namespace klv::diagnostic_recipes
