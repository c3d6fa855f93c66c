#include "support/connect_service.hpp"

#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace klv::test {

namespace {

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

ConnectService::ConnectService(const TestCa& ca) {
    const auto cert = dir_ / "leaf.pem";
    const auto key = dir_ / "leaf.key";
    write_text(cert, pem_of(ca.leaf_cert()));
    write_text(key, pem_of(ca.leaf_key()));
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("connect service: no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string script = std::string(KLV_CONNECT_SERVICE_DIR) + "/connect_service.mjs";
    std::vector<std::string> argv = {KLV_CONNECT_SERVICE_NODE, script, cert.string(), key.string()};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) throw std::runtime_error("connect service: cannot start node");
    origin_ = read_line();
    const auto colon = origin_.rfind(':');
    if (!origin_.starts_with("https://127.0.0.1:") || colon == std::string::npos)
        throw std::runtime_error("connect service: unexpected first line " + origin_);
    port_ = static_cast<std::uint16_t>(std::stoi(origin_.substr(colon + 1)));
}

ConnectService::~ConnectService() {
    ::close(in_);  // it stops when its input closes
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 50);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
}

std::string ConnectService::read_line() {
    for (;;) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, 30'000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw std::runtime_error("connect service: no answer");
        char buf[65536];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("connect service: it ended");
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string ConnectService::relay_url(const std::string& host) const {
    return "wss://" + host + ":" + std::to_string(port_) + "/v1/connect/relay";
}

nlohmann::json ConnectService::command(const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("connect service: cannot write");
    return nlohmann::json::parse(read_line());
}

void ConnectService::relay_session(const std::string& session, const std::string& token) {
    command({{"cmd", "relay_session"}, {"session", session}, {"token", token}});
}

void ConnectService::relay_mode(const std::string& session, nlohmann::json mode) {
    mode["cmd"] = "relay_mode";
    mode["session"] = session;
    command(mode);
}

nlohmann::json ConnectService::requests() {
    return command({{"cmd", "requests"}})["requests"];
}

nlohmann::json ConnectService::counts() {
    return command({{"cmd", "counts"}})["counts"];
}

}  // namespace klv::test
