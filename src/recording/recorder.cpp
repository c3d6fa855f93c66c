#include "recording/recorder.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "app/startup_report/startup_report.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::session_recording {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_part_limit{kPartLimit};

// The pattern of a prompt that asks for a secret, compiled once for all sessions.
constexpr std::string_view kSecretPrompt =
    "(pass\\s?(word|phrase)|passwort|kennwort|mot de passe|contrase(ñ|n)a|senha|parola|"
    "wachtwoord|пароль|\\bpin\\b|token|secret|\\bcode\\b|\\botp\\b|\\b2fa\\b|verification|"
    "one-time)[^:\\n]*:\\s*$";

pcre2_code* secret_prompt() {
    static pcre2_code* const code = [] {
        int err = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* c =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kSecretPrompt.data()), kSecretPrompt.size(),
                          PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
        if (c == nullptr) klv::panic("secret prompt pattern must compile");
        pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
        return c;
    }();
    return code;
}

// The length of a UTF-8 sequence that the lead byte starts, 0 for a byte that starts none.
std::size_t expected_length(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// True when `tail` (shorter than its sequence) is the valid beginning of a UTF-8 sequence.
bool is_incomplete_sequence(std::string_view tail) {
    const auto lead = static_cast<unsigned char>(tail[0]);
    const std::size_t need = expected_length(lead);
    if (need == 0 || tail.size() >= need) return false;
    for (std::size_t k = 1; k < tail.size(); ++k) {
        const auto b = static_cast<unsigned char>(tail[k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) return false;
    }
    return true;
}

// The end of the longest well-formed stretch of `bytes` from `i` on. ASCII, most of any
// terminal output, is passed over eight bytes at a time.
std::size_t valid_until(std::string_view bytes, std::size_t i) {
    const std::size_t n = bytes.size();
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i == n) break;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8::sequence_length(bytes, i);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

// Decodes pending + chunk; an incomplete sequence at the end becomes the new pending. The text
// is a view of `chunk` or of `joined` when nothing needed replacing, else of `mended`.
std::string_view decode_chunk(std::string& pending, std::string_view chunk, std::string& joined,
                              std::string& mended) {
    std::string_view all = chunk;
    if (!pending.empty()) {
        joined.assign(pending);
        joined.append(chunk);
        pending.clear();
        all = joined;
    }
    std::size_t i = valid_until(all, 0);
    if (i == all.size()) return all;
    if (all.size() - i < 4 && is_incomplete_sequence(all.substr(i))) {
        pending.assign(all.substr(i));
        return all.substr(0, i);
    }
    mended.assign(all.substr(0, i));
    while (i < all.size()) {
        if (all.size() - i < 4 && is_incomplete_sequence(all.substr(i))) {
            pending.assign(all.substr(i));
            break;
        }
        std::size_t bad = 0;
        utf8::decode_at(all, i, bad);
        utf8::append(mended, utf8::kReplacement);
        i += bad == 0 ? 1 : bad;
        const std::size_t end = valid_until(all, i);
        mended.append(all.substr(i, end - i));
        i = end;
    }
    return mended;
}

// The bytes of valid UTF-8 that the prompt guard stops at outside control sequences: the C0
// controls, DEL, and 0xC2, the lead byte of the C1 controls (and of some visible characters).
// Every other byte belongs to a visible character.
constexpr std::array<bool, 256> kGroundStops = [] {
    std::array<bool, 256> stops{};
    for (std::size_t b = 0; b < 0x20; ++b)
        stops[b] = true;
    stops[0x7F] = true;
    stops[0xC2] = true;
    return stops;
}();

bool is_continuation(char b) {
    return (static_cast<unsigned char>(b) & 0xC0) == 0x80;
}

// False when the visible line cannot be a secret prompt, which ends in a colon and white space
// only: its last character other than a space is a visible ASCII character but not a colon (the
// line holds no controls, so the space is the only ASCII white space in it). Spares the pattern
// match at the end of nearly every chunk.
bool may_be_secret_prompt(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ')
        --end;
    if (end == 0) return true;
    const auto last = static_cast<unsigned char>(line[end - 1]);
    return last >= 0x80 || last == ':';
}

Status flush_writer(Recorder& r) {
    return r.writer->flush();
}

}  // namespace

namespace testing {
void set_part_limit(std::uint64_t bytes) {
    g_part_limit = bytes == 0 ? kPartLimit : bytes;
}
}  // namespace testing

std::optional<char32_t> Escape::step(char32_t c) {
    switch (state_) {
        case State::kGround:
            if (c == 0x1B) state_ = State::kEscape;
            return std::nullopt;
        case State::kEscape:
            if (c == '[')
                state_ = State::kCsi;
            else if (c == ']')
                state_ = State::kOsc;
            else if (c >= 0x20 && c <= 0x2F)
                state_ = State::kIntermediate;
            else
                state_ = State::kGround;
            return std::nullopt;
        case State::kIntermediate:
            state_ = State::kGround;
            return std::nullopt;
        case State::kCsi:
            if (c >= 0x40 && c <= 0x7E) {
                state_ = State::kGround;
                return c;
            }
            return std::nullopt;
        case State::kOsc:
            if (c == 0x07)
                state_ = State::kGround;
            else if (c == 0x1B)
                state_ = State::kOscEscape;
            return std::nullopt;
        case State::kOscEscape:
            state_ = c == '\\' ? State::kGround : State::kOsc;
            return std::nullopt;
    }
    return std::nullopt;
}

bool is_secret_prompt(std::string_view line) {
    pcre2_code* code = secret_prompt();
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                               md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
}

void PromptGuard::push_visible(std::string_view run) {
    line_.append(run);
    std::size_t chars = 0;
    for (const char b : run)
        chars += is_continuation(b) ? 0 : 1;
    line_chars_ += chars;
    if (line_chars_ <= kPromptLineChars) return;
    for (std::size_t drop = line_chars_ - kPromptLineChars; drop > 0; --drop) {
        do {
            ++line_start_;
        } while (line_start_ < line_.size() && is_continuation(line_[line_start_]));
    }
    line_chars_ = kPromptLineChars;
    if (line_start_ >= line_.size() / 2) {
        line_.erase(0, line_start_);
        line_start_ = 0;
    }
}

void PromptGuard::pop_visible() {
    if (line_chars_ == 0) return;
    std::size_t end = line_.size() - 1;
    while (end > line_start_ && is_continuation(line_[end]))
        --end;
    line_.resize(end);
    --line_chars_;
}

void PromptGuard::clear_line() {
    line_.clear();
    line_start_ = 0;
    line_chars_ = 0;
}

std::string_view PromptGuard::filter(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    if (hidden_) {
        // Hidden up to the next CR or LF, which is kept and ends the line.
        while (i < n && bytes[i] != '\r' && bytes[i] != '\n')
            ++i;
        if (i == n) return text.substr(n);
        hidden_ = false;
        escape_.reset();
        clear_line();
        text.remove_prefix(i);
        bytes += i;
        i = 1;
    }
    const std::size_t size = text.size();
    while (i < size) {
        const Escape::State state = escape_.state();
        if (state == Escape::State::kCsi || state == Escape::State::kOsc) {
            // Only an ASCII byte can end a CSI sequence (0x40 to 0x7E) or a title (BEL, ESC),
            // so the bytes before it, of whatever characters, are passed over at once.
            std::size_t end = i;
            if (state == Escape::State::kCsi)
                while (end < size && (bytes[end] < 0x40 || bytes[end] > 0x7E))
                    ++end;
            else
                while (end < size && bytes[end] != 0x07 && bytes[end] != 0x1B)
                    ++end;
            if (end == size) break;
            escape_.step(bytes[end]);
            i = end + 1;
            continue;
        }
        if (state != Escape::State::kGround) {
            // Right after ESC, one whole character at a time; none of a control sequence is
            // visible, not even the character that ends it.
            escape_.step(utf8::next_scalar(text, i));
            continue;
        }
        std::size_t end = i;
        while (end < size && !kGroundStops[bytes[end]])
            ++end;
        if (end > i) {
            push_visible(text.substr(i, end - i));
            i = end;
            if (i == size) break;
        }
        const unsigned char b = bytes[i];
        if (b == 0xC2) {
            // U+0080 to U+009F are C1 controls, U+00A0 to U+00BF visible.
            if (i + 1 < size && bytes[i + 1] >= 0xA0) push_visible(text.substr(i, 2));
            i += 2;
            continue;
        }
        ++i;
        if (b == 0x1B)
            escape_.step(b);
        else if (b == 0x08)
            pop_visible();
        else if (b == '\r' || b == '\n')
            clear_line();
    }
    if (!hidden_ && line_chars_ > 0) {
        const std::string_view line = std::string_view(line_).substr(line_start_);
        hidden_ = may_be_secret_prompt(line) && is_secret_prompt(line);
    }
    return text;
}

std::string TextRedactor::push(std::string_view text) {
    std::string joined;
    if (!tail_.empty()) {
        joined = std::move(tail_);
        tail_.clear();
        joined.append(text);
        text = joined;
    }
    if (text.empty()) return {};
    redaction::wait_for_preload();
    std::string redacted = redaction::redact_now(text);
    const std::size_t k = redaction::partial_secret_suffix_len(redacted);
    tail_.assign(redacted, redacted.size() - k, k);
    redacted.resize(redacted.size() - k);
    return redacted;
}

std::string TextRedactor::take_rest() {
    std::string rest = tail_.empty() ? std::string() : redaction::redact(tail_);
    tail_.clear();
    return rest;
}

Result<std::unique_ptr<PartWriter>> PartWriter::create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(Error::from_errno("could not create " + path.string(), errno));
    if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error::from_errno("could not restrict " + path.string(), err));
    }
    auto writer = std::unique_ptr<PartWriter>(new PartWriter(fd, path));
    writer->buffer_.reserve(kWriteBuffer);
    return writer;
}

PartWriter::~PartWriter() {
    (void)close();
}

Status PartWriter::write_out(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("could not write " + path_.string(), errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status PartWriter::write(std::string_view bytes) {
    if (fd_ < 0) return fail("the recording file is closed");
    if (buffer_.size() + bytes.size() <= kWriteBuffer) {
        buffer_.append(bytes);
        return {};
    }
    auto flushed = flush();
    if (!flushed) return flushed;
    if (bytes.size() >= kWriteBuffer) return write_out(bytes);
    buffer_.append(bytes);
    return {};
}

Status PartWriter::flush() {
    if (fd_ < 0) return fail("the recording file is closed");
    if (buffer_.empty()) return {};
    // What could not be written is dropped: after a failure the file ends as it stands. The
    // buffer keeps its room for the next lines.
    auto written = write_out(buffer_);
    buffer_.clear();
    return written;
}

Status PartWriter::close() {
    if (fd_ < 0) return {};
    auto flushed = buffer_.empty() ? Status{} : flush();
    const int rc = ::close(fd_);
    const int err = errno;
    fd_ = -1;
    if (!flushed) return flushed;
    if (rc != 0)
        return std::unexpected(Error::from_errno("could not close " + path_.string(), err));
    return {};
}

Result<OpenedPart> Recorder::open_part(const fs::path& folder, const RecordingMeta& meta,
                                       std::uint16_t width, std::uint16_t height,
                                       std::int64_t timestamp) {
    if (auto made = ensure_folder(folder); !made) return std::unexpected(made.error());
    OpenedPart part;
    part.id = uuid_v4();
    part.path = recording_path(folder, part.id);
    auto writer = PartWriter::create(part.path);
    if (!writer) return std::unexpected(writer.error());
    part.writer = std::move(*writer);
    const std::string header = header_line(meta, width, height, timestamp);
    Status written = part.writer->write(header);
    if (written) written = part.writer->flush();
    if (!written) {
        // A file without its header is no recording (the library would not list it): it goes.
        (void)part.writer->close();
        if (::unlink(part.path.c_str()) != 0 && errno != ENOENT)
            startup_report::warn("could not remove the unfinished recording " + part.path.string() +
                                 ": " + std::strerror(errno));
        return std::unexpected(written.error());
    }
    part.header_bytes = header.size();
    return part;
}

Result<std::unique_ptr<Recorder>> Recorder::start(const fs::path& folder, RecordingMeta meta,
                                                  std::uint16_t width, std::uint16_t height) {
    width = width == 0 ? 1 : width;
    height = height == 0 ? 1 : height;
    auto part = open_part(folder, meta, width, height, unix_now());
    if (!part) return std::unexpected(part.error());
    auto r = std::make_unique<Recorder>();
    r->folder = folder;
    r->id = std::move(part->id);
    r->path = std::move(part->path);
    r->meta = std::move(meta);
    r->writer = std::move(part->writer);
    r->started = MonoClock::now();
    r->bytes = part->header_bytes;
    r->limit = g_part_limit.load();
    r->last_width = width;
    r->last_height = height;
    return r;
}

Status Recorder::write_event(MonoClock::duration at, char code, std::string_view data) {
    if (data.empty()) return {};
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(at - part_offset);
    line.clear();
    append_event_line(line, event_seconds(elapsed), code, data);
    auto written = writer->write(line);
    if (!written) return written;
    bytes += line.size();
    ++events;
    return {};
}

std::pair<std::uint16_t, std::uint16_t> Slot::size_now() const {
    const std::uint32_t v = size.load(std::memory_order_relaxed);
    auto columns = static_cast<std::uint16_t>(v >> 16);
    auto rows = static_cast<std::uint16_t>(v & 0xFFFF);
    return {columns == 0 ? std::uint16_t{1} : columns, rows == 0 ? std::uint16_t{1} : rows};
}

void Slot::sync_id(const Recorder* recorder) {
    std::optional<std::string> want;
    if (recorder != nullptr) want = recorder->id;
    std::lock_guard lock(id_lock_);
    if (id_ != want) id_ = std::move(want);
}

std::optional<std::string> Slot::current_id() {
    std::lock_guard lock(id_lock_);
    return id_;
}

namespace {

// Steps 3 to 8 of a chunk; an error ends the recording.
Status record_chunk(Slot& slot, Recorder& r, std::string_view chunk, bool at_start) {
    const auto [columns, rows] = slot.size_now();
    const auto since_start = [&] {
        return at_start ? MonoClock::duration{} : MonoClock::now() - r.started;
    };
    const auto t1 = since_start();
    if (columns != r.last_width || rows != r.last_height) {
        r.last_width = columns;
        r.last_height = rows;
        KLV_TRY(r.write_event(t1, 'r', std::to_string(columns) + "x" + std::to_string(rows)));
        KLV_TRY(flush_writer(r));
    }
    const auto t2 = since_start();
    const std::string text =
        r.redactor.push(r.guard.filter(decode_chunk(r.pending, chunk, r.joined, r.mended)));
    KLV_TRY(r.write_event(t2, 'o', text));
    KLV_TRY(flush_writer(r));
    if (r.bytes < r.limit) return {};
    KLV_TRY(r.write_event(t2, 'm', kContinuedMarker));
    KLV_TRY(flush_writer(r));
    RecordingMeta next = r.meta;
    ++next.part;
    auto part =
        KLV_TRY(Recorder::open_part(r.folder, next, r.last_width, r.last_height, unix_now()));
    r.id = std::move(part.id);
    r.path = std::move(part.path);
    r.writer = std::move(part.writer);
    r.meta = std::move(next);
    r.bytes = part.header_bytes;
    r.events = 0;
    r.part_offset = t2;
    return {};
}

}  // namespace

void record_output(Slot& slot, std::string_view chunk) {
    std::lock_guard lock(slot.recorder_lock);
    record_output_locked(slot, chunk);
}

void record_output_locked(Slot& slot, std::string_view chunk, bool at_start) {
    if (slot.recorder) {
        if (auto done = record_chunk(slot, *slot.recorder, chunk, at_start); !done) {
            startup_report::warn("stopped recording " + slot.recorder->id +
                                 " after a write failure: " + done.error().display());
            slot.recorder.reset();
        }
    }
    slot.sync_id(slot.recorder.get());
}

std::optional<Finished> finish_slot(Slot& slot) {
    std::unique_ptr<Recorder> r;
    {
        std::lock_guard lock(slot.recorder_lock);
        r = std::move(slot.recorder);
        slot.sync_id(nullptr);
    }
    if (!r) return std::nullopt;
    const auto t = MonoClock::now() - r->started;
    const std::string rest = utf8::to_lossy(r->pending);
    r->pending.clear();
    std::string text = r->redactor.push(r->guard.filter(rest));
    text += r->redactor.take_rest();
    Finished result{r->id, true};
    auto done = [&]() -> Status {
        KLV_TRY(r->write_event(t, 'o', text));
        KLV_TRY(r->writer->close());
        if (r->events == 0) {
            std::error_code ec;
            fs::remove(r->path, ec);
            if (ec)
                return std::unexpected(
                    Error::from_error_code("could not delete " + r->path.string(), ec));
            result.kept = false;
        }
        return {};
    }();
    if (!done) {
        startup_report::warn("could not finish recording " + r->id + ": " + done.error().display());
        result.kept = true;
    }
    return result;
}

}  // namespace klv::session_recording
