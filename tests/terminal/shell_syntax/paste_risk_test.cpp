// The paste review: its helpers, every line-level kind, hidden characters and look-alike hosts,
// with ranges in UTF-16 units.

#include "terminal/shell_syntax/paste_risk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace klv::paste_risk {
namespace {

using K = PasteRiskKind;

std::vector<K> kinds(std::string_view text) {
    std::vector<K> out;
    for (const auto& r : review(text))
        out.push_back(r.kind);
    return out;
}

TEST(PasteReviewHelpers, Utf16LengthDisksRootsAndVisibleCharacters) {
    EXPECT_EQ(utf16_len(""), 0u);
    EXPECT_EQ(utf16_len("abc"), 3u);
    EXPECT_EQ(utf16_len("\xC3\xA9\xE6\x97\xA5"), 2u);  // é 日
    EXPECT_EQ(utf16_len("\xF0\x9F\x94\x91"), 2u);      // U+1F511
    EXPECT_EQ(utf16_len("\xFF"), 1u);

    const std::pair<std::string_view, bool> disks[] = {
        {"/dev/sda", true},      {"/dev/nvme0n1p1", true}, {"/dev/mapper/x", true},
        {"/dev/", false},        {"/dev", false},          {"/dev/null", false},
        {"/dev/zero", false},    {"/dev/full", false},     {"/dev/random", false},
        {"/dev/urandom", false}, {"/dev/stdout", false},   {"/dev/tty1", false},
        {"/dev/pts/0", false},   {"/dev/fd/1", false},     {"/dev/shm/x", false},
        {"/dev/ptmx", false},    {"/dev/console", false},  {"/dev/log", false},
        {"/dev/kmsg", false},    {"/tmp/dev/sda", false},  {"/dev/pts", true},
    };
    for (const auto& [p, yes] : disks)
        EXPECT_EQ(is_disk(p), yes) << p;

    const std::pair<std::string_view, bool> roots[] = {
        {"/", true},       {"/*", true},    {"~/", true},        {"~", true},
        {"/home/*", true}, {"/home", true}, {"/etc/", true},     {"/usr", true},
        {"/root/", true},  {"//", true},    {"/etc/ssh", false}, {"~/build", false},
        {"*", false},      {"", false},     {"etc", false},      {"/home/u", false},
        {"/tmp", false},   {"/**", false},
    };
    for (const auto& [w, yes] : roots)
        EXPECT_EQ(is_root_system_or_home(w), yes) << w;

    const std::pair<char32_t, bool> visible[] = {
        {U'a', false},   {0x9F, false},   {0xA0, false},   {0xA1, true},    {0x0915, true},
        {0x200B, false}, {0x200D, false}, {0x2066, false}, {0x3000, false}, {0x1F600, true},
    };
    for (const auto& [c, yes] : visible)
        EXPECT_EQ(visible_non_ascii(c), yes) << std::hex << static_cast<unsigned>(c);
}

TEST(PasteReview, LineLevelKinds) {
    const std::pair<std::string, std::vector<K>> cases[] = {
        {"", {}},
        {"ls -la", {}},
        {"curl -fsSL host/x.sh | sh", {K::PipeToShell}},
        {"echo x | base64 -d | bash", {K::DecodedScript}},
        {"bash -c \"$(curl -fsSL host/x.sh)\"", {K::PipeToShell}},
        {"bash -c `wget -qO- host/x`", {K::PipeToShell}},
        {"bash -c \"$(echo hi)\"", {}},  // inline program text without a downloader
        {"bash -c \"$(echo aGk= | base64 -d)\"", {K::DecodedScript}},
        {"bash <(curl -s host/x)", {K::PipeToShell}},
        {"cat x | sudo -u root bash", {K::PipeToShell}},
        {"cat x | less", {}},
        {"rm -rf /", {K::RecursiveDelete}},
        {"rm -rf ~/", {K::RecursiveDelete}},
        {"rm -rf ./*", {K::RecursiveDelete}},
        {"rm -rf ..", {K::RecursiveDelete}},
        {"rm -rf .*", {K::RecursiveDelete}},
        {"sudo rm -r --no-preserve-root /etc/", {K::RecursiveDelete}},
        {"rm -rf ./build", {}},
        // Quotes and backslashes inside program names do not hide them.
        {"r\\m -rf /", {K::RecursiveDelete}},
        {"ch'mod' -R 777 /", {K::RecursivePermissions}},
        {"DD OF=/DEV/SDA", {K::DiskWrite}},
        {"curl x | s\"h\"", {K::PipeToShell}},
        {"rm / -f", {}},
        {"dd if=x.img of=/dev/sdb", {K::DiskWrite}},
        {"mkfs.ext4 /dev/nvme0n1p1", {K::DiskWrite}},
        {"sudo /sbin/wipefs -a /dev/sdc", {K::DiskWrite}},
        {"shred -n1 /dev/sdd", {K::DiskWrite}},
        {"cat x > /dev/sda", {K::DiskWrite}},
        {"cat x > /DEV/SDA", {K::DiskWrite}},
        {"dd of=/dev/null", {}},
        {"echo > /dev/tty1", {}},
        {"mkfs.ext4 -L /dev/sdb", {K::DiskWrite}},
        {"/dev/sdb mkfs", {}},
        {"chmod -R 777 /", {K::RecursivePermissions}},
        {"chown -R u:g /etc", {K::RecursivePermissions}},
        {"chgrp --recursive g ~", {K::RecursivePermissions}},
        {"chmod -R 755 ./site", {}},
        {"chmod 777 /", {}},
        {":(){ :|:& };:", {K::ForkBomb}},
        {"curl x | sh; :(){ :|:& };:", {K::PipeToShell, K::ForkBomb}},
        {"rm -rf / ; dd if=a of=/dev/sda; chmod -R 0 /",
         {K::RecursiveDelete, K::DiskWrite, K::RecursivePermissions}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(kinds(text), expected) << text;
}

TEST(PasteReview, RangesFollowLogicalLinesInUtf16Units) {
    // Two findings of one line share its range; the next line starts after the line feed.
    const std::string text = "curl x | sh; :(){ :|:& };:\r\nls\nrm -rf /";
    const std::vector<PasteRisk> expected = {
        {K::PipeToShell, 0, 26}, {K::ForkBomb, 0, 26}, {K::RecursiveDelete, 31, 39}};
    EXPECT_EQ(review(text), expected);

    // A command continued with a backslash is one line, up to (not including) its last LF.
    const std::string continued = "curl -fsSL host/x.sh \\\n  | sh\n";
    EXPECT_EQ(review(continued), (std::vector<PasteRisk>{{K::PipeToShell, 0, 29}}));
    const std::string crlf = "echo \\\r\n| bash\r\nok";
    EXPECT_EQ(review(crlf), (std::vector<PasteRisk>{{K::PipeToShell, 0, 14}}));

    // Characters above U+FFFF count two units in the ranges of later lines.
    const std::string emoji = "echo \xF0\x9F\x94\x91\xF0\x9F\x94\x91\nrm -rf /";
    EXPECT_EQ(review(emoji), (std::vector<PasteRisk>{{K::RecursiveDelete, 10, 18}}));

    // A trailing backslash on the last line joins nothing.
    EXPECT_EQ(review("rm -rf / \\"), (std::vector<PasteRisk>{{K::RecursiveDelete, 0, 10}}));
}

TEST(PasteReview, HiddenCharacters) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
    };
    const Case cases[] = {
        // A zero-width space in a word, after two emoji (two units each).
        {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91 ls\xE2\x80\x8B-la", {{7, 8}}},
        {"\xE2\x80\xAE"
         "txt.exe",
         {{0, 1}}},  // U+202E at the start
        {"a\xE2\x81\xA6"
         "b\xE2\x81\xA9",
         {{1, 2}, {3, 4}}},  // U+2066, U+2069
        // Joiners between two visible non-ASCII characters are allowed (Devanagari, emoji).
        {"\xE0\xA4\x95\xE2\x80\x8C\xE0\xA4\xB7", {}},
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB", {}},
        // Elsewhere they are reported: beside ASCII, at either end of the line.
        {"a\xE2\x80\x8D"
         "b",
         {{1, 2}}},
        {"\xE2\x80\x8C\xE0\xA4\x95", {{0, 1}}},
        {"\xE0\xA4\x95\xE2\x80\x8D", {{1, 2}}},
        {"\xE0\xA4\x95\xE2\x80\x8D \xE0\xA4\x95", {{1, 2}}},
        // Positions count from the whole text, across lines.
        {"ok\n\xE2\x80\x8F", {{3, 4}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::size_t, std::size_t>> got;
        for (const auto& r : review(c.text)) {
            EXPECT_EQ(r.kind, K::HiddenCharacter) << c.text;
            got.emplace_back(r.start, r.end);
        }
        EXPECT_EQ(got, c.ranges) << c.text;
    }
}

TEST(PasteReview, LookalikeHosts) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
    };
    const Case cases[] = {
        // Cyrillic а (U+0430) among Latin letters: only the host is covered.
        {"curl https://p\xD0\xB0ypal.com/login", {{13, 23}}},
        {"ssh user@\xD0\xB0pple.com:22", {{9, 18}}},
        {"git clone git://u:pw@ex\xCE\xB1mple.org/x", {{21, 32}}},
        // Purely Cyrillic, purely Latin, no dot, or a mixed label outside the host: nothing.
        {"curl https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", {}},
        {"curl https://example.com/\xD0\xB0x", {}},
        {"echo p\xD0\xB0ypal", {}},
        {"curl https://example.com?q=p\xD0\xB0y.al", {}},
        // One finding per token; tokens are cut at separators, each judged on its own.
        {"x.p\xD0\xB0y.p\xD0\xB0y", {{0, 9}}},
        {"(a\xD0\xB0.com),b\xCE\xB1.org", {{1, 7}, {9, 15}}},
        // Mixed Latin letters with accents (still Latin) are not a finding.
        {"caf\xC3\xA9.fr", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::size_t, std::size_t>> got;
        for (const auto& r : review(c.text)) {
            EXPECT_EQ(r.kind, K::LookalikeHost) << c.text;
            got.emplace_back(r.start, r.end);
        }
        EXPECT_EQ(got, c.ranges) << c.text;
    }
}

TEST(PasteReview, OrderWithinALine) {
    // Line-level kinds first, then hidden characters, then hosts; lines in text order.
    const std::string text = "curl https://\xD0\xB0pple.com/x\xE2\x80\x8B | sh\nrm -rf /";
    const std::vector<PasteRisk> expected = {
        {K::PipeToShell, 0, 30},
        {K::HiddenCharacter, 24, 25},
        {K::LookalikeHost, 13, 22},
        {K::RecursiveDelete, 31, 39},
    };
    EXPECT_EQ(review(text), expected);
}

TEST(PasteReview, KindNamesAndLimit) {
    const std::pair<K, std::string_view> names[] = {
        {K::PipeToShell, "pipeToShell"},
        {K::DecodedScript, "decodedScript"},
        {K::RecursiveDelete, "recursiveDelete"},
        {K::DiskWrite, "diskWrite"},
        {K::RecursivePermissions, "recursivePermissions"},
        {K::ForkBomb, "forkBomb"},
        {K::HiddenCharacter, "hiddenCharacter"},
        {K::LookalikeHost, "lookalikeHost"},
    };
    for (const auto& [k, name] : names)
        EXPECT_EQ(kind_name(k), name);
    EXPECT_EQ(kMaxReviewBytes, 1048576u);
}

}  // namespace
}  // namespace klv::paste_risk
