#include "os/shell.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace klv::shell {

std::string quote(std::string_view text) {
    // Whole runs between quotes at a time: nested ProxyCommand texts are long.
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (std::size_t at = 0;;) {
        const auto quote_at = text.find('\'', at);
        out.append(text.substr(at, quote_at - at));
        if (quote_at == std::string_view::npos) break;
        out += "'\\''";
        at = quote_at + 1;
    }
    out.push_back('\'');
    return out;
}

std::string quote_for_any_shell(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_for_any_shell(out, text);
    return out;
}

}  // namespace klv::shell

namespace klv::platform {
namespace fs = std::filesystem;

std::string ssh_option_path(const fs::path& path) {
    std::string textual = utf8::to_lossy(path.native());
    for (std::size_t i = 0; i < textual.size();) {
        if (utf8::is_white_space(utf8::next_scalar(textual, i))) return "\"" + textual + "\"";
    }
    return textual;
}

std::optional<fs::path> find_in_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        fs::path candidate = entry.empty() ? fs::path(program) : fs::path(entry) / program;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return fs::path(home);
}

fs::path ordinary_path(std::string_view text) {
    return fs::path(std::string(text));
}

}  // namespace klv::platform
