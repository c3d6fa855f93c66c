#include "operations/hosts/remote_permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "operations/text_scan.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::remote_permissions {
namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// The text between "~" and the first "/" must be empty (the login user's home) or a user name.
std::expected<void, Error> check_home_prefix(std::string_view path) {
    if (!path.starts_with('~')) return {};
    const std::string_view rest = path.substr(1);
    const std::string_view user = rest.substr(0, rest.find('/'));
    bool ok = user.empty() ||
              (user.front() != '-' && std::all_of(user.begin(), user.end(), is_name_char));
    if (ok) return {};
    return std::unexpected(Error(fmt::format(
        "the remote path {} starts with a ~ that is not a home directory; use an absolute path",
        path)));
}

}  // namespace

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        const char32_t cp = utf8::decode_at(text, i, len);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if ((cp >= 0x01 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    utf8::append(out, cp);  // an invalid byte shows as U+FFFD
        }
        i += len;
    }
    out += '"';
    return out;
}

std::expected<void, Error> check_path(std::string_view path) {
    if (path.empty() || (path.front() != '~' && path.front() != '/'))
        return std::unexpected(
            Error(fmt::format("{} is not an absolute path", quoted_literal(path))));
    if (path.front() == '/') return {};
    return check_home_prefix(path);
}

Error failure(const models::CommandOutput& run, std::string_view label) {
    std::vector<std::string_view> lines = script_text::lines(script_text::trim(run.stderr_text));
    std::string detail;
    for (std::size_t i = 0; i < lines.size() && i < 10; ++i) {
        if (i > 0) detail += '\n';
        detail.append(lines[i]);
    }
    if (lines.size() > 10) detail += "\n…";
    if (detail.empty())
        detail = fmt::format("the remote command exited with status {}", run.exit_code);
    redaction::wait_for_preload();
    return Error(fmt::format("{}: {}", label, redaction::redact_now(detail)));
}

std::expected<void, Error> outcome(const models::CommandOutput& run, bool stopped,
                                   std::string_view path) {
    bool not_root = false;
    script_text::for_each_line(run.stdout_text, [&](std::string_view line) {
        if (script_text::trim(line) == kNotRootMarker) not_root = true;
    });
    if (not_root)
        return std::unexpected(Error(fmt::format(
            "only root can change the owner or group of {}, and Kelvantrim does not use sudo",
            path)));
    if (stopped) return std::unexpected(failure(run, "stopped before every entry was changed"));
    if (run.success) return {};
    return std::unexpected(failure(run, fmt::format("cannot change {}", path)));
}

}  // namespace klv::remote_permissions
