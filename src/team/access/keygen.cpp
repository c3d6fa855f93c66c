#include "team/access/keygen.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/random.hpp"
#include "os/process_group.hpp"

namespace klv::team_access {

namespace {

Result<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail("cannot read " + path.string());
    return text.str();
}

std::string trimmed(std::string text) {
    const auto space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    text.erase(text.find_last_not_of(space) + 1);
    return text.substr(first);
}

// Removes the key file and its public half when the run is over.
struct Cleanup {
    std::filesystem::path key;
    ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove(key, ec);
        std::filesystem::remove(key.string() + ".pub", ec);
    }
};

}  // namespace

Result<GeneratedKey> SshKeygen::generate(const std::filesystem::path& folder,
                                         std::string_view comment) const {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return fail("cannot restrict " + folder.string() + ": " + ec.message());
    const Cleanup files{folder / ("key-" + klv::uuid_v4())};

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return fail("cannot open /dev/null");
    process_group::SpawnOptions options;
    options.stdin_fd = null;
    options.stdout_fd = null;
    options.stderr_fd = null;
    options.close_other_fds = true;
    auto child = process_group::spawn({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                       std::string(comment), "-f", files.key.string()},
                                      options);
    ::close(null);
    if (!child)
        return std::unexpected(std::move(child.error())
                                   .context("failed to run ssh-keygen; install the OpenSSH client "
                                            "tools"));
    auto status = child->wait();
    if (!status || status->exit_code != 0) return fail("ssh-keygen could not make a key");
    auto private_key = read_whole(files.key);
    if (!private_key) return std::unexpected(std::move(private_key.error()));
    auto public_key = read_whole(files.key.string() + ".pub");
    if (!public_key) return std::unexpected(std::move(public_key.error()));
    return GeneratedKey{std::move(*private_key), trimmed(std::move(*public_key))};
}

}  // namespace klv::team_access
