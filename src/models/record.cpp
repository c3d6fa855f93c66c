#include "models/record.hpp"

#include "base/json_text.hpp"
#include "base/utf8.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace klv::records {

bool nested_deeper_than(const nlohmann::json& value, std::size_t levels) {
    // The containers entered so far, each with the position of its next member.
    struct Level {
        const nlohmann::json* container;
        nlohmann::json::const_iterator next;
    };
    if (!value.is_structured()) return false;
    if (levels == 0) return true;
    std::vector<Level> stack;
    stack.push_back({&value, value.begin()});
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.container->end()) {
            stack.pop_back();
            continue;
        }
        const nlohmann::json& member = *top.next++;
        if (!member.is_structured()) continue;
        if (stack.size() == levels) return true;
        stack.push_back({&member, member.begin()});
    }
    return false;
}

std::string quote_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (ch < 0x20 || ch == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", ch);
                else
                    out.push_back(static_cast<char>(ch));
        }
    }
    out += '"';
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- messages ------------------------------------------------------------------------------

std::string expected_list(std::span<const std::string_view> names, std::string_view none) {
    switch (names.size()) {
        case 0:
            return std::string(none);
        case 1:
            return fmt::format("`{}`", names[0]);
        case 2:
            return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}
std::string duplicate_field(std::string_view name) {
    return fmt::format("duplicate field `{}`", name);
}
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
    return fmt::format("unknown field `{}`, expected {}", name, expected_list(expected, ""));
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, expected_list(expected, ""));
}
std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string struct_expectation(std::string_view record_name) {
    return fmt::format("struct {}", record_name);
}
std::string invalid_args(std::string_view name, std::string_view command,
                         std::string_view message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", name, command, message);
}

void fail_read(std::string message) {
    throw ReadFailure{std::move(message)};
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return fmt::format("integer `{}`", n.u);
        case Number::Kind::Signed:
            return fmt::format("integer `{}`", n.i);
        case Number::Kind::Float:
            if (n.overflow) return fmt::format("floating point `{}`", n.literal);
            if (std::isfinite(n.f) && n.f == std::trunc(n.f) && std::fabs(n.f) < 1e16)
                return fmt::format("floating point `{:.1f}`", n.f);
            return fmt::format("floating point `{}`", n.f);
    }
    return {};
}

// ---- text cursor ---------------------------------------------------------------------------

void TextCursor::skip_ws() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++pos_;
    }
}

void TextCursor::fail_key(std::string message) const {
    TextCursor at(*this);
    at.pos_ = key_end_;
    at.fail(std::move(message));
}

void TextCursor::fail(std::string message) const {
    std::size_t line = 1, line_start = 0;
    std::size_t end = std::min(pos_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    throw ReadFailure{fmt::format("{} at line {} column {}", message, line, end - line_start)};
}

void TextCursor::syntax(std::string_view what) const {
    fail(std::string(what));
}

Token TextCursor::peek() {
    skip_ws();
    if (pos_ >= text_.size()) syntax("EOF while parsing a value");
    switch (text_[pos_]) {
        case 'n':
            return Token::Null;
        case 't':
        case 'f':
            return Token::Bool;
        case '"':
            return Token::String;
        case '{':
            return Token::Object;
        case '[':
            return Token::Array;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return Token::Number;
        default:
            ++pos_;
            syntax("expected value");
    }
}

void TextCursor::null() {
    skip_ws();
    if (text_.substr(pos_, 4) != "null") {
        ++pos_;
        syntax("expected ident");
    }
    pos_ += 4;
}

bool TextCursor::boolean() {
    skip_ws();
    if (text_.substr(pos_, 4) == "true") {
        pos_ += 4;
        return true;
    }
    if (text_.substr(pos_, 5) == "false") {
        pos_ += 5;
        return false;
    }
    ++pos_;
    syntax("expected ident");
}

Number TextCursor::number(bool overflow_ok) {
    skip_ws();
    std::size_t start = pos_;
    bool negative = false;
    if (pos_ < text_.size() && text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    std::size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
        ++pos_;
    if (pos_ == digits) syntax("invalid number");
    if (text_[digits] == '0' && pos_ - digits > 1) {
        pos_ = digits + 1;
        syntax("invalid number");
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        std::size_t f = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        if (pos_ == f) syntax("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        std::size_t e = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        if (pos_ == e) syntax("invalid number");
    }
    Number n;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
        if (!negative) {
            auto r = std::from_chars(first, last, n.u);
            if (r.ec == std::errc()) {
                n.kind = Number::Kind::Unsigned;
                return n;
            }
        } else {
            auto r = std::from_chars(first, last, n.i);
            if (r.ec == std::errc()) {
                n.kind = n.i < 0 ? Number::Kind::Signed : Number::Kind::Unsigned;
                if (n.i >= 0) n.u = static_cast<std::uint64_t>(n.i);
                return n;
            }
        }
    }
    n.kind = Number::Kind::Float;
    auto r = std::from_chars(first, last, n.f);
    if (r.ec == std::errc::result_out_of_range) {
        // Too close to zero reads as zero, as every JSON reader takes it; too large is refused,
        // unless the reader asked for it (a float field takes it as infinity).
        std::string_view literal(first, last - first);
        if (!json_text::literal_overflows(literal)) {
            n.f = negative ? -0.0 : 0.0;
            return n;
        }
        if (!overflow_ok) syntax("number out of range");
        n.overflow = true;
        n.literal = literal;
        n.f = negative ? -HUGE_VAL : HUGE_VAL;
    }
    return n;
}

void TextCursor::parse_string(std::string& out) {
    out.clear();
    ++pos_;  // the opening quote
    for (;;) {
        std::size_t run = pos_;
        while (pos_ < text_.size()) {
            // Plain ASCII without quotes, escapes or controls, eight bytes at a time (long
            // strings such as base64 fields are made of nothing else).
            while (pos_ + 8 <= text_.size()) {
                std::uint64_t w;
                std::memcpy(&w, text_.data() + pos_, 8);
                constexpr std::uint64_t kOnes = 0x0101010101010101ull;
                constexpr std::uint64_t kHigh = 0x8080808080808080ull;
                const std::uint64_t quote = w ^ (kOnes * '"');
                const std::uint64_t slash = w ^ (kOnes * '\\');
                const std::uint64_t stop = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                           ((slash - kOnes) & ~slash) | w;
                if ((stop & kHigh) != 0) break;
                pos_ += 8;
            }
            if (pos_ >= text_.size()) break;
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c < 0x80) {
                ++pos_;
                continue;
            }
            std::size_t len = klv::utf8::sequence_length(text_, pos_);
            if (len == 0) {
                ++pos_;
                syntax("invalid unicode code point");
            }
            pos_ += len;
        }
        out.append(text_.data() + run, pos_ - run);
        if (pos_ >= text_.size()) syntax("EOF while parsing a string");
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return;
        }
        if (c != '\\') {
            ++pos_;
            syntax("control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++pos_;
        if (pos_ >= text_.size()) syntax("EOF while parsing a string");
        char e = text_[pos_++];
        if (const auto plain = json_text::short_escape(e)) {
            out.push_back(*plain);
            continue;
        }
        switch (e) {
            case 'u': {
                auto hex4 = [&]() -> char32_t {
                    if (pos_ + 4 > text_.size()) {
                        pos_ = text_.size();
                        syntax("EOF while parsing a string");
                    }
                    char32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = hex_value(text_[pos_]);
                        ++pos_;
                        if (h < 0) syntax("invalid escape");
                        v = (v << 4) | static_cast<char32_t>(h);
                    }
                    return v;
                };
                char32_t cp = hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) syntax("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u") syntax("unexpected end of hex escape");
                    pos_ += 2;
                    char32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        syntax("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                klv::utf8::append(out, cp);
                break;
            }
            default:
                syntax("invalid escape");
        }
    }
}

void TextCursor::string(std::string& out) {
    skip_ws();
    parse_string(out);
}

std::string_view TextCursor::parse_key() {
    // Most names hold no escapes: hand out a view of the text itself.
    std::size_t start = pos_ + 1;
    std::size_t i = start;
    while (i < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[i]);
        if (c == '"') {
            pos_ = i + 1;
            return text_.substr(start, i - start);
        }
        if (c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i;
    }
    parse_string(key_buf_);
    return key_buf_;
}

void TextCursor::enter() {
    if (++depth_ > kMaxDepth) syntax("recursion limit exceeded");
}

void TextCursor::begin_object() {
    skip_ws();
    ++pos_;
    enter();
    frames_.push_back({});
}

bool TextCursor::next_key(std::string_view& key) {
    skip_ws();
    Frame& f = frames_.back();
    if (pos_ >= text_.size()) syntax("EOF while parsing an object");
    if (text_[pos_] == '}') {
        if (!f.first && text_[pos_ - 1] == ',') syntax("trailing comma");
        ++pos_;
        frames_.pop_back();
        --depth_;
        return false;
    }
    if (!f.first) {
        if (text_[pos_] != ',') {
            ++pos_;
            syntax("expected `,` or `}`");
        }
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) syntax("EOF while parsing an object");
        if (text_[pos_] == '}') {
            ++pos_;
            syntax("trailing comma");
        }
    }
    if (text_[pos_] != '"') {
        ++pos_;
        syntax("key must be a string");
    }
    key = parse_key();
    key_end_ = pos_;
    skip_ws();
    if (pos_ >= text_.size()) syntax("EOF while parsing an object");
    if (text_[pos_] != ':') {
        ++pos_;
        syntax("expected `:`");
    }
    ++pos_;
    f.first = false;
    return true;
}

void TextCursor::begin_array() {
    skip_ws();
    ++pos_;
    enter();
    frames_.push_back({});
}

bool TextCursor::next_element() {
    skip_ws();
    Frame& f = frames_.back();
    if (pos_ >= text_.size()) syntax("EOF while parsing a list");
    if (text_[pos_] == ']') {
        ++pos_;
        frames_.pop_back();
        --depth_;
        return false;
    }
    if (!f.first) {
        if (text_[pos_] != ',') {
            ++pos_;
            syntax("expected `,` or `]`");
        }
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) syntax("EOF while parsing a list");
        if (text_[pos_] == ']') {
            ++pos_;
            syntax("trailing comma");
        }
    }
    f.first = false;
    return true;
}

std::size_t TextCursor::count_hint(std::size_t element_size) const {
    const char* p = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r'))
        ++p;
    if (p >= end || *p == ']') return 0;
    std::size_t depth = 0, count = 1;
    while (p < end) {
        char c = *p;
        switch (c) {
            case '"':
                // To the closing quote: the next quote not preceded by an odd run of backslashes.
                for (++p;;) {
                    const char* q = static_cast<const char*>(std::memchr(p, '"', end - p));
                    if (!q) return 0;
                    const char* b = q;
                    while (b > p && b[-1] == '\\')
                        --b;
                    p = q + 1;
                    if ((q - b) % 2 == 0) break;
                }
                continue;
            case '[':
            case '{':
                ++depth;
                break;
            case ']':
            case '}':
                if (depth == 0) {
                    std::size_t remaining = text_.size() - pos_;
                    if (element_size > 0 && count > remaining * 8 / element_size) return 0;
                    return count;
                }
                --depth;
                break;
            case ',':
                if (depth == 0) ++count;
                break;
            default:
                break;
        }
        ++p;
    }
    return 0;
}

void TextCursor::skip() {
    switch (peek()) {
        case Token::Null:
            null();
            return;
        case Token::Bool:
            boolean();
            return;
        case Token::Number:
            number(true);
            return;
        case Token::String:
            parse_string(key_buf_);
            return;
        case Token::Object: {
            begin_object();
            std::string_view k;
            while (next_key(k))
                skip();
            return;
        }
        case Token::Array:
            begin_array();
            while (next_element())
                skip();
            return;
    }
}

std::string TextCursor::describe_next() {
    switch (peek()) {
        case Token::Null:
            null();
            return "null";
        case Token::Bool:
            return boolean() ? "boolean `true`" : "boolean `false`";
        case Token::Number:
            return describe_number(number());
        case Token::String: {
            std::string s;
            parse_string(s);
            return "string " + quote_text(s);
        }
        case Token::Object:
            return "map";
        case Token::Array:
            return "sequence";
    }
    return {};
}

void TextCursor::fail_type(std::string_view expected) {
    fail(invalid_type(describe_next(), expected));
}

void TextCursor::rewind(std::size_t mark) {
    pos_ = mark;
}

void TextCursor::finish() {
    skip_ws();
    if (pos_ < text_.size()) {
        ++pos_;
        fail("trailing characters");
    }
}

// ---- value cursor --------------------------------------------------------------------------

Token ValueCursor::peek() {
    switch (cur_->type()) {
        case nlohmann::json::value_t::boolean:
            return Token::Bool;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return Token::Number;
        case nlohmann::json::value_t::string:
            return Token::String;
        case nlohmann::json::value_t::object:
            return Token::Object;
        case nlohmann::json::value_t::array:
            return Token::Array;
        default:
            return Token::Null;
    }
}

Number ValueCursor::number(bool) {
    Number n;
    if (cur_->is_number_unsigned()) {
        n.u = cur_->get<std::uint64_t>();
    } else if (cur_->is_number_integer()) {
        std::int64_t v = cur_->get<std::int64_t>();
        if (v < 0) {
            n.kind = Number::Kind::Signed;
            n.i = v;
        } else {
            n.u = static_cast<std::uint64_t>(v);
        }
    } else {
        n.kind = Number::Kind::Float;
        n.f = cur_->get<double>();
    }
    return n;
}

void ValueCursor::begin_object() {
    frames_.push_back({cur_, cur_->begin(), 0});
}

bool ValueCursor::next_key(std::string_view& key) {
    Frame& f = frames_.back();
    if (f.it == f.container->end()) {
        cur_ = f.container;
        frames_.pop_back();
        return false;
    }
    key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    ++f.index;
    return true;
}

void ValueCursor::begin_array() {
    frames_.push_back({cur_, cur_->begin(), 0});
}

bool ValueCursor::next_element() {
    Frame& f = frames_.back();
    if (f.it == f.container->end()) {
        cur_ = f.container;
        frames_.pop_back();
        return false;
    }
    cur_ = &*f.it;
    ++f.it;
    ++f.index;
    return true;
}

std::string ValueCursor::describe_next() {
    switch (peek()) {
        case Token::Null:
            return "null";
        case Token::Bool:
            return cur_->get<bool>() ? "boolean `true`" : "boolean `false`";
        case Token::Number:
            return describe_number(number());
        case Token::String:
            return "string " + quote_text(cur_->get_ref<const std::string&>());
        case Token::Object:
            return "map";
        case Token::Array:
            return "sequence";
    }
    return {};
}

void ValueCursor::fail_type(std::string_view expected) {
    fail(invalid_type(describe_next(), expected));
}

void ValueCursor::fail(std::string message) const {
    throw ReadFailure{std::move(message)};
}

void ValueCursor::fail_too_long() {
    fail(fmt::format("invalid length {}, expected fewer elements in array",
                     frames_.back().container->size()));
}

// ---- writing -------------------------------------------------------------------------------

namespace {

// The shortest text that reads back as the same value; a whole value gets ".0" when asked.
template <class F>
void write_floating(std::string& out, F v, bool whole_with_point) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
    if (whole_with_point &&
        std::find_if(buf, res.ptr, [](char c) { return c == '.' || c == 'e'; }) == res.ptr)
        out.append(".0");
}

}  // namespace

void write_number(std::string& out, double v, bool whole_with_point) {
    write_floating(out, v, whole_with_point);
}

void write_number(std::string& out, float v, bool whole_with_point) {
    write_floating(out, v, whole_with_point);
}

void write_string(std::string& out, std::string_view s) {
    escape_string(out, s);
}

}  // namespace klv::records
