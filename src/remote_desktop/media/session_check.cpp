#include "remote_desktop/media/session_check.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace klv::remote_connect::media::x11 {

namespace {

// The variable as valid text; nothing when unset or not UTF-8.
std::optional<std::string_view> text_variable(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view text(v);
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

std::optional<std::string> value_of(std::string_view text, std::string_view key) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=') {
            std::string_view v = line.substr(key.size() + 1);
            v = trim_chars(v, kSpace);
            v = trim_chars(v, "\"");
            v = trim_chars(v, "'");
            v = trim_chars(v, kSpace);
            if (!v.empty()) return std::string(v);
        }
        if (end == text.size()) break;
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace

bool host_supported() {
    const auto session = text_variable("XDG_SESSION_TYPE");
    if (session && ascii::iequals(*session, "wayland")) return false;
    if (std::getenv("WAYLAND_DISPLAY") != nullptr && !(session && ascii::iequals(*session, "x11")))
        return false;
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

std::string os_release_label(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "Linux";
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return "Linux";
    const std::string text = buffer.str();
    if (!utf8::is_valid(text)) return "Linux";  // not text
    const auto name = value_of(text, "NAME");
    const auto version = value_of(text, "VERSION_ID");
    if (name && version) return *name + " " + *version;
    if (auto pretty = value_of(text, "PRETTY_NAME")) return *pretty;
    if (name) return *name;
    return "Linux";
}

}  // namespace klv::remote_connect::media::x11
