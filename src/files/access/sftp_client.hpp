#pragma once
// The client side of SFTP version 3 over two byte streams: replies from the server's stdout,
// requests to its stdin. Every call blocks on the calling thread; one client serves one thread
// at a time. No input from the server can end the program: a packet is refused by its length
// before its body is read, NAME counts are checked against the bytes left, and every field read
// stays inside its packet.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ssh/capture.hpp"

namespace klv::sftp_client {

using ssh_manager::Fd;

// Packet types.
enum : std::uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kRead = 5,
    kWrite = 6,
    kLstat = 7,
    kFstat = 8,
    kSetstat = 9,
    kFsetstat = 10,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kMkdir = 14,
    kRmdir = 15,
    kRealpath = 16,
    kStat = 17,
    kRename = 18,
    kReadlink = 19,
    kSymlink = 20,
    kStatus = 101,
    kHandle = 102,
    kData = 103,
    kName = 104,
    kAttrs = 105,
    kExtended = 200,
    kExtendedReply = 201,
};

// OPEN flags.
inline constexpr std::uint32_t kOpenRead = 0x1;
inline constexpr std::uint32_t kOpenWrite = 0x2;
inline constexpr std::uint32_t kOpenCreate = 0x8;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;
inline constexpr std::uint32_t kOpenNew = kOpenWrite | kOpenCreate | kOpenExclusive;  // 42

// STATUS codes.
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kEof = 1;
inline constexpr std::uint32_t kNoSuchFile = 2;
inline constexpr std::uint32_t kFailure = 4;
inline constexpr std::uint32_t kOpUnsupported = 8;

// The largest packet accepted (its length field), and the window and chunk of pipelined work.
inline constexpr std::uint32_t kMaxPacket = 4 * 1024 * 1024;
inline constexpr std::size_t kWindow = 32;
inline constexpr std::size_t kTransferWindow = 64;
inline constexpr std::uint32_t kChunk = 32 * 1024;
// The largest READ and WRITE a transfer asks for where the server's limits allow it: OpenSSH's
// own client uses its server's limit, at most 256 KiB less 1 KiB of header room, and a 1 GiB file
// then moves in an eighth of the requests that 32 KiB chunks take.
inline constexpr std::uint32_t kMaxChunk = 256 * 1024 - 1024;
inline constexpr std::size_t kMaxDirEntries = 500'000;
// A NAME entry's name or long name above this many bytes is a protocol error: no file system
// names a file so (a whole path is at most 4 KiB on Linux), and a packet may carry megabytes.
inline constexpr std::size_t kMaxNameBytes = 8 * 1024;
// The bytes of names and long names one listing keeps, so that a server answering READDIR
// without end cannot exhaust the desktop's memory.
inline constexpr std::size_t kMaxListingBytes = 64 * 1024 * 1024;

inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kExpandPath = "expand-path@openssh.com";
inline constexpr std::string_view kLimits = "limits@openssh.com";
// Copies between two open handles on the server, without the bytes passing through the client.
inline constexpr std::string_view kCopyData = "copy-data";
inline constexpr std::string_view kCancelled = "transfer cancelled by operator";

// File types of st_mode.
inline constexpr std::uint32_t kTypeMask = 0xF000;
inline constexpr std::uint32_t kTypeDir = 0x4000;
inline constexpr std::uint32_t kTypeFile = 0x8000;
inline constexpr std::uint32_t kTypeLink = 0xA000;

struct FileAttrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;  // the whole st_mode, type bits included
    std::optional<std::uint32_t> atime;
    std::optional<std::uint32_t> mtime;

    std::optional<std::uint32_t> type() const {
        if (!permissions) return std::nullopt;
        return *permissions & kTypeMask;
    }
    bool is_dir() const { return type() == kTypeDir; }
    bool is_link() const { return type() == kTypeLink; }
    bool is_file() const { return type() == kTypeFile; }

    bool operator==(const FileAttrs&) const = default;
};

struct DirEntry {
    std::string name;
    std::string long_name;
    FileAttrs attrs;

    bool operator==(const DirEntry&) const = default;
};

struct Stranded;

// The error of every SFTP operation.
class SftpError {
  public:
    enum class Kind { status, protocol, connection_lost, local_file, message, stopped, stranded };

    static SftpError status(std::uint32_t code, std::string message);
    static SftpError protocol(std::string text);
    static SftpError connection_lost(int os_error);
    static SftpError connection_lost(std::string text);
    static SftpError local_file(int os_error);
    static SftpError local_file(std::string text);
    static SftpError message(std::string text);
    static SftpError stopped(std::string_view reason);
    static SftpError stranded(Stranded stranded);

    Kind kind() const { return kind_; }
    std::uint32_t code() const { return code_; }
    // The server's message, the protocol text, the system error text, the message or the reason.
    const std::string& text() const { return text_; }
    const Stranded* stranded_detail() const { return stranded_.get(); }

    bool is_status(std::uint32_t code) const { return kind_ == Kind::status && code_ == code; }
    // A protocol error or a lost connection: nothing more can be sent on the session.
    bool is_fatal() const { return kind_ == Kind::protocol || kind_ == Kind::connection_lost; }
    // A protocol error, a lost connection or a stop: a part file survives these.
    bool is_interruption() const { return is_fatal() || kind_ == Kind::stopped; }

    std::string display() const;

  private:
    SftpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::uint32_t code_ = 0;
    std::string text_;
    std::shared_ptr<const Stranded> stranded_;
};

// A replace that left the target name empty: where the old and the new file are.
struct Stranded {
    std::string target;
    std::string kept;
    std::string new_file;
    SftpError error;
};

template <class T>
using SftpResult = std::expected<T, SftpError>;
using SftpStatus = std::expected<void, SftpError>;

inline std::unexpected<SftpError> sftp_fail(SftpError e) {
    return std::unexpected(std::move(e));
}

// An outgoing packet: a length placeholder, the type byte, then fields in wire order.
class Packet {
  public:
    explicit Packet(std::uint8_t type);
    Packet& u8(std::uint8_t v);
    Packet& u32(std::uint32_t v);
    Packet& u64(std::uint64_t v);
    Packet& bytes(std::string_view v);
    Packet& attrs(const FileAttrs& a);
    // The whole packet with its length filled in.
    std::string& finish();

  private:
    std::string buf_;
};

// A read position over one packet body.
class Cursor {
  public:
    explicit Cursor(std::string_view body) : body_(body) {}
    SftpResult<std::uint8_t> u8();
    SftpResult<std::uint32_t> u32();
    SftpResult<std::uint64_t> u64();
    SftpResult<std::string_view> bytes();
    SftpResult<std::string> string();  // invalid UTF-8 as U+FFFD
    SftpResult<FileAttrs> attrs();
    SftpResult<std::string_view> take(std::size_t n);
    std::size_t remaining() const { return body_.size() - pos_; }

  private:
    std::string_view body_;
    std::size_t pos_ = 0;
};

struct Reply {
    enum class Kind { status, handle, data, name, attrs, extended };
    Kind kind = Kind::status;
    std::uint32_t code = 0;  // status
    std::string message;     // status
    std::string bytes;       // handle, data, extended
    std::vector<DirEntry> entries;
    FileAttrs attrs;

    std::string_view word() const;
    SftpError unexpected(std::string_view expected) const;
    // The STATUS as an error (kOk included: where something else was awaited it is one).
    SftpError status_error() const { return SftpError::status(code, message); }
    // Success for STATUS OK; the status error for another code; "expected STATUS, got ..."
    SftpStatus into_ok() const;
};

using Extensions = std::vector<std::pair<std::string, std::string>>;

// The READ and WRITE lengths of a transfer's requests.
struct TransferLengths {
    std::uint32_t read = kChunk;
    std::uint32_t write = kChunk;

    bool operator==(const TransferLengths&) const = default;
};

class SftpClient {
  public:
    SftpClient(Fd replies, Fd requests);
    SftpClient(SftpClient&&) noexcept = default;
    SftpClient& operator=(SftpClient&&) noexcept = default;

    // INIT version 3, then VERSION: "expected VERSION, got packet type {}", "the server speaks
    // SFTP version {}; Kelvantrim needs version 3", or the extensions in the order received.
    SftpStatus handshake();

    const Extensions& extensions() const { return extensions_; }
    // Announced with the data exactly "1".
    bool has_extension(std::string_view name) const;

    // Framing.
    std::uint32_t next_id() { return next_id_++; }
    SftpStatus write_packet(Packet& packet);
    // A WRITE request without copying the data.
    SftpResult<std::uint32_t> send_write(std::string_view handle, std::uint64_t offset,
                                         std::string_view data);
    SftpResult<std::uint32_t> send_read(std::string_view handle, std::uint64_t offset,
                                        std::uint32_t length);
    SftpResult<std::uint32_t> send_path(std::uint8_t type, std::string_view path);
    SftpResult<std::string> read_packet();
    SftpResult<std::pair<std::uint32_t, Reply>> recv();

    // Single requests.
    SftpResult<std::string> open(std::string_view path, std::uint32_t pflags,
                                 const FileAttrs& attrs);
    SftpStatus close(std::string_view handle);
    SftpResult<FileAttrs> lstat(std::string_view path);
    SftpResult<FileAttrs> stat(std::string_view path);
    SftpResult<FileAttrs> fstat(std::string_view handle);
    SftpStatus setstat(std::string_view path, const FileAttrs& attrs);
    SftpStatus fsetstat(std::string_view handle, const FileAttrs& attrs);
    SftpStatus set_permissions(std::string_view path, std::uint32_t mode);
    SftpStatus mkdir(std::string_view path, std::optional<std::uint32_t> mode);
    SftpStatus remove(std::string_view path);
    SftpStatus rmdir(std::string_view path);
    SftpStatus rename(std::string_view from, std::string_view to);
    SftpStatus posix_rename(std::string_view from, std::string_view to);
    SftpResult<std::string> realpath();
    // REALPATH of `path`: absolute, with every link and "." or ".." resolved.
    SftpResult<std::string> realpath(std::string_view path);
    SftpResult<std::string> expand_path(std::string_view path);
    SftpResult<std::string> readlink(std::string_view path);
    // SYMLINK with the link's target first, then the new link's path (as OpenSSH reads them).
    SftpStatus symlink(std::string_view target, std::string_view link_path);
    SftpStatus create_new_file(std::string_view path, std::uint32_t mode);

    // The lengths transfers use: with limits@openssh.com, the server's read and write limits
    // (kept within its packet limit) up to kMaxChunk; else, or where it gives none, kChunk. Asked
    // once per client, at the first transfer.
    SftpResult<TransferLengths> transfer_lengths();

    // The folder's entries without "." and "..", at most 500,000 holding at most 64 MiB of names.
    // `repeats`, when given, counts the "." and ".." after the folder's own first one of each.
    SftpResult<std::vector<DirEntry>> read_dir(std::string_view path,
                                               std::uint64_t* repeats = nullptr);
    // STAT of every path, 32 in flight; one result per path, in order.
    SftpResult<std::vector<SftpResult<FileAttrs>>> stat_many(std::span<const std::string> paths);
    // Copies a file on the server into a new file (exclusive create with `mode`); removes the
    // target it created when the copy fails. A server with copy-data copies the bytes itself.
    SftpResult<std::uint64_t> copy_file(std::string_view source, std::string_view target,
                                        std::uint32_t mode, const std::atomic<bool>* cancel,
                                        std::atomic<std::uint64_t>* progress);

    SftpStatus drain(std::size_t count);
    SftpError abandon(std::size_t outstanding, SftpError error);

    // Nothing is waiting to be read: no reply buffered past the last one handed out, and the
    // server's stream neither holds unread bytes nor has ended. A client that answered every
    // request it sent and is idle can serve the next operation.
    bool idle() const;

  private:
    SftpResult<Reply> request(Packet& packet, std::uint32_t id);
    SftpStatus status_request(Packet& packet, std::uint32_t id);
    SftpResult<std::string> single_name(Packet& packet, std::uint32_t id, std::string_view what);
    SftpStatus fill(std::size_t need);
    // The next packet's body as a view into the read buffer, valid until the next call.
    SftpResult<std::string_view> next_body();

    static constexpr std::size_t kBufferSize = 256 * 1024;

    Extensions extensions_;
    std::optional<TransferLengths> lengths_;
    Fd replies_;
    Fd requests_;
    std::uint32_t next_id_ = 0;
    std::vector<char> in_;
    std::size_t in_start_ = 0;
    std::size_t in_end_ = 0;
    std::size_t pending_ = 0;  // bytes of the body handed out last, consumed at the next read
};

// The text without the white space at both ends.
std::string_view trim_space(std::string_view text);

// The name alone for an empty folder, folder + name when it ends with "/", else with one "/".
std::string remote_join(std::string_view folder, std::string_view name);
// The last component (trailing "/" removed), or nothing.
std::optional<std::string> remote_basename(std::string_view path);
// "drwxr-xr-x" and the like, with set-id and sticky letters.
std::string mode_string(std::uint32_t mode);

// The requests a file transfer keeps in flight (kTransferWindow unless a benchmark compares
// another).
std::size_t transfer_window();
namespace testing {
void set_transfer_window(std::size_t requests);
}  // namespace testing

}  // namespace klv::sftp_client
