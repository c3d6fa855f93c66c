#include "files/access/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "files/access/listing.hpp"
#include "files/access/server_ops.hpp"
#include "models/record.hpp"
#include "os/user_paths.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::sftp_manager::transfer {

namespace fs = std::filesystem;
using sftp_client::kNoSuchFile;
using sftp_client::Reply;
using sftp_client::sftp_fail;
using sftp_client::SftpStatus;

namespace {

SftpError cancelled() {
    return SftpError::stopped(sftp_client::kCancelled);
}
bool is_cancelled(const Counters& c) {
    return c.cancel && c.cancel->load();
}
void add_progress(const Counters& c, std::uint64_t n) {
    if (c.progress && n) c.progress->fetch_add(n);
}
void set_total(const Counters& c, std::uint64_t n) {
    if (c.total) c.total->exchange(n);
}
SftpError local_error(int e) {
    return SftpError::local_file(e);
}
TransferFailure failure(SftpError e) {
    return TransferFailure{{}, {}, std::move(e), {}};
}
std::unexpected<TransferFailure> failed(SftpError e) {
    return std::unexpected(failure(std::move(e)));
}

// The WRITE data an upload leaves unanswered. OpenSSH's sshd queues a channel's data for the
// SFTP child in a buffer that grows by one packet at a time, copying (and clearing) everything it
// holds at each step, and it takes in a read of the connection four times what it hands the
// child in one write; when a client keeps the whole channel window of 2 MiB unanswered, that
// queue fills on a fast link and each 32 KiB packet costs a copy of up to 2 MiB, so that a fresh
// channel's first mebibytes crawl (on loopback a 4 MiB upload as a job took twice as long as with
// this budget). Half a mebibyte keeps the queue short and the server's child busy. A distant
// server answers slowly and its data waits in the network, not in sshd: there the budget is what
// moves kBudgetPace at the pace of the fastest answer seen, so that from a round trip of 10 ms on
// the whole window is in use.
constexpr std::uint64_t kLeastBudget = 512 * 1024;
constexpr std::uint64_t kBudgetPace = 200 * 1024 * 1024;  // bytes per second
constexpr std::uint64_t kBudgetCeiling = std::uint64_t(1) << 40;

std::string nested(std::string_view path) {
    return fmt::format("{} is nested deeper than {} folders", path, kMaxDepth);
}

bool write_all(int fd, const char* p, std::size_t n, int& err) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// The download's writes in order, through a 256 KiB buffer.
class WriteBuffer {
  public:
    explicit WriteBuffer(int fd) : fd_(fd) { buf_.reserve(kSize); }
    bool write(std::string_view data) {
        if (buf_.size() + data.size() > kSize && !flush()) return false;
        if (data.size() >= kSize) return write_all(fd_, data.data(), data.size(), error_);
        buf_.append(data);
        return true;
    }
    bool flush() {
        const bool ok = write_all(fd_, buf_.data(), buf_.size(), error_);
        buf_.clear();
        return ok;
    }
    int error() const { return error_; }

  private:
    static constexpr std::size_t kSize = 256 * 1024;
    int fd_;
    int error_ = 0;
    std::string buf_;
};

}  // namespace

SftpStatus TransferPlan::count_entry() {
    if (counted >= limit)
        return sftp_fail(SftpError::message(
            fmt::format("the folder holds more than {} files and folders", limit)));
    ++counted;
    return {};
}

SftpStatus TransferPlan::add_file(PlannedFile file) {
    if (auto counted_in = count_entry(); !counted_in) return counted_in;
    files.push_back(std::move(file));
    return {};
}

std::uint64_t TransferPlan::total() const {
    std::uint64_t n = 0;
    for (const auto& f : files)
        n += f.size;
    return n;
}

SftpResult<fs::path> local_part(const fs::path& destination, std::string_view id) {
    const std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return sftp_fail(SftpError::message("the local destination has no file name"));
    return destination.parent_path() / transfer_manager::part_file_name(name, id);
}

std::optional<Resume> resumable(std::string_view id, std::string_view part_path, std::uint64_t size,
                                bool has_mtime, std::uint64_t mtime) {
    if (!has_mtime || size < kResumeThreshold) return std::nullopt;
    return Resume{std::string(id), std::string(part_path), size, mtime};
}

SftpResult<std::string> local_name(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return sftp_fail(SftpError::message(
            fmt::format("{} has no file name usable on the server", path.string())));
    return name;
}

std::string sibling(std::string_view remote, std::string_view name) {
    const auto slash = remote.rfind('/');
    if (slash == std::string_view::npos) return std::string(name);
    return fmt::format("{}/{}", remote.substr(0, slash), name);
}

// ---- one file down -------------------------------------------------------------------------

Outcome fetch_staged(SftpClient& client, std::string_view remote, const fs::path& destination,
                     const fs::path& part, std::uint64_t offset, std::optional<Resume> resume,
                     Counters counters, std::optional<std::uint64_t> size_hint) {
    if (is_cancelled(counters)) return failed(cancelled());
    auto lengths = client.transfer_lengths();
    if (!lengths) return failed(lengths.error());
    auto handle = client.open(remote, sftp_client::kOpenRead, {});
    if (!handle) return failed(handle.error());

    // The part file: a resumed one must be our own regular file (a link planted at its name is
    // never followed); a fresh one is created new, whatever was at its name removed first.
    UniqueFd fd;
    if (offset > 0) {
        fd.reset(::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            fd.close();
            offset = 0;
        } else if (::ftruncate(fd.get(), off_t(offset)) != 0 ||
                   ::lseek(fd.get(), off_t(offset), SEEK_SET) < 0) {
            const int e = errno;
            (void)client.close(*handle);
            return failed(local_error(e));
        }
    }
    if (offset == 0) {
        if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
            const int e = errno;
            (void)client.close(*handle);
            return failed(local_error(e));
        }
        fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.get() < 0) {
            const int e = errno;
            (void)client.close(*handle);
            return failed(local_error(e));
        }
    }
    add_progress(counters, offset);
    WriteBuffer out(fd.get());

    // The FSTAT goes out with the first READs (a READ on a folder's handle fails anyway), so a
    // small file costs one round trip less; its answer is checked before anything is kept.
    auto fstat_id = client.send_path(sftp_client::kFstat, *handle);
    if (!fstat_id) {
        fd.close();
        ::unlink(part.c_str());
        return failed(fstat_id.error());
    }
    std::optional<std::uint32_t> fstat_pending = *fstat_id;

    struct Range {
        std::uint64_t offset;
        std::uint32_t length;
    };
    const std::size_t window = sftp_client::transfer_window();
    std::uint64_t next = offset;
    std::uint32_t chunk = lengths->read;
    std::vector<Range> again;
    std::map<std::uint32_t, Range> in_flight;
    std::map<std::uint64_t, std::string> reorder;
    std::uint64_t position = offset;
    std::optional<std::uint64_t> eof;
    // With the size the listing or STAT gave, the first window asks for exactly that much and one
    // READ past it to see the end of the file; only when that READ finds more does the window go
    // on as usual.
    std::optional<std::uint32_t> probe;

    // g++ 12 reports fstat_pending and probe as maybe used uninitialized where they are tested
    // before their value is read (GCC bug 80635, a false positive of std::optional once inlined).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    const auto loop = [&]() -> SftpStatus {
        while (true) {
            if (is_cancelled(counters)) return sftp_fail(cancelled());
            while (in_flight.size() < window) {
                Range r;
                bool is_probe = false;
                if (!again.empty()) {
                    r = again.back();
                    again.pop_back();
                } else if (!eof && !probe) {
                    r = {next, chunk};
                    if (size_hint && next < *size_hint)
                        r.length = std::uint32_t(std::min<std::uint64_t>(chunk, *size_hint - next));
                    else if (size_hint)
                        is_probe = true;
                    next += r.length;
                } else {
                    break;
                }
                if (eof && r.offset >= *eof) continue;
                auto id = client.send_read(*handle, r.offset, r.length);
                if (!id) return sftp_fail(id.error());
                in_flight.emplace(*id, r);
                if (is_probe) probe = *id;
            }
            if (in_flight.empty() && !fstat_pending) return {};
            auto got = client.recv();
            if (!got) return sftp_fail(got.error());
            if (fstat_pending && got->first == *fstat_pending) {
                fstat_pending.reset();
                const Reply& reply = got->second;
                if (reply.kind == Reply::Kind::status) return sftp_fail(reply.status_error());
                if (reply.kind != Reply::Kind::attrs) return sftp_fail(reply.unexpected("ATTRS"));
                if (reply.attrs.is_dir())
                    return sftp_fail(SftpError::status(sftp_client::kFailure,
                                                       fmt::format("{} is a directory", remote)));
                continue;
            }
            if (probe && got->first == *probe) {
                probe.reset();
                if (got->second.kind == Reply::Kind::data) size_hint.reset();  // it grew
            }
            const auto it = in_flight.find(got->first);
            if (it == in_flight.end())
                return sftp_fail(
                    SftpError::protocol(fmt::format("reply for unknown request {}", got->first)));
            const Range r = it->second;
            in_flight.erase(it);
            Reply& reply = got->second;
            if (reply.kind == Reply::Kind::status) {
                if (reply.code != sftp_client::kEof) return sftp_fail(reply.status_error());
                eof = std::min(eof.value_or(r.offset), r.offset);
                continue;
            }
            if (reply.kind != Reply::Kind::data) return sftp_fail(reply.unexpected("DATA"));
            const std::size_t n = reply.bytes.size();
            if (n == 0 || n > r.length)
                return sftp_fail(SftpError::protocol("READ returned an empty or oversized chunk"));
            if (n < r.length) {
                again.push_back({r.offset + n, std::uint32_t(r.length - n)});
                if (n >= 512 && r.offset + n < next) chunk = std::min(chunk, std::uint32_t(n));
            }
            if (r.offset == position) {
                if (!out.write(reply.bytes)) return sftp_fail(local_error(out.error()));
                position += n;
                add_progress(counters, n);
            } else {
                reorder.insert_or_assign(r.offset, std::move(reply.bytes));
            }
            for (auto at = reorder.find(position); at != reorder.end();
                 at = reorder.find(position)) {
                if (!out.write(at->second)) return sftp_fail(local_error(out.error()));
                position += at->second.size();
                add_progress(counters, at->second.size());
                reorder.erase(at);
            }
        }
    };
#pragma GCC diagnostic pop

    auto result = loop();
    if (!result) {
        const auto error =
            client.abandon(in_flight.size() + (fstat_pending ? 1 : 0), result.error());
        (void)out.flush();
        fd.close();
        if (!error.is_fatal()) (void)client.close(*handle);
        const bool keep = resume && error.is_interruption();
        if (!keep) ::unlink(part.c_str());
        return std::unexpected(
            TransferFailure{{}, {}, error, keep ? std::move(resume) : std::nullopt});
    }
    SftpStatus done;
    if (!reorder.empty() || (eof && *eof != position))
        done = sftp_fail(SftpError::message("the remote file changed while it was being read"));
    if (done && !out.flush()) done = sftp_fail(local_error(out.error()));
    if (const int e = fd.close(); done && e) done = sftp_fail(local_error(e));
    auto closed = client.close(*handle);
    if (done && !closed) done = closed;
    if (!done) {
        const bool keep = resume && done.error().is_interruption();
        if (!keep) ::unlink(part.c_str());
        return std::unexpected(
            TransferFailure{{}, {}, done.error(), keep ? std::move(resume) : std::nullopt});
    }
    if (::rename(part.c_str(), destination.c_str()) != 0) {
        const int e = errno;
        ::unlink(part.c_str());
        return failed(
            SftpError::message(fmt::format("the download finished but could not be moved to {}: {}",
                                           destination.string(), std::strerror(e))));
    }
    return {};
}

// ---- one file up ---------------------------------------------------------------------------

SftpResult<std::uint64_t> upload_file_from(SftpClient& client, const fs::path& local,
                                           std::string_view remote, std::uint32_t mode,
                                           std::uint64_t offset, OpenAs open_as, Counters counters,
                                           const BeforeWrite& before_write) {
    if (is_cancelled(counters)) return sftp_fail(cancelled());
    UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return sftp_fail(local_error(errno));
    if (offset > 0 && ::lseek(fd.get(), off_t(offset), SEEK_SET) < 0)
        return sftp_fail(local_error(errno));
    std::uint32_t pflags = sftp_client::kOpenWrite;
    if (open_as == OpenAs::new_file) pflags = sftp_client::kOpenNew;
    if (open_as == OpenAs::in_place)
        pflags = sftp_client::kOpenWrite | sftp_client::kOpenCreate | sftp_client::kOpenTruncate;
    FileAttrs attrs;
    attrs.permissions = mode;
    auto lengths = client.transfer_lengths();
    if (!lengths) return sftp_fail(lengths.error());
    auto handle = client.open(remote, pflags, attrs);
    if (!handle) return sftp_fail(handle.error());
    if (before_write)
        if (auto ready = before_write(*handle); !ready) {
            if (!ready.error().is_fatal()) (void)client.close(*handle);
            return sftp_fail(ready.error());
        }
    add_progress(counters, offset);

    using Clock = std::chrono::steady_clock;
    struct Sent {
        std::uint32_t length;
        Clock::time_point at;
    };
    const std::size_t window = sftp_client::transfer_window();
    std::string buf(lengths->write, '\0');
    std::map<std::uint32_t, Sent> in_flight;
    std::uint64_t position = offset;
    std::uint64_t unanswered = 0;
    // Room for one WRITE at least; grown from the fastest answer.
    std::uint64_t budget = std::max<std::uint64_t>(kLeastBudget, buf.size());
    std::optional<Clock::duration> fastest;
    bool exhausted = false;
    const auto loop = [&]() -> SftpStatus {
        while (true) {
            if (is_cancelled(counters)) return sftp_fail(cancelled());
            while (in_flight.size() < window && !exhausted && unanswered + buf.size() <= budget) {
                std::size_t have = 0;
                while (have < buf.size()) {
                    const ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        return sftp_fail(local_error(errno));
                    }
                    if (n == 0) break;
                    have += std::size_t(n);
                }
                if (have < buf.size()) exhausted = true;
                if (have == 0) break;
                auto id = client.send_write(*handle, position, std::string_view(buf.data(), have));
                if (!id) return sftp_fail(id.error());
                in_flight.emplace(*id, Sent{std::uint32_t(have), Clock::now()});
                position += have;
                unanswered += have;
            }
            if (in_flight.empty()) return {};
            auto got = client.recv();
            if (!got) return sftp_fail(got.error());
            const auto it = in_flight.find(got->first);
            if (it == in_flight.end())
                return sftp_fail(
                    SftpError::protocol(fmt::format("reply for unknown request {}", got->first)));
            const std::uint32_t n = it->second.length;
            const auto took = Clock::now() - it->second.at;
            in_flight.erase(it);
            unanswered -= n;
            if (!fastest || took < *fastest) {
                fastest = took;
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took);
                const std::uint64_t paced = kBudgetPace / 1'000'000 * std::uint64_t(us.count());
                budget = std::max<std::uint64_t>(
                    {kLeastBudget, std::uint64_t(buf.size()), std::min(paced, kBudgetCeiling)});
            }
            if (auto ok = got->second.into_ok(); !ok) return ok;
            add_progress(counters, n);
        }
    };
    auto result = loop();
    if (!result) {
        const auto error = client.abandon(in_flight.size(), result.error());
        if (!error.is_fatal()) (void)client.close(*handle);
        return sftp_fail(error);
    }
    if (auto closed = client.close(*handle); !closed) return sftp_fail(closed.error());
    return position - offset;
}

// ---- downloads -----------------------------------------------------------------------------

namespace {

std::uint64_t download_resume_offset(const std::optional<Resume>& earlier, const fs::path& part,
                                     std::uint64_t size, std::optional<std::uint32_t> mtime) {
    if (!earlier) return 0;
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const auto len = std::uint64_t(st.st_size);
    if (!mtime || earlier->size != size || len > size || earlier->mtime != *mtime) return 0;
    return len < kResumeRewind ? 0 : len - kResumeRewind;
}

}  // namespace

SftpStatus plan_remote_tree(SftpClient& client, std::string_view remote, const fs::path& local,
                            std::size_t depth, TransferPlan& plan) {
    if (depth >= kMaxDepth) return sftp_fail(SftpError::message(nested(remote)));
    // The others were counted in their parent's listing.
    if (depth == 0)
        if (auto c = plan.count_entry(); !c) return c;
    plan.folders.push_back({local.string(), 0});
    auto entries = client.read_dir(remote);
    if (!entries) return sftp_fail(entries.error());
    std::stable_sort(entries->begin(), entries->end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::pair<std::string, fs::path>> folders;
    std::vector<std::pair<std::string, fs::path>> links;
    for (const auto& e : *entries) {
        if (e.name == "." || e.name == "..") continue;
        if (e.name.empty() || e.name.find('/') != std::string::npos ||
            e.name.find('\0') != std::string::npos)
            return sftp_fail(SftpError::message(
                fmt::format("refusing to download {} from {}: not a safe local file name",
                            records::quote_text(e.name), remote)));
        std::string child = sftp_client::remote_join(remote, e.name);
        fs::path local_child = local / e.name;
        if (e.attrs.is_dir()) {
            if (auto c = plan.count_entry(); !c) return c;
            folders.emplace_back(std::move(child), std::move(local_child));
        } else if (e.attrs.is_file()) {
            if (auto a = plan.add_file({child, local_child.string(), e.attrs.size.value_or(0), 0});
                !a)
                return a;
        } else if (e.attrs.is_link())
            links.emplace_back(std::move(child), std::move(local_child));
    }
    if (!links.empty()) {
        std::vector<std::string> paths;
        for (const auto& l : links)
            paths.push_back(l.first);
        auto targets = client.stat_many(paths);
        if (!targets) return sftp_fail(targets.error());
        for (std::size_t i = 0; i < links.size(); ++i) {
            const auto& t = (*targets)[i];
            if (!t || !t->is_file()) continue;
            if (auto a = plan.add_file(
                    {links[i].first, links[i].second.string(), t->size.value_or(0), 0});
                !a)
                return a;
        }
    }
    for (const auto& [child, local_child] : folders)
        if (auto r = plan_remote_tree(client, child, local_child, depth + 1, plan); !r) return r;
    return {};
}

Copied download(SftpClient& client, const Request& request, Counters counters) {
    auto resolved = resolve_path(client, request.source);
    if (!resolved) return failed(resolved.error());
    auto attrs = client.stat(*resolved);
    if (!attrs) return failed(attrs.error());
    const fs::path destination = request.destination;
    std::error_code ec;
    if (!attrs->is_dir()) {
        fs::path target = destination;
        if (fs::is_directory(destination, ec)) {
            auto name = transfer_manager::local_name_on(*resolved);
            if (!name) return failed(SftpError::message(name.error().message()));
            target = destination / *name;
        }
        if (attrs->size) set_total(counters, *attrs->size);
        const std::string id = request.resume ? request.resume->id : request.transfer_id;
        auto part = local_part(target, id);
        if (!part) return failed(part.error());
        std::uint64_t offset = 0;
        std::optional<Resume> next;
        if (attrs->size) {
            offset = download_resume_offset(request.resume, *part, *attrs->size, attrs->mtime);
            next = resumable(id, part->string(), *attrs->size, attrs->mtime.has_value(),
                             attrs->mtime.value_or(0));
        }
        if (auto r = fetch_staged(client, *resolved, target, *part, offset, std::move(next),
                                  counters, attrs->size);
            !r)
            return std::unexpected(std::move(r.error()));
        return target.string();
    }
    if (!request.recursive)
        return failed(SftpError::message(
            fmt::format("{} is a folder; fetch it as a recursive transfer", *resolved)));
    fs::path root = destination;
    const auto st = fs::symlink_status(destination, ec);
    if (fs::is_directory(destination, ec)) {
        auto name = transfer_manager::local_name_on(*resolved);
        if (!name) return failed(SftpError::message(name.error().message()));
        root = destination / *name;
    } else if (st.type() != fs::file_type::not_found) {
        return failed(
            SftpError::message(fmt::format("{} exists and is not a folder", destination.string())));
    }
    TransferPlan plan;
    if (auto p = plan_remote_tree(client, *resolved, root, 0, plan); !p) return failed(p.error());
    set_total(counters, plan.total());
    for (const auto& folder : plan.folders) {
        const auto s = fs::symlink_status(folder.path, ec);
        if (s.type() == fs::file_type::directory) continue;
        if (s.type() == fs::file_type::symlink)
            return failed(SftpError::message(fmt::format(
                "{} is a symbolic link; a download does not write through it", folder.path)));
        if (s.type() != fs::file_type::not_found)
            return failed(
                SftpError::message(fmt::format("{} exists and is not a folder", folder.path)));
        if (::mkdir(folder.path.c_str(), 0777) != 0) return failed(local_error(errno));
    }
    for (const auto& file : plan.files) {
        if (fs::is_symlink(fs::symlink_status(file.target, ec)))
            return failed(SftpError::message(fmt::format(
                "{} is a symbolic link; a download does not write through it", file.target)));
        auto part = local_part(file.target, request.transfer_id);
        if (!part) return failed(part.error());
        if (auto r = fetch_staged(client, file.source, file.target, *part, 0, std::nullopt,
                                  counters, file.size);
            !r)
            return std::unexpected(std::move(r.error()));
    }
    return std::nullopt;
}

// ---- staying inside the chosen folder --------------------------------------------------------

namespace {

std::string_view trimmed_path(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    return path;
}

SftpError left_alone(std::string text) {
    return SftpError::message(fmt::format("left alone: {}", text));
}

// The relative name a refusal gives: the path below the root, or the root itself.
std::string shown(const Inside& inside, std::string_view relative) {
    return relative.empty() ? inside.root : std::string(relative);
}

SftpError linked(const Inside& inside, std::string_view relative) {
    return left_alone(
        fmt::format("{} is a symbolic link on the server now", shown(inside, relative)));
}

}  // namespace

SftpResult<Inside> inside_of(SftpClient& client, std::string_view within) {
    auto resolved = resolve_path(client, within);
    if (!resolved) return sftp_fail(resolved.error());
    std::string root(trimmed_path(*resolved));
    if (root.empty()) root = ".";
    auto real = client.realpath(root);
    if (!real) return sftp_fail(real.error());
    return Inside{std::move(root), std::move(*real)};
}

std::optional<std::string> below(const Inside& inside, std::string_view path) {
    path = trimmed_path(path);
    if (path == inside.root) return std::string();
    const std::string prefix = inside.root == "/" ? "/" : inside.root + "/";
    if (!path.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = path.substr(prefix.size());
    for (std::size_t start = 0;;) {
        const auto slash = rest.find('/', start);
        const auto piece =
            rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(rest);
}

sftp_client::SftpStatus check_inside(SftpClient& client, const Inside& inside,
                                     std::string_view folder) {
    const auto relative = below(inside, folder);
    if (!relative)
        return sftp_fail(left_alone(fmt::format("{} is not inside {}", folder, inside.root)));
    // Every folder from the root down, by LSTAT, and where the last one really is, asked at once.
    std::vector<std::string> steps;
    for (std::size_t slash = relative->find('/'); slash != std::string::npos;
         slash = relative->find('/', slash + 1))
        steps.push_back(relative->substr(0, slash));
    if (!relative->empty()) steps.push_back(*relative);
    std::map<std::uint32_t, std::size_t> asked;
    const auto send = [&](std::uint8_t type, std::string_view path) -> sftp_client::SftpStatus {
        auto id = client.send_path(type, path);
        if (!id) return sftp_fail(client.abandon(asked.size(), id.error()));
        asked.emplace(*id, asked.size());
        return {};
    };
    for (const auto& step : steps)
        if (auto sent = send(sftp_client::kLstat, sftp_client::remote_join(inside.root, step));
            !sent)
            return sent;
    const std::string whole =
        relative->empty() ? inside.root : sftp_client::remote_join(inside.root, *relative);
    if (auto sent = send(sftp_client::kRealpath, whole); !sent) return sent;
    std::vector<std::optional<Reply>> replies(asked.size());
    for (std::size_t left = asked.size(); left > 0; --left) {
        auto got = client.recv();
        if (!got) return sftp_fail(client.abandon(left - 1, got.error()));
        const auto it = asked.find(got->first);
        if (it == asked.end() || replies[it->second]) {
            if (auto drained = client.drain(left - 1); !drained) return drained;
            return sftp_fail(
                SftpError::protocol(fmt::format("reply for unknown request {}", got->first)));
        }
        replies[it->second] = std::move(got->second);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Reply& reply = *replies[i];
        if (reply.kind == Reply::Kind::status)
            return sftp_fail(left_alone(fmt::format("{} cannot be checked on the server: {}",
                                                    steps[i], reply.status_error().display())));
        if (reply.kind != Reply::Kind::attrs) return sftp_fail(reply.unexpected("ATTRS"));
        if (reply.attrs.is_link()) return sftp_fail(linked(inside, steps[i]));
        if (!reply.attrs.is_dir())
            return sftp_fail(
                left_alone(fmt::format("{} is no longer a folder on the server", steps[i])));
    }
    const Reply& real = *replies.back();
    if (real.kind == Reply::Kind::status)
        return sftp_fail(
            left_alone(fmt::format("{} cannot be checked on the server: {}",
                                   shown(inside, *relative), real.status_error().display())));
    if (real.kind != Reply::Kind::name) return sftp_fail(real.unexpected("NAME"));
    if (real.entries.size() != 1)
        return sftp_fail(
            SftpError::protocol(fmt::format("REALPATH returned {} names", real.entries.size())));
    const std::string expected = relative->empty()
                                     ? inside.real_root
                                     : sftp_client::remote_join(inside.real_root, *relative);
    if (real.entries.front().name != expected)
        return sftp_fail(left_alone(fmt::format("{} does not lead into {} on the server now",
                                                shown(inside, *relative), inside.root)));
    return {};
}

// ---- uploads -------------------------------------------------------------------------------

SftpResult<std::uint64_t> remote_resume_offset(SftpClient& client, std::string_view part,
                                               const Resume& resume, std::uint64_t size,
                                               bool has_mtime, std::uint64_t mtime) {
    auto attrs = client.lstat(part);
    if (!attrs) {
        if (attrs.error().is_interruption()) return sftp_fail(attrs.error());
        return 0;
    }
    if (attrs->size && attrs->is_file() && resume.size == size && has_mtime &&
        resume.mtime == mtime && *attrs->size <= resume.size && *attrs->size > kResumeRewind)
        return *attrs->size - kResumeRewind;
    (void)client.remove(part);
    return 0;
}

TransferFailure discard_part(SftpClient& client, std::string_view part,
                             std::optional<Resume> resume, SftpError error) {
    if (error.kind() == SftpError::Kind::stranded) return failure(std::move(error));
    if (error.is_interruption())
        return TransferFailure{std::string(part), {}, std::move(error), std::move(resume)};
    auto removed = client.remove(part);
    const bool gone = removed || removed.error().is_status(kNoSuchFile);
    return TransferFailure{
        gone ? std::nullopt : std::optional<std::string>(part), {}, std::move(error), {}};
}

Outcome replace_existing(SftpClient& client, const fs::path& source, std::string_view target,
                         const FileAttrs& target_attrs, std::uint32_t mode, Part part,
                         Counters counters, const Inside* inside) {
    auto followed = client.stat(target);
    if (!followed && followed.error().is_interruption()) return failed(followed.error());
    if (followed && followed->is_dir())
        return failed(SftpError::message(
            fmt::format("{} is a folder and cannot be replaced by a file", target)));
    // Inside a chosen folder every step that writes first checks, on the server, that the
    // target's folder is still a real folder in it; a link at the target's name is never
    // written through.
    const std::string folder = remote_parent(target);
    const BeforeWrite checked_folder = [&](std::string_view) {
        return check_inside(client, *inside, folder);
    };
    if (inside && target_attrs.is_link())
        return failed(linked(*inside, below(*inside, target).value_or(std::string(target))));
    if (target_attrs.permissions && !target_attrs.is_link()) {
        bool have_part = true;
        if (part.offset == 0) {
            if (auto made = client.create_new_file(part.path, 0600); !made) {
                if (made.error().is_interruption()) return failed(made.error());
                have_part = false;
            }
        }
        if (have_part) {
            auto pa = client.lstat(part.path);
            if (!pa) {
                if (pa.error().is_interruption()) return failed(pa.error());
                (void)client.remove(part.path);
            } else if (pa->uid && pa->gid && target_attrs.uid && target_attrs.gid &&
                       *pa->uid == *target_attrs.uid && *pa->gid == *target_attrs.gid) {
                const std::uint32_t keep = *target_attrs.permissions & 07777;
                auto sent =
                    upload_file_from(client, source, part.path, keep, part.offset, OpenAs::existing,
                                     counters, inside ? checked_folder : BeforeWrite{});
                if (!sent)
                    return std::unexpected(
                        discard_part(client, part.path, std::move(part.resume), sent.error()));
                if (auto m = client.set_permissions(part.path, keep); !m) {
                    if (m.error().is_interruption())
                        return std::unexpected(
                            discard_part(client, part.path, std::move(part.resume), m.error()));
                    startup_report::warn(
                        fmt::format("transfers: {} was replaced without its mode {:o}: {}", target,
                                    keep, m.error().display()));
                }
                // The rename finds the part only where it was written, and it replaces a link
                // at the target's name rather than following it.
                if (inside)
                    if (auto still = check_inside(client, *inside, folder); !still)
                        return std::unexpected(
                            discard_part(client, part.path, std::move(part.resume), still.error()));
                if (auto r = replace_file(client, part.path, target); !r)
                    return std::unexpected(
                        discard_part(client, part.path, std::move(part.resume), r.error()));
                return {};
            } else {
                (void)client.remove(part.path);
            }
        }
    }
    if (part.offset != 0) (void)client.remove(part.path);
    if (!inside) {
        auto sent = upload_file_from(client, source, target, mode, 0, OpenAs::in_place, counters);
        if (!sent)
            return std::unexpected(TransferFailure{{}, std::string(target), sent.error(), {}});
        return {};
    }
    // Rewritten in place (its owner kept) only once the opened file is seen to be the regular
    // file at the target's name: it is opened without being created or cut, and cut only then.
    bool cut = false;
    const BeforeWrite same_file = [&](std::string_view handle) -> sftp_client::SftpStatus {
        auto opened = client.fstat(handle);
        if (!opened) return sftp_fail(opened.error());
        auto named = client.lstat(target);
        if (!named) return sftp_fail(named.error());
        const auto relative = below(*inside, target).value_or(std::string(target));
        if (named->is_link()) return sftp_fail(linked(*inside, relative));
        if (!named->is_file() || opened->uid != named->uid || opened->gid != named->gid ||
            opened->size != named->size || opened->mtime != named->mtime ||
            opened->permissions != named->permissions)
            return sftp_fail(
                left_alone(fmt::format("{} changed on the server as the upload began", relative)));
        if (auto c = check_inside(client, *inside, folder); !c) return c;
        FileAttrs empty;
        empty.size = 0;
        if (auto emptied = client.fsetstat(handle, empty); !emptied) return emptied;
        cut = true;
        return {};
    };
    auto sent =
        upload_file_from(client, source, target, mode, 0, OpenAs::existing, counters, same_file);
    if (!sent)
        return std::unexpected(TransferFailure{
            {}, cut ? std::optional<std::string>(target) : std::nullopt, sent.error(), {}});
    return {};
}

SftpStatus plan_local_tree(const fs::path& local, std::string_view remote, std::size_t depth,
                           TransferPlan& plan) {
    if (depth >= kMaxDepth) return sftp_fail(SftpError::message(nested(local.string())));
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) return sftp_fail(local_error(errno));
    if (auto c = plan.count_entry(); !c) return c;
    plan.folders.push_back({std::string(remote), std::uint32_t(st.st_mode & 0777)});
    std::vector<fs::path> children;
    std::error_code ec;
    for (fs::directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec))
        children.push_back(it->path());
    if (ec) return sftp_fail(SftpError::local_file(ec.message()));
    std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });
    for (const auto& child : children) {
        auto name = local_name(child);
        if (!name) return sftp_fail(name.error());
        const std::string remote_child = sftp_client::remote_join(remote, *name);
        struct stat own {};
        if (::lstat(child.c_str(), &own) != 0) return sftp_fail(local_error(errno));
        if (S_ISDIR(own.st_mode)) {
            if (auto r = plan_local_tree(child, remote_child, depth + 1, plan); !r) return r;
            continue;
        }
        struct stat followed {};
        if (::stat(child.c_str(), &followed) != 0 || !S_ISREG(followed.st_mode)) continue;
        if (S_ISLNK(own.st_mode)) {
            auto checked =
                user_paths::checked_path(child.string(), std::nullopt, user_paths::Access::read);
            if (!checked)
                return sftp_fail(
                    SftpError::message(fmt::format("{} links to a file that cannot be uploaded: {}",
                                                   child.string(), checked.error())));
        }
        if (auto a = plan.add_file({child.string(), remote_child, std::uint64_t(followed.st_size),
                                    std::uint32_t(followed.st_mode & 0777)});
            !a)
            return a;
    }
    return {};
}

Outcome upload_tree(SftpClient& client, const fs::path& local, std::string_view target,
                    bool target_ends_with_slash, std::string_view id, Counters counters,
                    const Inside* inside) {
    auto name = local_name(local);
    if (!name) return failed(name.error());
    std::string root;
    if (target_ends_with_slash) {
        root = transfer_manager::inside(target, *name);
    } else if (auto st = client.stat(target); !st) {
        if (!st.error().is_status(kNoSuchFile)) return failed(st.error());
        root = std::string(target);
    } else if (st->is_dir()) {
        root = transfer_manager::inside(target, *name);
    } else {
        return failed(SftpError::message(fmt::format("{} exists and is not a folder", target)));
    }
    TransferPlan plan;
    if (auto p = plan_local_tree(local, root, 0, plan); !p) return failed(p.error());
    set_total(counters, plan.total());
    // Folders this upload made are new and were empty: their files need no LSTAT first, since
    // the exclusive create refuses anything that appeared there meanwhile.
    std::set<std::string, std::less<>> made_here;
    for (const auto& folder : plan.folders) {
        if (inside)
            if (auto c = check_inside(client, *inside, remote_parent(folder.path)); !c)
                return failed(c.error());
        auto made = client.mkdir(folder.path, folder.mode);
        if (made) {
            made_here.insert(folder.path);
            continue;
        }
        if (made.error().is_interruption()) return failed(made.error());
        if (inside) {
            auto own = client.lstat(folder.path);
            if (own && own->is_link())
                return failed(linked(*inside, below(*inside, folder.path).value_or(folder.path)));
        }
        auto st = client.stat(folder.path);
        if (!st || !st->is_dir()) return failed(made.error());
    }
    for (const auto& file : plan.files) {
        if (is_cancelled(counters)) return failed(cancelled());
        const std::string folder = remote_parent(file.target);
        const bool fresh = made_here.contains(folder);
        if (inside)
            if (auto c = check_inside(client, *inside, folder); !c) return failed(c.error());
        auto there = fresh ? SftpResult<FileAttrs>(sftp_fail(SftpError::status(kNoSuchFile, "")))
                           : client.lstat(file.target);
        if (!there) {
            if (!there.error().is_status(kNoSuchFile)) return failed(there.error());
            // Made new and exclusive: a link that appeared at its name is refused by the server.
            bool refused = false;
            const BeforeWrite still_inside = [&](std::string_view) -> sftp_client::SftpStatus {
                auto c = check_inside(client, *inside, folder);
                refused = !c;
                return c;
            };
            auto sent =
                upload_file_from(client, file.source, file.target, file.mode, 0, OpenAs::new_file,
                                 counters, inside ? still_inside : BeforeWrite{});
            if (!sent && refused) {
                // The empty file this upload just made, wherever its folder led.
                (void)client.remove(file.target);
                return failed(sent.error());
            }
            if (!sent) {
                auto error = sent.error();
                if (!error.is_interruption() && client.lstat(file.target) &&
                    error.kind() == SftpError::Kind::status)
                    return failed(SftpError::message(fmt::format(
                        "{} was created while the upload ran; the upload was not moved over it",
                        file.target)));
                return std::unexpected(TransferFailure{{}, file.target, error, {}});
            }
            continue;
        }
        const std::string part = sibling(
            file.target, transfer_manager::part_file_name(
                             sftp_client::remote_basename(file.target).value_or("upload"), id));
        if (auto r = replace_existing(client, file.source, file.target, *there, file.mode,
                                      Part{part, 0, std::nullopt}, counters, inside);
            !r)
            return r;
    }
    return {};
}

Copied upload(SftpClient& client, const Request& request, Counters counters) {
    const fs::path source = request.source;
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return failed(local_error(errno));
    auto name = local_name(source);
    if (!name) return failed(name.error());
    const bool slash = request.destination.ends_with('/');
    auto resolved = resolve_path(client, request.destination);
    if (!resolved) return failed(resolved.error());
    std::optional<Inside> inside;
    if (request.within) {
        auto chosen = inside_of(client, *request.within);
        if (!chosen) return failed(chosen.error());
        inside = std::move(*chosen);
    }
    const Inside* within = inside ? &*inside : nullptr;
    if (S_ISDIR(st.st_mode)) {
        if (!request.recursive)
            return failed(SftpError::message(
                fmt::format("{} is a folder; send it as a recursive transfer", source.string())));
        if (auto r = upload_tree(client, source, *resolved, slash, request.transfer_id, counters,
                                 within);
            !r)
            return std::unexpected(std::move(r.error()));
        return std::nullopt;
    }
    std::string target;
    if (slash) {
        target = transfer_manager::inside(*resolved, *name);
    } else if (auto ds = client.stat(*resolved); ds) {
        target = ds->is_dir() ? transfer_manager::inside(*resolved, *name) : *resolved;
    } else if (ds.error().is_status(kNoSuchFile)) {
        target = *resolved;
    } else {
        return failed(ds.error());
    }
    const std::string folder = remote_parent(target);
    if (inside) {
        if (const auto relative = below(*inside, target); !relative || relative->empty())
            return failed(left_alone(fmt::format("{} is not inside {}", target, inside->root)));
        if (auto c = check_inside(client, *inside, folder); !c) return failed(c.error());
    }
    const auto size = std::uint64_t(st.st_size);
    set_total(counters, size);
    const bool has_mtime = st.st_mtime >= 0;
    const std::uint64_t mtime = has_mtime ? std::uint64_t(st.st_mtime) : 0;
    const std::string id = request.resume ? request.resume->id : request.transfer_id;
    const std::string part =
        sibling(target, transfer_manager::part_file_name(
                            sftp_client::remote_basename(target).value_or("upload"), id));
    std::uint64_t offset = 0;
    if (request.resume) {
        auto o = remote_resume_offset(client, part, *request.resume, size, has_mtime, mtime);
        if (!o) return failed(o.error());
        offset = *o;
    }
    auto next = resumable(id, part, size, has_mtime, mtime);
    const std::uint32_t mode = std::uint32_t(st.st_mode & 0777);
    auto there = client.lstat(target);
    if (there) {
        if (auto r = replace_existing(client, source, target, *there, mode,
                                      Part{part, offset, std::move(next)}, counters, within);
            !r)
            return std::unexpected(std::move(r.error()));
        return target;
    }
    if (!there.error().is_status(kNoSuchFile)) return failed(there.error());
    if (offset == 0) {
        // A stale part of this name goes first: the new one is created exclusively, so that a
        // link put at its name is never written through.
        if (auto r = client.remove(part);
            !r && !r.error().is_status(kNoSuchFile) && r.error().is_interruption())
            return failed(r.error());
    }
    const BeforeWrite checked_folder = [&](std::string_view) {
        return check_inside(client, *inside, folder);
    };
    auto sent = upload_file_from(client, source, part, mode, offset,
                                 offset ? OpenAs::existing : OpenAs::new_file, counters,
                                 inside ? checked_folder : BeforeWrite{});
    if (!sent) return std::unexpected(discard_part(client, part, std::move(next), sent.error()));
    if (inside)
        if (auto still = check_inside(client, *inside, folder); !still)
            return std::unexpected(discard_part(client, part, std::move(next), still.error()));
    auto moved = client.rename(part, target);
    if (!moved) {
        auto error = moved.error();
        if (!error.is_interruption() && client.lstat(target))
            error = SftpError::message(fmt::format(
                "{} was created while the upload ran; the upload was not moved over it", target));
        return std::unexpected(discard_part(client, part, std::move(next), error));
    }
    return target;
}

}  // namespace klv::sftp_manager::transfer
