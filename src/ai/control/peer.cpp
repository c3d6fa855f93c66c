#include "ai/control/peer.hpp"

#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace klv::ai_control::peer {

namespace {

std::mutex& test_mutex() {
    static std::mutex m;
    return m;
}
std::filesystem::path& proc_root() {
    static std::filesystem::path root;
    return root;
}
std::optional<std::uint32_t>& own_uid_override() {
    static std::optional<std::uint32_t> uid;
    return uid;
}

std::optional<std::uint32_t> hex32(std::string_view s) {
    if (s.size() != 8) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::array<std::uint8_t, 4> native_bytes(std::uint32_t v) {
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &v, 4);
    return out;
}

bool read_file(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = std::move(ss).str();
    return true;
}

}  // namespace

std::string_view monitor_word(Refusal r) {
    return r == Refusal::OtherUser ? "other_user" : "owner_unknown";
}
std::string_view log_name(Refusal r) {
    return r == Refusal::OtherUser ? "OtherUser" : "OwnerUnknown";
}

bool Refusals::note(Refusal r) {
    {
        std::lock_guard hold(mutex);
        last = r;
    }
    return count.fetch_add(1) == 0;
}

std::optional<Address> parse_proc_address(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto ip = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 4 + 16) return std::nullopt;
    std::uint32_t port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
        return std::nullopt;
    Address out;
    out.port = static_cast<std::uint16_t>(port);
    if (ip.size() == 8) {
        auto v = hex32(ip);
        if (!v) return std::nullopt;
        out.ip = native_bytes(*v);
        return out;
    }
    if (ip.size() == 32) {
        std::array<std::uint8_t, 16> bytes{};
        for (int g = 0; g < 4; ++g) {
            auto v = hex32(ip.substr(static_cast<std::size_t>(g) * 8, 8));
            if (!v) return std::nullopt;
            auto b = native_bytes(*v);
            std::memcpy(bytes.data() + g * 4, b.data(), 4);
        }
        for (int i = 0; i < 10; ++i)
            if (bytes[static_cast<std::size_t>(i)] != 0) return std::nullopt;
        if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
        std::memcpy(out.ip.data(), bytes.data() + 12, 4);
        return out;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> socket_owner(const Address& local, const Address& remote) {
    std::filesystem::path root;
    {
        std::lock_guard hold(test_mutex());
        root = proc_root().empty() ? std::filesystem::path("/proc") : proc_root();
    }
    for (const char* name : {"net/tcp", "net/tcp6"}) {
        std::string text;
        if (!read_file(root / name, text)) continue;
        std::string_view rest(text);
        // The first line is the column header.
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) continue;
        rest.remove_prefix(nl + 1);
        while (!rest.empty()) {
            nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            std::array<std::string_view, 8> fields;
            std::size_t n = 0;
            std::size_t i = 0;
            while (n < fields.size() && i < line.size()) {
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                    ++i;
                const std::size_t start = i;
                while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                    ++i;
                if (i > start) fields[n++] = line.substr(start, i - start);
            }
            if (n < 8) continue;
            auto l = parse_proc_address(fields[1]);
            auto r = parse_proc_address(fields[2]);
            if (!l || !r || *l != remote || *r != local) continue;
            std::uint32_t uid = 0;
            auto [p, ec] =
                std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid, 10);
            if (ec != std::errc() || p != fields[7].data() + fields[7].size()) continue;
            return uid;
        }
    }
    return std::nullopt;
}

std::optional<Refusal> check_owner(const Address& local, const Address& remote) {
    auto owner = socket_owner(local, remote);
    if (!owner) return Refusal::OwnerUnknown;
    std::optional<std::uint32_t> own;
    {
        std::lock_guard hold(test_mutex());
        own = own_uid_override();
    }
    if (*owner == own.value_or(static_cast<std::uint32_t>(::geteuid()))) return std::nullopt;
    return Refusal::OtherUser;
}

namespace testing {
void set_proc_root(std::filesystem::path root) {
    std::lock_guard hold(test_mutex());
    proc_root() = std::move(root);
}
void set_own_uid(std::optional<std::uint32_t> uid) {
    std::lock_guard hold(test_mutex());
    own_uid_override() = uid;
}
}  // namespace testing

}  // namespace klv::ai_control::peer
