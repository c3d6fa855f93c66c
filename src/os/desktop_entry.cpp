#include "os/desktop_entry.hpp"

#include <cstdlib>
#include <fstream>

#include "base/dirs.hpp"

namespace klv::desktop_entry {

namespace fs = std::filesystem;

std::string quote_exec_arg(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\' || c == '%') out += c;
        out += c;
    }
    return out;
}

std::string entry_text(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string out = "[Desktop Entry]\n";
    for (const auto& [key, value] : keys) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    }
    return out;
}

std::expected<fs::path, std::string> launcher_target(const fs::path& executable,
                                                     const std::optional<std::string>& appimage) {
    if (appimage && appimage->starts_with("/")) return fs::path(*appimage);
    for (const auto& part : executable)
        if (part.string().starts_with(".mount_"))
            return std::unexpected(
                executable.string() +
                " is inside a temporary AppImage mount; run --install-cli from the AppImage file");
    return executable;
}

namespace {

// The value of a user-dirs line: the text inside its double quotes, backslash escapes undone.
std::optional<std::string> quoted_value(std::string_view rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
            out += rest[++i];
        } else if (rest[i] == '"') {
            return out;
        } else {
            out += rest[i];
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> user_desktop_dir() {
    auto home = dirs::home();
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    else if (home)
        config = *home / ".config";
    else
        return std::nullopt;
    std::ifstream in(config / "user-dirs.dirs");
    std::optional<fs::path> found;
    for (std::string line; std::getline(in, line);) {
        std::string_view view = line;
        while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
            view.remove_prefix(1);
        constexpr std::string_view key = "XDG_DESKTOP_DIR";
        if (!view.starts_with(key)) continue;
        view.remove_prefix(key.size());
        while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
            view.remove_prefix(1);
        if (view.empty() || view.front() != '=') continue;
        auto value = quoted_value(view.substr(1));
        if (!value) continue;
        // The last valid line wins, as when the file is read by a shell.
        if (value->starts_with("$HOME")) {
            std::string_view rest = std::string_view(*value).substr(5);
            if (!home || (!rest.empty() && rest.front() != '/')) continue;
            found = rest.empty() ? *home : *home / rest.substr(1);
        } else if (value->starts_with("/")) {
            found = fs::path(*value);
        }
    }
    return found;
}

}  // namespace klv::desktop_entry
