#include "operations/docker_inventory.hpp"
#include "operations/containers/scripts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace klv::docker_inventory {
namespace {

using Strings = std::vector<std::string>;

const Markers kMarkers("tok");

// An output of the scripts: each section as "name" then its body lines, then the end marker
// unless `ended` is false.
std::string output(const std::vector<std::pair<std::string, std::string>>& sections,
                   bool ended = true) {
    std::string out = "\n";
    for (const auto& [name, body] : sections)
        out += "tok@@" + name + "@@\n" + body + "\n";
    if (ended) out += "tok@@END@@\n";
    return out;
}
std::string rc(int status) {
    return "\ntok@@RC@@ " + std::to_string(status);
}
models::CommandOutput run(std::string out, std::string err = {}, int code = 0) {
    return {std::move(out), std::move(err), code, code == 0};
}
Json J(std::string_view text) {
    return Json::parse(text);
}
std::string to_json(const auto& record) {
    return records::write(record);
}
// A JSON string, as the update check prints names, references and ids.
std::string Q(std::string_view text) {
    return Json(std::string(text)).dump();
}
// A row of the update check: its kind, a space, then its fields joined by tabs.
std::string row(std::string_view kind, const Strings& fields) {
    std::string out(kind);
    out += ' ';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\t';
        out += fields[i];
    }
    return out;
}

TEST(DockerInventory, ValidateContainer) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"web-1", true},
        {"a.b_c-d", true},
        {"0123456789abcdef" + std::string(48, 'f'), true},  // a 64-digit id
        {"ab", true},
        {std::string(256, 'x'), true},
        {"", false},
        {"a", false},
        {std::string(257, 'x'), false},
        {"-web", false},
        {"_web", false},
        {".web", false},
        {"web 1", false},
        {"web;rm", false},
        {"web/1", false},
        {"web$(id)", false},
        {"web\n1", false},
        {std::string("we\0b", 4), false},
        {"w\xC3\xA9"
         "b",
         false},  // é: letters are ASCII only
        {"\xC3\xA9"
         "web",
         false},
    };
    for (const auto& c : cases) {
        const auto message = validate_container(c.name);
        EXPECT_EQ(!message.has_value(), c.valid) << c.name;
        if (message) {
            EXPECT_EQ(*message,
                      "container must be a container name (letters, digits and _.-) or id");
        }
    }
}

TEST(DockerReaders, TextStatFieldAndSplitFiles) {
    EXPECT_EQ(text(J(R"({"n":5})"), "n"), "5");
    EXPECT_EQ(text(J(R"({"n":"x"})"), "n"), "x");
    EXPECT_EQ(text(J(R"({"n":true})"), "n"), "");
    EXPECT_EQ(text(J(R"({"n":null})"), "n"), "");
    EXPECT_EQ(text(J(R"([1])"), "n"), "");
    EXPECT_EQ(text(J(R"({"m":1})"), "n"), "");
    EXPECT_EQ(stat_field(J(R"({"ID":"","Id":"b"})"), "ID", "Id"), "b");
    EXPECT_EQ(stat_field(J(R"({"ID":"a","Id":"b"})"), "ID", "Id"), "a");
    EXPECT_EQ(split_files(" /a.yml , ,/b.yml,/a.yml,"), (Strings{"/a.yml", "/b.yml", "/a.yml"}));
    EXPECT_EQ(split_files(""), Strings{});
}

TEST(DockerReaders, JsonValues) {
    EXPECT_EQ(json_values({R"({"a":1})", "oops", R"({"b":2})"}).size(), 2u);
    EXPECT_EQ(json_values({"[", R"({"a":1})", "]"}).size(), 1u);
    EXPECT_TRUE(json_values({"[oops"}).empty());
    EXPECT_TRUE(json_values({}).empty());
    // Nesting beyond the limit does not read, and never reaches a recursive printer.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(json_values({deep}).empty());
    EXPECT_FALSE(read_json(deep).has_value());
    EXPECT_TRUE(read_json(std::string(128, '[') + std::string(128, ']')).has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(read_json("\"" + std::string(300, '[') + "\"").has_value());
}

TEST(DockerReaders, ParseSize) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {"0B", 0},
        {"1.5GB", 1'500'000'000},
        {"512MiB", 536'870'912},
        {" 2 kB ", 2'000},
        {"2KB", 2'000},
        {"1.944GiB", static_cast<std::uint64_t>(std::llround(1.944 * 1073741824.0))},
        {"1PiB", 1ULL << 50},
        {"0.5B", 1},
        {"-0B", 0},
        {"99999999PB", UINT64_MAX},
        {"1.5", std::nullopt},
        {"1 kb", std::nullopt},
        {"1KIB", std::nullopt},
        {"-1MB", std::nullopt},
        {"MB", std::nullopt},
        {"--", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_size(c.text), c.bytes) << c.text;
}

TEST(DockerReaders, LabelsAndUsers) {
    const Json labels(
        "a=1,com.docker.compose.project.config_files=/srv/a.yml,/srv/b.yml,"
        "com.docker.compose.project=shop");
    EXPECT_EQ(label(&labels, "com.docker.compose.project.config_files"), "/srv/a.yml,/srv/b.yml");
    EXPECT_EQ(compose_project(&labels), "shop");
    const Json odd("x=1,=2,y z=3");
    EXPECT_EQ(label(&odd, "x"), "1,=2,y z=3");
    const Json empty_value("x=,y=2");
    EXPECT_EQ(label(&empty_value, "x"), std::nullopt);
    EXPECT_EQ(label(&empty_value, "z"), std::nullopt);
    const Json object = J(R"({"io.podman.compose.project":"pods","e":"","n":1})");
    EXPECT_EQ(compose_project(&object), "pods");
    EXPECT_EQ(label(&object, "e"), std::nullopt);
    EXPECT_EQ(label(&object, "n"), std::nullopt);
    EXPECT_EQ(label(nullptr, "x"), std::nullopt);
    const Json number(5);
    EXPECT_EQ(label(&number, "x"), std::nullopt);

    const Users users = parse_users("/web sha256:abc data logs\n/db abc data\nlonely\n");
    EXPECT_EQ(users.by_image.at("abc"), (Strings{"web", "db"}));
    EXPECT_EQ(users.by_mount.at("data"), (Strings{"web", "db"}));
    EXPECT_EQ(users.by_mount.at("logs"), (Strings{"web"}));
    EXPECT_EQ(users.by_image.size(), 1u);

    EXPECT_EQ(incomplete(run("", "  ssh: connection reset  ", 255), "image listing"),
              "image listing did not complete: ssh: connection reset");
    EXPECT_EQ(incomplete(run("", "", 255), "image listing"),
              "image listing did not complete: remote command exited with status 255");
    // Cut at the launcher's bound, before the end marker: too large, whatever the status says.
    EXPECT_EQ(incomplete(run("tok@@PS@@\n{\"ID\":\"a\"}\n" + std::string(models::kStdoutCutNote)),
                         "container inventory"),
              "container inventory did not complete: the list is larger than its 4 MiB bound");
}

TEST(DockerInventory, EngineStates) {
    struct Case {
        std::string name;
        std::string out;
        std::string err;
        std::string expected;
    };
    const Case cases[] = {
        {"none", output({{"ENGINE", "none"}}), "",
         R"({"engine":null,"state":"not_installed","version":null,"detail":null,"engines":[],)"
         R"("passed_over":null,"passed_over_detail":null,"containers":[],)"
         R"("list_error":null,"dropped_rows":0,"compose_projects":[],"compose_ls":false,"collected_at_ms":7})"},
        {"capitalised", output({{"ENGINE", "Docker"}}), "",
         R"({"engine":null,"state":"not_installed","version":null,"detail":null,"engines":[],)"
         R"("passed_over":null,"passed_over_detail":null,"containers":[],)"
         R"("list_error":null,"dropped_rows":0,"compose_projects":[],"compose_ls":false,"collected_at_ms":7})"},
        {"down",
         output({{"ENGINE", "\n  docker "},
                 {"VERSION",
                  "{\"Client\":{}}\nCannot connect to the Docker daemon. Is the "
                  "docker daemon running?" +
                      rc(1)}}),
         "",
         R"({"engine":"docker","state":"daemon_down","version":null,"detail":"Cannot connect to )"
         R"(the Docker daemon. Is the docker daemon running?","engines":[],"passed_over":null,"passed_over_detail":null,"containers":[],"list_error":null,"dropped_rows":0,)"
         R"("compose_projects":[],"compose_ls":false,"collected_at_ms":7})"},
        {"denied",
         output({{"ENGINE", "docker"},
                 {"VERSION", "Got Permission Denied while trying to connect" + rc(1)}}),
         "",
         R"({"engine":"docker","state":"permission_denied","version":null,"detail":"Got )"
         R"(Permission Denied while trying to connect","engines":[],"passed_over":null,"passed_over_detail":null,"containers":[],"list_error":null,"dropped_rows":0,)"
         R"("compose_projects":[],"compose_ls":false,"collected_at_ms":7})"},
        {"only json rows", output({{"ENGINE", "podman"}, {"VERSION", "{\"Client\":{}}" + rc(1)}}),
         "boom",
         R"({"engine":"podman","state":"daemon_down","version":null,"detail":"version exited )"
         R"(with status 1: boom","engines":[],"passed_over":null,"passed_over_detail":null,"containers":[],"list_error":null,"dropped_rows":0,"compose_projects":[],)"
         R"("compose_ls":false,"collected_at_ms":7})"},
    };
    for (const auto& c : cases) {
        const auto inv = parse_inventory(run(c.out, c.err), kMarkers, 7);
        ASSERT_TRUE(inv) << c.name;
        EXPECT_EQ(to_json(*inv), c.expected) << c.name;
    }
    EXPECT_FALSE(parse_inventory(run(output({{"ENGINE", "docker"}}, false)), kMarkers, 7));
}

TEST(DockerInventory, EnginesThatAnswerAndTheOnePassedOver) {
    const std::string down = "Cannot connect to the Docker daemon";
    struct Case {
        std::string name;
        std::string engine, answering, passed;
        std::vector<std::string> engines;
        std::optional<std::string> passed_over, detail;
    };
    const Case cases[] = {
        {"docker down, podman used",
         "podman",
         " podman",
         "docker\n" + down,
         {"podman"},
         "docker",
         down},
        {"podman chosen where both answer",
         "podman",
         " docker podman",
         "docker\n{\"Client\":{}}",
         {"docker", "podman"},
         std::nullopt,
         std::nullopt},
        {"unknown words and repeats",
         "docker",
         " docker evil docker Podman",
         "",
         {"docker"},
         std::nullopt,
         std::nullopt},
        {"no reason given", "podman", " podman", "docker\n", {"podman"}, "docker", std::nullopt},
        {"a passed engine that is no engine",
         "podman",
         " podman",
         "sh\nboom",
         {"podman"},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> sections = {{"ENGINE", c.engine},
                                                                     {"ANSWERING", c.answering}};
        if (!c.passed.empty()) sections.emplace_back("PASSED", c.passed);
        sections.emplace_back("VERSION", "{}" + rc(0));
        sections.emplace_back("PS", rc(0));
        const auto inv = parse_inventory(run(output(sections)), kMarkers, 1);
        ASSERT_TRUE(inv);
        EXPECT_EQ(inv->engine, c.engine);
        EXPECT_EQ(inv->engines, c.engines);
        EXPECT_EQ(inv->passed_over, c.passed_over);
        EXPECT_EQ(inv->passed_over_detail, c.detail);
    }
}

TEST(DockerInventory, VersionPointers) {
    struct Case {
        std::string line;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {R"({"Client":{"Version":"26.1"},"Server":{"Version":"26.0"}})", "26.0"},
        {R"({"Client":{"Version":"26.1"}})", "26.1"},
        {R"({"Client":{"Version":"26.1"},"Server":{"Version":26}})", "26.1"},
        {"not json", std::nullopt},
        {R"({"Other":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto inv = parse_inventory(
            run(output({{"ENGINE", "docker"}, {"VERSION", c.line + rc(0)}, {"PS", rc(0)}})),
            kMarkers, 1);
        ASSERT_TRUE(inv);
        EXPECT_EQ(inv->version, c.version) << c.line;
        EXPECT_EQ(inv->state, "ready");
    }
}

TEST(DockerInventory, ContainersAndProjects) {
    const std::string ps =
        R"J({"ID":"abc123","Names":"/web,/alias","Image":"nginx","State":"Running","Status":"Up 3 minutes (health: starting)","Ports":"0.0.0.0:80->80/tcp","Labels":"com.docker.compose.project=shop,com.docker.compose.service=web,com.docker.compose.project.config_files=/srv/shop/compose.yml,com.docker.compose.project.working_dir=/srv/shop"})J"
        "\n"
        R"({"Id":"0123456789abcdef","Names":["db"],"State":"running","Status":"healthy","Created":1714550400,"Ports":[{"host_ip":"","host_port":5432,"container_port":5432,"protocol":"tcp"}],"Labels":{"io.podman.compose.project":"shop","com.docker.compose.service":"db"}})"
        "\n"
        R"({"Id":"0123456789abcdef0123","Names":"","State":"exited","Status":"","Labels":{"com.docker.compose.project":"shop","com.docker.compose.service":"web"}})"
        "\n"
        R"({"Names":"noid"})"
        "\nnot json\n[1]\n";
    const std::string compose =
        R"J([{"Name":"shop","Status":"running(2)","ConfigFiles":"/other.yml"},{"Name":"old","Status":"","ConfigFiles":""},{"Name":""}])J";
    const auto inv = parse_inventory(run(output({{"ENGINE", "docker"},
                                                 {"VERSION", "{}" + rc(0)},
                                                 {"PS", ps + rc(0)},
                                                 {"COMPOSE", compose + rc(0)}})),
                                     kMarkers, 1);
    ASSERT_TRUE(inv);
    ASSERT_EQ(inv->containers.size(), 3u);
    EXPECT_EQ(inv->dropped_rows, 3u);  // no id, not JSON, not an object
    EXPECT_EQ(to_json(inv->containers[0]),
              R"({"id":"abc123","name":"web","image":"nginx","state":"running","status":"Up 3 )"
              R"J(minutes (health: starting)","ports":"0.0.0.0:80->80/tcp","created":"",)J"
              R"("health":"starting","compose_project":"shop","compose_service":"web"})");
    EXPECT_EQ(to_json(inv->containers[1]),
              R"({"id":"0123456789abcdef","name":"db","image":"","state":"running",)"
              R"("status":"running","ports":"0.0.0.0:5432->5432/tcp","created":"1714550400",)"
              R"("health":"healthy","compose_project":"shop","compose_service":"db"})");
    EXPECT_EQ(inv->containers[2].name, "0123456789ab");
    EXPECT_EQ(inv->containers[2].status, "exited");
    EXPECT_TRUE(inv->compose_ls);
    EXPECT_EQ(to_json(inv->compose_projects),
              R"([{"name":"old","status":null,"config_files":[],"working_dir":null,"services":[]},)"
              R"J({"name":"shop","status":"running(2)","config_files":["/srv/shop/compose.yml"],)J"
              R"("working_dir":"/srv/shop","services":["db","web"]}])");

    // A failed listing: the error, and projects only from what still read.
    const auto failed = parse_inventory(run(output({{"ENGINE", "docker"},
                                                    {"VERSION", "{}" + rc(0)},
                                                    {"PS", rc(1)},
                                                    {"COMPOSE", compose + rc(1)}}),
                                            "no permission"),
                                        kMarkers, 1);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->list_error, "ps exited with status 1: no permission");
    EXPECT_TRUE(failed->compose_projects.empty());
    EXPECT_FALSE(failed->compose_ls);
}

// Rows that nest past the bound are dropped without reading them, and counted; so are a
// Podman array that does not read and rows that hold no container.
TEST(DockerInventory, DroppedRowsAreCounted) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string good = R"({"ID":"a1","Names":"/web"})";
    struct Case {
        std::string name;
        std::string ps;
        std::size_t containers;
        std::uint32_t dropped;
    };
    const Case cases[] = {
        {"none", good, 1, 0},
        {"deep row", good + "\n{\"ID\":\"b\",\"x\":" + deep + "}\n" + good, 2, 1},
        {"bare deep row", deep + "\n" + good, 0, 1},  // an array first: read as Podman's
        {"deep array", "[" + good + ",{\"x\":" + deep + "}]", 0, 1},
        {"podman rows", "[" + good + ",{\"Names\":[\"noid\"]},7]", 1, 2},
    };
    for (const auto& c : cases) {
        const auto inv = parse_inventory(
            run(output({{"ENGINE", "docker"}, {"VERSION", "{}" + rc(0)}, {"PS", c.ps + rc(0)}})),
            kMarkers, 1);
        ASSERT_TRUE(inv) << c.name;
        EXPECT_EQ(inv->containers.size(), c.containers) << c.name;
        EXPECT_EQ(inv->dropped_rows, c.dropped) << c.name;
        EXPECT_EQ(inv->state, "ready") << c.name;
    }
}

TEST(DockerInventory, HealthWords) {
    struct Case {
        std::string status;
        std::optional<std::string> health;
        std::string shown;
    };
    const Case cases[] = {
        {"Up 1 hour (unhealthy)", "unhealthy", "Up 1 hour (unhealthy)"},
        {"Up (Health: Starting)", "starting", "Up (Health: Starting)"},
        {" starting ", "starting", "running"},
        {"Up 2 days (healthy)", "healthy", "Up 2 days (healthy)"},
        {"Healthy", "healthy", "Healthy"},  // not the exact word: kept
        {"Up 2 days", std::nullopt, "Up 2 days"},
        {"  ", std::nullopt, "running"},
    };
    for (const auto& c : cases) {
        Json row = {{"ID", "x1"}, {"State", "RUNNING"}, {"Status", c.status}};
        const auto parsed = parse_container(row);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->health, c.health) << c.status;
        EXPECT_EQ(parsed->status, c.shown) << c.status;
    }
}

TEST(ContainerActions, SinceAndScripts) {
    struct Case {
        std::string since;
        bool ok;
    };
    const Case cases[] = {
        {"1234567890", true}, {"1234567890123", false},
        {"1h30m", true},      {"90", true},
        {"2h0m10s", true},    {"5d", false},
        {"m5", false},        {"1.5h", false},
        {"10m5", false},      {"   ", true},
        {"", true},           {"1h1h1h1h1h1h1h1h1h", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!validate_since(c.since).has_value(), c.ok) << c.since;
    EXPECT_EQ(action_script("restart", "web"),
              R"(e=docker; command -v docker >/dev/null 2>&1 || e=podman; "$e" restart -- 'web')");
    const std::string follow = logs_command("web", 200, std::string(" 10m "), true);
    EXPECT_TRUE(follow.starts_with("sh -c "));
    EXPECT_NE(follow.find("logs --follow --timestamps --tail 200 --since "), std::string::npos);
    EXPECT_EQ(logs_command("web", 0, std::nullopt, false).find("--follow"), std::string::npos);
    EXPECT_NE(logs_command("web", 0, std::nullopt, false).find("--tail 0 -- "), std::string::npos);
    // The engine the operator chose replaces the server's own pick; any other word keeps it.
    EXPECT_EQ(for_engine(action_script("restart", "web"), "podman"),
              R"(e=podman; "$e" restart -- 'web')");
    EXPECT_EQ(for_engine(action_script("restart", "web"), "podman; id"),
              action_script("restart", "web"));
    const std::string podman_logs = logs_command("web", 0, std::nullopt, false, "podman");
    EXPECT_NE(podman_logs.find("e=podman"), std::string::npos) << podman_logs;
    EXPECT_EQ(podman_logs.find("command -v docker"), std::string::npos) << podman_logs;
    const auto removal = for_engine(*removal_script({std::string(64, 'a')}).script, "podman");
    EXPECT_TRUE(removal.starts_with("e=podman\n")) << removal;
    const auto compose =
        compose_script("pull", "shop", {"/srv/shop/compose.yml"}, std::nullopt, std::nullopt);
    EXPECT_EQ(for_engine(*compose.script, "podman"),
              "set -- podman compose\n\"$@\" -p 'shop' -f '/srv/shop/compose.yml' pull");
    EXPECT_EQ(for_engine(*compose.script, "docker"), *compose.script);
    EXPECT_EQ(action_verb("Stop"), std::nullopt);
    EXPECT_EQ(action_verb("inspect"), "inspect --type container");
    EXPECT_TRUE(is_secret_name("apikey"));
    EXPECT_FALSE(is_secret_name("PATH"));
}

TEST(ContainerActions, MaskInspect) {
    const std::string in =
        R"([{"Id":"x","Config":{"Env":["PATH=/usr/bin","DB_PASSWORD=hunter2","apikey=k1","NOEQ","=v",5],)"
        R"("CreateCommand":["podman","run","--env=GITHUB_TOKEN=ghp","--name","db"]},"A":{"z":1,"b":2}}])";
    const std::string bullets = std::string(kMask);
    EXPECT_EQ(mask_inspect(in),
              "[\n  {\n    \"A\": {\n      \"b\": 2,\n      \"z\": 1\n    },\n"
              "    \"Config\": {\n      \"CreateCommand\": [\n        \"podman\",\n"
              "        \"run\",\n        \"--env=GITHUB_TOKEN=" +
                  bullets +
                  "\",\n        \"--name\",\n        \"db\"\n      ],\n"
                  "      \"Env\": [\n        \"PATH=/usr/bin\",\n"
                  "        \"DB_PASSWORD=" +
                  bullets + "\",\n        \"apikey=" + bullets +
                  "\",\n        \"NOEQ\",\n        \"=v\",\n        5\n"
                  "      ]\n    },\n    \"Id\": \"x\"\n  }\n]");
    EXPECT_EQ(mask_inspect("[]"), "[]");
    EXPECT_EQ(mask_inspect(R"({"Config":{"Env":["A_TOKEN=x"]}})"),
              "{\n  \"Config\": {\n    \"Env\": [\n      \"A_TOKEN=x\"\n    ]\n  }\n}");
    EXPECT_EQ(mask_inspect("Error: no such container"), "Error: no such container");
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    EXPECT_EQ(mask_inspect(deep), deep);
}

TEST(ContainerStats, Rows) {
    const auto web = parse_container_stats(J(
        R"({"Name":"/web","CPUPerc":"12.50%","MemUsage":"100MiB / 1.944GiB","NetIO":"1.2kB / 648B","BlockIO":"0B / 0B"})"));
    ASSERT_TRUE(web);
    EXPECT_EQ(to_json(*web),
              R"({"name":"web","cpu_percent":12.5,"mem_used_bytes":104857600,"mem_limit_bytes":)" +
                  std::to_string(std::llround(1.944 * 1073741824.0)) +
                  R"(,"net_rx_bytes":1200,"net_tx_bytes":648,"block_read_bytes":0,)"
                  R"("block_write_bytes":0,"restart_count":null,"oom_killed":null})");
    const auto db = parse_container_stats(J(
        R"({"name":"db","cpu_percent":"0.00%","mem_usage":"10MB / 2GB","net_io":"--","block_io":"-- / --"})"));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->cpu_percent, 0.0);
    EXPECT_EQ(db->mem_used_bytes, 10'000'000u);
    EXPECT_EQ(db->mem_limit_bytes, 2'000'000'000u);
    EXPECT_EQ(db->net_rx_bytes, std::nullopt);
    EXPECT_EQ(db->block_write_bytes, std::nullopt);
    EXPECT_FALSE(parse_container_stats(J(R"({"Name":"--"})")));
    EXPECT_FALSE(parse_container_stats(J(R"({"Name":"","name":""})")));
    struct Cpu {
        std::string text;
        std::optional<double> value;
    };
    for (const Cpu& c : {Cpu{"--", std::nullopt}, Cpu{"n/a", std::nullopt}, Cpu{"150.2%", 150.2},
                         Cpu{"5%%", 5.0}, Cpu{"-3%", -3.0}}) {
        Json row = {{"Name", "w"}, {"CPUPerc", c.text}};
        EXPECT_EQ(parse_container_stats(row)->cpu_percent, c.value) << c.text;
    }
    EXPECT_EQ(size_pair("512MiB"),
              std::pair(std::optional<std::uint64_t>(536870912), std::optional<std::uint64_t>()));
}

TEST(ContainerStats, RestartMerge) {
    const std::string restarts =
        "/web 1 false\n/old 0 true\nweb x false\nweb 1 maybe\nweb 1\nweb -1 false\n"
        "web 4294967296 false\n/old 2 false\n";
    const auto merged =
        parse_stats(run(output({{"STATS", R"({"Name":"web","CPUPerc":"1%"})" + rc(0)},
                                {"RESTARTS", restarts}})),
                    kMarkers, 3);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->containers.size(), 2u);
    EXPECT_EQ(merged->containers[0].name, "web");
    EXPECT_EQ(merged->containers[0].cpu_percent, 1.0);
    EXPECT_EQ(merged->containers[0].restart_count, 1u);
    EXPECT_EQ(merged->containers[0].oom_killed, false);
    EXPECT_EQ(to_json(merged->containers[1]),
              R"({"name":"old","cpu_percent":null,"mem_used_bytes":null,"mem_limit_bytes":null,)"
              R"("net_rx_bytes":null,"net_tx_bytes":null,"block_read_bytes":null,)"
              R"("block_write_bytes":null,"restart_count":2,"oom_killed":false})");

    const auto failed = parse_stats(
        run(output({{"STATS", rc(127)}, {"RESTARTS", ""}}), "sh: 1: podman: not found", 0),
        kMarkers, 3);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "stats exited with status 127: sh: 1: podman: not found");
    EXPECT_TRUE(failed->containers.empty());
    EXPECT_FALSE(parse_stats(run(output({{"STATS", rc(0)}}, false)), kMarkers, 3));
}

TEST(DockerImages, Rows) {
    const Users users = parse_users("/web sha256:" + std::string(64, 'a') + "\n/api " +
                                    std::string(64, 'a') + "\n");
    struct Case {
        std::string name;
        std::string row;
        std::string expected;  // empty: dropped
    };
    const std::string a64(64, 'a');
    const Case cases[] = {
        {"docker",
         R"({"ID":"sha256:)" + a64 +
             R"(","Repository":"nginx","Tag":"1.25","Size":"1.2GB","CreatedAt":"2024-05-01 10:00:00 +0000 UTC"})",
         R"({"id":")" + a64 +
             R"(","repository":"nginx","tag":"1.25","size_bytes":1200000000,"created":"2024-05-01 )"
             R"(10:00:00 +0000 UTC","dangling":false,"containers":["api","web"]})"},
        {"docker none", R"({"ID":"b","Repository":"<none>","Tag":"<none>","Size":12345})",
         R"({"id":"b","repository":"<none>","tag":"<none>","size_bytes":12345,"created":"",)"
         R"("dangling":true,"containers":[]})"},
        {"tag only", R"({"ID":"c","Repository":"","Tag":"v1","Size":-5,"Created":0})",
         R"({"id":"c","repository":"<none>","tag":"v1","size_bytes":null,)"
         R"("created":"1970-01-01 00:00:00 +0000 UTC","dangling":false,"containers":[]})"},
        {"podman dangling flag", R"({"Id":"d","repository":"app","Dangling":true,"Size":1.5})",
         R"({"id":"d","repository":"app","tag":"<none>","size_bytes":null,"created":"",)"
         R"("dangling":true,"containers":[]})"},
        {"podman names",
         R"({"Id":"e","Names":["registry:5000/team/app:1.2"],"Created":1714550400,"Dangling":false})",
         R"({"id":"e","repository":"registry:5000/team/app","tag":"1.2","size_bytes":null,)"
         R"("created":"2024-05-01 08:00:00 +0000 UTC","dangling":false,"containers":[]})"},
        {"podman repotags without tag", R"({"Id":"f","RepoTags":["registry:5000/app"]})",
         R"({"id":"f","repository":"registry:5000/app","tag":"<none>","size_bytes":null,)"
         R"("created":"","dangling":false,"containers":[]})"},
        {"podman nameless", R"({"Id":"g","Names":null,"Created":1e300})",
         R"({"id":"g","repository":"<none>","tag":"<none>","size_bytes":null,"created":"",)"
         R"("dangling":true,"containers":[]})"},
        {"created beyond 9999", R"({"Id":"h","Created":253402300800})",
         R"({"id":"h","repository":"<none>","tag":"<none>","size_bytes":null,"created":"",)"
         R"("dangling":true,"containers":[]})"},
        {"empty created at", R"({"Id":"i","CreatedAt":"","Created":5})",
         R"({"id":"i","repository":"<none>","tag":"<none>","size_bytes":null,"created":"",)"
         R"("dangling":true,"containers":[]})"},
        {"no id", R"({"Repository":"x"})", ""},
    };
    for (const auto& c : cases) {
        const auto img = parse_images(J(c.row), users);
        if (c.expected.empty()) {
            EXPECT_FALSE(img) << c.name;
        } else {
            ASSERT_TRUE(img) << c.name;
            EXPECT_EQ(to_json(*img), c.expected) << c.name;
        }
    }
    const auto listing =
        parse_image_listing(run(output({{"IMAGES", rc(0)}, {"USERS", ""}})), kMarkers, 4);
    ASSERT_TRUE(listing);
    EXPECT_EQ(to_json(*listing),
              R"({"images":[],"error":null,"dropped_rows":0,"collected_at_ms":4})");
    const auto failed = parse_image_listing(run(output({{"IMAGES", ""}}), "gone"), kMarkers, 4);
    EXPECT_EQ(failed->error, "image ls did not report a status (output was cut short)");
}

TEST(DockerVolumes, DiskUsageTable) {
    const std::string df =
        "Images space usage:\n\nREPOSITORY TAG SIZE\nnotme 1 5MB\n"
        "Local Volumes space usage:\n\nVOLUME NAME   LINKS     SIZE\ndata 1 1.5MB\nlogs 0 10kB\n"
        "Local Volumes space usage:\nodd x y z\nBuild cache usage: 0B\nafter 1 9MB\n";
    const std::string volumes =
        R"({"Name":"data","Driver":"local","Mountpoint":"/var/lib/data","Labels":"com.docker.compose.project=shop"})"
        "\n"
        R"({"Name":"logs"})"
        "\n"
        R"({"Name":"","Driver":"x"})";
    const auto v = parse_volume_listing(run(output({{"VOLUMES", volumes + rc(0)},
                                                    {"USERS", "/web img data data\n/db img data"},
                                                    {"DF", df + rc(0)}})),
                                        kMarkers, 5);
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json(*v),
              R"({"volumes":[{"name":"data","driver":"local","mountpoint":"/var/lib/data",)"
              R"("compose_project":"shop","size_bytes":1500000,"containers":["db","web","web"]},)"
              R"({"name":"logs","driver":"","mountpoint":"","compose_project":null,)"
              R"("size_bytes":10000,"containers":[]}],"error":null,"dropped_rows":1,)"
              R"("sizes_error":null,"collected_at_ms":5})");
    const auto timed_out = parse_volume_listing(
        run(output({{"VOLUMES", volumes + rc(0)}, {"DF", df + rc(124)}})), kMarkers, 5);
    EXPECT_EQ(timed_out->sizes_error, "system df timed out after 60 s");
    EXPECT_EQ(timed_out->volumes[0].size_bytes, 1'500'000u);
    const auto df_failed = parse_volume_listing(
        run(output({{"VOLUMES", rc(2)}, {"DF", "  cannot df  " + rc(1)}}), "ls broke"), kMarkers,
        5);
    EXPECT_EQ(df_failed->sizes_error, "system df exited with status 1: cannot df");
    EXPECT_EQ(df_failed->error, "volume ls exited with status 2: ls broke");
}

// A row the engine prints with a raw control character (a tab inside a name is not JSON), or one
// that names nothing, is counted in every listing, never silently left out.
TEST(ContainerListings, RowsThatDoNotReadAreCountedInEveryListing) {
    const std::string tabbed = "{\"Name\":\"we\tb\",\"ID\":\"ab\",\"CPUPerc\":\"1%\"}";
    struct Case {
        std::string name;
        std::string rows;
        std::size_t shown;
        std::uint32_t dropped;
    };
    const auto shown_and_dropped = [&](std::string_view listing, const std::string& rows) {
        const auto out =
            output({{std::string(listing), rows + rc(0)}, {"USERS", ""}, {"DF", rc(0)}});
        if (listing == "STATS") {
            const auto s = parse_stats(run(out), kMarkers, 1);
            return std::pair(s->containers.size(), s->dropped_rows);
        }
        if (listing == "IMAGES") {
            const auto i = parse_image_listing(run(out), kMarkers, 1);
            return std::pair(i->images.size(), i->dropped_rows);
        }
        const auto v = parse_volume_listing(run(out), kMarkers, 1);
        return std::pair(v->volumes.size(), v->dropped_rows);
    };
    const Case cases[] = {
        {"STATS",
         R"({"Name":"web","CPUPerc":"1%"})"
         "\n" +
             tabbed + "\n{}",
         1, 2},
        {"IMAGES",
         R"({"ID":"sha256:aa","Repository":"web"})"
         "\n" +
             tabbed + "\n{}",
         1, 2},
        {"VOLUMES",
         R"({"Name":"data"})"
         "\n" +
             tabbed + "\n{}",
         1, 2},
        {"VOLUMES", "[" + tabbed + "]", 0, 1},
        {"IMAGES", "", 0, 0},
    };
    for (const auto& c : cases) {
        const auto [shown, dropped] = shown_and_dropped(c.name, c.rows);
        EXPECT_EQ(shown, c.shown) << c.name << ": " << c.rows;
        EXPECT_EQ(dropped, c.dropped) << c.name << ": " << c.rows;
    }
}

TEST(DanglingRemoval, Ids) {
    const std::string a64(64, 'a');
    EXPECT_FALSE(removal_script({}).script);
    EXPECT_EQ(removal_script({}).message, "image ids: choose 1 to 500 dangling images");
    EXPECT_FALSE(removal_script(Strings(501, a64)).script);
    EXPECT_TRUE(removal_script(Strings(500, a64)).script);
    EXPECT_EQ(removal_script({std::string(64, 'A')}).message,
              "image ids must be full image ids (64 hex digits)");
    EXPECT_FALSE(removal_script({a64.substr(1)}).script);
    const auto ok = removal_script({" sha256:" + a64 + " "});
    ASSERT_TRUE(ok.script);
    EXPECT_NE(ok.script->find("for id in '" + a64 + "'; do"), std::string::npos);
    EXPECT_EQ(short_ids({"sha256:" + a64, "abc"}), "aaaaaaaaaaaa abc");
}

TEST(Compose, MaskSecrets) {
    const std::string m(kMask);
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  POSTGRES_PASSWORD: hunter2", "  POSTGRES_PASSWORD: " + m},
        {"      - API_TOKEN=abc", "      - API_TOKEN=" + m},
        {"  \"DB_PASS\": \"x\"", "  \"DB_PASS\": " + m},
        {"    image: nginx:1.25", "    image: nginx:1.25"},
        {"  SECRET_KEY:", "  SECRET_KEY:"},
        {"  SECRET_KEY :x", "  SECRET_KEY :x"},
        {"plain line", "plain line"},
        {"a: b\r\nTOKEN=1\r\n", "a: b\nTOKEN=" + m},
        {"  private_key: |\n    line1\n\n    line2\n  next: 1\n  AUTH: >\n   x",
         "  private_key: " + m + "\n    " + m + "\n\n    " + m + "\n  next: 1\n  AUTH: " + m +
             "\n   " + m},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_compose_secrets(c.in), c.out) << c.in;
}

TEST(Compose, ScriptsAndChecks) {
    const auto up = compose_script("up", "shop", {"/srv/shop/compose.yml"},
                                   std::string("/srv/shop"), std::string("web"));
    ASSERT_TRUE(up.script);
    EXPECT_TRUE(up.script->ends_with(
        "\n\"$@\" -p 'shop' --project-directory '/srv/shop' -f '/srv/shop/compose.yml' up -d "
        "--no-deps 'web'"));
    struct Case {
        std::string action, project;
        Strings files;
        std::optional<std::string> dir, service;
        std::string message;
    };
    const Case cases[] = {
        {"down", "shop", {"/a"}, {}, {}, "unknown compose action: down"},
        {"up",
         "-shop",
         {"/a"},
         {},
         {},
         "project must be a Compose project name (letters, digits and _.-)"},
        {"up",
         std::string(256, 'p'),
         {"/a"},
         {},
         {},
         "project must be a Compose project name (letters, digits and _.-)"},
        {"up",
         "shop",
         {"/a"},
         {},
         std::string("we b"),
         "service must be a Compose service name (letters, digits and _.-)"},
        {"up", "shop", {}, {}, {}, "config files: the project needs 1 to 16 compose files"},
        {"up",
         "shop",
         Strings(17, "/a"),
         {},
         {},
         "config files: the project needs 1 to 16 compose files"},
        {"up",
         "shop",
         {"/a"},
         std::string("rel"),
         {},
         "working directory must be an absolute path without control characters"},
        {"up",
         "shop",
         {"rel.yml"},
         {},
         {},
         "config files must be an absolute path without control characters"},
    };
    for (const auto& c : cases) {
        const auto r = compose_script(c.action, c.project, c.files, c.dir, c.service);
        EXPECT_FALSE(r.script) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
    EXPECT_EQ(validate_path("/ok"), std::nullopt);
    EXPECT_TRUE(validate_path(""));
    EXPECT_TRUE(validate_path("/" + std::string(4096, 'a')));
    EXPECT_TRUE(validate_path("/a\x7f"));
    EXPECT_TRUE(validate_path("/a\xC2\x85"));
    EXPECT_EQ(validate_path("/caf\xC3\xA9"), std::nullopt);
    EXPECT_FALSE(compose_needs_production_confirmation("pull"));
}

TEST(Compose, ServiceStatus) {
    const std::string containers =
        "/b sha256:i1 2 running img:b healthy\n/a i2 x EXITED img:a1\n/a i3 1 running img:a2 "
        "Healthy\nshort 1 2 3\n";
    const std::string images =
        "sha256:i1 sha256:i1 [\"img@sha256:d1\"]\nimg:a1 i2 null\nimg:x \nlone\n";
    const auto s = parse_service_listing(
        run(output({{"CONTAINERS", containers + rc(0)}, {"IMAGES", images}})), kMarkers, 6);
    ASSERT_TRUE(s);
    EXPECT_EQ(to_json(*s),
              R"({"containers":[{"name":"a","image_id":"i2","restart_count":0,"state":"exited",)"
              R"("health":null},{"name":"a","image_id":"i3","restart_count":1,"state":"running",)"
              R"("health":null},{"name":"b","image_id":"i1","restart_count":2,"state":"running",)"
              R"("health":"healthy"}],"image_ref":"img:a1","images":[{"reference":"sha256:i1",)"
              R"("id":"i1","repo_digests":["img@sha256:d1"]},{"reference":"img:a1","id":"i2",)"
              R"("repo_digests":[]}],"error":null,"collected_at_ms":6})");
    const auto failed =
        parse_service_listing(run(output({{"CONTAINERS", rc(1)}}), "err"), kMarkers, 6);
    EXPECT_EQ(failed->error, "ps exited with status 1: err");
    EXPECT_EQ(failed->image_ref, std::nullopt);
}

TEST(ImageUpdates, Statuses) {
    const std::string d1 = "sha256:" + std::string(64, '1');
    const std::string d2 = "sha256:" + std::string(64, '2');
    const Strings rows = {
        row("use", {Q("/web"), Q("nginx:1"), Q("sha256:n1")}),
        row("use", {Q("api"), Q("nginx:1"), Q("n1")}),
        row("use", {Q("four"), Q("fields"), Q("here"), Q("x")}),
        row("use", {"/bare", Q("nginx:1"), Q("n1")}),
        row("image", {Q("nginx:1"), Q("sha256:n1"), "[\"nginx@" + d1 + "\"]"}),
        row("remote", {Q("nginx:1"), d1}),
        row("image", {Q("app:2"), Q("a2"), "[\"app@" + d1 + "\"]"}),
        row("remote", {Q("app:2"), d2}),
        row("image", {Q("pinned@sha256:abc"), Q("p1"), "[\"pinned@sha256:abc\"]"}),
        row("image", {Q("local:1"), Q("l1"), "null"}),
        row("image", {Q("empty:1"), Q("e1"), "[]"}),
        row("image", {Q("nodigest:1"), Q("n2"), "[\"nodigest@" + d1 + "\"]"}),
        row("remote", {Q("nodigest:1"), ""}),
        row("image", {Q("err:1"), Q("e2"), "[\"err@" + d1 + "\"]"}),
        row("error", {Q("err:1")}),
        row("image", {Q("slow:1"), Q("s1"), "[\"slow@" + d1 + "\"]"}),
        row("error", {Q("slow:1"), "timed out after 20 s"}),
        row("image", {Q("silent:1"), Q("s2"), "[\"silent@" + d1 + "\"]"}),
        row("error", {Q("unknown:1"), "x"}),
        row("image", {Q("noid")}),
        "bogus row",
    };
    const auto images = parse_updates(rows, "imagetools");
    struct Want {
        std::string reference, status;
        std::optional<std::string> detail;
    };
    const Want want[] = {
        {"nginx:1", "up_to_date", std::nullopt},
        {"app:2", "update_available", std::nullopt},
        {"pinned@sha256:abc", "pinned", std::nullopt},
        {"local:1", "local", std::nullopt},
        {"empty:1", "local", std::nullopt},
        {"nodigest:1", "failed", "docker buildx imagetools printed no digest"},
        {"err:1", "failed", "the registry lookup failed"},
        {"slow:1", "failed", "timed out after 20 s"},
        {"silent:1", "failed", "the registry lookup gave no answer"},
    };
    ASSERT_EQ(images.size(), std::size(want));
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(images[i].reference, want[i].reference);
        EXPECT_EQ(images[i].status, want[i].status) << want[i].reference;
        EXPECT_EQ(images[i].detail, want[i].detail) << want[i].reference;
    }
    EXPECT_EQ(images[0].containers, (Strings{"api", "web"}));
    EXPECT_EQ(images[0].registry_digest, d1);
    EXPECT_EQ(images[1].registry_digest, d2);
    // Podman: no tool, nothing is looked up.
    EXPECT_EQ(
        parse_updates({row("image", {Q("app:2"), Q("a2"), "[\"app@" + d1 + "\"]"})}, "none")[0]
            .status,
        "unavailable");
    // Two images under one reference: each lookup belongs to the image printed before it.
    const auto twice = parse_updates(
        {row("image", {Q("r:1"), Q("old"), "[\"r@" + d2 + "\"]"}), row("remote", {Q("r:1"), d1}),
         row("image", {Q("r:1"), Q("new"), "[\"r@" + d1 + "\"]"}), row("remote", {Q("r:1"), d1})},
        "imagetools");
    EXPECT_EQ(twice[0].status, "update_available");
    EXPECT_EQ(twice[1].status, "up_to_date");

    // A hostile engine's names hold spaces, tabs, quotes and line feeds; each field stays whole.
    const std::string odd = "evil image:with spaces\t\"x\"\n";
    const auto hostile =
        parse_updates({row("use", {Q("/bad name\x1b[31m"), Q(odd), Q("sha256:e1")}),
                       row("image", {Q(odd), Q("sha256:e1"), "[\"evil@" + d1 + "\"]"}),
                       row("remote", {Q(odd), d1})},
                      "imagetools");
    ASSERT_EQ(hostile.size(), 1u);
    EXPECT_EQ(hostile[0].reference, odd);
    EXPECT_EQ(hostile[0].image_id, "e1");
    EXPECT_EQ(hostile[0].status, "up_to_date");
    EXPECT_EQ(hostile[0].containers, (Strings{"bad name\x1b[31m"}));
    // Not a reference: no lookup was made, and the row says why.
    const auto unasked =
        parse_updates({row("image", {Q(odd), Q("e1"), "[\"evil@" + d1 + "\"]"})}, "imagetools");
    EXPECT_EQ(unasked[0].status, "failed");
    EXPECT_EQ(unasked[0].detail, "not a reference a registry can be asked about");
}

TEST(ImageUpdates, Manifest) {
    const std::string d1 = "sha256:" + std::string(64, '1');
    struct Case {
        std::string payload;
        std::string status;
        std::optional<std::string> registry, detail;
    };
    const Case cases[] = {
        {R"({"Descriptor":{"digest":")" + d1 + R"("}})", "up_to_date", d1, std::nullopt},
        {R"({"Descriptor":{"digest":"sha256:ff"}})", "update_available", "sha256:ff", std::nullopt},
        {R"([{"Descriptor":{"digest":"sha256:ff"},"SchemaV2Manifest":{"config":{"digest":"sha256:img"}}},)"
         R"({"Descriptor":{"digest":"sha256:ee"}}])",
         "up_to_date", std::nullopt, std::nullopt},
        {R"([{"OCIManifest":{"config":{"digest":"sha256:other"}}}])", "update_available",
         std::nullopt, std::nullopt},
        {"not json", "failed", std::nullopt, "docker manifest inspect printed no JSON"},
        {R"({"x":1})", "failed", std::nullopt, "docker manifest inspect printed no digest"},
    };
    for (const auto& c : cases) {
        ImageUpdate u{.reference = "r", .image_id = "img", .local_digests = {"r@" + d1}};
        apply_manifest(u, c.payload);
        EXPECT_EQ(u.status, c.status) << c.payload;
        EXPECT_EQ(u.registry_digest, c.registry) << c.payload;
        EXPECT_EQ(u.detail, c.detail) << c.payload;
    }
    EXPECT_EQ(repo_digests(" null "), Strings{});
    EXPECT_EQ(repo_digests("[\"a@b\"]"), Strings{"a@b"});
    EXPECT_EQ(repo_digests("[oops"), Strings{});
    EXPECT_FALSE(has_digest({"nodigest"}, "nodigest"));
    EXPECT_TRUE(has_digest({"a@b@c"}, "c"));
}

TEST(ImageUpdates, CacheWindow) {
    DockerUpdates u;
    u.checked_at_ms = 1'000'000;
    remember_updates("cache-s1", u);
    EXPECT_TRUE(cached_updates("cache-s1", 1'000'000 + 21'599'999));
    EXPECT_TRUE(cached_updates("cache-s1", 1'000'000)->cached);
    EXPECT_FALSE(cached_updates("cache-s1", 1'000'000 + 21'600'000));
    EXPECT_FALSE(cached_updates("cache-s1", 999'999));  // a time in the future counts as old
    DockerUpdates failed = u;
    failed.error = "ps exited";
    failed.checked_at_ms = 5;
    remember_updates("cache-s1", failed);  // not stored, and the older entry stays
    EXPECT_EQ(cached_updates("cache-s1", 1'000'001)->checked_at_ms, 1'000'000);
    forget_updates("cache-s1");
    EXPECT_FALSE(cached_updates("cache-s1", 1'000'001));
    forget_updates("cache-s1");
}

// Outputs of Debian's Podman 4.3 as this machine printed them: a pretty-printed array over many
// lines for each listing, images named in Names without Repository, Tag or Dangling.
std::string podman_output(const std::string& name) {
    std::ifstream in(std::string(KLV_CONTAINER_OUTPUTS) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PodmanOutputs, ListingsOfARealPodman) {
    const auto inv =
        parse_inventory(run(output({{"ENGINE", "podman"},
                                    {"VERSION", podman_output("podman_version.txt") + rc(0)},
                                    {"PS", podman_output("podman_ps.txt") + rc(0)}})),
                        kMarkers, 1);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->version, "4.3.1");
    ASSERT_EQ(inv->containers.size(), 2u);
    std::map<std::string, std::string> states;
    for (const auto& c : inv->containers)
        states[c.name] = c.state;
    EXPECT_EQ(states,
              (std::map<std::string, std::string>{{"idle", "created"}, {"web", "running"}}));
    ASSERT_EQ(inv->compose_projects.size(), 1u);
    EXPECT_EQ(inv->compose_projects[0].name, "shop");
    EXPECT_EQ(inv->compose_projects[0].services, Strings{"web"});

    const auto images = parse_image_listing(
        run(output({{"IMAGES", podman_output("podman_images.txt") + rc(0)}})), kMarkers, 1);
    ASSERT_TRUE(images);
    ASSERT_EQ(images->images.size(), 2u);
    int dangling = 0;
    for (const auto& i : images->images) {
        EXPECT_EQ(i.id.size(), 64u);
        EXPECT_FALSE(i.created.empty());
        if (i.dangling) {
            ++dangling;
            EXPECT_EQ(i.repository + ":" + i.tag, "<none>:<none>");
        } else {
            EXPECT_EQ(i.repository + ":" + i.tag, "localhost/bb:1");
        }
    }
    EXPECT_EQ(dangling, 1);

    const auto volumes = parse_volume_listing(
        run(output({{"VOLUMES", podman_output("podman_volumes.txt") + rc(0)}, {"DF", rc(0)}})),
        kMarkers, 1);
    ASSERT_TRUE(volumes);
    ASSERT_EQ(volumes->volumes.size(), 1u);
    EXPECT_EQ(volumes->volumes[0].name, "data");
    EXPECT_EQ(volumes->volumes[0].driver, "local");
    EXPECT_EQ(volumes->volumes[0].compose_project, std::nullopt);
}

}  // namespace
}  // namespace klv::docker_inventory
