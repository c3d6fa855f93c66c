// The shared rules: decoding, detection, the candidate helpers and the finishing step.

#include <gtest/gtest.h>

#include "import_test_support.hpp"
#include "inventory/import/candidate.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {
namespace {

using namespace std::string_literals;

TEST(ImportDecode, ByteOrderMarksEncodingsAndRefusals) {
    struct Case {
        std::string bytes;
        std::optional<std::string> text;  // none: refused with `message`
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9", ""},
        {"\xEF\xBB\xBF\xC3", std::nullopt, "the file is not valid UTF-8 text"},
        {"\xFF\xFEh\0i\0"s, "hi", ""},
        {"\xFE\xFF\0h\0i"s, "hi", ""},
        {"\xFF\xFEh\0i\0!"s, "hi", ""},                         // odd last byte ignored
        {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80", ""},  // a surrogate pair
        {"\xFF\xFE\x3D\xD8h\0"s, std::nullopt, "the file is not valid UTF-16 text"},
        {"\xFF\xFE\x00\xDE"s, std::nullopt, "the file is not valid UTF-16 text"},
        {"\xFF\xFE\x00\0"s, "\0"s, ""},
        {"PK\x03\x04rest"s, std::nullopt,
         "the file is a ZIP archive: unpack it (rename a .rtsz document to .zip first) and choose "
         "the file inside"},
        {"PK\x03", "PK\x03", ""},
        // A legacy code page only with a MobaXterm bookmarks line; French words are read in
        // windows-1252: 0x80 is the euro sign, 0xE9 an e with acute, 0x81 the C1 control the
        // WHATWG table keeps.
        {"[Bookmarks]\ncaf\xE9 cr\xE8me br\xFBl\xE9"
         "e=\x80\x81",
         "[Bookmarks]\ncaf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
         "e=\xE2\x82\xAC\xC2\x81",
         ""},
        {"[bookmarks]\ncaf\xE9=x", std::nullopt, "the file is not UTF-8 or UTF-16 text"},
        {"name,host\ncaf\xE9,h", std::nullopt, "the file is not UTF-8 or UTF-16 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto text = decode(c.bytes);
        if (c.text) {
            ASSERT_TRUE(text.has_value()) << text.error();
            EXPECT_EQ(*text, *c.text);
        } else {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error(), c.message);
        }
    }
}

TEST(ImportDetect, ContentDecidesTheFormat) {
    struct Case {
        std::string text;
        std::optional<InventoryFormat> format;  // none: unsupported
    };
    using F = InventoryFormat;
    const std::vector<Case> cases = {
        {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\SimonTatham]",
         F::putty},
        {"  REGEDIT4\n[HKCU\\Software\\Martin Prikryl\\winscp 2\\SESSIONS\\x]", F::winscp},
        {"windows registry editor\n", std::nullopt},
        {R"([{"networkInterfaces": []}])", F::gcp},
        {R"([{"networks": {"v4": 1}}])", F::digitalocean},
        {R"([{"hardwareProfile": {}}])", F::azure},
        {R"([{"name": "x"}])", std::nullopt},
        {"[]", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"Reservations": []})", F::aws},
        {R"({"Reservations": {}, "BackendState": "Running"})", F::tailscale},
        {R"({"BackendState": 1})", std::nullopt},
        {R"({"other": 1})", std::nullopt},
        {"<?xml version=\"1.0\"?><!-- c --><RDCMan/>", F::rdcman},
        {"<m:Connections xmlns:m='x'/>", F::mremoteng},
        {"<RDMExport/>", F::rdm},
        {"<x:ArrayOfConnection></x:ArrayOfConnection>", F::rdm},
        {"<RTSZDocument/>", F::royalts},
        {"<Other>", std::nullopt},
        {"</Connections>", std::nullopt},
        {"<Connections a=b>", std::nullopt},
        {"x\n  [BOOKMARKS_1]\n", F::mobaxterm},
        {"[bookmarks] with {json-looking text", F::mobaxterm},
        {"junk\n[Sessions\\site]\nHostName=h", F::winscp},
        {"Label,Hostname/IP,Port\n", F::termius},
        {"\"Label\",\"Hostname/IP\"\n", F::termius},
        // Quotes come off after the white space, so the spaces inside them stay.
        {"\"Label\";\" hostname/IP \"\n", F::csv},
        {"name;host\n", F::csv},
        {"IP Address\tLabel\n", F::csv},
        {"server,comment\n", std::nullopt},
        {"host\nweb1\n", std::nullopt},
        {"host\n[web]\nweb1\n", F::ansible},
        {"web1 ansible_host=10.0.0.1\n", F::ansible},
        {"[not json]\nh1\n", F::ansible},
        // A YAML inventory needs no ansible_ line; a YAML mapping that defines no group is none.
        {"virtualmachines:\n  hosts:\n    vm01:\n", F::ansible},
        {"---\nall:\n  children:\n    web:\n      hosts: {w1: }\n", F::ansible},
        {"ansible_user: deploy\nansible_port: 2222\n", std::nullopt},
        {"services:\n  web:\n    image: nginx\n", std::nullopt},
        {"   \n\t ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = preview(c.text);
        if (c.format) {
            ASSERT_TRUE(p.has_value()) << p.error();
            EXPECT_EQ(p->format, *c.format);
        } else {
            ASSERT_FALSE(p.has_value());
            EXPECT_TRUE(
                p.error().starts_with("the file is not a supported inventory: CSV with a "
                                      "header row, a PuTTY .reg export"))
                << p.error();
            EXPECT_TRUE(p.error().ends_with("instance listings or of tailscale status"));
        }
    }
}

TEST(ImportHelpers, PortTexts) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {" 2222 ", 2222},
        {"+22", 22},
        {"", 22},
        {"  ", 22},
        {"65535", 65535},
        {"0", {}},
        {"65536", {}},
        {"-1", {}},
        {"22a", {}},
        {"+", {}},
        {"++1", {}},
        {"0x16", {}},
        {"99999999999999999999", {}},
        {"1 2", {}},
    };
    for (const auto& [t, port] : cases) {
        SCOPED_TRACE(t);
        auto got = parse_port(t);
        if (port) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *port);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(),
                      "port " + std::string(text::trim(t)) + " is not between 1 and 65535");
        }
    }
}

TEST(ImportHelpers, EnvironmentWords) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"PROD", "production"},   {"prd", "production"},  {"Live", "production"},
        {" Preprod ", "staging"}, {"stg", "staging"},     {"QA", "dev"},
        {"Testing", "dev"},       {"development", "dev"}, {"Lab", "lab"},
        {"ÉTÉ", "été"},           {"", std::nullopt},     {" \t", std::nullopt},
    };
    for (const auto& [text, env] : cases)
        EXPECT_EQ(environment(text), env) << text;
}

TEST(ImportHelpers, UserHostDomainAndKeyRules) {
    EXPECT_EQ(split_user_host("a@b@host", "dflt"),
              std::pair(std::string_view("a@b"), std::string_view("host")));
    EXPECT_EQ(split_user_host("host", "dflt"),
              std::pair(std::string_view("dflt"), std::string_view("host")));

    EXPECT_EQ(with_domain(" CORP ", "ann"), "CORP\\ann");
    for (const auto& [domain, user] : std::vector<std::pair<std::string, std::string>>{
             {"CORP", "OTHER\\ann"}, {"CORP", "ann@corp"}, {"CORP", ""}, {"  ", "ann"}})
        EXPECT_EQ(with_domain(domain, user), user) << domain << "|" << user;

    ImportCandidate c;
    putty_key(c, "");
    EXPECT_EQ(c.private_key_path, std::nullopt);
    putty_key(c, "C:\\keys\\a.PPK");
    EXPECT_EQ(c.private_key_path, std::nullopt);
    EXPECT_EQ(c.notes,
              " Its key C:\\keys\\a.PPK is in PuTTY's format: export it with PuTTYgen "
              "(Conversions, Export OpenSSH key) and select the exported file.");
    putty_key(c, " /keys/id_ed25519 ");
    EXPECT_EQ(c.private_key_path, " /keys/id_ed25519 ");
}

TEST(ImportHelpers, FolderLimitAndAddresses) {
    ImportCandidate c = candidate("  n  ", "\u00A0h ");
    EXPECT_EQ(c.name, "n");
    EXPECT_EQ(c.host, "h");
    set_folder(c, " a/b ");
    EXPECT_EQ(c.group_name, "a/b");
    set_folder(c, std::string(8193, 'x'));
    EXPECT_EQ(c.group_name, "a/b");
    EXPECT_EQ(c.problem, "its folder path is longer than 8 KiB");
    set_folder(c, std::string(8192, 'y'));
    EXPECT_EQ(c.group_name->size(), 8192u);
    set_folder(c, "   ");
    EXPECT_EQ(c.group_name, std::nullopt);

    const std::array<std::string_view, 3> addresses = {" ", " 10.0.0.1 ", "10.0.0.2"};
    with_address(c, addresses);
    EXPECT_EQ(c.host, "10.0.0.1");
    const std::array<std::string_view, 2> blank = {"", " "};
    with_address(c, blank);
    EXPECT_EQ(c.host, "");
    EXPECT_EQ(c.problem, "no IP address or DNS name (is the machine stopped?)");
}

TEST(ImportFinish, TagsNotesAndTheSaveCheck) {
    std::vector<ImportCandidate> in = {
        ImportCandidate{.name = "a", .host = "h1", .tags = {"Web", "web", "", " db", "CSV"}},
        ImportCandidate{
            .name = "b", .host = "h2", .protocol = "rdp", .port = 3389, .notes = "mine"},
        ImportCandidate{.name = "", .host = "h3"},
        ImportCandidate{.name = "d", .host = "h4", .problem = "kept"},
    };
    const ImportPreview p = finish(InventoryFormat::csv, in);
    ASSERT_EQ(p.candidates.size(), 4u);
    EXPECT_EQ(p.candidates[0].tags, (std::vector<std::string>{"csv", "Web", " db"}));
    EXPECT_EQ(p.candidates[0].notes, "Imported from a CSV inventory.");
    // The user "root" and environment "dev" stand in only for the check.
    EXPECT_EQ(p.candidates[0].username, "");
    EXPECT_EQ(p.candidates[0].environment, std::nullopt);
    EXPECT_EQ(p.candidates[0].problem, std::nullopt);
    EXPECT_EQ(p.candidates[1].notes, "mine");
    EXPECT_EQ(p.candidates[1].problem, std::nullopt);
    EXPECT_EQ(p.candidates[2].problem, "name, host and username are required");
    EXPECT_EQ(p.candidates[3].problem, "kept");

    ImportCandidate servers_file{.name = "s", .host = "h", .tags = {"x"}};
    EXPECT_EQ(finish(InventoryFormat::klvservers, {servers_file}).candidates[0].tags,
              std::vector<std::string>{"x"});
}

TEST(ImportFinish, PortsOfEachProtocolAreChecked) {
    std::vector<ImportCandidate> in;
    for (const char* protocol : {"ssh", "rdp", "vnc", "telnet"})
        in.push_back(ImportCandidate{.name = "n", .host = "h", .protocol = protocol, .port = 0});
    in.push_back(ImportCandidate{.name = "n", .host = "h", .protocol = "mosh"});
    const auto p = finish(InventoryFormat::csv, in);
    EXPECT_EQ(p.candidates[0].problem, "SSH port must be between 1 and 65535");
    EXPECT_EQ(p.candidates[1].problem, "RDP port must be between 1 and 65535");
    EXPECT_EQ(p.candidates[2].problem, "VNC port must be between 1 and 65535");
    ASSERT_TRUE(p.candidates[3].problem.has_value());
    EXPECT_NE(p.candidates[3].problem->find("Telnet"), std::string::npos)
        << *p.candidates[3].problem;
    EXPECT_EQ(p.candidates[4].problem, "unsupported protocol: mosh");
}

TEST(ImportFinish, BastionProblemsPassDownTheRoutes) {
    std::vector<ImportCandidate> in = {
        ImportCandidate{.name = "jump1", .host = "jump1", .port = 0},
        ImportCandidate{.name = "mid", .host = "mid", .route = {0}},
        ImportCandidate{.name = "leaf", .host = "leaf", .route = {1}},
        ImportCandidate{.name = "ok", .host = "ok"},
    };
    const auto p = finish(InventoryFormat::winscp, in);
    EXPECT_EQ(p.candidates[1].problem,
              "its bastion jump1 cannot be imported: SSH port must be between 1 and 65535");
    EXPECT_EQ(p.candidates[2].problem,
              "its bastion mid cannot be imported: its bastion jump1 cannot be imported: SSH port "
              "must be between 1 and 65535");
    EXPECT_EQ(p.candidates[3].problem, std::nullopt);
}

TEST(ImportFinish, KeepsTheFirstTwoThousand) {
    std::vector<ImportCandidate> in(2500, ImportCandidate{.name = "n", .host = "h"});
    in[1999].name = "last";
    const auto p = finish(InventoryFormat::csv, std::move(in));
    ASSERT_EQ(p.candidates.size(), 2000u);
    EXPECT_EQ(p.candidates.back().name, "last");
    EXPECT_EQ(p.left_out, 500u);
    EXPECT_EQ(finish(InventoryFormat::csv, std::vector<ImportCandidate>(3)).left_out, 0u);
}

TEST(ImportFormatNames, WireNamesAndSources) {
    EXPECT_EQ(wire_name(InventoryFormat::ssh_config), "ssh_config");
    EXPECT_EQ(source(InventoryFormat::rdcman), "Remote Desktop Connection Manager");
    EXPECT_EQ(source(InventoryFormat::klvservers), "a Kelvantrim servers file");
    for (int i = 0; i <= static_cast<int>(InventoryFormat::ssh_config); ++i) {
        const auto f = static_cast<InventoryFormat>(i);
        EXPECT_EQ(format_from_wire(wire_name(f)), f);
    }
    EXPECT_EQ(format_from_wire("CSV"), std::nullopt);
}

}  // namespace
}  // namespace klv::commands::servers::inventory_import
