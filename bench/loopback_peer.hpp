#pragma once
// What the benchmarks against a loopback sshd share: the numbers they read from the environment,
// medians (from measure.hpp) and timings, the profile of a test server, one known-hosts file that
// trusts the peers, and the options that give OpenSSH's own client the same key, known hosts and
// options as ours.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "inventory/host_identity/known_hosts.hpp"
#include "measure.hpp"
#include "models/server.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/ssh_args.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::bench {

inline long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

// Seconds on the monotonic clock.
inline double timed(const std::function<void()>& f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A key-login profile of the peer under `id`.
inline models::Server profile_of(const test::Sshd& server, std::string id) {
    models::Server s;
    s.id = std::move(id);
    s.name = s.id;
    s.host = server.host();
    s.port = server.port();
    s.username = server.user();
    s.protocols = {"ssh"};
    s.auth_type = "key";
    s.private_key_path = server.user_key().string();
    return s;
}

// The application's known-hosts file in `store`, trusting every peer's host key, and no sign-in
// prompts (every login is by key).
inline void trust_peers(const std::filesystem::path& store,
                        std::initializer_list<const test::Sshd*> peers) {
    host_identity::testing::forget_path();
    (void)host_identity::init(store / "known_hosts");
    std::string known;
    for (const test::Sshd* peer : peers)
        known += "[127.0.0.1]:" + std::to_string(peer->port()) + " " +
                 test::read_file(peer->dir() / "hostkey.pub");
    test::write_file(store / "known_hosts", known, 0600);
    ssh_manager::set_interactive_prompts_available(false);
}

// OpenSSH's options for the profile as ours are built, in batch mode, with its key.
inline std::vector<std::string> openssh_options(const models::Server& server) {
    auto args = ssh_manager::base_opts_for(server, {});
    std::vector<std::string> out = args ? *args : std::vector<std::string>{};
    out.insert(out.end(), {"-o", "BatchMode=yes"});
    (void)ssh_manager::push_key_args(server, out);
    return out;
}

// Loopback sshd instances that all accept one key (the first one's) and share one home folder,
// with a known-hosts file trusting each of them and no askpass. Made once per process by
// `one_key_fleet` and ended with it, so that no sshd outlives the benchmark even where the world
// built on it is never destroyed.
struct OneKeyFleet {
    test::TempDir home;
    test::ScopedEnv env;
    std::vector<std::unique_ptr<test::Sshd>> sshds;
    std::filesystem::path known_hosts;
    std::string key;

    explicit OneKeyFleet(int count) {
        env.set("HOME", home.path().string());
        std::string known;
        // The servers stand for other machines: with KLV_BENCH_PEER_CPUS (a taskset list) they and
        // every session they start run on those processors, so that a busy/idle row measures what
        // a pass costs this machine, not what the servers' logins and shells cost beside it.
        std::vector<std::string> run_in;
        if (const char* cpus = std::getenv("KLV_BENCH_PEER_CPUS"); cpus && *cpus)
            run_in = {"/usr/bin/taskset", "-c", cpus};
        for (int i = 0; i < count; ++i) {
            sshds.push_back(std::make_unique<test::Sshd>(test::SshdOptions{
                .extra_config = {"SetEnv HOME=" + home.path().string()}, .run_in = run_in}));
            const auto& s = *sshds.back();
            known += "[127.0.0.1]:" + std::to_string(s.port()) + " " +
                     test::read_file(s.dir() / "hostkey.pub");
        }
        key = sshds.front()->user_key().string();
        for (const auto& s : sshds)
            std::filesystem::copy_file(key + ".pub", s->dir() / "authorized_keys",
                                       std::filesystem::copy_options::overwrite_existing);
        known_hosts = home / "known_hosts";
        test::write_file(known_hosts, known, 0600);
        (void)host_identity::init(known_hosts);
        ssh_manager::testing::set_askpass_executable("/bin/false");
    }

    // OpenSSH's options for signing in to any of them with the one key.
    std::vector<std::string> ssh_options() const {
        return {"-o", "BatchMode=yes",
                "-o", "UserKnownHostsFile=" + known_hosts.string(),
                "-o", "StrictHostKeyChecking=yes",
                "-o", "IdentitiesOnly=yes",
                "-i", key};
    }
};

// The process's fleet; `count` is read on the first call only.
inline OneKeyFleet& one_key_fleet(int count) {
    static OneKeyFleet fleet(count);
    return fleet;
}

}  // namespace klv::bench
