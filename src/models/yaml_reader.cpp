#include "models/yaml_reader.hpp"

#include <fmt/format.h>

namespace klv::records::yaml {

namespace {

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool plain(const YAML::Node& node) {
    return node.Tag() == "?";
}

// The null word a null node was written with, read from the source at the node's position.
std::string null_source_word(const YAML::Node& node, const Context& ctx) {
    auto pos = static_cast<std::size_t>(node.Mark().pos);
    if (node.Mark().pos < 0 || pos >= ctx.source.size()) return {};
    std::string_view rest = ctx.source.substr(pos);
    for (std::string_view word : {"null", "Null", "NULL", "~"}) {
        if (!rest.starts_with(word)) continue;
        if (rest.size() == word.size()) return std::string(word);
        char next = rest[word.size()];
        if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == ',' ||
            next == ']' || next == '}' || next == '#')
            return std::string(word);
    }
    return {};
}

struct ParsedInt {
    bool ok = false;
    bool negative = false;
    bool overflow = false;
    std::uint64_t magnitude = 0;
};

// A plain integer literal: [+-]digits (no leading zero when two or more digits), or 0x/0o/0b.
ParsedInt parse_int(std::string_view s) {
    ParsedInt r;
    if (s.empty()) return r;
    int base = 10;
    std::string_view digits = s;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        digits = s.substr(2);
    } else {
        if (s[0] == '+' || s[0] == '-') {
            r.negative = s[0] == '-';
            digits = s.substr(1);
        }
        if (digits.empty()) return r;
        if (digits.size() > 1 && digits[0] == '0') return r;
    }
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return r;
        if (v >= base) return r;
        if (r.magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(v)) /
                              static_cast<unsigned>(base))
            r.overflow = true;
        r.magnitude = r.magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(v);
    }
    r.ok = true;
    return r;
}

bool looks_float(std::string_view s) {
    if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".NaN") return true;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool digits = false, dot = false, exp = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9')
            digits = true;
        else if (c == '.' && !dot && !exp)
            dot = true;
        else if ((c == 'e' || c == 'E') && digits && !exp) {
            exp = true;
            if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) ++i;
        } else
            return false;
    }
    return digits && (dot || exp);
}

std::string int_text(const ParsedInt& p) {
    return p.negative ? fmt::format("-{}", p.magnitude) : fmt::format("{}", p.magnitude);
}

}  // namespace

std::optional<std::uint64_t> plain_unsigned(std::string_view text, std::uint64_t max) {
    const ParsedInt p = parse_int(text);
    if (!p.ok || (p.negative && p.magnitude != 0) || p.overflow || p.magnitude > max)
        return std::nullopt;
    return p.magnitude;
}

std::optional<std::int64_t> plain_signed(std::string_view text, std::int64_t min,
                                         std::int64_t max) {
    const ParsedInt p = parse_int(text);
    if (!p.ok) return std::nullopt;
    const auto limit =
        p.negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    if (p.overflow || p.magnitude > limit) return std::nullopt;
    if (!p.negative) return static_cast<std::int64_t>(p.magnitude);
    return p.magnitude == static_cast<std::uint64_t>(-(min + 1)) + 1
               ? min
               : -static_cast<std::int64_t>(p.magnitude);
}

std::string child_path(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    return fmt::format("{}.{}", path, key);
}

std::string index_path(std::string_view path, std::size_t index) {
    return fmt::format("{}[{}]", path, index);
}

void fail(const YAML::Node& node, std::string_view path, std::string message) {
    std::string text = path.empty() ? std::move(message) : fmt::format("{}: {}", path, message);
    YAML::Mark m = node.IsDefined() ? node.Mark() : YAML::Mark::null_mark();
    if (m.line >= 0 && m.column >= 0 && !(m.line == 0 && m.column == 0))
        text += fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
    throw ReadFailure{std::move(text)};
}

bool is_null(const YAML::Node& node, const Context&) {
    if (!node.IsDefined() || node.IsNull()) return true;
    if (node.IsScalar() && node.Tag() == kNullTag) return true;
    return false;
}

std::string scalar_text(const YAML::Node& node, const Context& ctx) {
    if (!node.IsDefined()) return {};
    if (node.IsNull()) return null_source_word(node, ctx);
    return node.Scalar();
}

std::string describe(const YAML::Node& node, const Context& ctx) {
    if (!node.IsDefined() || node.IsNull()) return "unit value";
    if (node.IsMap()) return "map";
    if (node.IsSequence()) return "sequence";
    const std::string& s = node.Scalar();
    if (node.Tag() == kNullTag) return "unit value";
    if (plain(node)) {
        if (s == "true" || s == "True" || s == "TRUE") return "boolean `true`";
        if (s == "false" || s == "False" || s == "FALSE") return "boolean `false`";
        if (auto p = parse_int(s); p.ok && !p.overflow) return "integer `" + int_text(p) + "`";
        if (looks_float(s)) return fmt::format("floating point `{}`", s);
    }
    (void)ctx;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q.push_back('\\');
        if (c == '\n') {
            q += "\\n";
            continue;
        }
        q.push_back(c);
    }
    return "string " + q + "\"";
}

bool read_bool(const YAML::Node& node, const Context& ctx, std::string_view path) {
    if (node.IsScalar() && plain(node)) {
        const std::string& s = node.Scalar();
        if (s == "true" || s == "True" || s == "TRUE") return true;
        if (s == "false" || s == "False" || s == "FALSE") return false;
    }
    fail(node, path, invalid_type(describe(node, ctx), "a boolean"));
}

std::uint64_t read_unsigned(const YAML::Node& node, const Context& ctx, std::string_view path,
                            std::uint64_t max, std::string_view type_name) {
    if (node.IsScalar() && plain(node)) {
        ParsedInt p = parse_int(node.Scalar());
        if (p.ok) {
            if (p.negative && p.magnitude != 0)
                fail(node, path,
                     fmt::format("invalid value: integer `{}`, expected {}", int_text(p),
                                 type_name));
            if (p.overflow || p.magnitude > max)
                fail(node, path,
                     fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(),
                                 type_name));
            return p.magnitude;
        }
    }
    fail(node, path, invalid_type(describe(node, ctx), type_name));
}

std::int64_t read_signed(const YAML::Node& node, const Context& ctx, std::string_view path,
                         std::int64_t min, std::int64_t max, std::string_view type_name) {
    if (node.IsScalar() && plain(node)) {
        ParsedInt p = parse_int(node.Scalar());
        if (p.ok) {
            auto limit = p.negative ? static_cast<std::uint64_t>(-(min + 1)) + 1
                                    : static_cast<std::uint64_t>(max);
            if (p.overflow || p.magnitude > limit)
                fail(node, path,
                     fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(),
                                 type_name));
            if (!p.negative) return static_cast<std::int64_t>(p.magnitude);
            return p.magnitude == static_cast<std::uint64_t>(-(min + 1)) + 1
                       ? min
                       : -static_cast<std::int64_t>(p.magnitude);
        }
    }
    fail(node, path, invalid_type(describe(node, ctx), type_name));
}

}  // namespace klv::records::yaml
