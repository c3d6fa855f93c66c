#include "inventory/commands/shortcuts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "base/utf8.hpp"
#include "inventory/commands/commands.hpp"
#include "os/desktop_entry.hpp"

namespace klv::commands::shortcuts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackName = "Kelvantrim server";

std::unexpected<DomainError> refuse(std::string_view message) {
    return std::unexpected(DomainError::validation("shortcut", message));
}

bool is_control(char32_t c) {
    return c <= 31 || (c >= 127 && c <= 159);
}

// The characters of (possibly invalid) text; an invalid byte reads as U+FFFD.
std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        out.push_back(utf8::decode_at(text, i, len));
        i += std::max<std::size_t>(len, 1);
    }
    return out;
}

std::string encode(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i)
        utf8::append(out, chars[i]);
    return out;
}

// The range of `chars` left when characters for which `drop` holds are cut from both ends.
template <class Drop>
std::pair<std::size_t, std::size_t> trimmed(const std::vector<char32_t>& chars, Drop drop) {
    std::size_t from = 0, to = chars.size();
    while (from < to && drop(chars[from]))
        ++from;
    while (to > from && drop(chars[to - 1]))
        --to;
    return {from, to};
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices on some systems, whatever follows a dot.
bool reserved_device(std::string_view stem) {
    std::string_view base = stem.substr(0, stem.find('.'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '\t'))
        base.remove_suffix(1);
    std::string upper(base);
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL"})
        if (upper == name) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

bool usable_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::string display_name(std::string_view server_name) {
    std::vector<char32_t> kept;
    for (char32_t c : characters(server_name)) {
        if (is_control(c)) continue;
        kept.push_back(c);
        if (c == U'\\') kept.push_back(c);
    }
    auto [from, to] = trimmed(kept, utf8::is_white_space);
    if (from == to) return std::string(kFallbackName);
    return encode(kept, from, to);
}

std::string file_stem(std::string_view server_name) {
    auto chars = characters(server_name);
    if (chars.size() > 80) chars.resize(80);
    for (char32_t& c : chars)
        if (is_control(c) || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string::npos)
            c = U'_';
    auto [from, to] =
        trimmed(chars, [](char32_t c) { return c == U'.' || utf8::is_white_space(c); });
    if (from == to) return std::string(kFallbackName);
    std::string stem = encode(chars, from, to);
    if (reserved_device(stem)) stem.insert(stem.begin(), '_');
    return stem;
}

std::string launcher_text(const fs::path& program, std::string_view server_id,
                          std::string_view server_name) {
    return desktop_entry::entry_text(
        {{"Type", "Application"},
         {"Version", "1.5"},
         {"Name", display_name(server_name)},
         {"Exec",
          fmt::format("{} ssh {}", desktop_entry::quote_exec_arg(program.native()), server_id)},
         {"Icon", "utilities-terminal"},
         {"Terminal", "true"}});
}

std::expected<fs::path, DomainError> create(const fs::path& desktop, const fs::path& executable,
                                            std::string_view server_id,
                                            std::string_view server_name) {
    const std::string stem = file_stem(server_name);
    std::optional<std::string> appimage;
    if (const char* value = std::getenv("APPIMAGE")) appimage = value;
    auto program = desktop_entry::launcher_target(executable, appimage);
    if (!program) return refuse(program.error());
    const fs::path file = desktop / (stem + ".desktop");
    const std::string& text = program->native();
    if (!utf8::is_valid(text) || text.find_first_of("\n\r") != std::string::npos)
        return refuse(
            fmt::format("Kelvantrim runs from a folder whose name a shortcut cannot hold: {}",
                        utf8::to_lossy(text)));
    const std::string content = launcher_text(*program, server_id, server_name);

    // Exclusive creation: an existing launcher (or anything else of that name) stays untouched.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) {
        const int code = errno;
        if (code == EEXIST) return refuse(fmt::format("{} already exists", file.string()));
        return refuse(fmt::format("could not write {}: {}", file.string(), std::strerror(code)));
    }
    std::string_view rest = content;
    int failure = 0;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) {
        // No half-written launcher is left behind for the desktop to offer.
        ::unlink(file.c_str());
        return refuse(std::strerror(failure));
    }
    return file;
}

void register_commands(dispatch::CommandTable& table) {
    table.add("server_desktop_shortcut_create",
              [](AppState& state,
                 dispatch::Arg<"id", std::string> id) -> std::expected<std::string, DomainError> {
                  if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
                  auto server = connect_server::load_server(state, *id);
                  if (!server) return std::unexpected(server.error());
                  if (!usable_id(server->id))
                      return refuse("this server's id cannot be put in a shortcut");
                  auto desktop = desktop_entry::user_desktop_dir();
                  if (!desktop) return refuse("cannot find your desktop folder");
                  std::error_code ec;
                  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
                  if (ec) return refuse(ec.message());
                  auto file = create(*desktop, executable, server->id, server->name);
                  if (!file) return std::unexpected(file.error());
                  return file->string();
              });
}

}  // namespace klv::commands::shortcuts
