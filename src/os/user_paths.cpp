#include "os/user_paths.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/app_info.hpp"
#include "base/dirs.hpp"
#include "base/utf8.hpp"
#include "os/shell.hpp"

namespace klv::user_paths {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_absolute(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v != '/') return std::nullopt;
    return fs::path(v);
}

std::optional<fs::path> config_home() {
    if (auto c = env_absolute("XDG_CONFIG_HOME")) return c;
    if (auto h = dirs::home()) return *h / ".config";
    return std::nullopt;
}

// The private folder of synced SSH key files: below XDG_RUNTIME_DIR when that is absolute, else
// below the data folder. The sync engine writes its key files there.
std::optional<fs::path> runtime_keys_dir() {
    if (auto r = env_absolute("XDG_RUNTIME_DIR")) return *r / "kelvantrim" / "keys";
    if (auto d = dirs::data_home()) return *d / "Kelvantrim" / "runtime-keys";
    return std::nullopt;
}

fs::path sync_keys_dir() {
    if (auto k = runtime_keys_dir()) return *k;
    return dirs::temp() / "kelvantrim-keys";
}

std::optional<fs::path> resolve(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

std::optional<fs::path> canonical_alias(const fs::path& root) {
    fs::path ancestor = root;
    std::vector<fs::path> below;  // names under `ancestor`, innermost first
    while (true) {
        if (auto c = resolve(ancestor)) {
            fs::path alias = *c;
            for (auto it = below.rbegin(); it != below.rend(); ++it)
                alias /= *it;
            return alias;
        }
        fs::path parent = ancestor.parent_path();
        if (parent == ancestor || parent.empty()) return std::nullopt;
        below.push_back(ancestor.filename());
        ancestor = parent;
    }
}

// Segments between "/" or "\" separators: ".." in any of them refuses the path, so that a
// path written for another system cannot climb out either.
bool has_dot_dot(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

bool within_any(const fs::path& p, const Roots& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& r) { return lies_within(p, r); });
}

}  // namespace

Roots roots_for(Access access) {
    Roots roots = sensitive_roots();
    if (access == Access::write) {
        Roots extra = write_protected_roots();
        roots.insert(roots.end(), extra.begin(), extra.end());
    }
    return roots;
}

namespace {

// The last component and everything before it, from the normalised form.
struct Split {
    std::optional<std::string> name;
    std::optional<fs::path> parent;
};

Split split_name(const fs::path& path) {
    std::vector<std::string> parts = comparable(path);
    Split s;
    if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return s;
    s.name = path.lexically_normal().filename().native();
    if (s.name->empty()) {
        // "a/b/" normalises to "a/b/": the name is the last real component.
        s.name = path.lexically_normal().parent_path().filename().native();
        s.parent = path.lexically_normal().parent_path().parent_path();
    } else {
        s.parent = path.lexically_normal().parent_path();
    }
    if (s.parent->empty()) s.parent.reset();
    return s;
}

std::optional<std::string> extension_of(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (utf8::to_lossy(ext) != ext) return std::nullopt;
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return ext;
}

}  // namespace

std::vector<std::string> comparable(const fs::path& path) {
    std::vector<std::string> parts;
    const std::string s = platform::ordinary_path(path.native()).native();
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        parts.emplace_back("/");
        i = 1;
    }
    while (i <= s.size()) {
        std::size_t end = s.find('/', i);
        if (end == std::string::npos) end = s.size();
        std::string_view part(s.data() + i, end - i);
        if (!part.empty() && part != ".") parts.push_back(utf8::to_lossy(part));
        i = end + 1;
    }
    return parts;
}

namespace {

// The components of comparable() one at a time, without copying them.
class Components {
  public:
    explicit Components(std::string_view text)
        : text_(text), root_(!text.empty() && text[0] == '/'), at_(root_ ? 1 : 0) {}
    bool next(std::string_view& out) {
        if (root_) {
            root_ = false;
            out = "/";
            return true;
        }
        while (at_ <= text_.size()) {
            std::size_t end = text_.find('/', at_);
            if (end == std::string_view::npos) end = text_.size();
            const std::string_view part = text_.substr(at_, end - at_);
            at_ = end + 1;
            if (!part.empty() && part != ".") {
                out = part;
                return true;
            }
        }
        return false;
    }

  private:
    std::string_view text_;
    bool root_;
    std::size_t at_;
};

// Equal as comparable() compares them: after invalid UTF-8 is replaced.
bool same_component(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (utf8::is_valid(a) && utf8::is_valid(b)) return false;
    return utf8::to_lossy(a) == utf8::to_lossy(b);
}

}  // namespace

// Every check of a path runs this against each protected root, so it walks both paths in place.
bool lies_within(const fs::path& path, const fs::path& root) {
    Components p(path.native());
    Components r(root.native());
    std::string_view pc;
    std::string_view rc;
    while (r.next(rc)) {
        if (!p.next(pc) || !same_component(pc, rc)) return false;
    }
    return true;
}

fs::path keys_folder() {
    return sync_keys_dir();
}

Roots with_canonical_aliases(const Roots& roots) {
    Roots out = roots;
    for (const auto& root : roots) {
        if (auto alias = canonical_alias(root)) out.push_back(*alias);
    }
    return out;
}

Roots sensitive_roots() {
    Roots roots;
    const std::string app_id(app_info::kAppId);
    auto data = dirs::data_home();
    auto config = config_home();
    if (data) roots.push_back(*data / app_id);
    if (config) roots.push_back(*config / app_id);
    if (data) roots.push_back(*data / app_id);  // the local data folder is the data folder here
    if (auto keys = runtime_keys_dir()) {
        roots.push_back(keys->parent_path());
        roots.push_back(*keys);
    }
    roots.push_back(sync_keys_dir());
    if (auto home = platform::home_dir()) {
        for (const char* name : {".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker",
                                 ".config/gcloud", ".config/gh", ".password-store", ".netrc",
                                 ".git-credentials", ".pgpass", ".npmrc", ".pypirc"})
            roots.push_back(*home / name);
    }
    if (config) {
        roots.push_back(*config / "gcloud");
        roots.push_back(*config / "gh");
    }
    for (const char* dir : {"/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/boot",
                            "/dev", "/proc", "/sys", "/System", "/Library", "/private/etc"})
        roots.emplace_back(dir);
    return with_canonical_aliases(roots);
}

Roots write_protected_roots() {
    Roots roots;
    if (auto home = platform::home_dir()) {
        for (const char* name : {".bashrc",
                                 ".bash_profile",
                                 ".bash_login",
                                 ".bash_logout",
                                 ".profile",
                                 ".zshrc",
                                 ".zshenv",
                                 ".zprofile",
                                 ".zlogin",
                                 ".zlogout",
                                 ".kshrc",
                                 ".cshrc",
                                 ".tcshrc",
                                 ".xprofile",
                                 ".xinitrc",
                                 ".xsession",
                                 ".config/fish",
                                 ".config/autostart",
                                 ".config/systemd/user",
                                 ".config/environment.d",
                                 "Library/LaunchAgents"})
            roots.push_back(*home / name);
    }
    if (auto config = config_home()) {
        roots.push_back(*config / "autostart");
        roots.push_back(*config / "systemd" / "user");
        roots.push_back(*config / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup");
    }
    return with_canonical_aliases(roots);
}

std::expected<fs::path, std::string> checked_path(
    std::string_view path, const std::optional<std::vector<std::string>>& extensions,
    Access access) {
    return checked_path(path, extensions, access, roots_for(access));
}

std::expected<fs::path, std::string> checked_path(
    std::string_view path, const std::optional<std::vector<std::string>>& extensions, Access access,
    const Roots& roots) {
    if (utf8::is_blank(path) || path.find('\0') != std::string_view::npos)
        return std::unexpected("a file path is required");
    if (!path.starts_with('/')) return std::unexpected("file path must be absolute");
    if (has_dot_dot(path)) return std::unexpected("file path must not contain '..'");
    const fs::path p = platform::ordinary_path(path);
    if (path.ends_with('/')) return std::unexpected("file path must include a file name");
    Split split = split_name(p);
    if (!split.name) return std::unexpected("file path must include a file name");
    if (extensions) {
        auto ext = extension_of(*split.name);
        if (!ext || std::find(extensions->begin(), extensions->end(), *ext) == extensions->end()) {
            std::string list;
            for (std::size_t k = 0; k < extensions->size(); ++k) {
                if (k > 0) list += ", .";
                list += (*extensions)[k];
            }
            return std::unexpected("file must use one of these extensions: ." + list);
        }
    }
    if (!split.parent) return std::unexpected("file path must include a directory");
    auto parent = resolve(*split.parent);
    if (!parent) return std::unexpected("the destination directory does not exist");
    const fs::path candidate = *parent / *split.name;

    std::vector<fs::path> checked{candidate};
    fs::path result = candidate;
    std::error_code ec;
    if (access == Access::write) {
        fs::file_status st = fs::symlink_status(candidate, ec);
        if (!ec && st.type() != fs::file_type::not_found) {
            if (st.type() == fs::file_type::symlink)
                return std::unexpected("refusing to write through a symbolic link");
            if (st.type() != fs::file_type::regular)
                return std::unexpected("the destination exists and is not a regular file");
            auto resolved = resolve(candidate);
            if (!resolved) return std::unexpected("the destination cannot be resolved");
            checked.push_back(*resolved);
        }
    } else {
        auto resolved = resolve(candidate);
        if (!resolved) return std::unexpected("the file does not exist");
        if (!fs::is_regular_file(*resolved, ec))
            return std::unexpected("the path is not a regular file");
        checked.insert(checked.begin(), *resolved);
        result = *resolved;
    }
    for (const auto& c : checked) {
        if (within_any(c, roots))
            return std::unexpected("this location is not allowed for imports or exports");
    }
    return result;
}

std::expected<fs::path, std::string> checked_tree(std::string_view path, Access access) {
    const Roots roots = roots_for(access);
    if (utf8::is_blank(path) || path.find('\0') != std::string_view::npos)
        return std::unexpected("a folder path is required");
    if (!path.starts_with('/')) return std::unexpected("folder path must be absolute");
    if (has_dot_dot(path)) return std::unexpected("folder path must not contain '..'");
    const fs::path p = platform::ordinary_path(path);
    fs::path candidate;
    std::error_code ec;
    if (auto resolved = resolve(p)) {
        if (!fs::is_directory(*resolved, ec)) {
            return std::unexpected(access == Access::write
                                       ? "the destination exists and is not a folder"
                                       : "the path is not a folder");
        }
        candidate = *resolved;
    } else {
        if (access == Access::read) return std::unexpected("the folder does not exist");
        Split split = split_name(p);
        if (!split.name) return std::unexpected("folder path must include a name");
        if (!split.parent) return std::unexpected("folder path must include a parent folder");
        auto parent = resolve(*split.parent);
        if (!parent) return std::unexpected("the destination's parent folder does not exist");
        candidate = *parent / *split.name;
    }
    for (const auto& root : roots) {
        if (lies_within(candidate, root) || lies_within(root, candidate))
            return std::unexpected(
                "this folder is or contains a location that is not allowed for transfers");
    }
    return candidate;
}

}  // namespace klv::user_paths
