#pragma once
// A named network namespace for one test (`klv-<pid>-<n>`), joined to the test's own namespace
// by a veth pair addressed from a /30 of a test-only range (10.213.0.0/16). The /30 is taken
// under a file lock from a table shared by every test process of the machine, so parallel tests
// never share an address; a block whose owner process has died is taken again. Programs started
// inside run in the namespace; everything (programs, namespace, veth, the block) is removed when
// the object goes. Needs root: a namespace that cannot be made throws, so the test fails.

#include <sys/types.h>

#include <string>
#include <vector>

namespace klv::test {

class NetNs {
  public:
    NetNs();
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    const std::string& name() const { return name_; }
    // The veth end inside the namespace and its address (without the prefix length), and the
    // end and address on this side.
    const std::string& inside_interface() const { return inside_if_; }
    const std::string& inside_address() const { return inside_addr_; }
    const std::string& outside_interface() const { return outside_if_; }
    const std::string& outside_address() const { return outside_addr_; }
    // The /30 network, such as "10.213.0.4/30".
    const std::string& network() const { return network_; }

    // The command prefix that runs a program inside ("ip netns exec <name>").
    std::vector<std::string> exec_prefix() const;
    // Starts `argv` inside, in a process group of its own, killed and reaped at the end.
    pid_t start(const std::vector<std::string>& argv);

  private:
    void release_block();

    std::string name_;
    std::string inside_if_;
    std::string outside_if_;
    std::string inside_addr_;
    std::string outside_addr_;
    std::string network_;
    int block_ = -1;
    std::vector<pid_t> started_;
};

}  // namespace klv::test
