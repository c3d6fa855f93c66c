#include "team/server_access/report.hpp"

#include <re2/re2.h>

#include <array>

#include "base/base64.hpp"
#include "team/server_access/server_access.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::server_access {

namespace {

constexpr std::size_t kMessageLimit = 200;
constexpr std::size_t kBlobSize = 51;
constexpr std::array<std::uint8_t, 19> kEd25519Header = {
    0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};

std::string cut(std::string_view text) {
    return std::string(text.substr(0, kMessageLimit));
}

std::string_view trim_right(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\f' || line.back() == '\v'))
        line.remove_suffix(1);
    return line;
}

std::map<std::string, std::string> tokens(std::string_view rest) {
    std::map<std::string, std::string> record;
    for (std::size_t at = 0; at <= rest.size();) {
        auto end = rest.find(' ', at);
        if (end == std::string_view::npos) end = rest.size();
        const auto token = rest.substr(at, end - at);
        if (const auto eq = token.find('='); eq != std::string_view::npos)
            record[std::string(token.substr(0, eq))] = std::string(token.substr(eq + 1));
        at = end + 1;
    }
    return record;
}

std::string last_line(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    const auto nl = text.rfind('\n');
    if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
    return cut(text);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<std::string> ScriptReport::value(std::string_view key) const {
    for (const auto& record : records)
        if (const auto it = record.find(std::string(key)); it != record.end()) return it->second;
    return std::nullopt;
}

ScriptOutcome classify(const models::CommandOutput& output) {
    ScriptReport report;
    std::string_view out = output.stdout_text;
    while (!out.empty()) {
        auto nl = out.find('\n');
        auto line = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        line = trim_right(line);
        if (line.size() < 7) continue;
        if (line.starts_with("KLV_OK ")) {
            report.records.push_back(tokens(line.substr(7)));
        } else if (line.size() >= 9 && line.starts_with("KLV_WARN ")) {
            const auto code = line.substr(9);
            if (re2::RE2::FullMatch(code, WARN_CODE())) report.warnings.emplace_back(code);
        } else if (line.starts_with("KLV_ERR ") && !report.error) {
            auto rest = line.substr(8);
            const auto space = rest.find(' ');
            std::string code(rest.substr(0, space));
            const auto detail =
                space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            if (!CATALOG().has_error_code(code)) code = "unexpected_output";
            report.error = ScriptError{std::move(code), cut(detail)};
        }
    }
    if (report.error) return *report.error;
    if (output.success && !report.records.empty()) return report;

    const std::string_view err = output.stderr_text;
    std::string code;
    if (err.find("Host key verification failed") != std::string_view::npos ||
        err.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos)
        code = "host_key_untrusted";
    else if (err.find("exceeded its execution timeout") != std::string_view::npos)
        code = "timeout";
    else if (output.exit_code == 255)
        code = "connection_failed";
    else
        code = "unexpected_output";
    return ScriptError{std::move(code), err.empty() ? std::string() : last_line(err)};
}

std::expected<std::string, std::string> normalize_member_key(std::string_view key) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < key.size() && words.size() < 2;) {
        while (at < key.size() && is_space(key[at]))
            ++at;
        if (at >= key.size()) break;
        auto end = at;
        while (end < key.size() && !is_space(key[end]))
            ++end;
        words.push_back(key.substr(at, end - at));
        at = end;
    }
    if (words.size() < 2) return std::unexpected("not an OpenSSH public key");
    if (words[0] != "ssh-ed25519" || key.find_first_of("\n\r'") != std::string_view::npos)
        return std::unexpected("member keys must be single-line ssh-ed25519 keys");
    const auto blob = base64::decode(words[1], true);
    if (!blob) return std::unexpected("the public key is not valid base64");
    if (blob->size() != kBlobSize ||
        !std::equal(kEd25519Header.begin(), kEd25519Header.end(), blob->begin()))
        return std::unexpected("the public key is not an Ed25519 key");
    return "ssh-ed25519 " + base64::encode(blob->data(), blob->size(), true);
}

std::expected<std::string, std::string> fingerprint(std::string_view key) {
    auto normal = normalize_member_key(key);
    if (!normal) return std::unexpected(normal.error());
    const auto blob = base64::decode(std::string_view(*normal).substr(12), true);
    if (!blob) return std::unexpected("invalid key");
    const auto digest = vault_crypto::sha256(vault_crypto::ByteView(*blob));
    return "SHA256:" + base64::encode(digest.data(), digest.size(), false);
}

}  // namespace klv::server_access
