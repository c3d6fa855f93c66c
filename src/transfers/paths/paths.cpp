#include "transfers/paths/paths.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "models/record.hpp"
#include "os/shell.hpp"

namespace klv::transfer_manager {

namespace {

bool is_user_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> home_prefix_user(std::string_view path) {
    if (!path.starts_with('~')) return std::nullopt;
    const std::string_view after = path.substr(1);
    const std::string_view user = after.substr(0, after.find('/'));
    if (user.empty()) return std::string{};
    if (user.front() == '-') return std::nullopt;
    for (char c : user)
        if (!is_user_char(c)) return std::nullopt;
    return std::string(user);
}

std::string remote_shell_path(std::string_view path) {
    const auto user = home_prefix_user(path);
    if (!user) return shell::quote(path);
    std::string head = user->empty() ? std::string("\"$HOME\"") : "~" + *user;
    const std::string_view rest = path.substr(1 + user->size());
    if (rest.empty()) return head;
    return head + "/" + shell::quote(rest.substr(1));
}

Status check_remote_home_prefix(std::string_view path) {
    if (path.starts_with('~') && !home_prefix_user(path))
        return fail(fmt::format(
            "the remote path {} starts with a ~ that is not a home directory; use an absolute path",
            path));
    return {};
}

std::string inside(std::string_view folder, std::string_view name) {
    while (folder.ends_with('/'))
        folder.remove_suffix(1);
    return fmt::format("{}/{}", folder, name);
}

std::string part_file_name(std::string_view name, std::string_view id) {
    // Names from servers may hold invalid UTF-8; the cut never splits a well-formed character.
    std::size_t cut = 0;
    while (cut < name.size()) {
        const std::size_t len = std::max<std::size_t>(utf8::sequence_length(name, cut), 1);
        if (cut + len > 200) break;
        cut += len;
    }
    return fmt::format(".{}.klv-part-{}", name.substr(0, cut), id.substr(0, 8));
}

Status check_download_source(std::string_view source, bool recursive) {
    const auto user = home_prefix_user(source);
    if (!recursive) {
        if (user && !user->empty() && source.find_first_of("*?[\\") != std::string_view::npos)
            return fail(fmt::format(
                "the remote path {} has *, ?, [ or \\ after a ~name prefix; use an absolute path",
                source));
        return {};
    }
    if (user && !user->empty())
        return fail(fmt::format(
            "the remote folder {} starts with ~{}, which the server resolves and scp names the "
            "local copy after; use an absolute path",
            source, *user));
    if (user && source.substr(1).find_first_not_of('/') == std::string_view::npos)
        return fail(fmt::format(
            "the remote folder {} is the home folder itself, whose contents scp would copy "
            "straight into the local folder; download it from its absolute path",
            source));
    if (source.find('\\') != std::string_view::npos)
        return fail(fmt::format(
            "the remote folder {} has a \\ in its path, which scp would read as an escape or a "
            "folder separator; download it from a path without it",
            source));
    KLV_TRY(local_name_on(source));
    return {};
}

Result<std::string> local_name_on(std::string_view remote_path) {
    while (remote_path.ends_with('/'))
        remote_path.remove_suffix(1);
    const auto slash = remote_path.rfind('/');
    const std::string_view part =
        slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
    if (part.empty() || part == "." || part == "..")
        return fail(fmt::format("the remote name {} cannot be used as a local file name",
                                records::quote_text(part)));
    return std::string(part);
}

}  // namespace klv::transfer_manager
