#include "support/netns.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"

namespace klv::test {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kTable = "/tmp/klv-test-netns-blocks";
constexpr int kBlocks = 16384;  // /30 blocks of 10.213.0.0/16

std::atomic<int> g_count{0};

void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kIp};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv);
    if (r.exit_code != 0) {
        std::string line;
        for (const auto& a : argv)
            line += a + " ";
        throw std::runtime_error("test network namespace: " + line + "failed: " + r.err);
    }
}

std::string address(int block, int host) {
    const int base = block * 4 + host;
    return "10.213." + std::to_string(base / 256) + "." + std::to_string(base % 256);
}

// Runs `fn` on the table of taken blocks (block to owner pid) under the machine-wide lock.
template <class F>
void with_table(F&& fn) {
    const int fd = ::open(kTable, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the netns block table");
    if (::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot lock the netns block table");
    }
    std::map<int, pid_t> taken;
    {
        std::ifstream in(kTable);
        int block = 0;
        pid_t pid = 0;
        while (in >> block >> pid)
            if (::kill(pid, 0) == 0 || errno != ESRCH) taken[block] = pid;
    }
    fn(taken);
    std::ostringstream out;
    for (const auto& [block, pid] : taken)
        out << block << " " << pid << "\n";
    const std::string text = out.str();
    (void)::ftruncate(fd, 0);
    (void)::pwrite(fd, text.data(), text.size(), 0);
    ::close(fd);  // releases the lock
}

}  // namespace

NetNs::NetNs() {
    const int n = g_count++;
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(n);
    name_ = "klv-" + id;
    // Interface names have at most 15 bytes.
    const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(n % 100);
    outside_if_ = "kvo" + tag;
    inside_if_ = "kvi" + tag;
    with_table([&](std::map<int, pid_t>& taken) {
        for (int b = 0; b < kBlocks; ++b)
            if (!taken.contains(b)) {
                block_ = b;
                taken[b] = ::getpid();
                return;
            }
    });
    if (block_ < 0) throw std::runtime_error("no free /30 left for a test network namespace");
    outside_addr_ = address(block_, 1);
    inside_addr_ = address(block_, 2);
    network_ = address(block_, 0) + "/30";
    try {
        ip({"netns", "add", name_});
        ip({"link", "add", outside_if_, "type", "veth", "peer", "name", inside_if_});
        ip({"link", "set", inside_if_, "netns", name_});
        ip({"addr", "add", outside_addr_ + "/30", "dev", outside_if_});
        ip({"link", "set", outside_if_, "up"});
        ip({"netns", "exec", name_, kIp, "addr", "add", inside_addr_ + "/30", "dev", inside_if_});
        ip({"netns", "exec", name_, kIp, "link", "set", inside_if_, "up"});
        ip({"netns", "exec", name_, kIp, "link", "set", "lo", "up"});
    } catch (...) {
        (void)run_process({kIp, "link", "del", outside_if_});
        (void)run_process({kIp, "netns", "del", name_});
        release_block();
        throw;
    }
}

NetNs::~NetNs() {
    for (pid_t pid : started_) {
        ::kill(-pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
    }
    (void)run_process({kIp, "link", "del", outside_if_});
    (void)run_process({kIp, "netns", "del", name_});
    release_block();
}

void NetNs::release_block() {
    if (block_ < 0) return;
    with_table([&](std::map<int, pid_t>& taken) { taken.erase(block_); });
    block_ = -1;
}

std::vector<std::string> NetNs::exec_prefix() const {
    return {kIp, "netns", "exec", name_};
}

pid_t NetNs::start(const std::vector<std::string>& argv) {
    std::vector<std::string> full = exec_prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    const pid_t pid = spawn_in_group(full, {});
    if (pid <= 0) throw std::runtime_error("cannot start a program in " + name_);
    started_.push_back(pid);
    return pid;
}

}  // namespace klv::test
