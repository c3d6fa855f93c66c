#include "files/access/server_ops.hpp"

#include <fmt/format.h>

#include "base/random.hpp"
#include "models/record.hpp"
#include "models/remote_file.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::sftp_manager {

using sftp_client::kNoSuchFile;
using sftp_client::sftp_fail;

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/'))
        s.remove_suffix(1);
    return s;
}

SftpError nested(std::string_view path) {
    return SftpError::message(fmt::format("{} is nested deeper than {} folders", path, kMaxDepth));
}

SftpError invalid_name(std::string_view name, std::string_view folder) {
    return SftpError::message(fmt::format("the server listed an invalid name {} in {}",
                                          records::quote_text(name), folder));
}

bool bad_listed_name(std::string_view name) {
    return name.empty() || name.find('/') != std::string_view::npos;
}

}  // namespace

SftpError explain_existing(SftpClient& client, std::string_view path, SftpError error) {
    if (error.is_interruption() || error.is_status(kNoSuchFile)) return error;
    if (client.lstat(path)) return SftpError::message(fmt::format("{} already exists", path));
    return error;
}

SftpStatus keep_times(SftpClient& client, std::string_view path,
                      const sftp_client::FileAttrs& source) {
    if (!source.atime || !source.mtime) return {};
    sftp_client::FileAttrs times;
    times.atime = source.atime;
    times.mtime = source.mtime;
    auto r = client.setstat(path, times);
    if (!r && r.error().is_interruption()) return r;
    return {};
}

SftpStatus sftp_duplicate(SftpClient& client, std::string_view source, std::string_view target,
                          std::size_t depth, StopSignals signals) {
    if (auto there = client.lstat(target); there)
        return sftp_fail(SftpError::message(fmt::format("{} already exists", target)));
    else if (!there.error().is_status(kNoSuchFile))
        return sftp_fail(there.error());
    auto attrs = client.lstat(source);
    if (!attrs) return sftp_fail(attrs.error());

    if (attrs->is_link()) {
        auto link_target = client.readlink(source);
        if (!link_target) return sftp_fail(link_target.error());
        auto made = client.symlink(*link_target, target);
        if (!made) return sftp_fail(explain_existing(client, target, made.error()));
        return {};
    }
    if (attrs->is_dir()) {
        if (depth >= kMaxDepth) return sftp_fail(nested(source));
        if (auto made = client.mkdir(target, 0700); !made)
            return sftp_fail(explain_existing(client, target, made.error()));
        // From here on the folder is ours: a failure removes it again.
        auto result = fill_duplicate(client, source, target, depth, signals);
        if (result) result = client.set_permissions(target, *attrs->permissions & 07777);
        if (result) result = keep_times(client, target, *attrs);
        if (!result && depth == 0 && !result.error().is_fatal())
            (void)remove_tree(client, target, 0);
        return result;
    }
    if (!attrs->permissions || attrs->is_file()) {
        const std::uint32_t mode = attrs->permissions ? *attrs->permissions & 07777 : 0644;
        auto copied = client.copy_file(source, target, mode, signals.cancel, signals.progress);
        if (!copied) return sftp_fail(explain_existing(client, target, copied.error()));
        if (auto m = client.set_permissions(target, mode); !m) return m;
        return keep_times(client, target, *attrs);
    }
    return sftp_fail(SftpError::message(
        fmt::format("{} is a special file and cannot be copied over SFTP", source)));
}

SftpStatus fill_duplicate(SftpClient& client, std::string_view source, std::string_view target,
                          std::size_t depth, StopSignals signals) {
    auto entries = client.read_dir(source);
    if (!entries) return sftp_fail(entries.error());
    for (const auto& e : *entries) {
        if (e.name == "." || e.name == "..") continue;
        if (bad_listed_name(e.name)) return sftp_fail(invalid_name(e.name, source));
        auto r = sftp_duplicate(client, sftp_client::remote_join(source, e.name),
                                sftp_client::remote_join(target, e.name), depth + 1, signals);
        if (!r) return r;
    }
    return {};
}

namespace {

// Whether each folder of `chain` (the tree's top first) is still a folder and no link: a folder
// swapped for a link while the tree is removed would lead the removal outside it.
SftpStatus still_folders(SftpClient& client, const std::vector<std::string>& chain) {
    for (const auto& folder : chain) {
        auto attrs = client.lstat(folder);
        if (!attrs) return sftp_fail(attrs.error());
        if (!attrs->is_dir() || attrs->is_link())
            return sftp_fail(SftpError::message(fmt::format(
                "{} is no longer a folder (a symbolic link now?): nothing below it was deleted",
                folder)));
    }
    return {};
}

SftpStatus remove_below(SftpClient& client, std::string_view path, std::size_t depth,
                        std::vector<std::string>& chain) {
    auto attrs = client.lstat(path);
    if (!attrs) return sftp_fail(attrs.error());
    if (!attrs->is_dir()) return client.remove(path);
    if (depth > kMaxDepth - 1) return sftp_fail(nested(path));
    auto entries = client.read_dir(path);
    if (!entries) return sftp_fail(entries.error());
    chain.emplace_back(path);
    // Checked after the listing and before anything in it goes, so that what was listed is
    // what lies inside the tree.
    if (auto same = still_folders(client, chain); !same) return same;
    for (const auto& e : *entries) {
        if (e.name == "." || e.name == "..") continue;
        if (bad_listed_name(e.name)) return sftp_fail(invalid_name(e.name, path));
        if (auto r = remove_below(client, sftp_client::remote_join(path, e.name), depth + 1, chain);
            !r)
            return r;
    }
    chain.pop_back();
    return client.rmdir(path);
}

}  // namespace

SftpStatus remove_tree(SftpClient& client, std::string_view path, std::size_t depth) {
    std::vector<std::string> chain;
    return remove_below(client, path, depth, chain);
}

SftpStatus replace_file(SftpClient& client, std::string_view new_path, std::string_view target) {
    if (client.has_extension(sftp_client::kPosixRename))
        return client.posix_rename(new_path, target);
    std::string id = uuid_v4();
    std::erase(id, '-');
    const auto name = sftp_client::remote_basename(target).value_or("file");
    const std::string kept =
        sftp_client::remote_join(remote_parent(target), transfer_manager::part_file_name(name, id));
    if (auto aside = client.rename(target, kept); !aside) return aside;
    auto moved = client.rename(new_path, target);
    if (moved) {
        (void)client.remove(kept);
        return {};
    }
    if (client.rename(kept, target)) return moved;
    return sftp_fail(
        SftpError::stranded({std::string(target), kept, std::string(new_path), moved.error()}));
}

SftpStatus refuse_self_copy(std::string_view source, std::string_view target) {
    const auto s = without_trailing_slashes(source);
    const auto t = without_trailing_slashes(target);
    if (s == t) return sftp_fail(SftpError::message(fmt::format("{} already exists", t)));
    if (s.empty() || (t.size() > s.size() && t.starts_with(s) && t[s.size()] == '/'))
        return sftp_fail(SftpError::message(
            fmt::format("cannot duplicate {} into itself", records::quote_text(s))));
    return {};
}

bool case_only_rename(std::string_view old_name, std::string_view new_name) {
    return old_name != new_name &&
           models::lower_name(std::string(old_name)) == models::lower_name(std::string(new_name));
}

std::string remote_parent(std::string_view path) {
    path = without_trailing_slashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace klv::sftp_manager
