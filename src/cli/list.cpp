#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>

#include "base/utf8.hpp"
#include "cli/cli.hpp"
#include "cli/list_json.hpp"
#include "models/server.hpp"
#include "store/rows/servers.hpp"

namespace klv::cli {
namespace {

constexpr std::size_t kNameColumn = 24;
// The table is written in pieces of about this size, so that a long one is never held whole.
constexpr std::size_t kPiece = 64 * 1024;

// Names are padded by characters (Unicode scalar values), not bytes.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        i += std::max<std::size_t>(1, utf8::sequence_length(text, i));
        ++count;
    }
    return count;
}

// Stored names arrive from imports, sync and teams: the table shows their control characters
// rather than letting them act on the terminal.
std::string table_line(const database::ServerSummary& server) {
    std::string line = shown(server.name);
    const std::size_t width = character_count(line);
    if (width < kNameColumn) line.append(kNameColumn - width, ' ');
    line += " " +
            models::address_text(shown(server.username), shown(server.host), server.port,
                                 server.ftp_port, models::ftp_only(server.protocols)) +
            "\n";
    return line;
}

constexpr const char* kMapWholeFile = "PRAGMA mmap_size = 1073741824";
// About what one server takes in either form, for the size of the whole listing.
constexpr std::size_t kBytesPerServer = 256;
// The pipe size an unprivileged process may ask for by default (/proc/sys/fs/pipe-max-size).
constexpr std::size_t kLargestPipe = 1024 * 1024;

// A listing larger than the pipe's buffer (64 KiB by default) would make this process wait for
// the reader after each buffer's worth; with room for the listing it writes on and ends while the
// reader catches up. A pipe that cannot grow stays as it is.
void make_room_in_pipe(int fd, std::size_t bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
    const int current = ::fcntl(fd, F_GETPIPE_SZ);
    const std::size_t wanted = std::min(bytes, kLargestPipe);
    if (current < 0 || static_cast<std::size_t>(current) >= wanted) return;
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(wanted));
}

}  // namespace

CommandResult list(bool json) {
    auto db = open_database();
    if (!db) return std::unexpected(db.error());
    auto lock = (*db)->lock();
    // The listing reads the whole table once: pages mapped from the file spare copying each one
    // into the page cache. (SQLite maps the file read-only; writes would still go through it.)
    if (auto st = lock->exec(kMapWholeFile); !st)
        return std::unexpected("cannot read the Kelvantrim database: " + st.error().display());
    if (json) {
        auto listing = JsonListing::read(*lock);
        if (!listing) return std::unexpected(listing.error().display());
        make_room_in_pipe(STDOUT_FILENO, listing->size() * kBytesPerServer);
        // Stored text that is not valid UTF-8 is written with replacement characters rather than
        // failing the whole listing.
        // A failed piece stays recorded on the stream; the last write below reports it.
        listing->write(
            [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
    } else {
        auto servers = database::list_server_summaries(*lock);
        if (!servers) return std::unexpected(servers.error().display());
        make_room_in_pipe(STDOUT_FILENO, servers->size() * kBytesPerServer);
        std::string out;
        for (const auto& server : *servers) {
            out += table_line(server);
            if (out.size() >= kPiece) {
                std::fwrite(out.data(), 1, out.size(), stdout);
                out.clear();
            }
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    if (!write_stdout("")) return std::unexpected(std::string("cannot write the list"));
    return kExitOk;
}

}  // namespace klv::cli
