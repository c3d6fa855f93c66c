#include "ssh/askpass_client.hpp"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "ssh/askpass.hpp"

namespace klv::askpass {
namespace {

constexpr int kAnswered = 0;
constexpr int kFailed = 1;
constexpr std::size_t kChunkBytes = 512;
constexpr std::string_view kFolderPrefix = "klv-ap-";
constexpr std::size_t kFolderHexDigits = 24;

void wipe(void* data, std::size_t size) {
    if (size > 0) ::explicit_bzero(data, size);
}
// Overwrites the whole buffer, also the bytes past the end that a short string may keep.
void wipe(std::string& s) {
    s.resize(s.capacity());
    wipe(s.data(), s.size());
    s.clear();
}

// A path's components as compared by path equality: empty and "." components (other than a
// leading ".") are dropped, a leading "/" is a component of its own, ".." is kept.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    if (path.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    bool first = true;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty() && (part != "." || (first && !path.starts_with('/'))))
            out.emplace_back(part);
        first = false;
        i = j + 1;
    }
    return out;
}

bool folder_name_ok(std::string_view name) {
    if (name.size() != kFolderPrefix.size() + kFolderHexDigits) return false;
    if (!name.starts_with(kFolderPrefix)) return false;
    for (const char c : name.substr(kFolderPrefix.size())) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The first `count` components as a path text (the inverse of components()).
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::filesystem::path out;
    for (std::size_t i = 0; i < count; ++i)
        out /= parts[i];
    return out.string();
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string value(v);
    if (!klv::utf8::is_valid(value)) return std::nullopt;
    return value;
}

bool folder_private(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The exchange with the application: check the token and the socket folder, connect, send the
// request, read the one reply. The reply (or nothing on any failure) is returned.
std::optional<std::optional<std::string>> exchange(RequestKind kind, const std::string& prompt) {
    const auto token = env_text(kTokenVar);
    const auto endpoint = env_text(kEndpointVar);
    if (!token || !endpoint) return std::nullopt;
    if (token->empty() || token->size() > kMaxTokenBytes || token->find(' ') != std::string::npos)
        return std::nullopt;
    if (!endpoint_shape_ok(*endpoint)) return std::nullopt;
    const auto parts = components(*endpoint);
    if (!folder_private(join(parts, parts.size() - 1))) return std::nullopt;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (endpoint->size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, endpoint->data(), endpoint->size());
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return std::nullopt;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::nullopt;
    if (!send_all(sock.get(), encode_request(*token, kind, prompt))) return std::nullopt;

    std::array<char, kChunkBytes> chunk{};
    std::string reply;
    bool failed = false;
    while (reply.find('\n') == std::string::npos && reply.size() <= kMaxReplyBytes) {
        const ssize_t n = ::read(sock.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        // Grow by hand so that no copy of the reply is left behind in freed memory.
        if (reply.size() + static_cast<std::size_t>(n) > reply.capacity()) {
            std::string bigger;
            bigger.reserve(2 * (reply.size() + static_cast<std::size_t>(n)));
            bigger.assign(reply);
            wipe(reply);
            reply.swap(bigger);
        }
        reply.append(chunk.data(), static_cast<std::size_t>(n));
    }
    std::optional<std::string> answer;
    if (!failed) answer = decode_reply(reply);
    if (answer && !answer->empty() && answer->back() == '\r') answer->pop_back();
    sock.close();
    wipe(chunk.data(), chunk.size());
    wipe(reply);
    if (failed) return std::nullopt;
    return answer;
}

}  // namespace

bool client_requested() {
    return std::getenv(kEndpointVar) != nullptr && std::getenv(kTokenVar) != nullptr;
}

bool endpoint_shape_ok(std::string_view endpoint) {
    const auto parts = components(endpoint);
    if (parts.size() < 3 || parts.back() != "s") return false;
    const std::string& folder = parts[parts.size() - 2];
    if (!klv::utf8::is_valid(folder) || !folder_name_ok(folder)) return false;
    const std::vector<std::string> parent(parts.begin(), parts.end() - 2);
    for (const auto& base : unix_impl::socket_bases()) {
        if (components(base.string()) == parent) return true;
    }
    return false;
}

int run_client(int argc, char** argv) {
    // A reader that goes away must give exit code 1, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string prompt = argc > 1 ? klv::utf8::to_lossy(argv[1]) : std::string();
    RequestKind kind = RequestKind::Secret;
    if (const char* k = std::getenv(kPromptKindVar); k != nullptr) {
        const std::string_view word = k;
        if (word == "confirm") kind = RequestKind::Confirm;
        if (word == "none") kind = RequestKind::Notice;
    }
    auto result = exchange(kind, prompt);
    if (!result || !*result) return kFailed;
    std::string& answer = **result;
    if (kind == RequestKind::Notice) {
        wipe(answer);
        return kAnswered;
    }
    const bool written = write_all(STDOUT_FILENO, answer) && write_all(STDOUT_FILENO, "\n");
    wipe(answer);
    return written ? kAnswered : kFailed;
}

}  // namespace klv::askpass
