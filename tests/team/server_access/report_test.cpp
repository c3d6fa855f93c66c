// How one run of the access script is judged, and the member key forms.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "team/server_access/report.hpp"

namespace klv::server_access {
namespace {

using models::CommandOutput;

constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHJFXqhXf3rpScQbuhGG09gO9nsLvqz+jiSrj5pAHYsM";

ScriptError error_of(const CommandOutput& output) {
    const auto got = classify(output);
    if (const auto* e = std::get_if<ScriptError>(&got)) return *e;
    return {"(a report)", ""};
}

TEST(ScriptReport, FailuresTakeOneCatalogueCode) {
    struct Case {
        const char* what;
        CommandOutput output;
        ScriptError want;
    };
    const std::string long_detail(300, 'd');
    const Case cases[] = {
        {"elevation refused",
         {"KLV_ERR sudo_unavailable\n", "", 3, false},
         {"sudo_unavailable", ""}},
        {"code outside the catalogue",
         {"KLV_ERR no_such_code detail\n", "", 3, false},
         {"unexpected_output", "detail"}},
        {"the first failure line counts",
         {"KLV_ERR user_exists\r\nKLV_ERR timeout late\n", "", 3, false},
         {"user_exists", ""}},
        {"a failure wins over records and exit 0",
         {"KLV_OK user=a\nKLV_ERR archive_failed tar\n", "", 0, true},
         {"archive_failed", "tar"}},
        {"detail cut to 200",
         {"KLV_ERR useradd_failed " + long_detail, "", 3, false},
         {"useradd_failed", std::string(200, 'd')}},
        {"exit 0 and nothing printed", {"", "", 0, true}, {"unexpected_output", ""}},
        {"host key refused, whatever the status",
         {"", "@@@\nHost key verification failed.\r\n", 0, true},
         {"host_key_untrusted", "Host key verification failed."}},
        {"changed host key",
         {"", "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\nmore\n", 255, false},
         {"host_key_untrusted", "more"}},
        {"time limit",
         {"KLV_OK user=a\n", "Remote command exceeded its execution timeout.\n", -1, false},
         {"timeout", "Remote command exceeded its execution timeout."}},
        {"ssh failed",
         {"", "ssh: connect to host x port 22: Connection refused\n", 255, false},
         {"connection_failed", "ssh: connect to host x port 22: Connection refused"}},
        {"records but a failed exit",
         {"KLV_OK user=a uid=1\n", "first\nlast words\n", 1, false},
         {"unexpected_output", "last words"}},
        {"short and foreign lines only",
         {"KLV_OK\nhello\nKLV_ER x\n", "", 0, true},
         {"unexpected_output", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.output), c.want) << c.what;
}

TEST(ScriptReport, RecordsAndWarnings) {
    const auto got =
        classify({"noise\nKLV_OK user=klv-alice uid=1001 created=1 "
                  "fingerprint=SHA256:abc  \nKLV_WARN sshd_excludes_user\n"
                  "KLV_WARN Bad_Code\nKLV_WARN bad-code\nKLV_OK k=1 k=2 flag =v e=\n"
                  "KLV_OK lonely\n",
                  "", 0, true});
    const auto* report = std::get_if<ScriptReport>(&got);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->records.size(), 3u);
    EXPECT_EQ(report->records[0],
              (std::map<std::string, std::string>{{"user", "klv-alice"},
                                                  {"uid", "1001"},
                                                  {"created", "1"},
                                                  {"fingerprint", "SHA256:abc"}}));
    EXPECT_EQ(report->records[1],
              (std::map<std::string, std::string>{{"k", "2"}, {"", "v"}, {"e", ""}}));
    EXPECT_TRUE(report->records[2].empty());
    EXPECT_EQ(report->warnings, std::vector<std::string>{"sshd_excludes_user"});
    EXPECT_FALSE(report->error);
    EXPECT_EQ(report->value("fingerprint"), "SHA256:abc");
    EXPECT_EQ(report->value("k"), "2");
    EXPECT_EQ(report->value("missing"), std::nullopt);

    // A record of one token without "=" is still a record: the run is a success.
    EXPECT_TRUE(std::holds_alternative<ScriptReport>(classify({"KLV_OK lonely\n", "", 0, true})));
}

TEST(MemberKeyForms, NormaliseAndRefuse) {
    struct Case {
        std::string key;
        std::string want;  // the normal form, or the refusal
    };
    const std::string blob = std::string(kKey).substr(12);
    const Case cases[] = {
        {std::string(kKey) + " alice@laptop", kKey},
        {std::string("\t") + kKey + "  two words of comment", kKey},
        {"ssh-ed25519", "not an OpenSSH public key"},
        {"", "not an OpenSSH public key"},
        {"ssh-rsa " + blob, "member keys must be single-line ssh-ed25519 keys"},
        {std::string(kKey) + " a\nssh-ed25519 " + blob,
         "member keys must be single-line ssh-ed25519 keys"},
        {std::string(kKey) + " it's mine", "member keys must be single-line ssh-ed25519 keys"},
        {"ssh-ed25519 AAAA!!!!", "the public key is not valid base64"},
        {"ssh-ed25519 " + blob.substr(0, blob.size() - 1), "the public key is not valid base64"},
        // 50 bytes, and 51 bytes whose header names another type.
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHJFXqhXf3rpScQbuhGG09gO9nsLvqz+jiSrj5pAHYs=",
         "the public key is not an Ed25519 key"},
        {"ssh-ed25519 AAAAC3N4aC1lZDI1NTE5AAAAIHJFXqhXf3rpScQbuhGG09gO9nsLvqz+jiSrj5pAHYsM",
         "the public key is not an Ed25519 key"},
    };
    for (const auto& c : cases) {
        const auto got = normalize_member_key(c.key);
        EXPECT_EQ(got ? *got : got.error(), c.want) << c.key;
        const auto print = fingerprint(c.key);
        if (!got) {
            EXPECT_EQ(print.error(), got.error()) << c.key;
        }
    }
}

TEST(MemberKeyForms, FingerprintIsWhatSshKeygenPrints) {
    test::TempDir dir;
    for (int i = 0; i < 3; ++i) {
        const auto file = dir.path() / ("key" + std::to_string(i));
        ASSERT_EQ(test::run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                     "member", "-f", file.string()})
                      .exit_code,
                  0);
        std::string pub = test::read_file(file.string() + ".pub");
        // The form a key file has: one line, its line feed taken off by the reader.
        EXPECT_FALSE(normalize_member_key(pub));
        pub.pop_back();
        const auto listed =
            test::run_process({"/usr/bin/ssh-keygen", "-lf", file.string() + ".pub"});
        ASSERT_EQ(listed.exit_code, 0);
        const auto start = listed.out.find(' ') + 1;
        const std::string want = listed.out.substr(start, listed.out.find(' ', start) - start);
        const auto got = fingerprint(pub);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, want);
        EXPECT_EQ(got->size(), 50u);
        EXPECT_EQ(normalize_member_key(pub)->size(), 80u);
    }
}

}  // namespace
}  // namespace klv::server_access
