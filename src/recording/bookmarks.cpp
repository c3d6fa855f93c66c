#include "recording/bookmarks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/random.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "recording/format.hpp"
#include "recording/library.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::session_recording {

namespace fs = std::filesystem;

std::mutex BOOKMARK_WRITES;

namespace {

fs::path temporary_path(const fs::path& file) {
    fs::path tmp = file;
    tmp.replace_extension("json.tmp");
    return tmp;
}

Status unlink_if_there(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(Error::from_errno("could not delete " + path.string(), errno));
    return {};
}

Status write_all(int fd, const fs::path& path, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("could not write " + path.string(), errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        (void)utf8::next_scalar(text, i);
        ++n;
    }
    return n;
}

// Whether the recording's file is there as a regular file (a link is not one).
bool recording_exists(const fs::path& folder, std::string_view id) {
    struct stat st {};
    return valid_id(id) && ::lstat(recording_path(folder, id).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

}  // namespace

fs::path bookmarks_path(const fs::path& folder, std::string_view id) {
    return folder / (std::string(id) + ".bookmarks.json");
}

Result<std::vector<Bookmark>> bookmarks(const fs::path& folder, std::string_view id) {
    if (!valid_id(id)) return std::unexpected(not_found());
    const fs::path path = bookmarks_path(folder, id);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::vector<Bookmark>{};
        if (errno == ELOOP || errno == ENXIO) return std::unexpected(not_found());
        return std::unexpected(Error::from_errno("could not open " + path.string(), errno));
    }
    std::string text;
    auto read = [&]() -> Status {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return std::unexpected(Error::from_errno("could not read " + path.string(), errno));
        // A FIFO or a folder under the name is not a bookmarks file.
        if (!S_ISREG(st.st_mode)) return std::unexpected(not_found());
        char buf[8192];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(Error::from_errno("could not read " + path.string(), errno));
            }
            if (n == 0) return {};
            text.append(buf, static_cast<std::size_t>(n));
        }
    }();
    ::close(fd);
    if (!read) return std::unexpected(read.error());
    if (!utf8::is_valid(text)) return std::unexpected(invalid_data("the bookmarks are not UTF-8"));
    auto list = records::read<std::vector<Bookmark>>(text);
    if (!list) return std::unexpected(invalid_data(list.error().message()));
    return std::move(*list);
}

Status write_bookmarks(const fs::path& folder, std::string_view id,
                       const std::vector<Bookmark>& list) {
    const fs::path path = bookmarks_path(folder, id);
    if (list.empty()) return unlink_if_there(path);
    const fs::path tmp = temporary_path(path);
    if (auto gone = unlink_if_there(tmp); !gone) return gone;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(Error::from_errno("could not create " + tmp.string(), errno));
    auto written = [&]() -> Status {
        if (::fchmod(fd, 0600) != 0)
            return std::unexpected(Error::from_errno("could not restrict " + tmp.string(), errno));
        if (auto w = write_all(fd, tmp, records::write(list)); !w) return w;
        if (::fsync(fd) != 0)
            return std::unexpected(Error::from_errno("could not sync " + tmp.string(), errno));
        return {};
    }();
    const int closed = ::close(fd);
    const int close_err = errno;
    if (written && closed != 0)
        written = std::unexpected(Error::from_errno("could not close " + tmp.string(), close_err));
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0)
        written = std::unexpected(Error::from_errno("could not replace " + path.string(), errno));
    // Nothing half-written stays behind; the bookmarks file is as it was.
    if (!written) (void)::unlink(tmp.c_str());
    return written;
}

std::string clean_note(std::string_view note) {
    const std::string text = utf8::to_lossy(note);
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::next_scalar(text, i);
        if (is_control(c))
            spaced.push_back(' ');
        else
            spaced.append(text, start, i - start);
    }
    redaction::wait_for_preload();
    return redaction::redact_now(utf8::trim(spaced));
}

Result<std::vector<Bookmark>> add_bookmark(const fs::path& folder, std::string_view id,
                                           std::uint64_t at_ms, std::string_view note) {
    std::string masked = clean_note(note);
    if (scalar_count(masked) > kMaxNoteChars)
        return std::unexpected(invalid("a bookmark note can be at most 500 characters"));
    if (at_ms > kMaxBookmarkMs)
        return std::unexpected(invalid("the bookmark is past the end of the recording"));
    std::lock_guard lock(BOOKMARK_WRITES);
    if (!recording_exists(folder, id)) return std::unexpected(not_found());
    auto list = bookmarks(folder, id);
    if (!list) return std::unexpected(list.error());
    if (list->size() >= kMaxBookmarks)
        return std::unexpected(invalid("a recording can have at most 100 bookmarks"));
    list->push_back(Bookmark{
        uuid_v4(), at_ms, std::move(masked),
        time::format_rfc3339(time::Clock::now(), time::Fraction::kNone, time::Offset::kZ)});
    std::stable_sort(list->begin(), list->end(),
                     [](const Bookmark& a, const Bookmark& b) { return a.at_ms < b.at_ms; });
    if (auto w = write_bookmarks(folder, id, *list); !w) return std::unexpected(w.error());
    return list;
}

Result<std::vector<Bookmark>> remove_bookmark(const fs::path& folder, std::string_view id,
                                              std::string_view bookmark_id) {
    std::lock_guard lock(BOOKMARK_WRITES);
    auto list = bookmarks(folder, id);
    if (!list) return std::unexpected(list.error());
    const auto before = list->size();
    std::erase_if(*list, [&](const Bookmark& b) { return b.id == bookmark_id; });
    if (list->size() == before) return std::unexpected(not_found("no such bookmark"));
    if (auto w = write_bookmarks(folder, id, *list); !w) return std::unexpected(w.error());
    return list;
}

}  // namespace klv::session_recording
