// A rendered step run by the real launcher on a loopback sshd: the server prints exactly the
// values, each as one argument.
#include <gtest/gtest.h>

#include "runbooks/substitution.hpp"
#include "ssh/args_fixture.hpp"
#include "ssh/remote_run.hpp"
#include "support/hostile_words.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

class RenderedStepOnServer : public test::ArgsStore {
  protected:
    void SetUp() override {
        test::ArgsStore::SetUp();
        auto key = test::read_file(sshd.dir() / "hostkey.pub");
        test::write_file(store_dir_ / "known_hosts",
                         "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + key, 0600);
        server = test::key_server(sshd.host(), sshd.port(), sshd.user());
        server.private_key_path = sshd.user_key().string();
    }

    test::Sshd sshd;
    models::Server server;
};

TEST_F(RenderedStepOnServer, PrintsExactlyTheValues) {
    test::TempDir dir;
    const std::string marker = (dir / "ran").string();
    std::vector<std::string> values;
    for (auto& v : test::hostile_shell_words(marker))
        if (v.find('\t') == std::string::npos) values.push_back(std::move(v));
    values.push_back(std::string(4096, 'v'));
    runbooks::Values given;
    std::string templ = "printf '%s\\0'";
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string name = "v" + std::to_string(i);
        given[name] = values[i];
        templ += " {{" + name + "}}";
    }
    auto rendered = runbooks::substitute_with(templ, given, false);
    ASSERT_TRUE(rendered) << rendered.error().message();
    auto ran = ssh_manager::run_remote_cancellable(server, rendered->command, nullptr, 60s);
    ASSERT_TRUE(ran) << ran.error().display();
    const auto output = ran->output();
    EXPECT_EQ(output.exit_code, 0) << output.stderr_text;
    std::string want;
    for (const auto& v : values)
        want += v + '\0';
    EXPECT_EQ(output.stdout_text, want);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace klv
