#include "recording/retention.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "recording/format.hpp"

namespace klv::session_recording {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCastSuffix = ".cast";
constexpr std::size_t kIdLength = 36;

std::mutex g_clock_mutex;
std::optional<WallClock::time_point> g_fixed_now;  // guarded by g_clock_mutex

// The recording id of a file name "<id>.cast", or none.
std::optional<std::string_view> id_of(std::string_view name) {
    if (name.size() != kIdLength + kCastSuffix.size() || !name.ends_with(kCastSuffix))
        return std::nullopt;
    const std::string_view stem = name.substr(0, kIdLength);
    if (!valid_id(stem)) return std::nullopt;
    return stem;
}

WallClock::time_point modified_of(const struct stat& st) {
    const auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(since));
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<StoredFile>> stored_files(const fs::path& folder) {
    std::vector<StoredFile> out;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        if (errno == ENOENT) return out;
        return std::unexpected(Error::from_errno("could not list " + folder.string(), errno));
    }
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0)
                return std::unexpected(
                    Error::from_errno("could not list " + folder.string(), errno));
            break;
        }
        const auto id = id_of(e->d_name);
        if (!id) continue;
        const fs::path path = folder / e->d_name;
        struct stat st {};
        // A link named like a recording is not one, whatever it points at.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back(StoredFile{std::string(*id), path, modified_of(st),
                                 static_cast<std::uint64_t>(st.st_size)});
    }
    return out;
}

Status remove_files(const fs::path& cast) {
    if (::unlink(cast.c_str()) != 0)
        return std::unexpected(Error::from_errno("could not delete " + cast.string(), errno));
    fs::path bookmarks = cast;
    bookmarks.replace_extension("bookmarks.json");
    if (::unlink(bookmarks.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(Error::from_errno("could not delete " + bookmarks.string(), errno));
    return {};
}

Result<std::size_t> prune(const fs::path& folder, std::uint64_t max_total_bytes,
                          std::uint32_t retention_days, const std::set<std::string>& active,
                          WallClock::time_point now) {
    auto files = stored_files(folder);
    if (!files) return std::unexpected(files.error());
    std::uint64_t total = 0;
    for (const auto& f : *files)
        total += f.size;
    std::size_t deleted = 0;
    auto remove = [&](const StoredFile& f) -> Status {
        if (auto gone = remove_files(f.path); !gone) return gone;
        ++deleted;
        total = total > f.size ? total - f.size : 0;
        return {};
    };

    const auto max_age = std::chrono::seconds(std::int64_t{retention_days} * 86400);
    std::vector<StoredFile> kept;
    for (auto& f : *files) {
        // A modification time after now means the clock moved back: never old.
        const bool young = f.modified > now || now - f.modified <= max_age;
        if (young || active.contains(f.id)) {
            kept.push_back(std::move(f));
            continue;
        }
        if (auto gone = remove(f); !gone) return std::unexpected(gone.error());
    }

    std::stable_sort(kept.begin(), kept.end(), [](const StoredFile& a, const StoredFile& b) {
        return a.modified < b.modified;
    });
    for (const auto& f : kept) {
        if (total <= max_total_bytes) break;
        if (active.contains(f.id)) continue;
        if (auto gone = remove(f); !gone) return std::unexpected(gone.error());
    }
    return deleted;
}

WallClock::time_point retention_now() {
    {
        std::lock_guard lock(g_clock_mutex);
        if (g_fixed_now) return *g_fixed_now;
    }
    return WallClock::now();
}

namespace testing {
void set_retention_clock(std::optional<WallClock::time_point> now) {
    std::lock_guard lock(g_clock_mutex);
    g_fixed_now = now;
}
}  // namespace testing

}  // namespace klv::session_recording
