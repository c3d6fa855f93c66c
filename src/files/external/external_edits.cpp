#include "files/external/external_edits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audit_log/export.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace klv::external_edit {

namespace fs = std::filesystem;

std::optional<Stamp> stamp_of(const fs::path& file) {
    struct ::stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    Stamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                        static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return stamp;
}

}  // namespace klv::external_edit

namespace klv {

namespace fs = std::filesystem;
using namespace external_edit;

namespace {

// A fresh id: a version-4 UUID without its hyphens.
std::string fresh_id() {
    std::string id = uuid_v4();
    std::erase(id, '-');
    return id;
}

Status make_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (!fs::create_directory(dir, ec)) {
        if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
        return fail(fmt::format("cannot create {}: it already exists", dir.string()));
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail(fmt::format("cannot protect {}: {}", dir.string(), ec.message()));
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

ExternalEdits::ExternalEdits(fs::path root, clock::Clock& clock)
    : root_(std::move(root)), clock_(&clock) {}

Result<WatchInfo> ExternalEdits::add(std::string_view server_id, std::string_view path,
                                     std::string_view name, std::string_view bytes,
                                     const remote_text::TextVersion& base) {
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", root_.string(), ec.message()));
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail(fmt::format("cannot protect {}: {}", root_.string(), ec.message()));

    Watch watch;
    watch.info.id = fresh_id();
    watch.dir = root_ / watch.info.id;
    watch.file = watch.dir / std::string(name);
    KLV_TRY(make_private_dir(watch.dir));
    auto written = audit_log::export_file::write_private_file(watch.file, bytes);
    auto stamp = written ? stamp_of(watch.file) : std::nullopt;
    if (!written || !stamp) {
        remove_quietly(watch.dir);
        if (!written) return std::unexpected(std::move(written.error()));
        return fail(fmt::format("cannot read {} back", watch.file.string()));
    }
    watch.info.server_id = std::string(server_id);
    watch.info.path = std::string(path);
    watch.info.local_path = utf8::to_lossy(watch.file.native());
    watch.base = base;
    watch.synced = stamp;
    WatchInfo info = watch.info;
    std::lock_guard lock(mutex_);
    watches_.push_back(std::move(watch));
    return info;
}

std::optional<Job> ExternalEdits::begin(std::string_view id, bool resolving) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(watches_.begin(), watches_.end(),
                           [&](const Watch& w) { return w.info.id == id; });
    if (it == watches_.end()) return std::nullopt;
    const std::string& kind = it->info.status.kind;
    const bool claimed =
        kind == "failed" || (kind == "watching" && !resolving) || (kind == "conflict" && resolving);
    if (!claimed) return std::nullopt;
    it->info.status = WatchStatus{"uploading", std::nullopt};
    return Job{it->base, it->info.server_id, it->info.path, it->file};
}

void ExternalEdits::finish(std::string_view id, const EditOutcome& outcome) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(watches_.begin(), watches_.end(),
                           [&](const Watch& w) { return w.info.id == id; });
    if (it == watches_.end()) return;
    it->pending.reset();
    if (const auto* synced = std::get_if<Synced>(&outcome)) {
        it->base = synced->version;
        if (synced->stamp) it->synced = synced->stamp;
        if (synced->uploaded) it->info.uploaded_at = clock_->wall_ms();
        it->info.status = WatchStatus{"watching", std::nullopt};
    } else if (std::holds_alternative<Conflict>(outcome)) {
        it->info.status = WatchStatus{"conflict", std::nullopt};
    } else {
        const auto& failed = std::get<Failed>(outcome);
        if (failed.stamp) it->synced = failed.stamp;
        it->info.status = WatchStatus{"failed", failed.message};
    }
}

std::vector<WatchInfo> ExternalEdits::list() const {
    std::lock_guard lock(mutex_);
    std::vector<WatchInfo> out;
    out.reserve(watches_.size());
    for (const auto& w : watches_)
        out.push_back(w.info);
    return out;
}

std::optional<std::pair<WatchInfo, fs::path>> ExternalEdits::find(std::string_view server_id,
                                                                  std::string_view path) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : watches_)
        if (w.info.server_id == server_id && w.info.path == path) return std::pair{w.info, w.file};
    return std::nullopt;
}

void ExternalEdits::stop(std::string_view id) {
    std::optional<fs::path> dir;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const Watch& w) { return w.info.id == id; });
        if (it == watches_.end()) return;
        dir = it->dir;
        watches_.erase(it);
    }
    remove_quietly(*dir);
}

void ExternalEdits::clear() {
    std::lock_guard lock(mutex_);
    watches_.clear();
    remove_quietly(root_);
}

std::vector<KeptCopy> ExternalEdits::clear_at_exit(const fs::path& unsent) {
    std::lock_guard lock(mutex_);
    std::vector<KeptCopy> kept;
    for (const auto& w : watches_) {
        const std::string& kind = w.info.status.kind;
        const auto now = stamp_of(w.file);
        const bool changed = now && now != w.synced;
        if (kind != "conflict" && kind != "failed" && kind != "uploading" && !changed) continue;
        if (!now) continue;  // nothing left to keep
        std::error_code ec;
        fs::create_directories(unsent, ec);
        fs::permissions(unsent, fs::perms::owner_all, fs::perm_options::replace, ec);
        const fs::path dir = unsent / w.info.id;
        if (!make_private_dir(dir)) continue;
        const fs::path target = dir / w.file.filename();
        fs::rename(w.file, target, ec);
        if (ec) {
            remove_quietly(dir);
            continue;
        }
        kept.push_back({w.info.server_id, w.info.path, target});
    }
    watches_.clear();
    remove_quietly(root_);
    return kept;
}

bool ExternalEdits::empty() const {
    std::lock_guard lock(mutex_);
    return watches_.empty();
}

std::vector<std::string> ExternalEdits::poll() {
    std::vector<std::string> due;
    std::lock_guard lock(mutex_);
    for (auto& w : watches_) {
        const std::string& kind = w.info.status.kind;
        if (kind != "watching" && kind != "failed") continue;
        const auto now = stamp_of(w.file);
        if (!now || now == w.synced) {
            w.pending.reset();
        } else if (now == w.pending) {
            w.pending.reset();
            due.push_back(w.info.id);
        } else {
            w.pending = now;
        }
    }
    return due;
}

}  // namespace klv
