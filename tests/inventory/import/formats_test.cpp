// One hand-made file per format, read through the whole preview to its candidates.

#include <set>

#include <gtest/gtest.h>

#include "import_test_support.hpp"

namespace klv::commands::servers::inventory_import {
namespace {

using F = InventoryFormat;
using C = ImportCandidate;

struct FixtureCase {
    const char* file;
    InventoryFormat format;
    std::vector<ImportCandidate> candidates;
};

std::string putty_note(std::string_view path) {
    return std::string(" Its key ") + std::string(path) +
           " is in PuTTY's format: export it with PuTTYgen (Conversions, Export OpenSSH key) and "
           "select the exported file.";
}

const std::vector<ImportCandidate> k_winscp_sites = {
    C{.name = "jump.example.com",
      .host = "jump.example.com",
      .username = "ops",
      .tags = {"winscp", "bastion"},
      .group_name = "Prod/Web",
      .notes = "Imported from WinSCP as the SSH tunnel host of site \"Prod/Web/web1\"."},
    C{.name = "web1",
      .host = "web1.example.com",
      .port = 2022,
      .username = "deploy",
      .private_key_path = "/keys/web1",
      .tags = {"winscp"},
      .group_name = "Prod/Web",
      .notes = "Imported from WinSCP site \"Prod/Web/web1\". Connects through the bastion "
               "jump.example.com.",
      .route = {0}},
    C{.name = "web2",
      .host = "web2.example.com",
      .username = "admin",
      .tags = {"winscp"},
      .group_name = "Prod/Web",
      .notes = "Imported from WinSCP site \"Prod/Web/web2\". Connects through the bastion "
               "Jump.example.com.",
      .route = {0}},
    C{.name = "ftp site",
      .host = "ftp.example.com",
      .port = 2022,
      .tags = {"winscp"},
      .notes = "Imported from WinSCP site \"ftp site\".",
      .problem = "uses FTPS with implicit TLS, which Kelvantrim does not support"},
};

const std::vector<FixtureCase> k_fixtures = {
    {"inventory.csv",
     F::csv,
     {C{.name = "web-1",
        .host = "10.0.0.5",
        .username = "deploy",
        .tags = {"csv", "prod", "web", "linux"},
        .group_name = "Servers/Web",
        .environment = "production",
        .notes = "Imported from a CSV inventory."},
      C{.name = "db-1",
        .host = "db.example.com",
        .port = 2222,
        .username = "postgres",
        .tags = {"csv", "db"},
        .group_name = "Servers/DB",
        .environment = "staging",
        .notes = "Imported from a CSV inventory."},
      C{.name = "quoted, name",
        .host = "10.0.0.7",
        .tags = {"csv"},
        .notes = "Imported from a CSV inventory.",
        .problem = "port abc is not between 1 and 65535"},
      C{.name = "no-host",
        .tags = {"csv"},
        .notes = "Imported from a CSV inventory.",
        .problem = "row 5 has no host"}}},
    {"termius.csv",
     F::termius,
     {C{.name = "router",
        .host = "192.168.1.1",
        .protocol = "telnet",
        .port = 23,
        .username = "admin",
        .tags = {"termius"},
        .group_name = "Network",
        .notes = "Imported from Termius."},
      C{.name = "jump",
        .host = "203.0.113.10",
        .port = 2200,
        .username = "ops",
        .tags = {"termius"},
        .notes = "Imported from Termius."},
      C{.name = "mosh-box",
        .host = "203.0.113.11",
        .username = "ops",
        .tags = {"termius"},
        .notes = "Imported from Termius.",
        .problem = "uses mosh, which Kelvantrim does not import from Termius"}}},
    {"putty.reg",
     F::putty,
     {C{.name = "web server",
        .host = "web.example.com",
        .port = 2222,
        .username = "deploy",
        .tags = {"putty"},
        .notes = "Imported from PuTTY session \"web server\"." + putty_note("C:\\Keys\\web.PPK")},
      C{.name = "db",
        .host = "db.example.com",
        .username = "postgres",
        .private_key_path = "/home/me/.ssh/id_db",
        .tags = {"putty"},
        .notes = "Imported from PuTTY session \"db\"."}}},
    {"winscp.ini", F::winscp, k_winscp_sites},
    {"winscp.reg", F::winscp, k_winscp_sites},
    {"confCons.xml",
     F::mremoteng,
     {C{.name = "bastion",
        .host = "jump.example.com",
        .username = "ops",
        .tags = {"mremoteng"},
        .group_name = "Production",
        .notes = "Jump host\n\nImported from mRemoteNG connection \"bastion\"."},
      C{.name = "app & api",
        .host = "10.0.0.20",
        .port = 2222,
        .username = "deploy",
        .tags = {"mremoteng"},
        .group_name = "Production",
        .notes = "Imported from mRemoteNG connection \"app & api\". mRemoteNG opened it with the "
                 "PuTTY session \"app-session\", which may hold its key file. Connects through "
                 "the bastion \"bastion\".",
        .route = {0}},
      C{.name = "dc01",
        .host = "dc01.corp.example",
        .protocol = "rdp",
        .port = 3389,
        .username = "CORP\\admin",
        .tags = {"mremoteng"},
        .group_name = "Production",
        .notes = "Imported from mRemoteNG connection \"dc01\". It used the RD Gateway "
                 "gw.example.com, which Kelvantrim does not support yet."},
      C{.name = "intranet",
        .host = "intranet.example",
        .port = 443,
        .tags = {"mremoteng"},
        .notes = "Imported from mRemoteNG connection \"intranet\".",
        .problem = "a web page, which Kelvantrim does not open"},
      C{.name = "console",
        .host = "10.0.0.30",
        .protocol = "telnet",
        .port = 23,
        .tags = {"mremoteng"},
        .notes = "Imported from mRemoteNG connection \"console\"."}}},
    {"datacenter.rdg",
     F::rdcman,
     {C{.name = "Web 01",
        .host = "web01.corp.example",
        .protocol = "rdp",
        .port = 3389,
        .username = "CORP\\admin",
        .tags = {"rdcman"},
        .group_name = "Datacenter/Web",
        .notes = "Front end\n\nImported from RDCMan server \"Web 01\". It used the RD Gateway "
                 "gw.corp.example, which Kelvantrim does not support yet."},
      C{.name = "web02.corp.example",
        .host = "web02.corp.example",
        .protocol = "rdp",
        .port = 3390,
        .username = "CORP\\admin",
        .tags = {"rdcman"},
        .group_name = "Datacenter/Web",
        .notes = "Imported from RDCMan server \"web02.corp.example\". It used the RD Gateway "
                 "gw.corp.example, which Kelvantrim does not support yet."},
      C{.name = "sql01",
        .host = "sql01",
        .protocol = "rdp",
        .port = 3389,
        .username = "dba@corp.example",
        .tags = {"rdcman"},
        .group_name = "Datacenter",
        .notes = "Imported from RDCMan server \"sql01\". Its logon credentials came from the "
                 "RDCMan credential profile \"DBA\", which is not imported."}}},
    {"export.rdm",
     F::rdm,
     {C{.name = "web-ssh",
        .host = "web.example.com",
        .port = 2200,
        .tags = {"rdm"},
        .group_name = "Linux/Web",
        .notes = "Imported from Remote Desktop Manager entry \"web-ssh\"."},
      C{.name = "ws01",
        .host = "fe80::1",
        .protocol = "rdp",
        .port = 3389,
        .username = "admin",
        .tags = {"rdm"},
        .group_name = "Windows",
        .notes = "Imported from Remote Desktop Manager entry \"ws01\". It used the RD Gateway "
                 "gw.example.com, which Kelvantrim does not support yet."},
      C{.name = "vnc.example.com",
        .host = "vnc.example.com",
        .protocol = "vnc",
        .port = 5901,
        .tags = {"rdm"},
        .notes = "Imported from Remote Desktop Manager entry \"vnc.example.com\"."},
      C{.name = "Domain admin",
        .tags = {"rdm"},
        .notes = "Imported from Remote Desktop Manager.",
        .problem = "a credential entry: credentials are never imported"}}},
    {"MobaXterm.ini",
     F::mobaxterm,
     {C{.name = "Jump",
        .host = "jump.example.com",
        .username = "ops",
        .tags = {"mobaxterm"},
        .notes = "Imported from MobaXterm session \"Jump\"."},
      C{.name = "jump.example.com",
        .host = "jump.example.com",
        .username = "ops",
        .tags = {"mobaxterm", "bastion"},
        .group_name = "Prod/Web",
        .notes = "Imported from MobaXterm as the SSH gateway of session \"web1\"."},
      C{.name = "web1",
        .host = "10.0.0.11",
        .port = 2222,
        .username = "deploy",
        .private_key_path = "C:\\keys\\web.pem",
        .tags = {"mobaxterm"},
        .group_name = "Prod/Web",
        .notes = "Web server #1\n\nImported from MobaXterm session \"web1\". Connects through the "
                 "bastion jump.example.com.",
        .route = {1}},
      C{.name = "web2",
        .host = "10.0.0.12",
        .tags = {"mobaxterm"},
        .group_name = "Prod/Web",
        .notes = "Imported from MobaXterm session \"web2\". Connects through the bastion "
                 "JUMP.example.com.",
        .route = {1}},
      C{.name = "telnet box",
        .tags = {"mobaxterm"},
        .group_name = "Prod/Web",
        .notes = "Imported from MobaXterm.",
        .problem = "a MobaXterm Telnet session, which Kelvantrim does not import (only SSH, "
                   "SFTP, RDP and VNC sessions are)"},
      C{.name = "desk",
        .host = "10.0.0.14",
        .protocol = "rdp",
        .port = 3389,
        .username = "admin",
        .tags = {"mobaxterm"},
        .group_name = "Prod/Web",
        .notes = "Imported from MobaXterm session \"desk\".",
        .problem = "connects through the SSH gateway gw1.example.com, which Kelvantrim supports "
                   "for SSH servers only"}}},
    {"document.xml",
     F::royalts,
     {C{.name = "web1",
        .host = "web1.example.com",
        .port = 2222,
        .username = "deploy",
        .private_key_path = "/keys/web1",
        .tags = {"royalts"},
        .group_name = "Servers/Linux/Web",
        .notes = "Primary web\n\nImported from Royal TS connection \"web1\"."},
      C{.name = "serial",
        .host = "ttyS0",
        .tags = {"royalts"},
        .group_name = "Servers/Linux",
        .notes = "Imported from Royal TS connection \"serial\".",
        .problem = "a Royal TS Serial Port terminal connection, which Kelvantrim does not import"},
      C{.name = "dc01",
        .host = "dc01.corp.example",
        .protocol = "rdp",
        .port = 3390,
        .tags = {"royalts"},
        .group_name = "Servers",
        .notes = "Imported from Royal TS connection \"dc01\". It used the Royal TS credential "
                 "\"Domain Admin\", which is not imported. It used the RD Gateway "
                 "gw.corp.example, which Kelvantrim does not support yet."},
      C{.name = "portal",
        .host = "https://portal.example.com",
        .tags = {"royalts"},
        .group_name = "Servers",
        .notes = "Imported from Royal TS.",
        .problem = "a Royal TS Web connection, which Kelvantrim does not import"},
      C{.name = "vnc1",
        .host = "vnc1.example.com",
        .protocol = "vnc",
        .port = 5900,
        .tags = {"royalts"},
        .group_name = "Servers/Linux",
        .notes = "Imported from Royal TS connection \"vnc1\". It connected through a Royal TS "
                 "Secure Gateway, which is not imported."}}},
    {"hosts.ini",
     F::ansible,
     {C{.name = "web01.example.com",
        .host = "web01.example.com",
        .username = "deploy",
        .private_key_path = "~/.ssh/prod",
        .tags = {"ansible", "web", "db"},
        .group_name = "web",
        .notes = "Imported from an Ansible inventory."},
      C{.name = "web02.example.com",
        .host = "web02.example.com",
        .username = "deploy",
        .private_key_path = "~/.ssh/prod",
        .tags = {"ansible", "web"},
        .group_name = "web",
        .notes = "Imported from an Ansible inventory."},
      C{.name = "lb",
        .host = "10.0.0.5",
        .port = 2222,
        .username = "ops",
        .private_key_path = "~/.ssh/prod",
        .tags = {"ansible", "web"},
        .group_name = "web",
        .notes = "Imported from an Ansible inventory."},
      C{.name = "db1",
        .host = "10.0.1.1",
        .username = "postgres",
        .private_key_path = "~/.ssh/prod",
        .tags = {"ansible", "db"},
        .group_name = "db",
        .notes = "Imported from an Ansible inventory."},
      C{.name = "win1",
        .host = "win1",
        .tags = {"ansible", "local"},
        .group_name = "local",
        .notes = "Imported from an Ansible inventory.",
        .problem = "connects with winrm, not SSH"},
      C{.name = "node[1:3",
        .host = "node[1:3",
        .tags = {"ansible"},
        .notes = "Imported from an Ansible inventory.",
        .problem = "the host pattern node[1:3 has a range that cannot be expanded (several "
                   "ranges, or a reversed, unclosed or malformed one); list its hosts one by "
                   "one"}}},
    {"aws.json",
     F::aws,
     {C{.name = "web-1",
        .host = "203.0.113.5",
        .tags = {"aws", "eu-west-1a"},
        .environment = "production",
        .notes = "Imported from AWS EC2 instance i-0abc (eu-west-1a)."},
      C{.name = "i-0def",
        .host = "10.0.0.6",
        .tags = {"aws", "eu-west-1b"},
        .environment = "uat",
        .notes = "Imported from AWS EC2 instance i-0def (eu-west-1b)."},
      C{.name = "i-stopped",
        .tags = {"aws", "eu-west-1a"},
        .notes = "Imported from AWS EC2 instance i-stopped (eu-west-1a).",
        .problem = "no IP address or DNS name (is the machine stopped?)"}}},
    {"azure.json",
     F::azure,
     {C{.name = "vm1",
        .host = "20.1.2.3",
        .username = "azureuser",
        .tags = {"azure", "westeurope"},
        .group_name = "RG-WEB",
        .environment = "production",
        .notes = "Imported from Azure VM vm1 (westeurope)."},
      C{.name = "vm2",
        .host = "vm2.northeurope.cloudapp.azure.com",
        .username = "admin2",
        .tags = {"azure", "northeurope"},
        .notes = "Imported from Azure VM vm2 (northeurope)."}}},
    {"gcp.json",
     F::gcp,
     {C{.name = "instance-1",
        .host = "34.1.2.3",
        .tags = {"gcp", "us-central1-a"},
        .environment = "staging",
        .notes = "Imported from Google Cloud instance instance-1 (us-central1-a)."},
      C{.name = "instance-2",
        .host = "10.128.0.3",
        .tags = {"gcp", "us-central1-b"},
        .notes = "Imported from Google Cloud instance instance-2 (us-central1-b)."}}},
    {"digitalocean.json",
     F::digitalocean,
     {C{.name = "droplet-1",
        .host = "159.89.1.2",
        .tags = {"digitalocean", "nyc3", "web", "db"},
        .notes = "Imported from DigitalOcean Droplet droplet-1 (nyc3)."},
      C{.name = "droplet-2",
        .tags = {"digitalocean", "ams3"},
        .notes = "Imported from DigitalOcean Droplet droplet-2 (ams3).",
        .problem = "no IP address or DNS name (is the machine stopped?)"}}},
    {"tailscale.json",
     F::tailscale,
     {C{.name = "Alpha",
        .host = "fd7a:115c:a1e0::8",
        .tags = {"tailscale", "macos"},
        .notes = "Imported from Tailscale device Alpha (macOS)."},
      C{.name = "build-01",
        .host = "build-01.tail1234.ts.net",
        .tags = {"tailscale", "ci", "build", "linux"},
        .notes = "Imported from Tailscale device build-01.tail1234.ts.net (Linux)."}}},
};

TEST(ImportFormats, EachFixtureReadsToItsCandidates) {
    for (const auto& f : k_fixtures) {
        SCOPED_TRACE(f.file);
        auto p = preview(test::fixture(f.file));
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(p->format, f.format);
        ASSERT_EQ(p->candidates.size(), f.candidates.size());
        for (std::size_t i = 0; i < f.candidates.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p->candidates[i], f.candidates[i]);
        }
    }
}

TEST(ImportFormats, EveryContentDetectedFormatHasAFixture) {
    std::set<InventoryFormat> covered;
    for (const auto& f : k_fixtures)
        covered.insert(f.format);
    EXPECT_EQ(covered.size(), 15u);
    EXPECT_FALSE(covered.contains(F::klvservers));
    EXPECT_FALSE(covered.contains(F::ssh_config));
}

// The same inventory in every text form the decoder takes reads the same.
TEST(ImportFormats, EncodingsOfOneFileGiveOnePreview) {
    const std::string utf8 = test::fixture("inventory.csv");
    auto utf16 = [&](bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (unsigned char c : utf8) {
            const char units[2] = {static_cast<char>(little ? c : 0),
                                   static_cast<char>(little ? 0 : c)};
            out.append(units, 2);
        }
        return out;
    };
    const auto expected = preview(utf8);
    ASSERT_TRUE(expected.has_value());
    for (const std::string& variant : {"\xEF\xBB\xBF" + utf8, utf16(true), utf16(false) + "\x01"}) {
        auto p = preview(variant);
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(*p, *expected);
    }
}

TEST(ImportFormats, PreviewJsonKeepsTheKeyOrderOfTheRecords) {
    auto p = preview(test::fixture("termius.csv"));
    ASSERT_TRUE(p.has_value());
    p->candidates.resize(1);
    EXPECT_EQ(to_json(*p),
              R"({"format":"termius","candidates":[{"name":"router","host":"192.168.1.1",)"
              R"("protocol":"telnet","port":23,"username":"admin","private_key_path":null,)"
              R"("tags":["termius"],"group_name":"Network","environment":null,)"
              R"("notes":"Imported from Termius.","problem":null,"route":[],"profile":null}],)"
              R"("left_out":0})");
}

}  // namespace
}  // namespace klv::commands::servers::inventory_import
