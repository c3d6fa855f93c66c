#include "recording/plain_text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/utf8.hpp"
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

}  // namespace

PlainText::PlainText(std::uint32_t header_width, std::size_t limit)
    : width_(header_width >= 1 && header_width <= 4095 ? header_width : kDefaultWidth),
      limit_(limit) {}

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
    if (output_.size() + line_.size() > limit_) {
        truncated_ = true;
        line_.clear();
        column_ = 0;
    }
}

void PlainText::flush_line() {
    std::size_t end = line_.size();
    while (end > 0 && is_space(line_[end - 1]))
        --end;
    std::string text;
    text.reserve(end);
    for (std::size_t i = 0; i < end; ++i) {
        const char32_t c = line_[i];
        if (c < 0x80)
            text.push_back(static_cast<char>(c));
        else
            utf8::append(text, c);
    }
    if (output_.size() + text.size() + 1 > limit_) {
        truncated_ = true;
        line_.clear();
        column_ = 0;
        return;
    }
    output_ += text;
    output_.push_back('\n');
}

void PlainText::control_sequence(char32_t final_char) {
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
    for (std::size_t i = 0; i < text.size();) {
        if (truncated_) return;
        const auto byte = static_cast<unsigned char>(text[i]);
        const Escape::State state = escape_.state();
        // Printable ASCII outside a sequence, most of any output, is written without decoding.
        if (state == Escape::State::kGround && byte >= 0x20 && byte < 0x7F) {
            if (column_ != line_.size()) {
                put(byte);
                ++i;
                continue;
            }
            // Appending at the end of the line: the whole run at once. Where inside the run the
            // bound is passed makes no difference, as the line is dropped either way.
            std::size_t j = i;
            while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
                   static_cast<unsigned char>(text[j]) < 0x7F)
                ++j;
            line_.append(text.begin() + static_cast<std::ptrdiff_t>(i),
                         text.begin() + static_cast<std::ptrdiff_t>(j));
            column_ = line_.size();
            i = j;
            if (output_.size() + line_.size() > limit_) {
                truncated_ = true;
                line_.clear();
                column_ = 0;
            }
            continue;
        }
        char32_t c = byte;
        if (byte < 0x80)
            ++i;
        else
            c = utf8::next_scalar(text, i);
        if (state == Escape::State::kCsi) {
            // A parameter or intermediate character keeps the sequence open; the recogniser
            // would stay where it is, so only a final character goes through it.
            if (c < 0x40 || c > 0x7E) {
                if (parameters_.size() < kParameterBytes) {
                    if (c < 0x80)
                        parameters_.push_back(static_cast<char>(c));
                    else
                        utf8::append(parameters_, c);
                }
                continue;
            }
        }
        if (state != Escape::State::kGround) {
            if (auto final_char = escape_.step(c)) {
                control_sequence(*final_char);
                parameters_.clear();
            }
            continue;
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
                escape_.step(c);
                parameters_.clear();
                break;
            default:
                if (!is_control(c)) put(c);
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
    return redaction::redact(std::move(text).finish());
}

Result<std::string> read_plain_text(const std::filesystem::path& folder, std::string_view id) {
    auto text = open_recording(folder, id);
    if (!text) return std::unexpected(text.error());
    auto parsed = parsed_events(*text);
    if (!parsed) return std::unexpected(parsed.error());
    std::string().swap(*text);
    return plain_text(*parsed);
}

}  // namespace klv::session_recording
