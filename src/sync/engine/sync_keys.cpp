#include "sync/engine/sync_keys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/dirs.hpp"
#include "base/random.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::sync_keys {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool is_uuid_name(const std::string& name) {
    return utf8::is_valid(name) && uuid::canonical(name).has_value();
}

// The names in a directory opened as `fd` (the descriptor stays open).
Result<std::vector<std::string>> names_in(int fd, const fs::path& shown) {
    int copy = ::dup(fd);
    if (copy < 0) return std::unexpected(Error::from_errno("listing " + shown.string(), errno));
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int e = errno;
        ::close(copy);
        return std::unexpected(Error::from_errno("listing " + shown.string(), e));
    }
    ::rewinddir(dir);
    std::vector<std::string> out;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") out.push_back(std::move(name));
        errno = 0;
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return std::unexpected(Error::from_errno("reading " + shown.string(), e));
    return out;
}

// Removes `name` inside the directory `parent` and everything below it, never following a
// link: a link (or any other non-directory) is unlinked itself.
Status remove_tree_at(int parent, const std::string& name, const fs::path& shown) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        if (e == ENOENT) return {};
        if (e == ENOTDIR || e == ELOOP) {
            if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
                return std::unexpected(Error::from_errno(shown.string(), errno));
            return {};
        }
        return std::unexpected(Error::from_errno(shown.string(), e));
    }
    auto names = names_in(fd.get(), shown);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& entry : *names) {
        struct stat st {};
        if (::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(Error::from_errno((shown / entry).string(), errno));
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto r = remove_tree_at(fd.get(), entry, shown / entry); !r) return r;
        } else if (::unlinkat(fd.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(Error::from_errno((shown / entry).string(), errno));
        }
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(Error::from_errno(shown.string(), errno));
    return {};
}

// Whether removal may act in the keys folder: it exists as this user's own directory. A
// missing folder gives false without a word; a foreign one, a link or a file one WARN line.
Result<bool> may_remove_in(const fs::path& keys) {
    struct stat st {};
    if (::lstat(keys.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(Error::from_errno("listing " + keys.string(), errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        startup_report::warn(
            fmt::format("synced key folder {} is not this user's; nothing removed", keys.string()));
        return false;
    }
    return true;
}

Result<UniqueFd> open_keys_dir(const fs::path& keys) {
    const int fd = ::open(keys.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::from_errno("listing " + keys.string(), errno));
    return Result<UniqueFd>(std::in_place, fd);
}

bool label_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

std::optional<fs::path> runtime_dir(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
}

std::optional<fs::path> keys_dir_for(const std::optional<std::string>& runtime,
                                     const std::optional<fs::path>& data_home) {
    if (auto r = runtime_dir(runtime)) return *r / "kelvantrim" / "keys";
    if (data_home) return *data_home / "Kelvantrim" / "runtime-keys";
    return std::nullopt;
}

Result<fs::path> runtime_keys_dir() {
    if (auto d = keys_dir_for(env("XDG_RUNTIME_DIR"), dirs::data_home())) return *d;
    return fail(std::string(kNoPrivateDirectory));
}

fs::path temporary_fallback() {
    return dirs::temp() / "kelvantrim-keys";
}

std::string safe_label(std::string_view label) {
    std::string out;
    std::size_t i = 0, n = 0;
    while (i < label.size() && n < kMaxLabel) {
        const unsigned char c = static_cast<unsigned char>(label[i]);
        std::size_t len = utf8::sequence_length(label, i);
        if (len == 0) len = 1;
        const bool keep = len == 1 && label_char(c);
        out += keep ? static_cast<char>(c) : '_';
        i += len;
        ++n;
    }
    const auto first = out.find_first_not_of('.');
    out = first == std::string::npos ? std::string() : out.substr(first);
    return out.empty() ? "key" : out;
}

Result<fs::path> item_dir(const fs::path& keys, std::string_view item_id) {
    auto id = uuid::canonical(item_id);
    if (!id)
        return std::unexpected(
            Error(fmt::format("invalid UUID: {}", item_id)).context("invalid key item id"));
    return keys / *id;
}

Result<fs::path> key_path(const fs::path& keys, std::string_view item_id, std::string_view label) {
    auto dir = item_dir(keys, item_id);
    if (!dir) return dir;
    return *dir / safe_label(label);
}

bool is_managed(const fs::path& keys, const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent.parent_path() != keys) return false;
    const std::string dir_name = parent.filename().string();
    const std::string name = path.filename().string();
    return is_uuid_name(dir_name) && utf8::is_valid(name) && !name.empty() &&
           safe_label(name) == name;
}

Status restrict_dir(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(Error::from_errno(path.string(), errno));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", path.string()));
    if (st.st_uid != ::geteuid())
        return fail(fmt::format("{} belongs to another user", path.string()));
    if (::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(Error::from_errno(path.string(), errno));
    return {};
}

Status write_private(const fs::path& keys, const fs::path& path, std::string_view bytes) {
    if (!is_managed(keys, path))
        return fail("refusing to write a key outside the runtime directory");
    const fs::path dir = path.parent_path();
    if (dir.empty()) return fail("key path has no directory");
    const fs::path tmp = dir / ("." + uuid_v4() + ".tmp");
    const auto context = [&](Error e) {
        return std::unexpected(e.context("writing " + path.string()));
    };
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return context(Error::from_errno(tmp.string(), errno));
    auto failed = [&](int e) {
        ::unlink(tmp.c_str());
        return context(Error::from_errno(tmp.string(), e));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return failed(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
    return {};
}

Result<fs::path> write_key_file(const fs::path& keys, std::string_view item_id,
                                std::string_view label, std::string_view private_key,
                                const std::optional<std::string>& public_key) {
    if (private_key.size() > kMaxPrivateKey) return fail("the synced SSH key is too large");
    // The temporary fallback is never written: it sits in a folder others can write to, and
    // restricting its parent would restrict the system's temporary folder for everyone.
    if (keys == temporary_fallback()) {
        const fs::path tmp = keys.parent_path();
        struct stat st {};
        if (::lstat(tmp.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            return fail(fmt::format("{} belongs to another user", tmp.string()));
        return fail(std::string(kNoPrivateDirectory));
    }
    std::error_code ec;
    fs::create_directories(keys, ec);
    if (ec) return std::unexpected(Error::from_error_code("creating " + keys.string(), ec));
    if (auto r = restrict_dir(keys); !r) return std::unexpected(r.error());
    if (auto r = restrict_dir(keys.parent_path()); !r) return std::unexpected(r.error());
    auto dir = item_dir(keys, item_id);
    if (!dir) return dir;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(Error::from_error_code("creating " + dir->string(), ec));
    if (auto r = restrict_dir(*dir); !r) return std::unexpected(r.error());
    const fs::path priv = *dir / safe_label(label);
    const fs::path pub = fs::path(priv.string() + ".pub");

    UniqueFd dfd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) return std::unexpected(Error::from_errno("listing " + dir->string(), errno));
    auto names = names_in(dfd.get(), *dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (name == priv.filename().string() || name == pub.filename().string()) continue;
        struct stat st {};
        if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(Error::from_errno((*dir / name).string(), errno));
        if (S_ISREG(st.st_mode) && ::unlinkat(dfd.get(), name.c_str(), 0) != 0)
            return std::unexpected(Error::from_errno((*dir / name).string(), errno));
    }

    std::string text(private_key);
    if (text.empty() || text.back() != '\n') text += '\n';
    auto written = write_private(keys, priv, text);
    std::fill(text.begin(), text.end(), '\0');
    if (!written) return std::unexpected(written.error());

    const std::string_view trimmed = public_key ? utf8::trim(*public_key) : std::string_view();
    if (trimmed.empty()) {
        fs::remove(pub, ec);
    } else if (auto r = write_private(keys, pub, std::string(trimmed) + "\n"); !r) {
        return std::unexpected(r.error());
    }
    return priv;
}

std::optional<std::string> read_public_key(const fs::path& private_path) {
    UniqueFd fd(::open((private_path.string() + ".pub").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos || text.size() > kMaxPublicLine * 4) break;
    }
    if (!utf8::is_valid(text)) return std::nullopt;
    const std::string_view line = utf8::trim(std::string_view(text).substr(0, text.find('\n')));
    if (line.empty() || line.size() >= kMaxPublicLine) return std::nullopt;
    return std::string(line);
}

std::optional<vault_crypto::SecretString> read_key_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxPrivateKey)
        return std::nullopt;
    // One byte more than allowed, so that a file that grew after the check is seen.
    vault_crypto::SecretString text(kMaxPrivateKey + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0 || got > kMaxPrivateKey) return std::nullopt;
    vault_crypto::wipe(text.data() + got, text.size() - got);
    text.resize(got);
    const std::string_view view(text.data(), text.size());
    if (!utf8::is_valid(view) || view.find("PRIVATE KEY") == std::string_view::npos)
        return std::nullopt;
    return text;
}

std::string fingerprint(std::string_view private_key,
                        const std::optional<std::string>& public_key) {
    std::string_view pub = public_key ? std::string_view(*public_key) : std::string_view();
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!pub.empty() && space(pub.front()))
        pub.remove_prefix(1);
    while (!pub.empty() && space(pub.back()))
        pub.remove_suffix(1);
    static constexpr std::uint8_t kZero = 0;
    auto bytes = [](std::string_view s) {
        return vault_crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const auto digest =
        vault_crypto::sha256({bytes(private_key), vault_crypto::ByteView(&kZero, 1), bytes(pub)});
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (const std::uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

Status remove_key_file(const fs::path& keys, const fs::path& path) {
    if (!is_managed(keys, path)) return {};
    const fs::path dir = path.parent_path();
    auto allowed = may_remove_in(keys);
    if (!allowed) return std::unexpected(allowed.error().context("removing " + dir.string()));
    if (!*allowed) return {};
    auto fd = open_keys_dir(keys);
    if (!fd) return std::unexpected(fd.error().context("removing " + dir.string()));
    if (auto r = remove_tree_at(fd->get(), dir.filename().string(), dir); !r)
        return std::unexpected(r.error().context("removing " + dir.string()));
    return {};
}

Status remove_all(const fs::path& keys) {
    auto allowed = may_remove_in(keys);
    if (!allowed) return std::unexpected(allowed.error());
    if (!*allowed) return {};
    auto fd = open_keys_dir(keys);
    if (!fd) return std::unexpected(fd.error());
    auto names = names_in(fd->get(), keys);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (!is_uuid_name(name)) continue;
        struct stat st {};
        if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(Error::from_errno((keys / name).string(), errno));
        }
        if (!S_ISDIR(st.st_mode)) continue;  // a UUID-named link or file is left alone
        if (auto r = remove_tree_at(fd->get(), name, keys / name); !r)
            return std::unexpected(r.error().context("removing " + (keys / name).string()));
    }
    return {};
}

void purge_persistent_keys() {
    if (runtime_dir(env("XDG_RUNTIME_DIR"))) return;
    auto keys = runtime_keys_dir();
    if (!keys) return;
    if (auto r = sync_keys::remove_all(*keys); !r)
        startup_report::warn("could not remove synced key files: " + r.error().display());
}

}  // namespace klv::sync_keys

namespace klv::sync_worker {

std::filesystem::path keys_dir() {
    if (auto d = sync_keys::runtime_keys_dir()) return *d;
    return sync_keys::temporary_fallback();
}

}  // namespace klv::sync_worker
