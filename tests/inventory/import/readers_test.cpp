// Edge cases of the single readers, through the whole preview.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "import_test_support.hpp"

namespace klv::commands::servers::inventory_import {
namespace {

std::vector<ImportCandidate> read(const std::string& text) {
    auto p = preview(text);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    return p ? p->candidates : std::vector<ImportCandidate>{};
}

std::vector<std::string> names(const std::vector<ImportCandidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs)
        out.push_back(c.name);
    return out;
}

std::vector<std::optional<std::string>> problems(const std::vector<ImportCandidate>& cs) {
    std::vector<std::optional<std::string>> out;
    for (const auto& c : cs)
        out.push_back(c.problem);
    return out;
}

TEST(ImportCsv, QuotesRowsAndColumns) {
    const auto cs = read(
        "Name,Host,Port,Protocol,Host\r\n"
        "\"a, \"\"b\"\"\",10.0.0.1,,rdp,ignored\r\n"
        ",,,\r\n"
        "\"multi\nline\",10.0.0.2\r\n"
        "web,,22\r\n"
        ",10.0.0.9,abc\r\n"
        "x\"y\"z,\"10.0.0.3\"tail,\"2222");
    ASSERT_EQ(cs.size(), 5u);
    EXPECT_EQ(cs[0].name, "a, \"b\"");
    EXPECT_EQ(cs[0].protocol, "ssh");  // a generic sheet's protocol column is not read
    EXPECT_EQ(cs[0].port, 22);
    EXPECT_EQ(cs[1].name, "multi\nline");
    EXPECT_EQ(cs[2].name, "web");
    EXPECT_EQ(cs[2].problem, "row 4 has no host");
    EXPECT_EQ(cs[3].name, "10.0.0.9");
    EXPECT_EQ(cs[3].problem, "port abc is not between 1 and 65535");
    EXPECT_EQ(cs[4].name, "x\"y\"z");
    EXPECT_EQ(cs[4].host, "10.0.0.3tail");
    EXPECT_EQ(cs[4].port, 2222);  // an unclosed quote ends with the text
}

// The 8 KiB folder limit holds wherever a reader sets a folder.
TEST(ImportFolders, LongFolderPathsAreProblems) {
    const std::string long_path(8193, 'f');
    const std::string fits(8192, 'f');
    const std::string message = "its folder path is longer than 8 KiB";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"csv", "host,group\nh," + long_path + "\n"},
        {"winscp", "[Sessions\\" + long_path + "/site]\nHostName=h\n"},
        {"azure",
         R"([{"name": "vm", "publicIps": "1.2.3.4", "resourceGroup": ")" + long_path + R"("}])"},
        {"mobaxterm", "[Bookmarks]\nSubRep=" + long_path + "\ns=#109#0%h%22#x#0# #-1\n"},
        {"rdm",
         "<RDMExport><Connections><Connection><ConnectionType>VNC</ConnectionType><Url>h</Url>"
         "<Group>" +
             long_path + "</Group></Connection></Connections></RDMExport>"},
    };
    for (const auto& [format, file] : files) {
        SCOPED_TRACE(format);
        const auto cs = read(file);
        ASSERT_EQ(cs.size(), 1u);
        EXPECT_EQ(cs[0].problem, message);
        EXPECT_EQ(cs[0].group_name, std::nullopt);
    }
    // The limit counts the path as written, before it is trimmed.
    const auto ok = read("host,group\nh," + fits + "\nh2, " + fits + "\n");
    ASSERT_EQ(ok.size(), 2u);
    ASSERT_TRUE(ok[0].group_name.has_value());
    EXPECT_EQ(ok[0].group_name->size(), 8192u);
    EXPECT_EQ(ok[0].problem, std::nullopt);
    EXPECT_EQ(ok[1].problem, message);
}

TEST(ImportCsv, HeaderOnlyAndTheRowCap) {
    EXPECT_TRUE(read("host;user\n").empty());
    std::string sheet = "host,name\n";
    for (int i = 0; i < 2300; ++i)
        sheet += fmt::format("10.0.{}.{},n{}\n", i / 250, i % 250, i);
    const auto cs = read(sheet);
    ASSERT_EQ(cs.size(), 2000u);
    EXPECT_EQ(cs.back().name, "n1999");
    // The rows past the cap are counted: blank lines are no rows, a quoted line feed is inside
    // its row.
    sheet += "\n \n10.9.9.9,\"two\nlines\"\n";
    const auto capped = preview(sheet);
    ASSERT_TRUE(capped) << capped.error();
    EXPECT_EQ(capped->candidates.size(), 2000u);
    EXPECT_EQ(capped->left_out, 301u);
    // A sheet of 3,000 rows: 2,000 offered, 1,000 said to be left out; a small one leaves none.
    std::string big = "host,name\n";
    for (int i = 0; i < 3000; ++i)
        big += fmt::format("10.1.{}.{},m{}\n", i / 250, i % 250, i);
    const auto previewed = preview(big);
    ASSERT_TRUE(previewed) << previewed.error();
    EXPECT_EQ(previewed->candidates.size(), 2000u);
    EXPECT_EQ(previewed->left_out, 1000u);
    EXPECT_NE(to_json(*previewed).find("\"left_out\":1000"), std::string::npos);
    EXPECT_EQ(preview("host,name\n10.0.0.1,a\n")->left_out, 0u);
}

TEST(ImportCsv, TermiusProtocolsAndKeys) {
    const auto cs = read(
        "Label,Hostname/IP,Protocol,Port,Key\n"
        "t,h1,Telnet,,/k\n"
        "t2,h2,TELNET,2323,\n"
        "s,h3,,,/k\n"
        "m,h4,Mosh,bad,\n");
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(std::pair(cs[0].protocol, cs[0].port),
              std::pair(std::string("telnet"), std::uint16_t{23}));
    EXPECT_EQ(cs[1].port, 2323);
    EXPECT_EQ(cs[2].private_key_path, std::nullopt);
    EXPECT_EQ(cs[3].problem, "port bad is not between 1 and 65535");
}

// Host names and problems of one pattern under a group header.
struct Expansion {
    std::vector<std::string> names;
    std::optional<std::string> problem;
};

Expansion expand_line(const std::string& line) {
    Expansion e;
    for (const auto& c : read("[g]\n" + line + "\n")) {
        if (c.problem && c.problem->starts_with("the host"))
            e.problem = c.problem;
        else
            e.names.push_back(c.name);
    }
    return e;
}

TEST(ImportAnsible, HostRanges) {
    const auto malformed = [](std::string p) {
        return "the host pattern " + p +
               " has a range that cannot be expanded (several ranges, or a reversed, unclosed or "
               "malformed one); list its hosts one by one";
    };
    const auto too_large = [](std::string p) {
        return "the host range in " + p +
               " is too large to expand (at most 8 digits of zero padding and 1024 KiB of host "
               "names and the variables on their line); list its hosts one by one";
    };
    struct Case {
        std::string line;
        std::vector<std::string> names;
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {"web[001:3]", {"web001", "web002", "web003"}, {}},
        {"web[0:2]", {"web0", "web1", "web2"}, {}},
        {"web[1:10:3].x", {"web1.x", "web4.x", "web7.x", "web10.x"}, {}},
        {"db-[a:e:2]", {"db-a", "db-c", "db-e"}, {}},
        {"h[Y:b]", {"hY", "hZ", "h[", "h\\", "h]", "h^", "h_", "h`", "ha", "hb"}, {}},
        {"web[10:1]", {}, malformed("web[10:1]")},
        {"db-[c:a]", {}, malformed("db-[c:a]")},
        {"web[1:3", {}, malformed("web[1:3")},
        {"web[1:3]x[1:2]", {}, malformed("web[1:3]x[1:2]")},
        {"web[1]", {}, malformed("web[1]")},
        {"web[1:3:0]", {}, malformed("web[1:3:0]")},
        {"web[1:3:-1]", {}, malformed("web[1:3:-1]")},
        {"web[a:bb]", {}, malformed("web[a:bb]")},
        {"web[1:2:3:4]", {}, malformed("web[1:2:3:4]")},
        {"web[000000001:2]", {}, too_large("web[000000001:2]")},
        {"web[00000001:2]", {"web00000001", "web00000002"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Expansion e = expand_line(c.line);
        EXPECT_EQ(e.names, c.names);
        EXPECT_EQ(e.problem, c.problem);
    }
    const Expansion wide = expand_line("web[1:100000]");
    EXPECT_EQ(wide.names.size(), 2000u);
    EXPECT_EQ(wide.names.back(), "web2000");
    EXPECT_EQ(wide.problem, std::nullopt);
}

TEST(ImportAnsible, TheExpansionBudgetIsSharedByTheFile) {
    const std::string a(300, 'a'), b(300, 'b'), c(300, 'c'), e(300, 'e');
    // a and b spend about 545 KB of the 1 MiB; c would need 610 KB and is refused before any
    // name is made, which leaves the budget for q and e.
    const auto cs = read("[g]\n" + a + "[1:900]\n" + b + "[1:900]\n" + c + "[1:2000]\nq[1:2]\n" +
                         e + "[1:150]\n");
    ASSERT_EQ(cs.size(), 1953u);
    EXPECT_EQ(cs[1800].name, "q1");
    EXPECT_EQ(cs[1951].name, e + "150");
    ASSERT_TRUE(cs[1952].problem.has_value());
    EXPECT_TRUE(cs[1952].problem->starts_with("the host range in " + c + "[1:2000] is too large"));
}

TEST(ImportAnsible, VariablesGroupsAndLineRules) {
    const auto cs = read(
        "before\n"
        "[web]\n"
        "h1 ansible_host=10.0.0.5 ansible_port=2222 ansible_user='deploy'\n"
        "h2#x # comment\n"
        "h3 ; comment\n"
        "h4:2222 ansible_ssh_user=\"quoted\" other=1\n"
        "h5 ansible_connection=local\n"
        "h6 ansible_port=0\n"
        "[db]\n"
        "h1\n"
        "h7 ansible_ssh_host=10.0.0.7 ansible_host=\n"
        "[web:vars]\n"
        "ansible_user=webuser\n"
        "ansible_private_key_file=/k/web\n"
        "[db:vars]\n"
        "ansible_user=dbuser\n"
        "ansible_ssh_private_key_file=/k/db\n"
        "[a:children]\n"
        "b\n"
        "[c:children]\n"
        "b\n"
        "[a:vars]\n"
        "ansible_port=1001\n"
        "ansible_user=from-a\n"
        "[c:vars]\n"
        "ansible_port=1003\n"
        "ansible_user=from-c\n"
        "[b:vars]\n"
        "ansible_user=from-b\n"
        "[b]\n"
        "h8\n"
        "[ spaced ]\n"
        "h9\n");
    ASSERT_EQ(names(cs), (std::vector<std::string>{"before", "h1", "h2#x", "h3", "h4", "h6", "h7",
                                                   "h8", "h9"}));
    EXPECT_EQ(cs[0].group_name, std::nullopt);
    EXPECT_EQ(cs[0].tags, std::vector<std::string>{"ansible"});
    // h1: listed under web, then db; db's values win, the host's own line wins over both.
    EXPECT_EQ(cs[1].host, "10.0.0.5");
    EXPECT_EQ(cs[1].port, 2222);
    EXPECT_EQ(cs[1].username, "deploy");
    EXPECT_EQ(cs[1].private_key_path, "/k/db");
    EXPECT_EQ(cs[1].group_name, "web");
    EXPECT_EQ(cs[1].tags, (std::vector<std::string>{"ansible", "web", "db"}));
    EXPECT_EQ(cs[2].username, "webuser");
    EXPECT_EQ(cs[4].host, "h4");
    EXPECT_EQ(cs[4].port, 2222);
    EXPECT_EQ(cs[4].username, "webuser");  // ansible_user comes before ansible_ssh_user
    EXPECT_EQ(cs[5].problem, "port 0 is not between 1 and 65535");
    EXPECT_EQ(cs[6].host, "10.0.0.7");
    // b is a child of a and then of c: the first-declared parent wins, b's own value beats both.
    EXPECT_EQ(cs[7].port, 1001);
    EXPECT_EQ(cs[7].username, "from-b");
    EXPECT_EQ(cs[8].group_name, " spaced ");
}

// Ports in host patterns and values Ansible fills in when it runs, in both forms.
TEST(ImportAnsible, PortsOfPatternsAndTemplatedValues) {
    struct Case {
        std::string ini;
        std::string yaml;  // the same hosts under a group g, when the form can say it
        std::vector<std::string> names;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> problem;
    };
    const std::string template_problem = "uses an Ansible template: {{ myhost }}";
    const std::vector<Case> cases = {
        {"centos1:2222 ansible_user=root",
         "centos1:2222: {ansible_user: root}",
         {"centos1"},
         "centos1",
         2222,
         {}},
        {"centos1:2222 ansible_port=2200",
         "centos1:2222: {ansible_port: 2200}",
         {"centos1"},
         "centos1",
         2200,
         {}},
        {"[fd00::7]:2222", "'[fd00::7]:2222':", {"fd00::7"}, "fd00::7", 2222, {}},
        {"fd00::7", "fd00::7:", {"fd00::7"}, "fd00::7", 22, {}},
        {"fe80::1%eth0", "fe80::1%eth0:", {"fe80::1%eth0"}, "fe80::1%eth0", 22, {}},
        {"[fd00::7]", "", {"fd00::7"}, "fd00::7", 22, {}},
        {"10.0.0.1:2200", "10.0.0.1:2200:", {"10.0.0.1"}, "10.0.0.1", 2200, {}},
        {"web[1:2]:2200", "web[1:2]:2200:", {"web1", "web2"}, "web2", 2200, {}},
        {"h:ssh", "h:ssh:", {"h"}, "h", 22, "port ssh is not between 1 and 65535"},
        {"h ansible_host=\"{{ myhost }}\"",
         "h: {ansible_host: '{{ myhost }}'}",
         {"h"},
         "{{ myhost }}",
         22,
         template_problem},
        {"h ansible_user=\"{% if a %}x{% endif %}\"",
         "h: {ansible_user: '{% if a %}x{% endif %}'}",
         {"h"},
         "h",
         22,
         "uses an Ansible template: {% if a %}x{% endif %}"},
        {"'{{ myhost }}'",
         "'{{ myhost }}':",
         {"{{ myhost }}"},
         "{{ myhost }}",
         22,
         template_problem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        std::vector<std::string> files = {"[g]\n" + c.ini + "\n"};
        if (!c.yaml.empty()) files.push_back("g:\n  hosts:\n    " + c.yaml + "\n");
        for (const auto& file : files) {
            SCOPED_TRACE(file);
            const auto cs = read(file);
            EXPECT_EQ(names(cs), c.names);
            if (cs.empty()) continue;
            EXPECT_EQ(cs.back().host, c.host);
            EXPECT_EQ(cs.back().port, c.port);
            EXPECT_EQ(cs.back().problem, c.problem);
            EXPECT_EQ(cs.back().group_name, "g");
        }
    }
    // Group variables are templated as often as host ones.
    const auto group = read("[g]\nh1\nh2\n[g:vars]\nansible_host={{ myhost }}\n");
    EXPECT_EQ(problems(group),
              (std::vector<std::optional<std::string>>{template_problem, template_problem}));
}

// What only the YAML form can write: nested children, merge keys and anchors, lists of hosts,
// values that are no text, and files that are YAML but no inventory.
TEST(ImportAnsible, YamlInventories) {
    const auto vm = read(
        "virtualmachines:\n  hosts:\n    vm01:\n      ansible_host: 192.0.2.50\n"
        "    vm02:\n      ansible_host: 192.0.2.51\n      ansible_user: admin\n");
    ASSERT_EQ(names(vm), (std::vector<std::string>{"vm01", "vm02"}));
    EXPECT_EQ(vm[0].host, "192.0.2.50");
    EXPECT_EQ(vm[0].group_name, "virtualmachines");
    EXPECT_EQ(vm[1].username, "admin");

    const auto shaped = read(R"(---
defaults: &defaults
  ansible_user: base
  ansible_port: 2200
all:
  vars:
    ansible_ssh_private_key_file: /k/all
  children:
    web:
      vars:
        <<: *defaults
        ansible_user: web
      hosts:
        w1:
        w2: {<<: [{ansible_port: 1}, {ansible_port: 2, ansible_host: 10.0.0.2}]}
      children:
        edge:
          hosts: [e1, e2]
    other: &other
      hosts:
        o1: {ansible_host: [a, b]}
        o2:
        local: {ansible_connection: local}
    again: *other
ungrouped:
  hosts:
    u1:
)");
    ASSERT_EQ(names(shaped), (std::vector<std::string>{"w1", "w2", "e1", "e2", "o1", "o2", "u1"}));
    EXPECT_EQ(shaped[0].username, "web");
    EXPECT_EQ(shaped[0].port, 2200);
    EXPECT_EQ(shaped[0].private_key_path, "/k/all");
    EXPECT_EQ(shaped[1].port, 1);  // of merged mappings the first wins
    EXPECT_EQ(shaped[1].host, "10.0.0.2");
    EXPECT_EQ(shaped[2].group_name, "edge");
    EXPECT_EQ(shaped[2].username, "web");  // inherited from the parent group
    EXPECT_EQ(shaped[4].problem,
              "its ansible_host in the inventory is a list or a mapping, not a text");
    EXPECT_EQ(shaped[5].tags, (std::vector<std::string>{"ansible", "other", "again"}));
    EXPECT_EQ(shaped[6].group_name, std::nullopt);

    // YAML that is no inventory is refused, never read line by line as INI.
    for (const std::string text : {"ansible_user: deploy\nansible_host: 10.0.0.1\n",
                                   "- hosts: all\n  tasks: []\n  vars: {ansible_user: x}\n"}) {
        SCOPED_TRACE(text);
        auto p = preview(text);
        ASSERT_FALSE(p.has_value());
        EXPECT_TRUE(p.error().starts_with("the file is not a supported inventory")) << p.error();
    }
    auto broken = preview("all:\n  hosts:\n    web1: {ansible_host: 10.0.0.1\n");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("the Ansible inventory cannot be read as YAML: "))
        << broken.error();
    EXPECT_NE(broken.error().find(" at line "), std::string::npos) << broken.error();
}

// Anchors reused without end, a group that contains itself and deep nesting all stay bounded.
TEST(ImportAnsible, HostileYamlStaysBounded) {
    std::string bomb = "all:\n  children:\n    g0: &g0\n      hosts: {h1: , h2: }\n";
    for (int i = 1; i < 40; ++i)
        bomb += fmt::format("    g{}: &g{}\n      children: {{a{}: *g{}, b{}: *g{}}}\n", i, i, i,
                            i - 1, i, i - 1);
    const auto cs = read(bomb);
    EXPECT_EQ(names(cs), (std::vector<std::string>{"h1", "h2"}));

    const auto loop =
        read("all:\n  children:\n    g: &g\n      hosts: {h: }\n      children: {g2: *g}\n");
    EXPECT_EQ(names(loop), (std::vector<std::string>{"h"}));

    std::string deep = "all:\n  vars:\n    x: ";
    for (int i = 0; i < 5000; ++i)
        deep += "[";
    auto p = preview(deep + "\n  hosts: {h: }\n");
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().starts_with("the Ansible inventory cannot be read as YAML: "))
        << p.error();
}

TEST(ImportAnsible, ColonHeadersAndTheCap) {
    const auto colon = read("[a:b]\nh\n");
    ASSERT_EQ(colon.size(), 1u);
    EXPECT_EQ(colon[0].group_name, "a:b");

    std::string many = "[g]\nh[1:2000]\nbad[1:\nworse[9:1]\n";
    const auto capped = read(many);
    ASSERT_EQ(capped.size(), 2000u);  // the problem entries come after the hosts and are cut
    EXPECT_EQ(capped.back().name, "h2000");
    EXPECT_EQ(capped.back().problem, std::nullopt);
}

TEST(ImportAnsible, QuotesAndTheSizeLimit) {
    const std::string long_user(8200, 'u');
    const auto cs = read("[g]\nh2 ansible_user='x y\n\"h 3\" ansible_user=" + long_user + "\n");
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].username, "x y");
    EXPECT_EQ(cs[1].name, "h 3");
    EXPECT_EQ(cs[1].host, "");
    EXPECT_EQ(cs[1].username, "");
    EXPECT_EQ(cs[1].problem,
              "its address, user, key file, port, connection and group names in the inventory are "
              "longer than 8 KiB together");
}

std::string mremoteng(const std::string& nodes, const std::string& root_attrs = "") {
    return "<?xml version=\"1.0\"?><Connections Name=\"Connections\"" + root_attrs + ">" + nodes +
           "</Connections>";
}

std::string node(const std::string& name, const std::string& protocol,
                 const std::string& tunnel = "", const std::string& extra = "") {
    return "<Node Name=\"" + name + "\" Type=\"Connection\" Hostname=\"" + name +
           ".example\" Protocol=\"" + protocol + "\" SSHTunnelConnectionName=\"" + tunnel + "\" " +
           extra + "/>";
}

TEST(ImportMremoteng, TunnelsAreRoutesToConnectionsPlacedBeforeTheirUsers) {
    const auto chain =
        read(mremoteng(node("A", "SSH2", "B") + node("B", "SSH2", "C") + node("C", "SSH2")));
    ASSERT_EQ(names(chain), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(chain[1].route, std::vector<std::uint32_t>{0});
    EXPECT_EQ(chain[2].route, std::vector<std::uint32_t>{1});

    const auto loop = read(mremoteng(node("A", "SSH2", "B") + node("B", "SSH2", "A")));
    ASSERT_EQ(names(loop), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(loop[0].problem, "its SSH tunnels loop or nest more than 16 deep");
    EXPECT_EQ(
        loop[1].problem,
        "its bastion B.example cannot be imported: its SSH tunnels loop or nest more than 16 deep");

    const auto others =
        read(mremoteng(node("R", "RDP") + node("A", "SSH2", "R") + node("V", "VNC", "A") +
                       node("S", "SSH1") + node("Z", "SSH2", "S")));
    EXPECT_EQ(problems(others),
              (std::vector<std::optional<std::string>>{
                  std::nullopt, "its SSH tunnel \"R\" is not an SSH connection in this file",
                  "connects through the SSH tunnel \"A\", which Kelvantrim supports for SSH "
                  "connections only",
                  "uses SSH version 1, which current SSH clients no longer support",
                  "its bastion S.example cannot be imported: uses SSH version 1, which current SSH "
                  "clients no longer support"}));
}

TEST(ImportMremoteng, FoldersSkippedNodesAndProtocols) {
    const auto cs = read(mremoteng(
        "<Node Name=\"a\" Type=\"Container\"><Node Name=\" \" Type=\"container\">"
        "<Node Name=\"c\" Type=\"Container\">" +
        node("deep", " rdp ", "", "Port=\"0\" Domain=\"CORP\" Username=\"ann\"") +
        "</Node></Node></Node>" +
        "<Node Name=\"parent\" Type=\"Connection\" Hostname=\"p\" Protocol=\"SSH2\"><Node "
        "Name=\"child\" "
        "Type=\"Connection\" Hostname=\"c\"/></Node>" +
        "<Node Name=\"odd\" Type=\"Other\"><Node Name=\"inside\" Type=\"Connection\" "
        "Hostname=\"i\"/></Node>" +
        node("t", "telnet") + node("w", "PowerShell") + node("q", "Quantum") +
        "<Node Name=\"\" Type=\"Connection\" Hostname=\"\" Protocol=\"SSH2\" Port=\"x\"/>"));
    ASSERT_EQ(names(cs), (std::vector<std::string>{"deep", "parent", "t", "w", "q", ""}));
    EXPECT_EQ(cs[0].group_name, "a/c");
    EXPECT_EQ(cs[0].port, 3389);
    EXPECT_EQ(cs[0].username, "CORP\\ann");
    EXPECT_EQ(cs[2].port, 23);
    EXPECT_EQ(cs[3].problem, "uses PowerShell remoting, which Kelvantrim does not support");
    EXPECT_EQ(cs[4].problem, "uses mRemoteNG protocol Quantum, which Kelvantrim does not know");
    EXPECT_EQ(cs[5].problem, "no host name");
}

TEST(ImportMremoteng, EncryptionMalformedFilesAndTheCap) {
    auto encrypted = preview(mremoteng("", " FullFileEncryption=\"True\""));
    ASSERT_FALSE(encrypted.has_value());
    EXPECT_TRUE(encrypted.error().starts_with("this mRemoteNG file is encrypted as a whole"));
    EXPECT_TRUE(preview(mremoteng("", " FullFileEncryption=\"false\"")).has_value());
    auto broken = preview(mremoteng("<Node Name=x/>"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "the XML file is malformed");

    std::string many;
    for (int i = 0; i < 2001; ++i)
        many += node("n" + std::to_string(i), "SSH2");
    EXPECT_EQ(read(mremoteng(many)).size(), 2000u);
}

TEST(ImportPutty, PortsUsersAndSkippedSessions) {
    const std::string head = "Windows Registry Editor Version 5.00\n";
    auto session = [](const std::string& name, const std::string& values) {
        return "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\" + name + "]\n" +
               values;
    };
    const auto cs =
        read(head + session("a", "\"HostName\"=\"x@y@h\"\n\"PortNumber\"=\"+002222\"\n") +
             session("b", "\"HostName\"=\"h\"\n\"PortNumber\"=\"70000\"\n\"Protocol\"=\"\"\n") +
             session("c", "\"HostName\"=\"user@ \"\n") +
             session("d", "\"HostName\"=\"h\"\n\"Protocol\"=\"SSH\"\n") +
             session("e%25", "\"HostName\"=\"h\"\n\"UserName\"=\" spaced \"\n"));
    ASSERT_EQ(names(cs), (std::vector<std::string>{"a", "b", "e%"}));
    EXPECT_EQ(cs[0].username, "x@y");
    EXPECT_EQ(cs[0].host, "h");
    EXPECT_EQ(cs[0].port, 2222);
    EXPECT_EQ(cs[1].port, 22);  // a port out of range is passed over without a problem
    EXPECT_EQ(cs[1].problem, std::nullopt);
    EXPECT_EQ(cs[2].notes, "Imported from PuTTY session \"e%\".");
}

TEST(ImportMremoteng, ValuesKeepTheirNulCharacters) {
    const auto cs = read(mremoteng(node("a&#0;b", "SSH2", "", "Username=\"u&#0;\"")));
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].name, std::string("a\0b", 3));
    EXPECT_EQ(cs[0].username, std::string("u\0", 2));
    auto p = preview(mremoteng(node("a&#0;b", "SSH2")));
    ASSERT_TRUE(p.has_value());
    EXPECT_NE(to_json(*p).find(R"("name":"a\u0000b")"), std::string::npos);
}

std::string winscp_site(const std::string& name, const std::string& values) {
    return "[Sessions\\" + name + "]\n" + values;
}

TEST(ImportWinscp, SharedBastionsProtocolsAndTheCap) {
    const auto cs = read(
        winscp_site("a", "HostName=a\nTunnel=1\nTunnelHostName=Ops@Jump\nTunnelPortNumber=22\n") +
        winscp_site("b",
                    "HostName=b\nTunnel=1\nTunnelHostName=jump\nTunnelUserName="
                    "ops\nTunnelPortNumber=22\n") +
        winscp_site("c",
                    "HostName=c\nTunnel=1\nTunnelHostName=jump\nTunnelUserName="
                    "ops\nTunnelPortNumber=2200\n") +
        winscp_site("d", "HostName=d\nTunnel=1\nTunnelHostName= \nPortNumber=x\n") +
        winscp_site("e", "HostName=e\nTunnel=1\nTunnelHostName=k@bad\nTunnelPortNumber=99999\n") +
        winscp_site("f", "HostName=f\nFSProtocol=5\nFtps=3\n") +
        winscp_site("g", "HostName=g\nFSProtocol=6\n") +
        winscp_site("h", "HostName=h\nFSProtocol=3\n") +
        winscp_site("i", "HostName=\nUserName=x\n"));
    ASSERT_EQ(names(cs), (std::vector<std::string>{"Jump", "a", "b", "jump", "c", "d", "bad", "e",
                                                   "f", "g", "h"}));
    EXPECT_EQ(cs[0].tags, (std::vector<std::string>{"winscp", "bastion"}));
    EXPECT_EQ(cs[0].username, "Ops");
    EXPECT_EQ(cs[1].route, std::vector<std::uint32_t>{0});
    EXPECT_EQ(cs[2].route, std::vector<std::uint32_t>{0});
    EXPECT_EQ(cs[3].port, 2200);
    EXPECT_EQ(cs[4].route, std::vector<std::uint32_t>{3});
    EXPECT_EQ(cs[5].problem, "its SSH tunnel names no host");
    EXPECT_EQ(cs[6].problem, "port 99999 is not between 1 and 65535");
    EXPECT_EQ(cs[7].problem,
              "its bastion bad cannot be imported: port 99999 is not between 1 and 65535");
    EXPECT_EQ(cs[8].problem,
              "an FTP site: FTP profiles need their password, which is never imported; add this "
              "server by hand");
    EXPECT_EQ(cs[9].problem, "uses WebDAV, which Kelvantrim does not support");
    EXPECT_EQ(cs[10].problem, "uses WinSCP protocol 3, which Kelvantrim does not know");

    std::string many;
    for (int i = 0; i < 1500; ++i)
        many += winscp_site("s" + std::to_string(i),
                            fmt::format("HostName=h{}\nTunnel=1\nTunnelHostName=j{}\n", i, i));
    const auto capped = read(many);
    ASSERT_EQ(capped.size(), 2000u);  // tunnels count towards the cap
    EXPECT_EQ(capped.back().name, "s999");
}

std::string moba(const std::string& key, const std::vector<std::string>& fields,
                 const std::string& comment = " ") {
    std::string settings;
    for (std::size_t i = 0; i < fields.size(); ++i)
        settings += (i ? "%" : "") + fields[i];
    return key + "=#109#" + settings + "#MobaFont#0#" + comment + "#-1\n";
}

TEST(ImportMobaxterm, SectionsGatewaysAndKinds) {
    std::vector<std::string> two(16);
    two[0] = "0";
    two[1] = "h1";
    two[8] = "g1__PIPE__ g2 __PIPE__";
    std::vector<std::string> vnc(9);
    vnc[0] = "5";
    vnc[1] = "v";
    vnc[5] = "gw";
    std::vector<std::string> sftp(10);
    sftp[0] = "7";
    sftp[1] = "f";
    sftp[3] = " user ";
    sftp[9] = "_CurrentDrive_:\\k.ppk";
    const auto cs =
        read("[Bookmarks]\n" + moba("before", {"0", "b"}) + "SubRep=Top\\Sub\n" + moba("two", two) +
             moba("vnc", vnc) + moba("sftp", sftp) + "broken=no pieces\n" +
             moba("web", {"11", "x"}) + moba("", {"0", "keyless"}) + "[Bookmarks_7]\n" +
             moba("later", {"0", "l", "bad"}) + "[Settings]\n" + moba("ignored", {"0", "i"}));
    ASSERT_EQ(names(cs), (std::vector<std::string>{"before", "two", "vnc", "sftp", "broken", "web",
                                                   "keyless", "later"}));
    EXPECT_EQ(cs[0].group_name, std::nullopt);
    EXPECT_EQ(cs[1].group_name, "Top/Sub");
    EXPECT_EQ(cs[1].problem,
              "connects through 2 SSH gateways in a row (g1, g2); add this server and its bastion "
              "route by hand");
    EXPECT_EQ(
        cs[2].problem,
        "connects through the SSH gateway gw, which Kelvantrim supports for SSH servers only");
    EXPECT_EQ(cs[3].username, "user");
    EXPECT_EQ(cs[3].private_key_path, std::nullopt);
    EXPECT_NE(cs[3].notes.find(" Its key C:\\k.ppk is in PuTTY's format"), std::string::npos);
    EXPECT_EQ(cs[4].problem, "its MobaXterm settings cannot be read");
    EXPECT_EQ(cs[5].problem, "a web page, which Kelvantrim does not open");
    EXPECT_EQ(cs[7].group_name, std::nullopt);
    EXPECT_EQ(cs[7].problem, "port bad is not between 1 and 65535");
}

TEST(ImportMobaxterm, AWindows1252FileReadsItsAccentedNames) {
    const std::string file =
        "[Bookmarks]\r\nSubRep=Caf\xE9s\r\ncaf\xE9 \x80=#109#0%h%22%\xE9ric%#MobaFont#0# #-1\r\n";
    const auto cs = read(file);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].name, "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(cs[0].username, "\xC3\xA9ric");
    EXPECT_EQ(cs[0].group_name, "Caf\xC3\xA9s");
    EXPECT_TRUE(
        cs[0].notes.ends_with(" it was read in the code page windows-1252 (Western "
                              "European), the one its letters fit best."))
        << cs[0].notes;
}

TEST(ImportRemoteDesktop, RdcmanCapAndRdmEntries) {
    std::string servers;
    for (int i = 0; i < 2100; ++i)
        servers += "<server><name>s" + std::to_string(i) + "</name></server>";
    EXPECT_EQ(read("<RDCMan><file><group>" + servers + "</group></file></RDCMan>").size(), 2000u);
    EXPECT_TRUE(read("<RDCMan><version>2</version></RDCMan>").empty());

    const auto cs = read(
        "<ArrayOfConnection>"
        "<Connection><ConnectionType>SSHShell</ConnectionType><Url>u:22</Url>"
        "<Terminal><Host>h:2201</Host><HostPort>2202</HostPort></Terminal></Connection>"
        "<Connection><ConnectionType>SSHShell</ConnectionType><Url>u:2203</Url></Connection>"
        "<Connection><ConnectionType>RDPConfigured</ConnectionType><Url>h:33a</Url></Connection>"
        "<Connection><ConnectionType></ConnectionType><Name></Name></Connection>"
        "<Connection><ConnectionType>FtpNative</ConnectionType><Group>A\\B</Group></Connection>"
        "<Connection><ConnectionType>Telnet</ConnectionType><Name>t</Name></Connection>"
        "<Connection><ConnectionType>WebBrowser</ConnectionType><Name>w</Name></Connection>"
        "<Other/><Connection><ConnectionType>VNC</ConnectionType></Connection>"
        "</ArrayOfConnection>");
    ASSERT_EQ(cs.size(), 8u);
    EXPECT_EQ(std::pair(cs[0].host, cs[0].port), std::pair(std::string("h"), std::uint16_t{2202}));
    EXPECT_EQ(std::pair(cs[1].host, cs[1].port), std::pair(std::string("u"), std::uint16_t{2203}));
    EXPECT_EQ(cs[2].host, "h:33a");
    EXPECT_EQ(cs[3].name, "");
    EXPECT_EQ(cs[3].problem, "names no entry type");
    EXPECT_EQ(cs[4].name, "FtpNative");
    EXPECT_EQ(cs[4].group_name, "A/B");
    EXPECT_EQ(cs[5].problem,
              "Kelvantrim does not import Remote Desktop Manager Telnet entries yet; add this "
              "server by hand");
    EXPECT_EQ(cs[6].problem,
              "a Remote Desktop Manager WebBrowser entry, which Kelvantrim does not import");
    EXPECT_EQ(cs[7].problem, "no host name");
    EXPECT_TRUE(read("<RDMExport><Other/></RDMExport>").empty());
}

TEST(ImportRoyalTs, FolderChainsKeysAndCredentials) {
    std::string loop =
        "<RTSZDocument><RoyalFolder><ID>x</ID><ParentID>y</ParentID><Name>X</Name></RoyalFolder>"
        "<RoyalFolder><ID>y</ID><ParentID>x</ParentID><Name>Y</Name></RoyalFolder>";
    const auto cs = read(
        loop +
        "<RoyalSSHConnection><ParentID>X</ParentID><Name>looped</Name><URI>l</URI>"
        "<CredentialKeyMode>1</CredentialKeyMode><CredentialKeyFile>/k</CredentialKeyFile>"
        "<CredentialMode>3</CredentialMode></RoyalSSHConnection>"
        "<RoyalSSHConnection><ParentID>none</ParentID><Name>t</Name><URI>t</URI>"
        "<ConnectionType>Telnet;Telnet</ConnectionType><CredentialKeyFile>/k2</CredentialKeyFile>"
        "</RoyalSSHConnection>"
        "<RoyalSSHConnection><Name>nohost</Name><Port>0</Port></RoyalSSHConnection>"
        "<royalterminalservicesconnection><URI>r</URI></royalterminalservicesconnection>"
        "</RTSZDocument>");
    ASSERT_EQ(names(cs), (std::vector<std::string>{"looped", "t", "nohost", "r"}));
    // 256 steps around the loop collect X and Y in turn; the path joins them from the top down.
    ASSERT_TRUE(cs[0].group_name.has_value());
    EXPECT_EQ(cs[0].group_name->size(), 256u * 2 - 1);
    EXPECT_TRUE(cs[0].group_name->starts_with("Y/X/Y"));
    EXPECT_EQ(cs[0].private_key_path, std::nullopt);
    EXPECT_EQ(
        cs[0].notes,
        "Imported from Royal TS connection \"looped\". It used the Royal TS credential, which "
        "is not imported.");
    EXPECT_EQ(cs[1].group_name, std::nullopt);
    EXPECT_EQ(std::pair(cs[1].protocol, cs[1].port),
              std::pair(std::string("telnet"), std::uint16_t{23}));
    EXPECT_EQ(cs[1].private_key_path, std::nullopt);  // only SSH connections take a key
    EXPECT_EQ(cs[2].problem, "no host name");
    EXPECT_EQ(std::pair(cs[3].protocol, cs[3].port),
              std::pair(std::string("rdp"), std::uint16_t{3389}));
}

TEST(ImportRoyalTs, TheTrashCountsOnlyWithinTheWalksReach) {
    // Folder k sits in folder k-1, folder 1 in the trash: a walk from folder k meets the trash
    // at its step k+1, and a walk has 256 steps.
    std::string doc = "<RTSZDocument><RoyalTrash><ID>T</ID></RoyalTrash>";
    for (int k = 1; k <= 300; ++k)
        doc += fmt::format(
            "<RoyalFolder><ID>f{}</ID><ParentID>{}</ParentID><Name>F{}</Name></RoyalFolder>", k,
            k == 1 ? std::string("t") : fmt::format("F{}", k - 1), k);
    for (int k : {300, 255, 256, 10, 256})
        doc += fmt::format(
            "<RoyalSSHConnection><ParentID>f{0}</ParentID><Name>in{0}</Name><URI>h</URI>"
            "</RoyalSSHConnection>",
            k);
    const auto cs = read(doc + "</RTSZDocument>");
    ASSERT_EQ(names(cs), (std::vector<std::string>{"in300", "in256", "in256"}));
    EXPECT_TRUE(cs[1].group_name->starts_with("F1/F2/"));
    EXPECT_TRUE(cs[1].group_name->ends_with("/F256"));
    EXPECT_TRUE(cs[0].group_name->starts_with("F45/"));  // the top 256 of its 300 folders
}

TEST(ImportCloud, MachinesOfEveryShape) {
    std::string many = "[";
    for (int i = 0; i < 2500; ++i)
        many += fmt::format("{}{{\"name\":\"m{}\",\"publicIps\":\"1.2.3.4\"}}", i ? "," : "", i);
    const auto capped = read(many + "]");
    ASSERT_EQ(capped.size(), 2000u);
    EXPECT_EQ(capped.back().name, "m1999");

    std::string reservations = R"({"Reservations": [{}, {"Instances": []})";
    for (int i = 0; i < 1500; ++i)
        reservations += fmt::format(
            R"(, {{"Instances": [{{"InstanceId": "i-{}a", "PrivateIpAddress": "10.0.0.1"}},)"
            R"( {{"InstanceId": "i-{}b"}}]}}, {{"Groups": [1, 2, 3]}})",
            i, i);
    const auto instances = read(reservations + R"(], "Unrelated": [[], [[]]]})");
    ASSERT_EQ(instances.size(), 2000u);
    EXPECT_EQ(instances[0].name, "i-0a");
    EXPECT_EQ(instances[1].problem, "no IP address or DNS name (is the machine stopped?)");
    EXPECT_EQ(instances.back().name, "i-999b");

    const auto aws = read(
        R"({"Reservations": [7, {"Instances": [5, {"InstanceId": "i-1", "PublicDnsName": "d",)"
        R"( "Tags": [{"Key": "Name", "Value": ""}, {"Key": "stage", "Value": "stg"}, 3]}]}]})");
    ASSERT_EQ(aws.size(), 2u);
    EXPECT_EQ(aws[0].name, "");
    EXPECT_EQ(aws[0].problem, "no IP address or DNS name (is the machine stopped?)");
    EXPECT_EQ(aws[1].name, "");
    EXPECT_EQ(aws[1].host, "d");
    EXPECT_EQ(aws[1].environment, "staging");
}

TEST(ImportTailscale, ConnectionStateAddressesAndOrder) {
    for (const auto& [state, shown] : std::vector<std::pair<std::string, std::string>>{
             {"NeedsLogin", "NeedsLogin"}, {"", "unknown"}}) {
        auto p = preview(R"({"BackendState": ")" + state + R"("})");
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), "Tailscale is not connected (state: " + shown +
                                 "): sign in with `tailscale up`, then try again");
    }
    const auto cs = read(
        R"({"BackendState": "Running", "CurrentTailnet": {"MagicDNSEnabled": false}, "Peer": {)"
        R"("1": {"DNSName": "beta.ts.net.", "TailscaleIPs": ["fd00::7", 5, "100.64.0.7"]},)"
        R"("2": {"DNSName": "Alpha.ts.net", "TailscaleIPs": ["fd00::8"], "ShareeNode": false},)"
        R"("3": {"HostName": "alpha"}, "4": 17}})");
    ASSERT_EQ(names(cs), (std::vector<std::string>{"", "Alpha", "alpha", "beta"}));
    EXPECT_EQ(cs[1].host, "fd00::8");
    EXPECT_EQ(cs[2].problem, "no IP address or DNS name (is the machine stopped?)");
    EXPECT_EQ(cs[3].host, "100.64.0.7");
    EXPECT_TRUE(read(R"({"BackendState": "Running", "Peer": []})").empty());
}

}  // namespace
}  // namespace klv::commands::servers::inventory_import
