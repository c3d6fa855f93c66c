#include "cli/cli.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/app_info.hpp"
#include "base/dirs.hpp"
#include "base/utf8.hpp"
#include "inventory/import/klvservers.hpp"
#include "store/database.hpp"
#include "store/open_checks.hpp"
#include "store/settings/app_lock_flag.hpp"

namespace klv::cli {
namespace {

constexpr std::uint32_t kOldestOpenableVersion = 37;
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kPageCache = "PRAGMA cache_size = -256";  // KiB

// The usage text or the version line; a failed write is the command's failure.
CommandResult print_stdout_line(std::string_view text, std::string_view what) {
    if (write_stdout(std::string(text) + "\n")) return kExitOk;
    return std::unexpected(fmt::format("cannot write the {}: {}", what, std::strerror(errno)));
}

// A file: URI for the path, so that SQLite can be told "mode=rw" (open, never create). Every
// byte outside the unreserved set and "/" is percent-encoded, so "?", "#" and "%" in folder
// names keep their meaning as path characters.
std::string read_write_uri(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (const unsigned char c : path.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        if (plain)
            uri.push_back(static_cast<char>(c));
        else
            uri += fmt::format("%{:02X}", c);
    }
    uri += "?mode=rw";
    return uri;
}

std::string quoted(std::string_view text) {
    return fmt::format("\"{}\"", text);
}

}  // namespace

const std::string& usage_text() {
    static const std::string text =
        "Kelvantrim command line\n"
        "\n"
        "Usage:\n"
        "  kelvantrim <server>          Open an SSH session to a saved server\n"
        "  kelvantrim ssh <server>      Same\n"
        "  kelvantrim list [--json]     List saved servers (--list works too)\n"
        "  kelvantrim add --name N --host H [--port P] [--user U] [--group G]\n"
        "                 [--tag T]... [--key PATH] [--jump NAME]\n"
        "                               Save a new SSH server\n"
        "  kelvantrim --install-cli     Make `kelvantrim` available in new terminals\n"
        "  kelvantrim --help | --version\n"
        "\n"
        "<server> is a saved server's name, host or id (name matching ignores case).\n"
        "add: the server signs in with --key or the SSH agent. Passwords are never\n"
        "taken on the command line; add one to the server in the app. --user and\n"
        "--port default to the group's defaults, --tag can repeat, and --jump names\n"
        "the saved server to reach it through.\n"
        "A server named like a command (add, list, help) opens with kelvantrim ssh <server>.\n"
        "Run `kelvantrim` with no arguments to open the app.";
    return text;
}

std::optional<int> run(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return run(args);
}

std::optional<int> run(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const std::string& first = args.front();
    // A link or a servers file is for the window to open.
    if (first.find("://") != std::string::npos || commands::servers::is_servers_file(first))
        return std::nullopt;

    if (first == "-h" || first == "--help" || first == "help")
        return report(print_stdout_line(usage_text(), "usage text"));
    if (first == "-V" || first == "--version")
        return report(print_stdout_line(app_info::kVersionLine, "version"));
    if (first == "list" || first == "--list") {
        if (args.size() == 1) return report(list(false));
        if (args.size() == 2 && args[1] == "--json") return report(list(true));
        print_error(kListUsage);
        return kExitUsage;
    }
    if (first == "add") {
        auto parsed = parse_add(std::vector<std::string>(args.begin() + 1, args.end()));
        if (!parsed) {
            print_error(parsed.error());
            return kExitUsage;
        }
        return report(add(*parsed));
    }
    if (first == "ssh" || first == "connect") {
        if (args.size() != 2) {
            print_error(kSshUsage);
            return kExitUsage;
        }
        return report(connect(args[1]));
    }
    if (first == "--install-cli") return report(install());
    // Any other option (such as --background) belongs to the desktop start.
    if (first.starts_with("-")) return std::nullopt;
    if (args.size() != 1) {
        print_error(kUnexpectedArguments);
        return kExitUsage;
    }
    return report(connect(first));
}

bool write_stdout(std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // A write error stays recorded on the stream even when the flush has nothing left to write.
    return std::fflush(stdout) == 0 && written && std::ferror(stdout) == 0;
}

std::string shown(std::string_view stored) {
    return utf8::with_visible_controls(stored);
}

void print_error(std::string_view message) {
    const std::string line = fmt::format("kelvantrim: {}\n", shown(message));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void print_error_line(std::string_view line) {
    const std::string text = shown(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int report(const CommandResult& result) {
    if (result) return *result;
    print_error(result.error());
    return kExitFailure;
}

std::expected<std::filesystem::path, std::string> database_path() {
    const auto data = dirs::data_home();
    if (!data) return std::unexpected(std::string("cannot find the user data directory"));
    return *data / app_info::kAppId / database::kFileName;
}

std::expected<std::unique_ptr<SharedDatabase>, std::string> open_database() {
    auto path = database_path();
    if (!path) return std::unexpected(path.error());
    return open_database_at(*path);
}

std::expected<std::unique_ptr<SharedDatabase>, std::string> open_database_at(
    const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(
            std::string("no saved servers yet: open Kelvantrim and add one first"));
    // An empty or unreadable file is no first run, and SQLite would build a database over it.
    if (auto examined = database::examine_file(path); !examined)
        return std::unexpected("cannot open the Kelvantrim database: " +
                               examined.error().display());

    auto connection = sqlite::Connection::open(read_write_uri(path));
    if (!connection)
        return std::unexpected("cannot open the Kelvantrim database: " +
                               connection.error().display());
    const int rc = sqlite3_busy_timeout(connection->handle(), kBusyTimeoutMs);
    if (rc != SQLITE_OK)
        return std::unexpected("cannot open the Kelvantrim database: " +
                               sqlite::error_from(connection->handle(), rc).display());

    auto version = database::schema_version(*connection);
    if (!version)
        return std::unexpected("cannot read the Kelvantrim database: " + version.error().display());
    // A newer build's file is left alone: this build does not know what that one wrote.
    if (auto newer = database::refuse_newer(*version); !newer)
        return std::unexpected(newer.error().display());
    // The desktop application upgrades the file at its start; the tool never migrates.
    if (*version < kOldestOpenableVersion)
        return std::unexpected(
            std::string("open Kelvantrim once to finish upgrading, then try again"));

    // The tool never asks for the passphrase; an unreadable flag counts as locked.
    auto locked = app_lock::load_configured_flag(*connection);
    if (!locked || *locked)
        return std::unexpected(std::string(
            "the workspace is protected by an app lock; open Kelvantrim and unlock it there"));

    // A command reads each page about once: a small page cache spares allocating, and freeing at
    // the end, memory that would not be read again.
    if (auto st = connection->exec(kPageCache); !st)
        return std::unexpected("cannot read the Kelvantrim database: " + st.error().display());

    return std::make_unique<SharedDatabase>(std::move(*connection));
}

std::string lower(std::string_view text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    value.toLower(icu::Locale::getRoot());
    std::string out;
    value.toUTF8String(out);
    return out;
}

std::expected<models::Server, std::string> find_server(const std::vector<models::Server>& servers,
                                                       std::string_view query) {
    const std::string folded = lower(query);
    using Test = bool (*)(const models::Server&, std::string_view query, std::string_view folded);
    const Test tiers[] = {
        [](const models::Server& s, std::string_view, std::string_view f) {
            return lower(s.name) == f;
        },
        [](const models::Server& s, std::string_view, std::string_view f) {
            return lower(s.host) == f;
        },
        [](const models::Server& s, std::string_view q, std::string_view) { return s.id == q; },
        [](const models::Server& s, std::string_view, std::string_view f) {
            return lower(s.name).starts_with(f);
        },
    };
    for (const Test matches : tiers) {
        std::vector<const models::Server*> found;
        for (const auto& server : servers)
            if (matches(server, query, folded)) found.push_back(&server);
        if (found.size() == 1) return *found.front();
        if (found.size() > 1) {
            std::string names;
            for (const auto* server : found) {
                if (!names.empty()) names += ", ";
                names += server->name;
            }
            return std::unexpected(
                fmt::format("{} matches several servers: {}", quoted(query), names));
        }
    }
    return std::unexpected(
        fmt::format("no saved server matches {} (try kelvantrim --list)", quoted(query)));
}

std::string target_text(const models::Server& server) {
    std::string text;
    if (!server.username.empty()) text = server.username + "@";
    text += server.host;
    if (server.port != 22) text += fmt::format(":{}", server.port);
    return text;
}

}  // namespace klv::cli
