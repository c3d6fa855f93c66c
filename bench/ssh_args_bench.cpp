// The argument builders of a non-interactive run: no process is started, the probes of the local
// client are answered from their cache.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "inventory/host_identity/known_hosts.hpp"
#include "ssh/ssh_args.hpp"

namespace {

namespace fs = std::filesystem;
namespace ssh = klv::ssh_manager;

klv::models::Server profile(std::string host, std::string user, std::string key) {
    klv::models::Server s;
    s.id = "srv-" + host;
    s.name = host;
    s.host = std::move(host);
    s.port = 22;
    s.username = std::move(user);
    s.protocols = {"ssh"};
    s.auth_type = "key";
    s.private_key_path = std::move(key);
    return s;
}

class Store {
  public:
    Store() {
        dir_ = fs::temp_directory_path() / fmt::format("klv-bench-ssh-args-{}", getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (auto ok = klv::host_identity::init(dir_ / "known_hosts"); !ok)
            throw std::runtime_error(ok.error().display());
        // Cached as after the first connection.
        ssh::testing::set_kex_algorithms(std::vector<std::string>{
            "curve25519-sha256", "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"});
        ssh::testing::set_openssh_version(ssh::Version{9, 2});
    }
    ~Store() { fs::remove_all(dir_); }

  private:
    fs::path dir_;
};

void BM_ExecArgvWithTwoHopRoute(benchmark::State& state) {
    static Store store;
    auto server = profile("10.20.30.40", "deploy", "/home/ops/.ssh/id_ed25519");
    server.ssh_options.keepalive_secs = 30;
    server.ssh_options.env_vars = {{"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
    auto outer = profile("bastion.example.org", "jump", "/home/ops/.ssh/jump_ed25519");
    outer.ssh_options.legacy_algorithms = true;
    auto inner = profile("10.20.0.1", "jump", "/home/ops/.ssh/inner_ed25519");
    const ssh::Route route{klv::models::RouteHop::saved(outer),
                           klv::models::RouteHop::saved(inner)};
    const std::string script = "uptime\ndf -h /\n";
    for (auto _ : state) {
        auto command = ssh::exec_argv_with(server, route, ssh::RunMode::script, script, false);
        if (!command) state.SkipWithError(command.error().display().c_str());
        benchmark::DoNotOptimize(command);
    }
}
BENCHMARK(BM_ExecArgvWithTwoHopRoute)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
