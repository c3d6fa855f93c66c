#include "files/local/local_pane.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "app/dispatch/command_table.hpp"
#include "audit_log/export.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "files/access/sftp_client.hpp"
#include "files/local/file_event.hpp"
#include "files/local/local_paths.hpp"
#include "os/shell.hpp"
#include "os/user_paths.hpp"
#include "policy/effective.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::local_files {

namespace fs = std::filesystem;
using audit_log::AuditAction;

namespace {

std::string os_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

DomainError path_error(std::string_view message) {
    return DomainError::validation("path", message);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::optional<std::int64_t> seconds_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_mtim.tv_sec) >
        static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// The names of the folder open at `fd` ("." and ".." left out), read whole before anything in it
// is removed, since a folder read while it changes may skip names.
Result<std::vector<std::string>> names_in(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(Error::from_errno("cannot read the folder", errno));
    Dir dir(::fdopendir(copy));
    if (!dir) {
        const int e = errno;
        ::close(copy);
        return std::unexpected(Error::from_errno("cannot read the folder", e));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return std::unexpected(Error::from_errno("cannot read the folder", errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// Empties the folder open at `fd`, one level deeper per folder found.
Status empty_folder(int fd) {
    auto names = KLV_TRY(names_in(fd));
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(Error::from_errno(name, errno));
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd child(::openat(fd, name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
            if (child.get() < 0) {
                // Swapped for a link or a file since the stat: removed as what it is now.
                if (errno != ELOOP && errno != ENOTDIR)
                    return std::unexpected(Error::from_errno(name, errno));
                if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
                    return std::unexpected(Error::from_errno(name, errno));
                continue;
            }
            if (auto inner = empty_folder(child.get()); !inner)
                return std::unexpected(std::move(inner.error()).context(name));
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return std::unexpected(Error::from_errno(name, errno));
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(Error::from_errno(name, errno));
        }
    }
    return {};
}

}  // namespace

Status remove_tree(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    const std::string name = folder.filename().string();
    if (parent.empty() || name.empty()) return fail("the folder has no parent");
    UniqueFd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (up.get() < 0) return std::unexpected(Error::from_errno(parent.string(), errno));
    UniqueFd self(::openat(up.get(), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (self.get() < 0) {
        if (errno != ELOOP && errno != ENOTDIR)
            return std::unexpected(Error::from_errno(name, errno));
        if (::unlinkat(up.get(), name.c_str(), 0) != 0)
            return std::unexpected(Error::from_errno(name, errno));
        return {};
    }
    KLV_TRY(empty_folder(self.get()));
    if (::unlinkat(up.get(), name.c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(Error::from_errno(name, errno));
    return {};
}

std::expected<LocalListing, DomainError> list(const std::optional<std::string>& path) {
    fs::path chosen;
    if (!path || utf8::is_blank(*path)) {
        auto home = platform::home_dir();
        if (!home) return std::unexpected(path_error("the home folder is not known"));
        chosen = *home;
    } else {
        if (path->find('\0') != std::string::npos || !path->starts_with('/'))
            return std::unexpected(path_error("the folder path must be absolute"));
        chosen = platform::ordinary_path(*path);
    }
    std::error_code ec;
    const fs::path folder = fs::canonical(chosen, ec);
    if (ec) return std::unexpected(path_error("cannot open the folder: " + ec.message()));
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int e = errno;
        if (fs::is_directory(folder, ec))
            return std::unexpected(path_error("cannot open the folder: " + os_text(e)));
        return std::unexpected(path_error("the path is not a folder"));
    }
    const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    Dir dir(copy < 0 ? nullptr : ::fdopendir(copy));
    if (!dir) {
        const int e = errno;
        if (copy >= 0) ::close(copy);
        return std::unexpected(path_error("cannot open the folder: " + os_text(e)));
    }

    LocalListing out;
    out.path = utf8::to_lossy(folder.native());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;  // the end, or an entry that cannot be read: no more
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !utf8::is_valid(name)) continue;
        struct stat st {};
        if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        LocalEntry e;
        e.name = std::string(name);
        e.is_dir = S_ISDIR(st.st_mode);
        e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        e.permissions = sftp_client::mode_string(static_cast<std::uint32_t>(st.st_mode));
        e.modified = seconds_of(st);
        if (S_ISLNK(st.st_mode)) {
            struct stat target {};
            e.link_target_dir =
                ::fstatat(fd.get(), entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        e.hidden = name.starts_with('.');
        out.entries.push_back(std::move(e));
    }
    for (fs::path p = folder;; p = p.parent_path()) {
        out.ancestors.push_back(utf8::to_lossy(p.native()));
        if (p == p.parent_path()) break;
    }
    std::reverse(out.ancestors.begin(), out.ancestors.end());
    return out;
}

std::expected<void, DomainError> create_folder(std::string_view path) {
    auto event = commands::files::file_event(AuditAction::kFileCreate, std::nullopt, path,
                                             "local \u00b7 folder");
    auto result = [&]() -> std::expected<void, DomainError> {
        auto checked = user_paths::checked_tree(path, user_paths::Access::write);
        if (!checked) return std::unexpected(path_error(checked.error()));
        if (::mkdir(checked->c_str(), 0777) != 0) {
            if (errno == EEXIST)
                return std::unexpected(path_error("something with that name already exists"));
            return std::unexpected(path_error("could not create the folder: " + os_text(errno)));
        }
        return {};
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

namespace {

// Why the item cannot be deleted, or nothing once it is gone.
std::optional<std::string> delete_one(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "cannot read the item: " + os_text(errno);
    if (S_ISLNK(st.st_mode)) return "a symbolic link is not deleted from here";
    if (S_ISDIR(st.st_mode)) {
        auto checked = user_paths::checked_tree(path, user_paths::Access::write);
        if (!checked) return checked.error();
        if (auto removed = remove_tree(*checked); !removed)
            return "could not delete it: " + removed.error().display();
        return std::nullopt;
    }
    auto checked = user_paths::checked_path(path, std::nullopt, user_paths::Access::write);
    if (!checked) return checked.error();
    if (::unlink(checked->c_str()) != 0) return "could not delete it: " + os_text(errno);
    return std::nullopt;
}

}  // namespace

std::expected<void, DomainError> delete_paths(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        auto event =
            commands::files::file_event(AuditAction::kFileDelete, std::nullopt, path, "local");
        std::expected<void, DomainError> result;
        if (auto reason = delete_one(path))
            result = std::unexpected(DomainError::validation("paths", path + ": " + *reason));
        KLV_TRY(audit_log::observe(std::move(event), std::move(result)));
    }
    return {};
}

std::expected<std::vector<std::string>, DomainError> download_conflicts(
    std::string_view directory, const std::vector<std::string>& names) {
    if (names.size() > kMaxConflictNames)
        return std::unexpected(
            DomainError::validation("names", "at most 10000 files can be checked at once"));
    std::vector<std::string> conflicts;
    if (names.empty()) return conflicts;
    const user_paths::Roots roots = user_paths::roots_for(user_paths::Access::write);
    for (const auto& name : names) {
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
            return std::unexpected(DomainError::validation(
                "names", records::quote_text(name) + " is not a plain file name"));
        const fs::path joined = platform::ordinary_path(directory) / name;
        struct stat st {};
        if (joined.is_absolute() && ::lstat(joined.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            conflicts.push_back(name);
            continue;
        }
        auto checked = KLV_TRY(commands::files::transfer_local_path(joined.native(), true, roots));
        if (::lstat(checked.c_str(), &st) == 0) conflicts.push_back(name);
    }
    return conflicts;
}

std::expected<void, DomainError> save_text_file(AppState& state, std::string_view path,
                                                std::string_view content) {
    audit_log::AuditEvent event(AuditAction::kLocalFileSave);
    event.target = std::string(path);
    auto result = [&]() -> std::expected<void, DomainError> {
        redaction::wait_for_preload();
        {
            auto db = state.db.lock();
            KLV_TRY(policy::require_policy(*db, "data.diagnostic_export"));
        }
        if (content.size() > kMaxTextExport)
            return std::unexpected(
                DomainError::validation("content", "text exports are limited to 16 MiB"));
        static const std::vector<std::string> extensions = {"txt", "log", "json", "md", "html"};
        auto checked = user_paths::checked_path(path, extensions, user_paths::Access::write);
        if (!checked) return std::unexpected(path_error(checked.error()));
        const std::string masked = redaction::redact(content);
        if (auto written = audit_log::export_file::write_private_file(*checked, masked); !written)
            return std::unexpected(
                path_error("could not write the file: " + written.error().display()));
        return {};
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

}  // namespace klv::local_files

namespace klv::commands::files {

void register_local_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    // A large folder or tree may take seconds: these two keep off the shared pool.
    table.add_blocking("local_list",
                       [](AppState& state, Arg<"path", std::optional<std::string>> path)
                           -> std::expected<local_files::LocalListing, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           return local_files::list(*path);
                       });
    table.add_blocking(
        "local_delete",
        [](AppState& state,
           Arg<"paths", std::vector<std::string>> paths) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            return local_files::delete_paths(*paths);
        });
    table.add(
        "local_create_folder",
        [](AppState& state, Arg<"path", std::string> path) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            return local_files::create_folder(*path);
        });
    table.add("local_download_conflicts",
              [](AppState& state, Arg<"directory", std::string> directory,
                 Arg<"names", std::vector<std::string>> names)
                  -> std::expected<std::vector<std::string>, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  return local_files::download_conflicts(*directory, *names);
              });
    table.add("save_text_file",
              [](AppState& state, Arg<"path", std::string> path,
                 Arg<"content", std::string> content) -> std::expected<void, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  return local_files::save_text_file(state, *path, *content);
              });
}

}  // namespace klv::commands::files
