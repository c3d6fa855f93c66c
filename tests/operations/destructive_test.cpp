// The destructive-command check of multi-host runs: its word list and every rule, as tables.

#include "operations/destructive.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace klv::multi_host {
namespace {

using Strings = std::vector<std::string>;

TEST(ShellWords, LowersUnquotesSplitsAndReducesPaths) {
    const std::pair<std::string, Strings> cases[] = {
        {"", {}},
        {"SUDO /usr/bin/SystemCtl stop", {"sudo", "systemctl", "stop"}},
        {"echo 'a b'\"c\"", {"echo", "a", "bc"}},
        {"a;b|c&d(e)f{g}h<i>j`k\nl\rm\tn",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"}},
        {"$HOME$ $ $$", {"home", "", ""}},
        {"--target=/a/b of=/dev/sda -x/y", {"--target=/a/b", "of=/dev/sda", "-x/y"}},
        {"dir/ ./a/b", {"", "b"}},
        {"rm\xC2\xA0-rf", {"rm", "-rf"}},
        {"ec\\ho", {"echo"}},
    };
    for (const auto& [text, words] : cases)
        EXPECT_EQ(shell_words(text), words) << text;
}

TEST(ShellWords, SequencesAndForcedRecursiveRemoval) {
    const Strings words{"sudo", "systemctl", "stop", "nginx"};
    constexpr std::array<std::string_view, 2> stop{"systemctl", "stop"};
    constexpr std::array<std::string_view, 2> reversed{"stop", "systemctl"};
    constexpr std::array<std::string_view, 1> partial{"system"};
    constexpr std::array<std::string_view, 5> longer{"sudo", "systemctl", "stop", "nginx", "x"};
    EXPECT_TRUE(contains_sequence(words, stop));
    EXPECT_FALSE(contains_sequence(words, reversed));
    EXPECT_FALSE(contains_sequence(words, partial));
    EXPECT_FALSE(contains_sequence(words, longer));
    EXPECT_FALSE(contains_sequence(words, std::span<const std::string_view>{}));

    const std::pair<Strings, bool> rm_cases[] = {
        {{"rm", "-rf", "x"}, true},
        {{"rm", "-r", "-f"}, true},
        {{"rm", "x", "--force", "-r"}, true},
        {{"rm", "--recursive", "--force"}, true},
        // recursion alone, in each spelling rm accepts
        {{"rm", "-r", "dir"}, true},
        {{"rm", "-vr", "dir"}, true},
        {{"rm", "-iv", "dir"}, false},
        {{"rm", "--recursive", "dir"}, true},
        {{"rm", "--recur", "dir"}, true},
        {{"rm", "--r", "dir"}, true},
        {{"rm", "--", "--recursive"}, false},
        {{"rm", "--interactive=never", "dir"}, false},
        {{"rm", "-f", "file"}, false},
        {{"rm", "--", "-rf"}, false},
        {{"ls", "-rf"}, false},
        {{"rm"}, false},
        {{"echo", "rm", "-fr"}, true},
    };
    for (const auto& [w, yes] : rm_cases)
        EXPECT_EQ(rm_deletes_recursively(w), yes);
}

TEST(LooksDestructive, EdgeTable) {
    const std::pair<std::string, bool> cases[] = {
        {"SYSTEMCTL Restart nginx", true},
        {"sudo /usr/bin/systemctl stop nginx", true},
        {"systemctl status nginx", false},
        {"/sbin/reboot", true},
        {"fdisk -l", true},
        {"mkfs.ext4 /dev/sdb1", true},
        {"rm -rf /tmp/x", true},
        {"rm x --force -r", true},
        {"rm -r dir", true},
        {"rm -R --interactive=never /srv/data", true},
        {"find /srv/data -type f -delete", true},
        {"rm -- -rf", false},
        {"ls -rf; rm file", false},
        {"echo 'dd if=/dev/zero of=x'", true},
        {"cat image >/dev/sdb", true},
        {"echo x > /dev/null", false},
        {"iptables -F", true},
        {"iptables -L", false},
        {"psql -c 'DROP TABLE users'", true},
        {"docker system df", false},
        {"", false},
        {"   \t\n", false},
        // The rm and find rules read each segment alone, also when ill-formed UTF-8 stands just
        // before a segment break.
        {"echo \xC3;rm -r x", true},
        {"rm \xE2\x82;-r x", false},
        {"find . \xF0\x9F|-delete", false},
        {"find . \xC3 -delete", true},
        {"rm x \xC3\n-rf", false},
    };
    for (const auto& [cmd, yes] : cases)
        EXPECT_EQ(looks_destructive(cmd), yes) << cmd;
}

TEST(LooksDestructive, EveryRule) {
    const std::pair<std::string, bool> cases[] = {
        // dd with an of= operand, or the text "dd if="
        {"dd of=/x", true},
        {"dd bs=1M", false},
        {"sudo dd  if=a", false},
        {"x dd if=y", true},
        // rm by segment, the raw command split at ; | & and line ends
        {"rm -r x | rm -f y", true},
        {"rm x | rm -f y", false},
        {"rm -r x\nrm -rf y", true},
        {"sudo /bin/rm -Rv /var/lib/app", true},
        {"rm --recursive --interactive=never x", true},
        {"rm -i x; ls -r", false},
        // find deleting what it matches, in the same segment
        {"find . -name '*.log' -delete", true},
        {"FIND /tmp -mtime +7 -DELETE", true},
        {"find . -name x -print", false},
        {"find . -name x; echo -delete", false},
        {"RM -RF x", true},
        // program words
        {"wipefs -a /dev/sdb", true},
        {"sfdisk x", true},
        {"cfdisk", true},
        {"parted /dev/sda", true},
        {"shred f", true},
        {"lvremove vg/lv", true},
        {"vgremove vg", true},
        {"pvremove /dev/sdb", true},
        {"shutdown -h now", true},
        {"poweroff", true},
        {"halt", true},
        {"mkfs -t ext4 x", true},
        {"echo fdisk", true},
        {"halting", false},
        {"rebooted", false},
        // sequences
        {"systemctl disable x", true},
        {"systemctl mask x", true},
        {"docker system prune -a", true},
        {"podman system prune", true},
        {"kubectl delete pod x", true},
        {"kubectl drain node", true},
        {"helm uninstall r", true},
        {"zpool destroy p", true},
        {"zfs destroy p/d", true},
        {"mysql -e \"drop database x\"", true},
        {"truncate table t", true},
        {"nft flush ruleset", true},
        {"nft list ruleset", false},
        {"systemctl  start x", false},
        {"kubectl get pods", false},
        {"drop  tables", false},
        // firewall flush
        {"ip6tables --flush", true},
        {"iptables -t nat -F", true},
        {"ip6tables -L -n", false},
        // fork bomb on the normalised text
        {":(){ :|:& };:", true},
        {"'b'(){ b|b& }", true},
        // fragments
        {"mdadm --zero-superblock /dev/sdb", true},
        {"cryptsetup erase /dev/sdb", true},
        {"CryptSetup luksFormat /dev/sdb", true},
        {"echo > /dev/sdc", true},
        {"cat x >/dev/sdc", true},
        {"cat x >/dev/nvme0n1", false},
        {"ls -la /srv", false},
    };
    for (const auto& [cmd, yes] : cases)
        EXPECT_EQ(looks_destructive(cmd), yes) << cmd;
}

}  // namespace
}  // namespace klv::multi_host
