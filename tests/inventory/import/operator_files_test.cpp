// Inventory files as operators have them: both forms of an Ansible inventory, files written in a
// legacy Windows code page, MobaXterm's own conventions and sheets with several address columns.
// Each fixture is also a seed of the import fuzz targets.

#include <gtest/gtest.h>

#include "import_test_support.hpp"

namespace klv::commands::servers::inventory_import {
namespace {

using C = ImportCandidate;

std::string code_page_note(std::string_view page) {
    return " The file is not UTF-8 text: it was read in the code page " + std::string(page) +
           ", the one its letters fit best.";
}

void expect_candidates(const std::vector<ImportCandidate>& actual,
                       const std::vector<ImportCandidate>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i], expected[i]);
    }
}

TEST(ImportOperatorFiles, BothFormsOfAnAnsibleInventoryGiveItsHosts) {
    const std::string note = "Imported from an Ansible inventory.";
    const std::vector<ImportCandidate> expected = {
        C{.name = "bastion.example.com",
          .host = "bastion.example.com",
          .port = 2200,
          .username = "ops",
          .tags = {"ansible"},
          .notes = note},
        C{.name = "web1",
          .host = "192.0.2.11",
          .username = "www",
          .private_key_path = "~/.ssh/prod",
          .tags = {"ansible", "web"},
          .group_name = "web",
          .notes = note},
        C{.name = "web2",
          .host = "web2",
          .port = 2222,
          .username = "deploy",
          .private_key_path = "~/.ssh/prod",
          .tags = {"ansible", "web"},
          .group_name = "web",
          .notes = note},
        // The line's own ansible_port wins over the port of its pattern.
        C{.name = "web3",
          .host = "web3",
          .port = 2022,
          .username = "www",
          .private_key_path = "~/.ssh/prod",
          .tags = {"ansible", "web"},
          .group_name = "web",
          .notes = note},
        C{.name = "fd00::7",
          .host = "fd00::7",
          .port = 2223,
          .username = "www",
          .private_key_path = "~/.ssh/prod",
          .tags = {"ansible", "web"},
          .group_name = "web",
          .notes = note},
        C{.name = "fd00::8",
          .host = "fd00::8",
          .username = "www",
          .private_key_path = "~/.ssh/prod",
          .tags = {"ansible", "web"},
          .group_name = "web",
          .notes = note},
        C{.name = "db1",
          .host = "{{ db_address }}",
          .private_key_path = "~/.ssh/prod",
          .tags = {"ansible", "db"},
          .group_name = "db",
          .notes = note,
          .problem = "uses an Ansible template: {{ db_address }}"},
    };
    for (const char* file : {"ansible_pair.ini", "ansible_pair.yml"}) {
        SCOPED_TRACE(file);
        auto p = preview(test::fixture(file));
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(p->format, InventoryFormat::ansible);
        expect_candidates(p->candidates, expected);
    }
}

TEST(ImportOperatorFiles, AnInventoryWithEveryLineCommentedOutHoldsNoHosts) {
    for (const std::string& text :
         {test::fixture("ansible_commented.ini"), std::string("[web]\n# web1\n"),
          std::string("all:\n  children:\n    web:\n      hosts:\n")}) {
        SCOPED_TRACE(text);
        auto p = preview(text);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), "the inventory holds no hosts");
    }
}

TEST(ImportOperatorFiles, AMobaxtermFileFromACyrillicWindows) {
    const std::string note = code_page_note("windows-1251 (Cyrillic)");
    // The subnet's "/" stays inside its folder's name, as the division slash.
    const std::string folder =
        "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBA \xD0\x93\xD0\xBE\xD1\x80\xD1\x8C\xD0\xBA\xD0\xBE\xD0\xB3"
        "\xD0\xBE/\xD0\x9E\xD0\xBF\xD1\x82\xD0\xB8\xD1\x87\xD0\xB5\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB5 "
        "\xD0\xBA\xD0\xBE\xD0\xBC\xD0\xBC\xD1\x83\xD1\x82\xD0\xB0\xD1\x82\xD0\xBE\xD1\x80\xD1\x8B "
        "172.31.255.0\xE2\x88\x95"
        "24";
    const std::string switch1 =
        "\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xBC\xD1\x83\xD1\x82\xD0\xB0\xD1\x82\xD0\xBE\xD1\x80 1";
    const std::string store = "\xD0\xA1\xD0\xBA\xD0\xBB\xD0\xB0\xD0\xB4";
    const std::string unsupported =
        ", which Kelvantrim does not import (only SSH, SFTP, RDP and VNC sessions are)";
    const std::vector<ImportCandidate> expected = {
        C{.name = switch1,
          .host = "172.31.255.1",
          .tags = {"mobaxterm"},
          .group_name = folder,
          .notes = "Imported from MobaXterm session \"" + switch1 + "\"." + note,
          .problem = "uses a MobaXterm saved credential; set the user name after import"},
        C{.name = store,
          .host = "sklad.example.ru",
          .port = 2222,
          .username = "admin",
          .tags = {"mobaxterm"},
          .group_name = folder,
          .notes = store + " \xE2\x84\x96 2\n\nImported from MobaXterm session \"" + store + "\"." +
                   note},
        C{.name = "\xD0\xA1\xD1\x82\xD0\xB0\xD1\x80\xD1\x8B\xD0\xB9 \xD0\xBC\xD0\xB0\xD1\x80\xD1"
                  "\x88\xD1\x80\xD1\x83\xD1\x82\xD0\xB8\xD0\xB7\xD0\xB0\xD1\x82\xD0\xBE\xD1\x80",
          .tags = {"mobaxterm"},
          .group_name = folder,
          .notes = "Imported from MobaXterm." + note,
          .problem = "a MobaXterm Telnet session" + unsupported},
        C{.name = "\xD0\x9B\xD0\xBE\xD0\xBA\xD0\xB0\xD0\xBB\xD1\x8C\xD0\xBD\xD0\xB0\xD1\x8F \xD0"
                  "\xBA\xD0\xBE\xD0\xBD\xD1\x81\xD0\xBE\xD0\xBB\xD1\x8C",
          .tags = {"mobaxterm"},
          .group_name = folder,
          .notes = "Imported from MobaXterm." + note,
          .problem = "a MobaXterm local shell" + unsupported},
        C{.name = "Ubuntu",
          .tags = {"mobaxterm"},
          .group_name = folder,
          .notes = "Imported from MobaXterm." + note,
          .problem = "a MobaXterm WSL session" + unsupported},
    };
    auto p = preview(test::fixture("MobaXterm_cp1251.ini"));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->format, InventoryFormat::mobaxterm);
    expect_candidates(p->candidates, expected);
}

TEST(ImportOperatorFiles, AWinscpIniWithLegacyBytesOutsideItsSessions) {
    const std::string note = code_page_note("GBK (Simplified Chinese)");
    const std::string production = "\xE7\x94\x9F\xE4\xBA\xA7";
    auto p = preview(test::fixture("WinSCP_gbk.ini"));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->format, InventoryFormat::winscp);
    expect_candidates(p->candidates,
                      {C{.name = "web1",
                         .host = "web1.example.cn",
                         .port = 2022,
                         .username = "deploy",
                         .tags = {"winscp"},
                         .group_name = production,
                         .notes = "Imported from WinSCP site \"" + production + "/web1\"." + note},
                       C{.name = "db1",
                         .host = "db1.example.cn",
                         .username = "root",
                         .tags = {"winscp"},
                         .notes = "Imported from WinSCP site \"db1\"." + note}});
}

// The page whose letters make the most words of one script, for a name in each of them.
TEST(ImportOperatorFiles, TheLegacyCodePageIsTheOneItsLettersFit) {
    struct Case {
        std::string legacy;
        std::string utf8;
        std::string page;
    };
    const std::vector<Case> cases = {
        {"Soci\xE9t\xE9 G\xE9n\xE9rale", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale",
         "windows-1252 (Western European)"},
        {"\xA3\xF3\x64\x9F \x8Cr\xF3\x64mie\x9C\x63ie",
         "\xC5\x81\xC3\xB3\x64\xC5\xBA \xC5\x9Ar\xC3\xB3\x64mie\xC5\x9B\x63ie",
         "windows-1250 (Central European)"},
        {"\xCF\xE0\xF0\xEA \xC3\xEE\xF0\xFC\xEA\xEE\xE3\xEE",
         "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBA \xD0\x93\xD0\xBE\xD1\x80\xD1\x8C\xD0\xBA\xD0\xBE\xD0\xB3"
         "\xD0\xBE",
         "windows-1251 (Cyrillic)"},
        {"\xC1\xE8\xDE\xED\xE1 \xCA\xDD\xED\xF4\xF1\xEF",
         "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 "
         "\xCE\x9A\xCE\xAD\xCE\xBD\xCF\x84\xCF\x81\xCE\xBF",
         "windows-1253 (Greek)"},
        {"\xF9\xEC\xE5\xED \xFA\xEC \xE0\xE1\xE9\xE1",
         "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xAA\xD7\x9C \xD7\x90\xD7\x91\xD7\x99\xD7\x91",
         "windows-1255 (Hebrew)"},
        {"\xC7\xE1\xD1\xED\xC7\xD6", "\xD8\xA7\xD9\x84\xD8\xB1\xD9\x8A\xD8\xA7\xD8\xB6",
         "windows-1256 (Arabic)"},
        {"\xB1\xB1\xBE\xA9\xBB\xFA\xB7\xBF", "\xE5\x8C\x97\xE4\xBA\xAC\xE6\x9C\xBA\xE6\x88\xBF",
         "GBK (Simplified Chinese)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        auto p = preview("[Bookmarks]\r\nSubRep=" + c.legacy +
                         "\r\nweb=#109#0%web%22%%#MobaFont#0# #-1\r\n");
        ASSERT_TRUE(p.has_value()) << p.error();
        ASSERT_EQ(p->candidates.size(), 1u);
        EXPECT_EQ(p->candidates[0].group_name, c.utf8);
        EXPECT_TRUE(p->candidates[0].notes.ends_with(code_page_note(c.page)))
            << p->candidates[0].notes;
    }
}

TEST(ImportOperatorFiles, ASheetWithHostNamesAndAddressesConnectsToTheAddresses) {
    auto p = preview(test::fixture("hosts_and_ips.csv"));
    ASSERT_TRUE(p.has_value()) << p.error();
    const std::string note = "Imported from a CSV inventory.";
    expect_candidates(
        p->candidates,
        {C{.name = "web-1",
           .host = "192.0.2.21",
           .username = "deploy",
           .tags = {"csv"},
           .notes = "Imported from a CSV inventory (host name web1.example.com)."},
         C{.name = "web-2",
           .host = "192.0.2.22",
           .username = "deploy",
           .tags = {"csv"},
           .notes = note},
         C{.name = "db1.example.com", .host = "192.0.2.31", .tags = {"csv"}, .notes = note},
         C{.name = "mail", .host = "mail.example.com", .tags = {"csv"}, .notes = note}});
}

}  // namespace
}  // namespace klv::commands::servers::inventory_import
