#include "recording/plain_text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/utf8.hpp"
#include "recording/recorder.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::session_recording {

namespace {

constexpr std::size_t kDefaultWidth = 4096;
constexpr std::size_t kParameterBytes = 32;

// The count of a control sequence: leading "?" dropped, the part before the first ";", an
// optional "+", decimal digits; anything else, an overflow and 0 give 1.
std::uint64_t count_of(std::string_view parameters) {
    while (!parameters.empty() && parameters.front() == '?')
        parameters.remove_prefix(1);
    parameters = parameters.substr(0, parameters.find(';'));
    if (!parameters.empty() && parameters.front() == '+') parameters.remove_prefix(1);
    if (parameters.empty()) return 1;
    std::uint64_t n = 0;
    const auto r = std::from_chars(parameters.data(), parameters.data() + parameters.size(), n);
    if (r.ec != std::errc{} || r.ptr != parameters.data() + parameters.size() || n == 0) return 1;
    return n;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Unicode white space, as trimming counts it; tested for every trailing character of a line.
bool is_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The bytes of a character in UTF-8, as utf8::append writes it.
std::size_t encoded_size(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

char* encode(char* out, char32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

bool is_printable_ascii(unsigned char b) {
    return b >= 0x20 && b < 0x7F;
}

}  // namespace

PlainText::PlainText(std::uint32_t header_width, std::size_t limit)
    : width_(header_width >= 1 && header_width <= 4095 ? header_width : kDefaultWidth),
      limit_(limit) {}

void PlainText::reserve(std::size_t bytes) {
    output_.reserve(std::min(bytes, limit_));
}

// The line only grows while characters are written, so where the bound is passed inside a run
// makes no difference: the line is dropped either way.
void PlainText::check_bound() {
    if (output_.size() + line_.size() > limit_) {
        truncated_ = true;
        line_.clear();
        column_ = 0;
    }
}

void PlainText::put(char32_t c) {
    if (column_ == line_.size()) {
        line_.push_back(c);
    } else {
        if (line_.size() < column_) line_.resize(column_, U' ');
        if (column_ < line_.size())
            line_[column_] = c;
        else
            line_.push_back(c);
    }
    ++column_;
    check_bound();
}

void PlainText::put_ascii(std::string_view run) {
    if (line_.size() < column_) line_.resize(column_, U' ');
    const std::size_t over = std::min(run.size(), line_.size() - column_);
    std::copy(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(over),
              line_.begin() + static_cast<std::ptrdiff_t>(column_));
    // Widened in place: appending the bytes as a range would build a temporary string first.
    const std::size_t at = line_.size();
    line_.resize(at + run.size() - over);
    std::copy(run.begin() + static_cast<std::ptrdiff_t>(over), run.end(),
              line_.begin() + static_cast<std::ptrdiff_t>(at));
    column_ += run.size();
    check_bound();
}

void PlainText::flush_line() {
    std::size_t end = line_.size();
    while (end > 0 && is_space(line_[end - 1]))
        --end;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < end; ++i)
        bytes += encoded_size(line_[i]);
    if (output_.size() + bytes + 1 > limit_) {
        truncated_ = true;
        line_.clear();
        column_ = 0;
        return;
    }
    const std::size_t at = output_.size();
    output_.resize(at + bytes + 1);
    char* out = output_.data() + at;
    for (std::size_t i = 0; i < end; ++i) {
        const char32_t c = line_[i];
        if (c < 0x80)
            *out++ = static_cast<char>(c);
        else
            out = encode(out, c);
    }
    *out = '\n';
}

void PlainText::control_sequence(char final_char) {
    // Colours and modes, most sequences of any output, change nothing in the text.
    if (final_char != 'C' && final_char != 'D' && final_char != 'G' && final_char != 'K') return;
    const std::uint64_t n = count_of(parameters_);
    switch (final_char) {
        case 'C': {
            const std::size_t last = std::max(width_ - 1, column_);
            const std::size_t room = last - column_;
            column_ = n >= room ? last : column_ + static_cast<std::size_t>(n);
            break;
        }
        case 'D':
            column_ = n >= column_ ? 0 : column_ - static_cast<std::size_t>(n);
            break;
        case 'G':
            column_ = static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, width_ - 1));
            break;
        case 'K':
            if (parameters_.empty() || parameters_ == "0") {
                if (column_ < line_.size()) line_.resize(column_);
            } else if (parameters_ == "1") {
                std::fill(
                    line_.begin(),
                    line_.begin() + static_cast<std::ptrdiff_t>(std::min(column_, line_.size())),
                    U' ');
            } else if (parameters_ == "2") {
                line_.clear();
            }
            break;
        default:
            break;
    }
}

void PlainText::feed(std::string_view text) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    // The next character: ASCII as it is, anything else decoded.
    const auto next = [&]() -> char32_t {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            return byte;
        }
        return utf8::next_scalar(text, i);
    };
    while (i < size) {
        if (truncated_) return;
        switch (state_) {
            case State::kGround: {
                const auto byte = static_cast<unsigned char>(text[i]);
                if (is_printable_ascii(byte)) {
                    std::size_t j = i + 1;
                    while (j < size && is_printable_ascii(static_cast<unsigned char>(text[j])))
                        ++j;
                    put_ascii(text.substr(i, j - i));
                    i = j;
                    break;
                }
                // An overlong form in text that was never checked may decode to ASCII, and then
                // counts as that character.
                const char32_t c = next();
                if (c >= 0x20 && c != 0x7F) {
                    if (!is_control(c)) put(c);
                    break;
                }
                switch (c) {
                    case 0x08:
                        if (column_ > 0) --column_;
                        break;
                    case 0x09: {
                        const std::size_t target = column_ / 8 * 8 + 8;
                        while (column_ < target && !truncated_)
                            put(U' ');
                        break;
                    }
                    case 0x0A:
                        flush_line();
                        line_.clear();
                        column_ = 0;
                        break;
                    case 0x0D:
                        column_ = 0;
                        break;
                    case 0x1B:
                        state_ = State::kEscape;
                        parameters_.clear();
                        break;
                    default:
                        break;  // other controls leave no trace
                }
                break;
            }
            case State::kEscape: {
                const char32_t c = next();
                if (c == '[')
                    state_ = State::kCsi;
                else if (c == ']')
                    state_ = State::kOsc;
                else if (c >= 0x20 && c <= 0x2F)
                    state_ = State::kIntermediate;
                else
                    state_ = State::kGround;
                break;
            }
            case State::kIntermediate:
                next();
                state_ = State::kGround;
                break;
            case State::kCsi:
                // Parameters and intermediates up to the final character, 32 bytes of them kept.
                while (i < size) {
                    const auto byte = static_cast<unsigned char>(text[i]);
                    if (byte >= 0x40 && byte <= 0x7E) {
                        ++i;
                        state_ = State::kGround;
                        control_sequence(static_cast<char>(byte));
                        parameters_.clear();
                        break;
                    }
                    if (byte < 0x80) {
                        ++i;
                        if (parameters_.size() < kParameterBytes)
                            parameters_.push_back(static_cast<char>(byte));
                        continue;
                    }
                    const char32_t c = utf8::next_scalar(text, i);
                    if (c >= 0x40 && c <= 0x7E) {
                        state_ = State::kGround;
                        control_sequence(static_cast<char>(c));
                        parameters_.clear();
                        break;
                    }
                    if (parameters_.size() < kParameterBytes) utf8::append(parameters_, c);
                }
                break;
            case State::kOsc:
                // A title or other string: nothing of it is shown, up to BEL or ESC.
                while (i < size && state_ == State::kOsc) {
                    const char32_t c = next();
                    if (c == 0x07)
                        state_ = State::kGround;
                    else if (c == 0x1B)
                        state_ = State::kOscEscape;
                }
                break;
            case State::kOscEscape:
                state_ = next() == '\\' ? State::kGround : State::kOsc;
                break;
        }
    }
}

std::string PlainText::finish() && {
    if (!line_.empty() && !truncated_) flush_line();
    if (truncated_) output_ += kTruncatedLine;
    return std::move(output_);
}

std::string plain_text(const ParsedRecording& parsed, std::size_t limit) {
    PlainText text(parsed.header.width, limit);
    for (const Event& e : parsed.events) {
        if (text.truncated()) break;
        if (e.code == "o") text.feed(e.data);
    }
    std::string out = std::move(text).finish();
    return secrets_known() ? redaction::redact(out) : out;
}

Result<std::string> read_plain_text(const std::filesystem::path& folder, std::string_view id) {
    auto text = open_recording(folder, id);
    if (!text) return std::unexpected(text.error());
    auto header = read_header(*text);
    if (!header) return std::unexpected(header.error());
    // The events are fed as they are read, none of them kept. Output is masked as one stream as
    // parsed_events masks it, and the whole text once more at the end, so that a secret split by
    // the line model's moves is masked too.
    const bool masking = secrets_known();
    PlainText model(header->first.width, kPlainTextLimit);
    model.reserve(text->size());
    TextRedactor output;
    for_each_event(header->second, [&](Event& e) {
        if (e.code != "o") return true;
        if (masking)
            model.feed(output.push(e.data));
        else
            model.feed(e.data);
        return !model.truncated();
    });
    if (masking && !model.truncated()) model.feed(output.take_rest());
    std::string().swap(*text);
    std::string out = std::move(model).finish();
    return masking ? redaction::redact(out) : out;
}

}  // namespace klv::session_recording
