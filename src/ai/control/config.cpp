#include "ai/control/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <set>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "store/keyring/keyring.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::ai_control {

namespace {

// Names the product, the feature and the format version; every stored seal depends on it, so it
// never changes once files exist.
constexpr std::string_view kSealLabel = "Kelvantrim AI Control permissions v1\n";
static_assert(kSealLabel.size() == 37);

bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

nlohmann::json permissions_json(const Permissions& p) {
    return nlohmann::json{{"read", mode_word(p.read)},
                          {"input", mode_word(p.input)},
                          {"open", mode_word(p.open)},
                          {"run", mode_word(p.run)},
                          {"files", mode_word(p.files)},
                          {"close", mode_word(p.close)},
                          {"production_always_ask", p.production_always_ask},
                          {"read_operator_sessions", p.read_operator_sessions}};
}

std::string random_secret() {
    std::array<std::byte, 32> raw{};
    random_bytes(raw);
    return base64::encode_url(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

Outcome<void> write_file(const std::filesystem::path& folder, const nlohmann::json& value) {
    std::string text;
    try {
        text = config::serialise(value);
    } catch (const std::exception& e) {
        return std::unexpected(DomainError::internal(e));
    }
    if (auto w = config::write_private(folder, config::kFileName, text); !w)
        return std::unexpected(DomainError::internal(w.error()));
    return {};
}

}  // namespace

std::string_view mode_word(Mode m) {
    switch (m) {
        case Mode::allow:
            return "allow";
        case Mode::ask:
            return "ask";
        case Mode::deny:
            return "deny";
    }
    return "ask";
}

Permissions Permissions::ask_everything() {
    Permissions p;
    p.files = Mode::ask;
    p.close = Mode::ask;
    return p;
}

Mode Permissions::mode(Capability c) const {
    switch (c) {
        case Capability::read:
            return read;
        case Capability::input:
            return input;
        case Capability::open:
            return open;
        case Capability::run:
            return run;
        case Capability::files:
            return files;
        case Capability::close:
            return close;
    }
    return Mode::ask;
}

std::string Permissions::summary() const {
    std::string s =
        fmt::format("read={} input={} open={} run={} files={} close={} production_always_ask={}",
                    mode_word(read), mode_word(input), mode_word(open), mode_word(run),
                    mode_word(files), mode_word(close), production_always_ask ? "true" : "false");
    if (read_operator_sessions) s += " read_operator_sessions=true";
    return s;
}

std::optional<Capability> capability_for_tool(std::string_view tool) {
    static constexpr std::array<std::pair<std::string_view, Capability>, 9> kTable = {{
        {"list_servers", Capability::read},
        {"list_sessions", Capability::read},
        {"read_screen", Capability::read},
        {"send_input", Capability::input},
        {"open_ssh_session", Capability::open},
        {"open_local_terminal", Capability::open},
        {"run_command", Capability::run},
        {"sftp_list", Capability::files},
        {"close_session", Capability::close},
    }};
    for (const auto& [name, cap] : kTable)
        if (name == tool) return cap;
    return std::nullopt;
}

namespace config {

std::mutex& generating() {
    static std::mutex m;
    return m;
}

std::string serialise(const nlohmann::json& value) {
    // nlohmann::json keeps object members sorted by key, which is the file's order.
    return value.dump(2);
}

std::optional<nlohmann::json> read_value(const std::filesystem::path& folder) {
    const auto path = folder / kFileName;
    // Without O_NONBLOCK a FIFO at the path would block the open, and the start with it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text(kMaxFileBytes, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed || got >= kMaxFileBytes) return std::nullopt;
    text.resize(got);
    // A member given twice makes the file unreadable: which one counts would be a guess.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    auto value = nlohmann::json::parse(
        text,
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            using E = nlohmann::json::parse_event_t;
            if (event == E::object_start) {
                keys.emplace_back();
            } else if (event == E::object_end) {
                if (!keys.empty()) keys.pop_back();
            } else if (event == E::key && !keys.empty()) {
                if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
            }
            return true;
        },
        false);
    if (value.is_discarded() || repeated || records::nested_deeper_than(value, records::kMaxDepth))
        return std::nullopt;
    return value;
}

AiConfig load(const std::filesystem::path& folder,
              const std::optional<std::vector<std::uint8_t>>& key) {
    AiConfig out;
    auto value = read_value(folder);
    if (value) {
        std::optional<std::string> seal;
        bool has_permissions = false;
        if (value->is_object()) {
            if (auto it = value->find("permissions_mac"); it != value->end() && it->is_string())
                seal = it->get<std::string>();
            has_permissions = value->contains("permissions");
        }
        // The page may send the permissions as an array of the eight values; the file holds
        // them only as an object.
        const bool array_form = value->is_object() && value->contains("permissions") &&
                                !(*value)["permissions"].is_object();
        if (auto cfg = array_form ? Result<AiConfig>(fail("permissions"))
                                  : records::read<AiConfig>(*value)) {
            out = *cfg;
            if (out.port < 1024) out.port = kDefaultPort;
            if (key) {
                if (seal) {
                    if (!same_bytes(permissions_mac(*key, out.permissions), *seal)) {
                        out.permissions = Permissions::ask_everything();
                        startup_report::warn(kIntegrityWarning);
                    }
                } else {
                    if (has_permissions) startup_report::warn(kIntegrityWarning);
                    out.permissions = Permissions::ask_everything();
                }
            }
        } else {
            out = AiConfig{};
        }
    }
    if (!key) out.permissions = Permissions::ask_everything();
    return out;
}

Outcome<void> save(const std::filesystem::path& folder, const AiConfig& cfg,
                   const std::vector<std::uint8_t>& key) {
    nlohmann::json doc = {{"enabled", cfg.enabled},
                          {"port", cfg.port},
                          {"permissions", permissions_json(cfg.permissions)},
                          {"permissions_mac", permissions_mac(key, cfg.permissions)}};
    return write_file(folder, doc);
}

Outcome<void> save_switch(const std::filesystem::path& folder, const AiConfig& cfg,
                          const std::optional<std::vector<std::uint8_t>>& key) {
    if (key) return save(folder, cfg, *key);
    auto old = read_value(folder);
    nlohmann::json doc = old && old->is_object() ? *old : nlohmann::json::object();
    doc["enabled"] = cfg.enabled;
    doc["port"] = cfg.port;
    if (!records::read<AiConfig>(doc)) {
        doc.erase("permissions");
        doc.erase("permissions_mac");
    }
    return write_file(folder, doc);
}

Outcome<void> drop_permissions(const std::filesystem::path& folder, const AiConfig& cfg) {
    return write_file(folder, nlohmann::json{{"enabled", cfg.enabled}, {"port", cfg.port}});
}

Status write_private(const std::filesystem::path& folder, std::string_view name,
                     std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("creating {}: {}", folder.string(), ec.message()));
    return files::write_file_atomically(folder / name, bytes, 0600);
}

Outcome<void> validate_port(std::uint32_t port) {
    if (port < 1024 || port > 65535)
        return std::unexpected(
            DomainError::validation("port", "the AI Control port must be between 1024 and 65535"));
    return {};
}

std::string permissions_mac(const std::vector<std::uint8_t>& key, const Permissions& p) {
    std::string message(kSealLabel);
    message += p.summary();
    const auto tag = vault_crypto::hmac_sha256(
        vault_crypto::ByteView(key.data(), key.size()),
        vault_crypto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()),
                               message.size()));
    return base64::encode_url(tag.data(), tag.size());
}

Outcome<std::vector<std::uint8_t>> permissions_key() {
    std::lock_guard hold(generating());
    auto stored = vault::platform::get_secret(kKeyRef);
    if (!stored) return std::unexpected(DomainError::internal(stored.error()));
    if (*stored) {
        if (auto bytes = base64::decode_url(**stored); bytes && bytes->size() == 32) return *bytes;
    }
    std::array<std::byte, 32> raw{};
    random_bytes(raw);
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(raw[i]);
    if (auto set = vault::platform::set_secret(kKeyRef, base64::encode_url(key.data(), 32)); !set)
        return std::unexpected(DomainError::internal(set.error()));
    return key;
}

Outcome<std::optional<std::string>> stored_token() {
    auto stored = vault::platform::get_secret(kTokenRef);
    if (!stored) return std::unexpected(DomainError::internal(stored.error()));
    return *stored;
}

Outcome<std::string> ensure_token() {
    std::lock_guard hold(generating());
    auto stored = stored_token();
    if (!stored) return std::unexpected(stored.error());
    if (*stored && !(*stored)->empty()) return **stored;
    return rotate_token();
}

Outcome<std::string> rotate_token() {
    std::string token = random_secret();
    if (auto set = vault::platform::set_secret(kTokenRef, token); !set)
        return std::unexpected(DomainError::internal(set.error()));
    return token;
}

}  // namespace config
}  // namespace klv::ai_control
