#pragma once
// The launcher against a real loopback sshd, driven with a hand-built ssh argument list (the
// server's own client options and key): the supervising loop and the remote guard exactly as
// every runner uses them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ssh/remote_guard.hpp"
#include "ssh/remote_run.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"

namespace klv::test {

// The ssh of a run to `sshd`: its client options, batch mode, no terminal, the destination.
inline ssh_manager::SshCommand prepared_ssh(const Sshd& sshd) {
    auto args = sshd.ssh_args();
    args.insert(args.end(), {"-o", "BatchMode=yes", "-T", sshd.destination()});
    ssh_manager::SshCommand command;
    command.program = args.front();
    command.args.assign(args.begin() + 1, args.end());
    return command;
}

// A supervised run of `text` in either mode, as run_remote_with starts it.
inline Result<ssh_manager::RemoteRun> run_on(const Sshd& sshd, ssh_manager::RunMode mode,
                                             std::string_view text,
                                             const child_cancel::Flag& cancel = nullptr,
                                             std::chrono::seconds limit = std::chrono::seconds{
                                                 60}) {
    auto command = prepared_ssh(sshd);
    if (mode == ssh_manager::RunMode::script)
        return ssh_manager::run_prepared_supervised(command, text, cancel, limit);
    auto guarded = ssh_manager::remote_guard::wrap(mode, text);
    command.args.push_back(guarded.remote_command);
    command.input = guarded.input;
    return ssh_manager::run_supervised(command, cancel, limit);
}

// A number no other test uses, for commands a process probe can tell apart ("sleep 60.<n>").
inline std::string unique_digits() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(::getpid()) + std::to_string(counter.fetch_add(1));
}

class RedactionScope : public ::testing::Test {
  protected:
    void SetUp() override { redaction::testing::reset(); }
    void TearDown() override { redaction::testing::reset(); }
};

}  // namespace klv::test
