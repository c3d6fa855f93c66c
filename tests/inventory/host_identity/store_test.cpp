// The known-hosts store on real files: which lines it trusts, which scanned lines it adopts, and
// its writes (append, dropping a name, the removed-keys file), each through the checked open.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/store.hpp"
#include "support/temp_dir.hpp"

namespace klv::host_identity {
namespace {
namespace fs = std::filesystem;

std::string base64(const std::string& bytes) {
    return base64::encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), true);
}

std::string ssh_string(const std::string& s) {
    std::string out(4, '\0');
    out[0] = static_cast<char>((s.size() >> 24) & 0xFF);
    out[1] = static_cast<char>((s.size() >> 16) & 0xFF);
    out[2] = static_cast<char>((s.size() >> 8) & 0xFF);
    out[3] = static_cast<char>(s.size() & 0xFF);
    return out + s;
}

// A key blob in base64 that names `type` (the payload stands in for the key itself).
std::string key(const std::string& type, const std::string& payload = "k1") {
    return base64(ssh_string(type) + ssh_string(payload));
}

const std::string kEd = key("ssh-ed25519");
const std::string kEd2 = key("ssh-ed25519", "k2");
const std::string kRsa = key("ssh-rsa");

TEST(KnownHostsReading, TrustsOnlyPlainLinesForTheName) {
    const std::string name = "[10.0.0.5]:2222";
    struct Case {
        std::string line;
        bool trusted;
    };
    const Case cases[] = {
        {"[10.0.0.5]:2222 ssh-ed25519 " + kEd, true},
        {"  [10.0.0.5]:2222\tssh-ed25519 " + kEd + " a comment", true},
        {"web,[10.0.0.5]:2222 ssh-ed25519 " + kEd, true},
        {"[WEB.example]:2222 ssh-ed25519 " + kEd, false},
        {"[10.0.0.5]:22 ssh-ed25519 " + kEd, false},
        {"10.0.0.5 ssh-ed25519 " + kEd, false},
        {"# [10.0.0.5]:2222 ssh-ed25519 " + kEd, false},
        {"@cert-authority [10.0.0.5]:2222 ssh-ed25519 " + kEd, false},
        {"@revoked [10.0.0.5]:2222 ssh-ed25519 " + kEd, false},
        {"|1|c2FsdA==|aGFzaA== ssh-ed25519 " + kEd, false},
        {"[10.0.0.5]:2222 ssh-ed25519", false},
        {"[10.0.0.5]:2222 ssh-ed25519 not*base64", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto found = trusted_in(c.line + "\n", name);
        EXPECT_EQ(found.size(), c.trusted ? 1u : 0u);
    }
    // Letter case of a name does not matter to OpenSSH, so not to the store either.
    const auto upper = trusted_in("[WEB.example]:2222 ssh-ed25519 " + kEd, "[web.EXAMPLE]:2222");
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_EQ(upper[0], (TrustedLine{"[WEB.example]:2222 ssh-ed25519 " + kEd, "ssh-ed25519", kEd}));
}

TEST(KnownHostsReading, AdoptsAcceptedScannedLinesOnly) {
    const std::string name = "[127.0.0.1]:2200";
    struct Case {
        std::string line;
        bool adopted;
    };
    const Case cases[] = {
        {name + " ssh-ed25519 " + kEd, true},
        {name + " ssh-rsa " + kRsa, true},
        {name + " ecdsa-sha2-nistp256 " + key("ecdsa-sha2-nistp256"), true},
        {name + " ecdsa-sha2-nistp384 " + key("ecdsa-sha2-nistp384"), true},
        {name + " ecdsa-sha2-nistp521 " + key("ecdsa-sha2-nistp521"), true},
        {name + " sk-ssh-ed25519@openssh.com " + key("sk-ssh-ed25519@openssh.com"), true},
        {name + " sk-ecdsa-sha2-nistp256@openssh.com " + key("sk-ecdsa-sha2-nistp256@openssh.com"),
         true},
        {name + " ssh-dss " + key("ssh-dss"), false},
        {name + " ssh-ed25519 " + kRsa, false},  // the blob names another type
        {name + " ssh-ed25519 " + kEd + " comment", false},
        {"[127.0.0.1]:2201 ssh-ed25519 " + kEd, false},
        {"@revoked " + name + " ssh-ed25519 " + kEd, false},
        {"|1|c2FsdA==|aGFzaA== ssh-ed25519 " + kEd, false},
        {name + " ssh-ed25519 AAAA@", false},
        {"# " + name + " SSH-2.0-OpenSSH_9.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto kept = adoptable_lines(c.line + "\n", name);
        if (c.adopted)
            EXPECT_EQ(kept, std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(kept.empty());
    }
}

class KnownHostsFiles : public ::testing::Test {
  protected:
    void SetUp() override { testing::forget_path(); }
    void TearDown() override { testing::forget_path(); }

    fs::path file() const { return dir_.path() / "known_hosts"; }
    unsigned mode(const fs::path& p) const {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    test::TempDir dir_;
};

TEST_F(KnownHostsFiles, ServicesNeedInit) {
    const std::string message(kNotInitializedMessage);
    EXPECT_EQ(store().error().display(), message);
    EXPECT_EQ(trusted_lines("10.0.0.5:22").error().display(), message);
    EXPECT_EQ(trusted_host_lines("10.0.0.5", 22, std::span<const Endpoint>()).error().display(),
              message);
    EXPECT_EQ(shareable_host_keys("10.0.0.5", 22).error().display(), message);
    const std::vector<std::string> lines = {"10.0.0.5 ssh-ed25519 " + kEd};
    EXPECT_EQ(append_trusted(lines).error().display(), message);
}

TEST_F(KnownHostsFiles, LooksUpEachFormOfTheName) {
    test::write_file(file(),
                     "[10.0.0.5]:2222 ssh-ed25519 " + kEd +
                         "\n"
                         "10.0.0.5 ssh-rsa " +
                         kRsa + " old\n" +
                         route_name(std::vector<Endpoint>{{"bastion", 22}}, "10.0.0.5", 2222) +
                         " ssh-ed25519 " + kEd2 + "\n",
                     0600);
    ASSERT_TRUE(init(file()));
    EXPECT_EQ(*trusted_lines("10.0.0.5:2222"),
              std::vector<std::string>{"[10.0.0.5]:2222 ssh-ed25519 " + kEd});
    EXPECT_EQ(*shareable_host_keys("10.0.0.5", 22), std::vector<std::string>{"ssh-rsa " + kRsa});
    EXPECT_EQ(*shareable_host_keys("10.0.0.6", 22), std::vector<std::string>{})
        << "no trusted key is an empty list";
    const std::vector<Endpoint> hops = {{"bastion", 22}};
    const auto routed = trusted_host_lines("10.0.0.5", 2222, std::span<const Endpoint>(hops));
    ASSERT_TRUE(routed);
    ASSERT_EQ(routed->size(), 1u);
    EXPECT_TRUE(routed->front().ends_with(kEd2)) << "only the route name's line";
    EXPECT_FALSE(trusted_lines("10.0.0.5"));
}

TEST_F(KnownHostsFiles, AnUnreadableStoreIsAnErrorNotAnEmptyList) {
    ASSERT_TRUE(init(file()));
    fs::remove(file());
    fs::create_directory(file());  // replaced by a folder behind our back
    auto keys = shareable_host_keys("10.0.0.5", 22);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), "failed to read Kelvantrim known_hosts");
    fs::remove(file());
    test::write_file(dir_.path() / "elsewhere", "10.0.0.5 ssh-rsa " + kRsa + "\n", 0600);
    fs::create_symlink(dir_.path() / "elsewhere", file());
    EXPECT_FALSE(shareable_host_keys("10.0.0.5", 22)) << "a planted link is not read";
}

TEST_F(KnownHostsFiles, AppendsWholeLinesAndKeepsTheBound) {
    test::write_file(file(), "a ssh-rsa " + kRsa, 0644);  // no final line feed
    ASSERT_TRUE(init(file()));
    const std::vector<std::string> lines = {"b ssh-ed25519 " + kEd, "c ssh-ed25519 " + kEd2};
    {
        std::lock_guard lock(known_hosts_mutation_lock());
        ASSERT_TRUE(append_trusted(lines));
    }
    EXPECT_EQ(test::read_file(file()),
              "a ssh-rsa " + kRsa + "\nb ssh-ed25519 " + kEd + "\nc ssh-ed25519 " + kEd2 + "\n");
    EXPECT_EQ(mode(file()), 0600u);

    // Exactly the bound is allowed; one more byte is refused and nothing is written.
    const auto size = fs::file_size(file());
    const std::string line = "d ssh-ed25519 " + kEd;
    const std::string filler = "#" + std::string(kKnownHostsLimit - size - line.size() - 4, 'x');
    KnownHostsStore s(file());
    const std::vector<std::string> fill = {filler};
    ASSERT_TRUE(s.append_trusted(fill));
    const std::vector<std::string> too_long = {line + "xy"};
    auto over = s.append_trusted(too_long);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), kLimitMessage);
    const std::vector<std::string> fits = {line + "x"};
    ASSERT_TRUE(s.append_trusted(fits));
    EXPECT_EQ(fs::file_size(file()), kKnownHostsLimit);
}

TEST_F(KnownHostsFiles, DropsANameAndRecordsItsRemoval) {
    const std::string ed = "[h]:2222 ssh-ed25519 " + kEd;
    test::write_file(file(),
                     "# kept comment\n" + ed + "\nother,[H]:2222 ssh-rsa " + kRsa + " c\n" +
                         "[h]:2222 ssh-ed25519 " + kEd2 + "\nx ssh-rsa " + kRsa + "\n",
                     0600);
    KnownHostsStore s(file());
    // Keep one key, drop the others; a line shared with another name keeps that name.
    const TrustedLine keep{ed, "ssh-ed25519", kEd};
    auto dropped = s.drop_name("[h]:2222", std::span<const TrustedLine>(&keep, 1));
    ASSERT_TRUE(dropped) << dropped.error().display();
    ASSERT_EQ(dropped->size(), 2u);
    EXPECT_EQ((*dropped)[0].type, "ssh-rsa");
    EXPECT_EQ(test::read_file(file()),
              "# kept comment\n" + ed + "\nother ssh-rsa " + kRsa + " c\nx ssh-rsa " + kRsa + "\n");
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(s.drop_name("[h]:2222")->size(), 1u);
    EXPECT_TRUE(s.lines_for("[h]:2222")->empty());
    EXPECT_TRUE(s.drop_name("[h]:2222")->empty());

    EXPECT_FALSE(*s.is_removed("h:2222")) << "a missing removed-keys file lists nothing";
    ASSERT_TRUE(s.mark_removed("h:2222"));
    ASSERT_TRUE(s.mark_removed("h:2222"));
    ASSERT_TRUE(s.mark_removed("klv-route-0123"));
    EXPECT_EQ(test::read_file(s.removed_path()), "h:2222\nklv-route-0123\n");
    EXPECT_EQ(s.removed_path(), dir_.path() / "known_hosts.removed");
    EXPECT_EQ(mode(s.removed_path()), 0600u);
    EXPECT_TRUE(*is_removed(s.removed_path(), "h:2222"));
    ASSERT_TRUE(s.unmark_removed("h:2222"));
    EXPECT_FALSE(*s.is_removed("h:2222"));
    EXPECT_TRUE(*s.is_removed("klv-route-0123"));
    // No temporary file stays behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"known_hosts", "known_hosts.removed"}));
}

TEST_F(KnownHostsFiles, WritesRefuseALinkedRemovedFile) {
    test::write_file(file(), "", 0600);
    test::write_file(dir_.path() / "target", "", 0644);
    fs::create_symlink(dir_.path() / "target", dir_.path() / "known_hosts.removed");
    KnownHostsStore s(file());
    EXPECT_FALSE(s.mark_removed("h:22"));
    EXPECT_FALSE(s.is_removed("h:22"));
    EXPECT_EQ(test::read_file(dir_.path() / "target"), "");
    EXPECT_EQ(mode(dir_.path() / "target"), 0644u);
    auto r = init(file());
    ASSERT_FALSE(r) << "init holds the removed-keys file to the same rules";
}

}  // namespace
}  // namespace klv::host_identity
