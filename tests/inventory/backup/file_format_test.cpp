// The encrypted backup file: version 3 written here and opened by libsodium from Python, and the
// other way round; version 1 from `openssl enc` and version 2 assembled from the argon2 CLI and
// python3-cryptography; the size, passphrase, header, parameter and damage refusals as tables;
// the writer's one-step replacement and its clean-up.

#include "inventory/backup/file_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::test {
namespace {

namespace vc = vault_crypto;
using workspace_backup::kCorrupted;
using workspace_backup::WorkspaceBackup;

const std::string kPeer = std::string(KLV_BACKUP_PEER);
constexpr std::string_view kPass = "correct horse battery";

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void put(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

WorkspaceBackup small_document() {
    WorkspaceBackup d;
    d.created_at = "2026-12-28T10:00:00Z";
    models::CommandSnippet s;
    s.id = "5f0c7c55-4c1e-4c53-9a55-0d5d8f8c1a01";
    s.label = "disk usage";
    s.command = "df -h";
    d.snippets.push_back(s);
    return d;
}

std::string document_text(const WorkspaceBackup& d) {
    const auto text = workspace_backup::write_document(d);
    return std::string(text.data(), text.size());
}

std::string read_error(const std::filesystem::path& path, std::string_view passphrase = kPass) {
    auto read = workspace_backup::decode_encrypted(path, passphrase);
    return read ? std::string("ok") : read.error().message();
}

ProcessResult peer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", kPeer};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// A fixed key in place of Argon2id for the cases that are about the file, not the derivation;
// counts the derivations so that a refusal can show none was made.
class FastKey : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_backup::testing::set_derivation(
            [this](std::string_view,
                   const vc::passphrase::Argon2Params& params) -> vc::CryptoResult<vc::Key32> {
                ++derivations;
                last = params;
                vc::Key32 key;
                for (std::size_t i = 0; i < key.size(); ++i)
                    key[i] = static_cast<std::uint8_t>(i);
                return key;
            });
    }
    void TearDown() override { workspace_backup::testing::set_derivation({}); }

    // A version 3 file of `document` under the fixed key with the given costs.
    static std::string crafted(std::uint32_t memory, std::uint32_t iterations, std::uint32_t lanes,
                               std::string_view document) {
        std::array<std::uint8_t, 28> block{};
        vc::put_be32(block.data(), memory);
        vc::put_be32(block.data() + 4, iterations);
        vc::put_be32(block.data() + 8, lanes);
        vc::Key32 key;
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i);
        std::array<std::uint8_t, 24> nonce{};
        nonce[0] = 7;
        const std::uint8_t format = 1;
        auto ad = vc::encode_context(
            {vc::bytes_of("klv-backup-v1"), vc::ByteView(&format, 1), vc::ByteView(block)});
        auto sealed = vc::aead_seal(key, nonce, *ad, vc::bytes_of(document));
        auto body = vc::assemble(block, nonce, *sealed);
        return std::string(workspace_backup::kHeaderV3) +
               std::string(reinterpret_cast<const char*>(body.data()), body.size());
    }

    TempDir dir;
    std::atomic<int> derivations{0};
    vc::passphrase::Argon2Params last;
};

TEST_F(FastKey, WrittenFileReadsBackAndHasTheLayout) {
    const auto path = dir / "workspace.klvbackup";
    ASSERT_TRUE(small_document().write_encrypted(path, kPass));
    const std::string bytes = slurp(path);
    ASSERT_GE(bytes.size(), 89u);
    EXPECT_EQ(bytes.substr(0, 21), std::string("KELVANTRIM-BACKUP-3\n\x01", 21));
    EXPECT_EQ(last.memory_kib, 262'144u);
    EXPECT_EQ(last.iterations, 3u);
    EXPECT_EQ(last.parallelism, 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto read = workspace_backup::decode_encrypted(path, kPass);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, small_document());
}

TEST_F(FastKey, RefusalsInTheirOrder) {
    const std::string good = crafted(65'536, 3, 1, document_text(small_document()));
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file at all
        std::string passphrase;
        std::string expected;
        int derivations;
    };
    const std::string nine = "123456789";
    const std::string five_two_byte = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    const Case cases[] = {
        {"missing file before the passphrase rule", std::nullopt, "short",
         "failed to open workspace backup", 0},
        {"nine bytes", good, nine, "backup passphrase must contain at least 10 characters", 0},
        {"five two-byte characters", good, five_two_byte, "ok", 1},
        {"nineteen bytes", std::string("KELVANTRIM-BACKUP-3"), std::string(kPass),
         "not a supported Kelvantrim encrypted backup", 0},
        {"digit 4", "KELVANTRIM-BACKUP-4\n" + good.substr(20), std::string(kPass),
         "not a supported Kelvantrim encrypted backup", 0},
        {"carriage return", "KELVANTRIM-BACKUP-3\r" + good.substr(20), std::string(kPass),
         "not a supported Kelvantrim encrypted backup", 0},
        {"empty body", std::string(workspace_backup::kHeaderV3), std::string(kPass),
         std::string(kCorrupted), 0},
        {"format byte 2", good.substr(0, 20) + '\x02' + good.substr(21), std::string(kPass),
         std::string(kCorrupted), 0},
        {"short body", good.substr(0, 88), std::string(kPass), std::string(kCorrupted), 0},
        {"empty sealed document", crafted(65'536, 3, 1, ""), std::string(kPass),
         std::string(kCorrupted), 1},
        {"memory 65535", crafted(65'535, 3, 1, "{}"), std::string(kPass), std::string(kCorrupted),
         0},
        {"memory 524289", crafted(524'289, 3, 1, "{}"), std::string(kPass), std::string(kCorrupted),
         0},
        {"iterations 2", crafted(65'536, 2, 1, "{}"), std::string(kPass), std::string(kCorrupted),
         0},
        {"iterations 7", crafted(65'536, 7, 1, "{}"), std::string(kPass), std::string(kCorrupted),
         0},
        {"lanes 0", crafted(65'536, 3, 0, "{}"), std::string(kPass), std::string(kCorrupted), 0},
        {"lanes 5", crafted(65'536, 3, 5, "{}"), std::string(kPass), std::string(kCorrupted), 0},
        {"lowest costs", crafted(65'536, 3, 1, document_text(small_document())), std::string(kPass),
         "ok", 1},
        {"highest costs", crafted(524'288, 6, 4, document_text(small_document())),
         std::string(kPass), "ok", 1},
        {"not a document", crafted(65'536, 3, 1, "[1,2"), std::string(kPass),
         std::string(kCorrupted), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "case";
        std::filesystem::remove(path);
        if (c.content) put(path, *c.content);
        derivations = 0;
        EXPECT_EQ(read_error(path, c.passphrase), c.expected);
        EXPECT_EQ(derivations.load(), c.derivations);
    }
}

TEST_F(FastKey, EveryByteFromTheFormatByteOnIsAuthenticated) {
    const std::string good = crafted(65'536, 3, 1, document_text(small_document()));
    const auto path = dir / "flipped";
    for (std::size_t i = 20; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        put(path, bad);
        ASSERT_EQ(read_error(path), kCorrupted) << "offset " << i;
    }
    put(path, good);
    EXPECT_EQ(read_error(path), "ok");
}

TEST_F(FastKey, SizeLimitIsJudgedBeforeAnyDecryption) {
    const auto path = dir / "large";
    for (const auto& [size, expected] :
         {std::pair<off_t, std::string>{134'217'728, "not a supported Kelvantrim encrypted backup"},
          {134'217'729, "workspace backup exceeds the 128 MiB safety limit"}}) {
        {
            put(path, "KELVANTRIM-BACKUP-9\n");
            const int fd = ::open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, size), 0);
            ::close(fd);
        }
        derivations = 0;
        EXPECT_EQ(read_error(path), expected) << size;
        EXPECT_EQ(derivations.load(), 0);
    }
}

TEST_F(FastKey, WriterReplacesInOneStepAndLeavesNoTemporaryFile) {
    const auto path = dir / "b.klvbackup";
    put(path, "old");
    ASSERT_TRUE(small_document().write_encrypted(path, kPass));
    EXPECT_EQ(read_error(path), "ok");

    // A folder at the destination: the rename fails after the temporary file was written.
    const auto folder = dir / "taken";
    std::filesystem::create_directories(folder / "inside");
    auto refused = small_document().write_encrypted(folder, kPass);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::strerror(EISDIR));
    auto refused_short = small_document().write_encrypted(dir / "c", "123456789");
    ASSERT_FALSE(refused_short);
    EXPECT_EQ(refused_short.error().message(),
              "backup passphrase must contain at least 10 characters");
    auto root = small_document().write_encrypted("/", kPass);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "backup destination must include a file name");
    auto missing = small_document().write_encrypted(dir / "no" / "such" / "x", kPass);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), std::strerror(ENOENT));

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.klvbackup", "taken"}));
}

// The real key derivation on both sides.
class Interop : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(Interop, ApplicationFileOpensWithLibsodiumAndScriptFileOpensHere) {
    const auto ours = dir / "ours.klvbackup";
    ASSERT_TRUE(small_document().write_encrypted(ours, kPass));
    auto opened = peer({"open3", std::string(kPass), ours.string()});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    EXPECT_EQ(opened.out, document_text(small_document()));

    const auto doc = dir / "doc.json";
    put(doc, document_text(small_document()));
    const auto theirs = dir / "theirs.klvbackup";
    auto sealed = peer({"seal3", std::string(kPass), doc.string(), theirs.string()});
    ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
    EXPECT_EQ(read_error(theirs), "ok");
    EXPECT_EQ(read_error(theirs, "correct horse battery!"), kCorrupted);
}

TEST_F(Interop, VersionThreeNormalisesThePassphraseAndOlderVersionsDoNot) {
    const std::string composed =
        "cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
        "e 2024";
    const std::string decomposed =
        "cre\xcc\x80me bru\xcc\x82le\xcc\x81"
        "e 2024";
    const auto v3 = dir / "v3";
    ASSERT_TRUE(small_document().write_encrypted(v3, composed));
    EXPECT_EQ(read_error(v3, decomposed), "ok");

    const auto doc = dir / "doc.json";
    put(doc, document_text(small_document()));
    const auto v1 = dir / "v1";
    ASSERT_EQ(peer({"v1", composed, doc.string(), v1.string()}).exit_code, 0);
    EXPECT_EQ(read_error(v1, composed), "ok");
    EXPECT_EQ(read_error(v1, decomposed), kCorrupted);
}

TEST_F(Interop, OlderVersionsFromOutsideTools) {
    const auto doc = dir / "doc.json";
    put(doc, document_text(small_document()));
    struct Case {
        std::vector<std::string> make;
        std::string passphrase;
        std::string expected;
    };
    const std::string pass(kPass);
    const auto out = (dir / "file").string();
    const Case cases[] = {
        {{"v1", pass, doc.string(), out}, pass, "ok"},
        {{"v1", pass, doc.string(), out}, "wrong passphrase", std::string(kCorrupted)},
        {{"v1", pass, doc.string(), out, "wrapped"}, pass, std::string(kCorrupted)},
        {{"v2", pass, doc.string(), out}, pass, "ok"},
        {{"v2", pass, doc.string(), out},
         "wrong passphrase",
         "backup passphrase is incorrect or the backup failed authentication"},
        {{"v2", pass, doc.string(), out, "version"},
         pass,
         "unsupported Kelvantrim backup envelope version"},
        {{"v2", pass, doc.string(), out, "salt15"}, pass, "backup authentication salt is invalid"},
        {{"v2", pass, doc.string(), out, "padded"}, pass, "backup envelope is corrupted"},
        {{"v2", pass, doc.string(), out, "tamper"},
         pass,
         "backup passphrase is incorrect or the backup failed authentication"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make.size() > 4 ? c.make[0] + " " + c.make[4] : c.make[0]);
        auto made = peer(c.make);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(read_error(out, c.passphrase), c.expected);
    }
    // The envelope's own JSON rules: a repeated key and trailing text.
    ASSERT_EQ(peer({"v2", pass, doc.string(), out}).exit_code, 0);
    const std::string v2 = slurp(out);
    put(out, v2 + "x");
    EXPECT_EQ(read_error(out), "backup envelope is corrupted");
    const auto at = v2.find("\"version\"");
    put(out, v2.substr(0, at) + "\"version\": 2, " + v2.substr(at));
    EXPECT_EQ(read_error(out), "backup envelope is corrupted");
}

}  // namespace
}  // namespace klv::test
