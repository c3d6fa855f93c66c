#include <algorithm>
#include <unordered_set>

#include "files/sync/folder_sync.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::folder_sync {

namespace {

std::string_view parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool good_local_names(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == ".." ||
            !transfer_manager::local_name_on(piece))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool blocking(Status s) {
    return s == Status::type_clash || s == Status::link || s == Status::case_clash ||
           s == Status::bad_name;
}

Status later(const Side& l, const Side& r) {
    return l.mtime > r.mtime ? Status::newer_local : Status::newer_remote;
}

std::uint64_t distance(std::int64_t a, std::int64_t b) {
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

Status two_files(const Side& l, const Side& r, std::optional<bool> v, bool hour_shift) {
    const auto d = distance(l.mtime, r.mtime);
    if (d <= 2) {
        if (v) return *v ? Status::same : Status::differ;
        return l.size == r.size ? Status::same : Status::differ;
    }
    if (v && *v) return Status::same;
    if (!hour_shift) return later(l, r);
    const auto e = d > 3600 ? d - 3600 : 3600 - d;
    if (!v && e <= 2 && l.size == r.size) return Status::same;
    if (e <= 2) return Status::differ;
    return later(l, r);
}

}  // namespace

bool path_before(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (true) {
        const auto ea = std::min(a.find('/', i), a.size());
        const auto eb = std::min(b.find('/', j), b.size());
        const auto pa = a.substr(i, ea - i);
        const auto pb = b.substr(j, eb - j);
        if (pa != pb) return pa < pb;  // bytes; a beginning of the other comes first
        const bool a_done = ea == a.size();
        const bool b_done = eb == b.size();
        if (a_done || b_done) return a_done && !b_done;
        i = ea + 1;
        j = eb + 1;
    }
}

std::vector<Entry> compare(const Listing& local, const Listing& remote, const Verdicts& verdicts,
                           bool hour_shift) {
    std::vector<std::string_view> paths;
    paths.reserve(local.size() + remote.size());
    for (const auto& [p, s] : local)
        paths.push_back(p);
    for (const auto& [p, s] : remote)
        if (!local.contains(p)) paths.push_back(p);
    std::sort(paths.begin(), paths.end(), path_before);

    std::unordered_map<std::string_view, Status> blocked;
    std::vector<Entry> entries;
    entries.reserve(paths.size());
    for (const auto p : paths) {
        const auto li = local.find(p);
        const auto ri = remote.find(p);
        const std::optional<Side> l =
            li == local.end() ? std::nullopt : std::optional<Side>(li->second);
        const std::optional<Side> r =
            ri == remote.end() ? std::nullopt : std::optional<Side>(ri->second);
        Status status;
        const auto parent = parent_of(p);
        if (const auto b = parent.empty() ? blocked.end() : blocked.find(parent);
            b != blocked.end()) {
            status = b->second;
        } else if (!l && !good_local_names(p)) {
            status = Status::bad_name;
        } else {
            std::optional<bool> v;
            if (l)
                if (const auto it = verdicts.find(std::string(p)); it != verdicts.end())
                    v = it->second;
            if (l && r) {
                if (l->kind == Kind::other || r->kind == Kind::other)
                    status = Status::link;
                else if (l->kind != r->kind)
                    status = Status::type_clash;
                else if (l->kind == Kind::dir)
                    status = Status::same;
                else
                    status = two_files(*l, *r, v, hour_shift);
            } else if (l) {
                status = l->kind == Kind::other ? Status::link : Status::only_local;
            } else {
                status = r->kind == Kind::other ? Status::link : Status::only_remote;
            }
        }
        if (blocking(status)) blocked.emplace(p, status);
        entries.push_back({std::string(p), status, l, r});
    }
    return entries;
}

}  // namespace klv::folder_sync
