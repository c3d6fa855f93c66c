#include "files/access/sftp_client.hpp"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace klv::sftp_client {

namespace {

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the process: while a
// request is written the signal is blocked on this thread, and one it raised is taken back.
class PipeSignalBlock {
  public:
    PipeSignalBlock() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~PipeSignalBlock() {
        if (raised_ && !sigismember(&old_, SIGPIPE)) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void raised() { raised_ = true; }

  private:
    sigset_t old_;
    bool raised_ = false;
};

SftpStatus write_all(int fd, iovec* iov, int count) {
    PipeSignalBlock block;
    while (count > 0) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            if (e == EPIPE) block.raised();
            return sftp_fail(SftpError::connection_lost(e));
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return {};
}

void put_u32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

std::uint32_t get_u32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           std::uint32_t(u[3]);
}

SftpError truncated() {
    return SftpError::protocol("truncated packet");
}

std::string_view code_text(std::uint32_t code) {
    switch (code) {
        case 1:
            return "end of file";
        case 2:
            return "No such file or directory";
        case 3:
            return "Permission denied";
        case 4:
            return "Failure";
        case 5:
            return "Bad message";
        case 6:
            return "No connection";
        case 7:
            return "Connection lost";
        case 8:
            return "Operation unsupported";
        default:
            return "Unknown error";
    }
}

}  // namespace

// ---- errors --------------------------------------------------------------------------------

SftpError SftpError::status(std::uint32_t code, std::string message) {
    SftpError e(Kind::status, std::move(message));
    e.code_ = code;
    return e;
}
SftpError SftpError::protocol(std::string text) {
    return {Kind::protocol, std::move(text)};
}
SftpError SftpError::connection_lost(int os_error) {
    return {Kind::connection_lost, std::strerror(os_error)};
}
SftpError SftpError::connection_lost(std::string text) {
    return {Kind::connection_lost, std::move(text)};
}
SftpError SftpError::local_file(int os_error) {
    return {Kind::local_file, std::strerror(os_error)};
}
SftpError SftpError::local_file(std::string text) {
    return {Kind::local_file, std::move(text)};
}
SftpError SftpError::message(std::string text) {
    return {Kind::message, std::move(text)};
}
SftpError SftpError::stopped(std::string_view reason) {
    return {Kind::stopped, std::string(reason)};
}
SftpError SftpError::stranded(Stranded stranded) {
    SftpError e(Kind::stranded, {});
    e.stranded_ = std::make_shared<const Stranded>(std::move(stranded));
    return e;
}

std::string SftpError::display() const {
    switch (kind_) {
        case Kind::status: {
            const auto t = trim_space(text_);
            return t.empty() ? std::string(code_text(code_)) : std::string(t);
        }
        case Kind::protocol:
            return "SFTP protocol error: " + text_;
        case Kind::connection_lost:
            return "SFTP connection lost: " + text_;
        case Kind::local_file:
            return "local file: " + text_;
        case Kind::message:
        case Kind::stopped:
            return text_;
        case Kind::stranded:
            return fmt::format(
                "{}; nothing is at {} now: the original is kept at {} and the new file is at {}",
                stranded_->error.display(), stranded_->target, stranded_->kept,
                stranded_->new_file);
    }
    return text_;
}

// ---- packets -------------------------------------------------------------------------------

Packet::Packet(std::uint8_t type) {
    buf_.reserve(64);
    buf_.append(4, '\0');
    buf_.push_back(static_cast<char>(type));
}
Packet& Packet::u8(std::uint8_t v) {
    buf_.push_back(static_cast<char>(v));
    return *this;
}
Packet& Packet::u32(std::uint32_t v) {
    char b[4];
    put_u32(b, v);
    buf_.append(b, 4);
    return *this;
}
Packet& Packet::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}
Packet& Packet::bytes(std::string_view v) {
    u32(static_cast<std::uint32_t>(v.size()));
    buf_.append(v);
    return *this;
}
Packet& Packet::attrs(const FileAttrs& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= 0x1;
    if (a.uid && a.gid) flags |= 0x2;
    if (a.permissions) flags |= 0x4;
    if (a.atime && a.mtime) flags |= 0x8;
    u32(flags);
    if (a.size) u64(*a.size);
    if (a.uid && a.gid) u32(*a.uid).u32(*a.gid);
    if (a.permissions) u32(*a.permissions);
    if (a.atime && a.mtime) u32(*a.atime).u32(*a.mtime);
    return *this;
}
std::string& Packet::finish() {
    put_u32(buf_.data(), static_cast<std::uint32_t>(buf_.size() - 4));
    return buf_;
}

SftpResult<std::string_view> Cursor::take(std::size_t n) {
    if (remaining() < n) return sftp_fail(truncated());
    const auto v = body_.substr(pos_, n);
    pos_ += n;
    return v;
}
SftpResult<std::uint8_t> Cursor::u8() {
    auto b = take(1);
    if (!b) return sftp_fail(b.error());
    return static_cast<std::uint8_t>((*b)[0]);
}
SftpResult<std::uint32_t> Cursor::u32() {
    auto b = take(4);
    if (!b) return sftp_fail(b.error());
    return get_u32(b->data());
}
SftpResult<std::uint64_t> Cursor::u64() {
    auto b = take(8);
    if (!b) return sftp_fail(b.error());
    return (std::uint64_t(get_u32(b->data())) << 32) | get_u32(b->data() + 4);
}
SftpResult<std::string_view> Cursor::bytes() {
    auto n = u32();
    if (!n) return sftp_fail(n.error());
    return take(*n);
}
SftpResult<std::string> Cursor::string() {
    auto b = bytes();
    if (!b) return sftp_fail(b.error());
    return utf8::to_lossy(*b);
}
SftpResult<FileAttrs> Cursor::attrs() {
    FileAttrs a;
    auto flags = u32();
    if (!flags) return sftp_fail(flags.error());
#define KLV_READ(var, expr) \
    auto var = (expr);      \
    if (!var) return sftp_fail(std::move(var).error())
    if (*flags & 0x1) {
        KLV_READ(v, u64());
        a.size = *v;
    }
    if (*flags & 0x2) {
        KLV_READ(u, u32());
        KLV_READ(g, u32());
        a.uid = *u;
        a.gid = *g;
    }
    if (*flags & 0x4) {
        KLV_READ(p, u32());
        a.permissions = *p;
    }
    if (*flags & 0x8) {
        KLV_READ(at, u32());
        KLV_READ(mt, u32());
        a.atime = *at;
        a.mtime = *mt;
    }
    if (*flags & 0x80000000u) {
        KLV_READ(count, u32());
        for (std::uint32_t i = 0; i < *count; ++i) {
            KLV_READ(type, bytes());
            KLV_READ(data, bytes());
        }
    }
#undef KLV_READ
    return a;
}

// ---- replies -------------------------------------------------------------------------------

std::string_view Reply::word() const {
    switch (kind) {
        case Kind::status:
            return "STATUS";
        case Kind::handle:
            return "HANDLE";
        case Kind::data:
            return "DATA";
        case Kind::name:
            return "NAME";
        case Kind::attrs:
            return "ATTRS";
        case Kind::extended:
            return "EXTENDED_REPLY";
    }
    return "STATUS";
}

SftpError Reply::unexpected(std::string_view expected) const {
    return SftpError::protocol(fmt::format("expected {}, got {}", expected, word()));
}

SftpStatus Reply::into_ok() const {
    if (kind != Kind::status) return sftp_fail(unexpected("STATUS"));
    if (code != kOk) return sftp_fail(status_error());
    return {};
}

// ---- client --------------------------------------------------------------------------------

SftpClient::SftpClient(Fd replies, Fd requests)
    : replies_(std::move(replies)), requests_(std::move(requests)), in_(kBufferSize) {}

bool SftpClient::has_extension(std::string_view name) const {
    for (const auto& [n, data] : extensions_)
        if (n == name && data == "1") return true;
    return false;
}

SftpStatus SftpClient::handshake() {
    Packet init(kInit);
    init.u32(3);
    if (auto w = write_packet(init); !w) return w;
    auto body = read_packet();
    if (!body) return sftp_fail(body.error());
    Cursor c(*body);
    auto type = c.u8();
    if (!type) return sftp_fail(type.error());
    if (*type != kVersion)
        return sftp_fail(
            SftpError::protocol(fmt::format("expected VERSION, got packet type {}", *type)));
    auto version = c.u32();
    if (!version) return sftp_fail(version.error());
    if (*version != 3)
        return sftp_fail(SftpError::protocol(fmt::format(
            "the server speaks SFTP version {}; Kelvantrim needs version {}", *version, 3)));
    while (c.remaining() > 0) {
        auto name = c.string();
        if (!name) return sftp_fail(name.error());
        auto data = c.bytes();
        if (!data) return sftp_fail(data.error());
        extensions_.emplace_back(std::move(*name), std::string(*data));
    }
    return {};
}

SftpResult<TransferLengths> SftpClient::transfer_lengths() {
    if (lengths_) return *lengths_;
    TransferLengths lengths;
    if (has_extension(kLimits)) {
        const auto id = next_id();
        Packet p(kExtended);
        p.u32(id).bytes(kLimits);
        auto r = request(p, id);
        if (!r) return sftp_fail(r.error());
        // A server that announces the extension and then refuses it keeps the defaults.
        if (r->kind == Reply::Kind::extended) {
            Cursor c(r->bytes);
            auto packet = c.u64();
            auto read = c.u64();
            auto write = c.u64();
            if (!packet || !read || !write)
                return sftp_fail(SftpError::protocol("malformed limits@openssh.com reply"));
            // Room for the WRITE header and handle inside the server's largest packet.
            std::uint64_t room = kMaxChunk;
            if (*packet != 0) room = *packet > 1024 ? std::min(room, *packet - 1024) : 0;
            const auto pick = [&](std::uint64_t limit) {
                const std::uint64_t n = std::min(limit == 0 ? room : limit, room);
                // A limit too small to move a file at any pace is a fault of the server.
                return n < 1024 ? kChunk : std::uint32_t(n);
            };
            lengths = {.read = pick(*read), .write = pick(*write)};
        } else if (r->kind != Reply::Kind::status) {
            return sftp_fail(r->unexpected("EXTENDED_REPLY"));
        }
    }
    lengths_ = lengths;
    return lengths;
}

SftpStatus SftpClient::write_packet(Packet& packet) {
    std::string& buf = packet.finish();
    iovec iov{buf.data(), buf.size()};
    return write_all(requests_.get(), &iov, 1);
}

SftpResult<std::uint32_t> SftpClient::send_write(std::string_view handle, std::uint64_t offset,
                                                 std::string_view data) {
    const std::uint32_t id = next_id();
    Packet head(kWrite);
    head.u32(id).bytes(handle).u64(offset).u32(static_cast<std::uint32_t>(data.size()));
    std::string& buf = head.finish();
    // The length covers the data that follows the header.
    put_u32(buf.data(), static_cast<std::uint32_t>(buf.size() - 4 + data.size()));
    iovec iov[2] = {{buf.data(), buf.size()}, {const_cast<char*>(data.data()), data.size()}};
    if (auto w = write_all(requests_.get(), iov, data.empty() ? 1 : 2); !w)
        return sftp_fail(w.error());
    return id;
}

SftpResult<std::uint32_t> SftpClient::send_read(std::string_view handle, std::uint64_t offset,
                                                std::uint32_t length) {
    const std::uint32_t id = next_id();
    Packet p(kRead);
    p.u32(id).bytes(handle).u64(offset).u32(length);
    if (auto w = write_packet(p); !w) return sftp_fail(w.error());
    return id;
}

SftpResult<std::uint32_t> SftpClient::send_path(std::uint8_t type, std::string_view path) {
    const std::uint32_t id = next_id();
    Packet p(type);
    p.u32(id).bytes(path);
    if (auto w = write_packet(p); !w) return sftp_fail(w.error());
    return id;
}

SftpStatus SftpClient::fill(std::size_t need) {
    if (in_end_ - in_start_ >= need) return {};
    if (in_.size() - in_start_ < need) {
        // Move what is buffered to the front, growing the buffer for a large packet.
        std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
        in_end_ -= in_start_;
        in_start_ = 0;
        if (in_.size() < need) in_.resize(need);
    }
    while (in_end_ - in_start_ < need) {
        const ssize_t n = ::read(replies_.get(), in_.data() + in_end_, in_.size() - in_end_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sftp_fail(SftpError::connection_lost(errno));
        }
        if (n == 0) return sftp_fail(SftpError::connection_lost("the server closed the stream"));
        in_end_ += static_cast<std::size_t>(n);
    }
    return {};
}

SftpResult<std::string_view> SftpClient::next_body() {
    // What the previous call handed out is consumed now, so that its view stayed valid until
    // this call.
    in_start_ += pending_;
    pending_ = 0;
    if (in_start_ == in_end_) {
        in_start_ = in_end_ = 0;
        // A buffer grown for one large packet goes back to its usual size once it is empty.
        if (in_.size() > kBufferSize) {
            in_.resize(kBufferSize);
            in_.shrink_to_fit();
        }
    }
    if (auto f = fill(4); !f) return sftp_fail(f.error());
    const std::uint32_t length = get_u32(in_.data() + in_start_);
    if (length == 0 || length > kMaxPacket)
        return sftp_fail(SftpError::protocol(
            fmt::format("invalid packet length {}; the server is not speaking SFTP", length)));
    if (auto f = fill(4 + std::size_t(length)); !f) return sftp_fail(f.error());
    pending_ = 4 + std::size_t(length);
    return std::string_view(in_.data() + in_start_ + 4, length);
}

SftpResult<std::string> SftpClient::read_packet() {
    auto body = next_body();
    if (!body) return sftp_fail(body.error());
    return std::string(*body);
}

SftpResult<std::pair<std::uint32_t, Reply>> SftpClient::recv() {
    // Decoded straight from the read buffer: a DATA reply's bytes are copied once.
    auto body = next_body();
    if (!body) return sftp_fail(body.error());
    Cursor c(*body);
#define KLV_READ(var, expr) \
    auto var = (expr);      \
    if (!var) return sftp_fail(std::move(var).error())
    KLV_READ(type, c.u8());
    if (*type < kStatus || (*type > kAttrs && *type != kExtendedReply))
        return sftp_fail(SftpError::protocol(fmt::format("unexpected packet type {}", *type)));
    KLV_READ(id, c.u32());
    Reply r;
    switch (*type) {
        case kStatus: {
            r.kind = Reply::Kind::status;
            KLV_READ(code, c.u32());
            r.code = *code;
            if (c.remaining() > 0) {
                KLV_READ(message, c.string());
                r.message = std::move(*message);
            }
            break;
        }
        case kHandle: {
            r.kind = Reply::Kind::handle;
            KLV_READ(h, c.bytes());
            r.bytes.assign(*h);
            break;
        }
        case kData: {
            r.kind = Reply::Kind::data;
            KLV_READ(d, c.bytes());
            r.bytes.assign(*d);
            break;
        }
        case kName: {
            r.kind = Reply::Kind::name;
            KLV_READ(count, c.u32());
            if (*count > c.remaining() / 12)
                return sftp_fail(
                    SftpError::protocol(fmt::format("NAME claims {} entries", *count)));
            r.entries.reserve(*count);
            for (std::uint32_t i = 0; i < *count; ++i) {
                // Measured as sent: a name of invalid bytes grows threefold as text.
                KLV_READ(name, c.bytes());
                KLV_READ(long_name, c.bytes());
                const bool long_one = long_name->size() > kMaxNameBytes;
                if (name->size() > kMaxNameBytes || long_one)
                    return sftp_fail(SftpError::protocol(
                        fmt::format("a NAME entry carries a {} of {} bytes (at most {})",
                                    long_one ? "long name" : "name",
                                    long_one ? long_name->size() : name->size(), kMaxNameBytes)));
                KLV_READ(attrs, c.attrs());
                r.entries.push_back({utf8::to_lossy(*name), utf8::to_lossy(*long_name), *attrs});
            }
            break;
        }
        case kAttrs: {
            r.kind = Reply::Kind::attrs;
            KLV_READ(a, c.attrs());
            r.attrs = *a;
            break;
        }
        default: {
            r.kind = Reply::Kind::extended;
            KLV_READ(rest, c.take(c.remaining()));
            r.bytes.assign(*rest);
        }
    }
#undef KLV_READ
    return std::pair{*id, std::move(r)};
}

SftpResult<Reply> SftpClient::request(Packet& packet, std::uint32_t id) {
    if (auto w = write_packet(packet); !w) return sftp_fail(w.error());
    auto got = recv();
    if (!got) return sftp_fail(got.error());
    if (got->first != id)
        return sftp_fail(SftpError::protocol(
            fmt::format("reply for request {} while waiting for {}", got->first, id)));
    return std::move(got->second);
}

SftpStatus SftpClient::status_request(Packet& packet, std::uint32_t id) {
    auto r = request(packet, id);
    if (!r) return sftp_fail(r.error());
    return r->into_ok();
}

namespace {

template <Reply::Kind K>
SftpResult<Reply> expect(SftpResult<Reply> r, std::string_view word) {
    if (!r) return r;
    if (r->kind == K) return r;
    if (r->kind == Reply::Kind::status) return sftp_fail(r->status_error());
    return sftp_fail(r->unexpected(word));
}

}  // namespace

SftpResult<std::string> SftpClient::open(std::string_view path, std::uint32_t pflags,
                                         const FileAttrs& attrs) {
    const auto id = next_id();
    Packet p(kOpen);
    p.u32(id).bytes(path).u32(pflags).attrs(attrs);
    auto r = expect<Reply::Kind::handle>(request(p, id), "HANDLE");
    if (!r) return sftp_fail(r.error());
    return std::move(r->bytes);
}

SftpStatus SftpClient::close(std::string_view handle) {
    const auto id = next_id();
    Packet p(kClose);
    p.u32(id).bytes(handle);
    return status_request(p, id);
}

namespace {
SftpResult<FileAttrs> attrs_of(SftpResult<Reply> r) {
    auto a = expect<Reply::Kind::attrs>(std::move(r), "ATTRS");
    if (!a) return sftp_fail(a.error());
    return a->attrs;
}
}  // namespace

SftpResult<FileAttrs> SftpClient::lstat(std::string_view path) {
    const auto id = next_id();
    Packet p(kLstat);
    p.u32(id).bytes(path);
    return attrs_of(request(p, id));
}

SftpResult<FileAttrs> SftpClient::stat(std::string_view path) {
    const auto id = next_id();
    Packet p(kStat);
    p.u32(id).bytes(path);
    return attrs_of(request(p, id));
}

SftpResult<FileAttrs> SftpClient::fstat(std::string_view handle) {
    const auto id = next_id();
    Packet p(kFstat);
    p.u32(id).bytes(handle);
    return attrs_of(request(p, id));
}

SftpStatus SftpClient::setstat(std::string_view path, const FileAttrs& attrs) {
    const auto id = next_id();
    Packet p(kSetstat);
    p.u32(id).bytes(path).attrs(attrs);
    return status_request(p, id);
}

SftpStatus SftpClient::fsetstat(std::string_view handle, const FileAttrs& attrs) {
    const auto id = next_id();
    Packet p(kFsetstat);
    p.u32(id).bytes(handle).attrs(attrs);
    return status_request(p, id);
}

SftpStatus SftpClient::set_permissions(std::string_view path, std::uint32_t mode) {
    FileAttrs a;
    a.permissions = mode;
    return setstat(path, a);
}

SftpStatus SftpClient::mkdir(std::string_view path, std::optional<std::uint32_t> mode) {
    const auto id = next_id();
    FileAttrs a;
    a.permissions = mode;
    Packet p(kMkdir);
    p.u32(id).bytes(path).attrs(a);
    return status_request(p, id);
}

SftpStatus SftpClient::remove(std::string_view path) {
    const auto id = next_id();
    Packet p(kRemove);
    p.u32(id).bytes(path);
    return status_request(p, id);
}

SftpStatus SftpClient::rmdir(std::string_view path) {
    const auto id = next_id();
    Packet p(kRmdir);
    p.u32(id).bytes(path);
    return status_request(p, id);
}

SftpStatus SftpClient::rename(std::string_view from, std::string_view to) {
    const auto id = next_id();
    Packet p(kRename);
    p.u32(id).bytes(from).bytes(to);
    return status_request(p, id);
}

SftpStatus SftpClient::posix_rename(std::string_view from, std::string_view to) {
    if (!has_extension(kPosixRename))
        return sftp_fail(
            SftpError::status(kOpUnsupported, "the server cannot replace a file in one rename"));
    const auto id = next_id();
    Packet p(kExtended);
    p.u32(id).bytes(kPosixRename).bytes(from).bytes(to);
    return status_request(p, id);
}

SftpResult<std::string> SftpClient::single_name(Packet& packet, std::uint32_t id,
                                                std::string_view what) {
    auto r = expect<Reply::Kind::name>(request(packet, id), "NAME");
    if (!r) return sftp_fail(r.error());
    if (r->entries.size() != 1)
        return sftp_fail(
            SftpError::protocol(fmt::format("{} returned {} names", what, r->entries.size())));
    return std::move(r->entries.front().name);
}

SftpResult<std::string> SftpClient::realpath() {
    const auto id = next_id();
    Packet p(kRealpath);
    p.u32(id).bytes(".");
    return single_name(p, id, "REALPATH");
}

SftpResult<std::string> SftpClient::realpath(std::string_view path) {
    const auto id = next_id();
    Packet p(kRealpath);
    p.u32(id).bytes(path);
    return single_name(p, id, "REALPATH");
}

SftpResult<std::string> SftpClient::expand_path(std::string_view path) {
    const auto id = next_id();
    Packet p(kExtended);
    p.u32(id).bytes(kExpandPath).bytes(path);
    return single_name(p, id, "expand-path");
}

SftpResult<std::string> SftpClient::readlink(std::string_view path) {
    const auto id = next_id();
    Packet p(kReadlink);
    p.u32(id).bytes(path);
    return single_name(p, id, "READLINK");
}

SftpStatus SftpClient::symlink(std::string_view target, std::string_view link_path) {
    const auto id = next_id();
    Packet p(kSymlink);
    p.u32(id).bytes(target).bytes(link_path);
    return status_request(p, id);
}

SftpStatus SftpClient::create_new_file(std::string_view path, std::uint32_t mode) {
    FileAttrs a;
    a.permissions = mode;
    auto handle = open(path, kOpenNew, a);
    if (!handle) return sftp_fail(handle.error());
    return close(*handle);
}

SftpResult<std::vector<DirEntry>> SftpClient::read_dir(std::string_view path,
                                                       std::uint64_t* repeats) {
    bool dot = false, dotdot = false;
    const auto open_id = next_id();
    Packet p(kOpendir);
    p.u32(open_id).bytes(path);
    auto opened = expect<Reply::Kind::handle>(request(p, open_id), "HANDLE");
    if (!opened) return sftp_fail(opened.error());
    const std::string handle = std::move(opened->bytes);
    std::vector<DirEntry> entries;
    std::size_t name_bytes = 0;
    std::optional<SftpError> failure;
    while (true) {
        const auto id = next_id();
        Packet rd(kReaddir);
        rd.u32(id).bytes(handle);
        auto r = request(rd, id);
        if (!r) {
            failure = r.error();
            break;
        }
        if (r->kind == Reply::Kind::status) {
            if (r->code != kEof) failure = r->status_error();
            break;
        }
        if (r->kind != Reply::Kind::name) {
            failure = r->unexpected("NAME");
            break;
        }
        for (auto& e : r->entries) {
            if (e.name == "." || e.name == "..") {
                bool& seen = e.name == "." ? dot : dotdot;
                if (seen && repeats) ++*repeats;
                seen = true;
                continue;
            }
            if (entries.size() == kMaxDirEntries) {
                failure = SftpError::protocol(
                    fmt::format("{} holds more than {} entries", path, kMaxDirEntries));
                break;
            }
            name_bytes += e.name.size() + e.long_name.size();
            if (name_bytes > kMaxListingBytes) {
                failure = SftpError::message(
                    fmt::format("the listing of {} is larger than {} MiB; Kelvantrim does not "
                                "read folders that large",
                                path, kMaxListingBytes / (1024 * 1024)));
                break;
            }
            entries.push_back(std::move(e));
        }
        if (failure) break;
    }
    // A lost stream cannot carry the CLOSE; anything else still frees the server's handle.
    if (failure && failure->is_fatal()) return sftp_fail(*failure);
    auto closed = close(handle);
    if (failure) return sftp_fail(*failure);
    if (!closed) return sftp_fail(closed.error());
    return entries;
}

SftpResult<std::vector<SftpResult<FileAttrs>>> SftpClient::stat_many(
    std::span<const std::string> paths) {
    std::vector<SftpResult<FileAttrs>> slots(paths.size(),
                                             sftp_fail(SftpError::message("not asked")));
    std::map<std::uint32_t, std::size_t> outstanding;
    std::size_t next = 0;
    while (next < paths.size() || !outstanding.empty()) {
        while (next < paths.size() && outstanding.size() < kWindow) {
            auto id = send_path(kStat, paths[next]);
            if (!id) return sftp_fail(abandon(outstanding.size(), id.error()));
            outstanding.emplace(*id, next++);
        }
        auto got = recv();
        if (!got) return sftp_fail(abandon(outstanding.size(), got.error()));
        const auto it = outstanding.find(got->first);
        if (it == outstanding.end()) {
            auto drained = drain(outstanding.size());
            if (!drained) return sftp_fail(drained.error());
            return sftp_fail(
                SftpError::protocol(fmt::format("reply for unknown request {}", got->first)));
        }
        const std::size_t slot = it->second;
        outstanding.erase(it);
        auto& reply = got->second;
        if (reply.kind == Reply::Kind::attrs)
            slots[slot] = reply.attrs;
        else if (reply.kind == Reply::Kind::status)
            slots[slot] = sftp_fail(reply.status_error());
        else
            slots[slot] = sftp_fail(reply.unexpected("ATTRS"));
    }
    return slots;
}

bool SftpClient::idle() const {
    if (in_end_ - in_start_ > pending_) return false;
    if (!replies_) return false;
    pollfd p{replies_.get(), POLLIN, 0};
    int r = 0;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    // Readable means unsolicited bytes or the end of the stream (a hang-up is always reported).
    return r == 0;
}

SftpStatus SftpClient::drain(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (auto r = recv(); !r) return sftp_fail(r.error());
    return {};
}

SftpError SftpClient::abandon(std::size_t outstanding, SftpError error) {
    if (!error.is_fatal()) (void)drain(outstanding);
    return error;
}

SftpResult<std::uint64_t> SftpClient::copy_file(std::string_view source, std::string_view target,
                                                std::uint32_t mode, const std::atomic<bool>* cancel,
                                                std::atomic<std::uint64_t>* progress) {
    const auto cancelled = [&] { return cancel && cancel->load(); };
    if (cancelled()) return sftp_fail(SftpError::stopped(kCancelled));
    auto src = open(source, kOpenRead, {});
    if (!src) return sftp_fail(src.error());
    FileAttrs create;
    create.permissions = mode;
    auto dst = open(target, kOpenNew, create);
    if (!dst) {
        (void)close(*src);
        return sftp_fail(dst.error());
    }

    // The server copies the whole file in one request when it can (length 0: to the end).
    if (has_extension(kCopyData)) {
        const auto id = next_id();
        Packet p(kExtended);
        p.u32(id).bytes(kCopyData).bytes(*src).u64(0).u64(0).bytes(*dst).u64(0);
        auto copied = status_request(p, id);
        if (copied || copied.error().is_fatal() || !copied.error().is_status(kOpUnsupported)) {
            std::uint64_t size = 0;
            if (copied) {
                auto attrs = fstat(*dst);
                if (attrs && attrs->size) size = *attrs->size;
                if (progress) progress->fetch_add(size);
            }
            SftpResult<std::uint64_t> result =
                copied ? SftpResult<std::uint64_t>(size) : sftp_fail(copied.error());
            SftpStatus target_closed, source_closed;
            if (result || !result.error().is_fatal()) {
                target_closed = close(*dst);
                source_closed = close(*src);
            }
            if (result && !target_closed) result = sftp_fail(target_closed.error());
            if (result && !source_closed) result = sftp_fail(source_closed.error());
            if (!result && !result.error().is_fatal()) (void)remove(target);
            return result;
        }
    }

    struct Range {
        std::uint64_t offset;
        std::uint32_t length;
    };
    std::uint64_t next_offset = 0;
    std::uint32_t chunk = kChunk;
    std::vector<Range> again;
    std::optional<std::uint64_t> end;
    std::uint64_t total = 0;

    const auto run = [&]() -> SftpResult<std::uint64_t> {
        std::map<std::uint32_t, Range> reads;
        std::vector<std::pair<std::uint64_t, std::string>> chunks;
        while (true) {
            if (cancelled()) return sftp_fail(SftpError::stopped(kCancelled));
            while (reads.size() < kWindow) {
                Range range;
                if (!again.empty()) {
                    range = again.back();
                    again.pop_back();
                } else if (!end) {
                    range = {next_offset, chunk};
                    next_offset += chunk;
                } else {
                    break;
                }
                if (end && range.offset >= *end) continue;
                auto id = send_read(*src, range.offset, range.length);
                if (!id) return sftp_fail(abandon(reads.size(), id.error()));
                reads.emplace(*id, range);
            }
            if (reads.empty()) {
                if (end && total != *end)
                    return sftp_fail(
                        SftpError::message("the remote file changed while it was being copied"));
                return total;
            }
            chunks.clear();
            while (!reads.empty()) {
                auto got = recv();
                if (!got) return sftp_fail(abandon(reads.size(), got.error()));
                const auto it = reads.find(got->first);
                if (it == reads.end())
                    return sftp_fail(
                        abandon(reads.size(), SftpError::protocol(fmt::format(
                                                  "reply for unknown request {}", got->first))));
                const Range range = it->second;
                reads.erase(it);
                auto& reply = got->second;
                if (reply.kind == Reply::Kind::status) {
                    if (reply.code != kEof)
                        return sftp_fail(abandon(reads.size(), reply.status_error()));
                    end = std::min(end.value_or(range.offset), range.offset);
                    continue;
                }
                if (reply.kind != Reply::Kind::data)
                    return sftp_fail(abandon(reads.size(), reply.unexpected("DATA")));
                const std::size_t n = reply.bytes.size();
                if (n == 0 || n > range.length)
                    return sftp_fail(
                        abandon(reads.size(),
                                SftpError::protocol("READ returned an empty or oversized chunk")));
                if (n < range.length) {
                    again.push_back(
                        {range.offset + n, static_cast<std::uint32_t>(range.length - n)});
                    if (n > 511 && range.offset + n < next_offset)
                        chunk = std::min<std::uint32_t>(chunk, static_cast<std::uint32_t>(n));
                }
                chunks.emplace_back(range.offset, std::move(reply.bytes));
            }
            std::vector<std::pair<std::uint32_t, std::size_t>> writes;
            for (const auto& [offset, data] : chunks) {
                auto id = send_write(*dst, offset, data);
                if (!id) return sftp_fail(abandon(writes.size(), id.error()));
                writes.emplace_back(*id, data.size());
            }
            for (std::size_t i = 0; i < writes.size(); ++i) {
                auto got = recv();
                if (!got) return sftp_fail(abandon(writes.size() - i - 1, got.error()));
                const auto w = std::find_if(writes.begin(), writes.end(),
                                            [&](const auto& x) { return x.first == got->first; });
                if (w == writes.end())
                    return sftp_fail(abandon(writes.size() - i - 1,
                                             SftpError::protocol(fmt::format(
                                                 "reply for unknown request {}", got->first))));
                if (auto ok = got->second.into_ok(); !ok)
                    return sftp_fail(abandon(writes.size() - i - 1, ok.error()));
                total += w->second;
                if (progress) progress->fetch_add(w->second);
                w->first = ~w->first;  // answered; an id sent twice is unknown the second time
            }
        }
    };

    auto result = run();
    SftpStatus target_closed, source_closed;
    if (result || !result.error().is_fatal()) {
        target_closed = close(*dst);
        source_closed = close(*src);
    }
    if (result && !target_closed) result = sftp_fail(target_closed.error());
    if (result && !source_closed) result = sftp_fail(source_closed.error());
    // Only a target this call created is removed: its exclusive OPEN succeeded above.
    if (!result && !result.error().is_fatal()) (void)remove(target);
    return result;
}

namespace {
// 64 requests, as OpenSSH's own client keeps: with 32 a download measured short of sftp's.
std::atomic<std::size_t> g_transfer_window{kTransferWindow};
}  // namespace

std::size_t transfer_window() {
    return g_transfer_window.load(std::memory_order_relaxed);
}

void testing::set_transfer_window(std::size_t requests) {
    g_transfer_window = requests;
}

// ---- paths ---------------------------------------------------------------------------------

std::string_view trim_space(std::string_view s) {
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string remote_join(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (folder.ends_with('/')) return fmt::format("{}{}", folder, name);
    return fmt::format("{}/{}", folder, name);
}

std::optional<std::string> remote_basename(std::string_view path) {
    while (path.ends_with('/'))
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::string mode_string(std::uint32_t mode) {
    std::string s(10, '-');
    const std::uint32_t type = mode & kTypeMask;
    if (type >= 0x1000 && type <= 0xC000) s[0] = "pc-d-b---l-s"[(type >> 12) - 1];
    const char* rwx = "rwx";
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i)) s[1 + i] = rwx[i % 3];
    const auto special = [&](int pos, std::uint32_t bit, char on_x, char off_x) {
        if (mode & bit) s[pos] = s[pos] == 'x' ? on_x : off_x;
    };
    special(3, 04000, 's', 'S');
    special(6, 02000, 's', 'S');
    special(9, 01000, 't', 'T');
    return s;
}

}  // namespace klv::sftp_client
