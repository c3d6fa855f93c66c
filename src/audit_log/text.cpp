#include "audit_log/text.hpp"

#include <unicode/uidna.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "store/redaction/redaction.hpp"
#include "terminal/history/patterns/inline_secrets.hpp"

namespace klv::audit_log {

namespace {

constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::string_view kEllipsis = "\u2026";

// Decodes one UTF-8 character at `pos`; an invalid byte gives U+FFFD with length 1.
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[pos]);
    auto cont = [&](std::size_t i) {
        return pos + i < s.size() && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
    };
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]) & 0x3F; };
    if (b < 0x80) {
        len = 1;
        return b;
    }
    if (b >= 0xC2 && b < 0xE0 && cont(1)) {
        len = 2;
        return ((b & 0x1F) << 6) | at(1);
    }
    if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
        char32_t cp = ((b & 0x0F) << 12) | (at(1) << 6) | at(2);
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            len = 3;
            return cp;
        }
    }
    if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
        char32_t cp = ((b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            len = 4;
            return cp;
        }
    }
    len = 1;
    return 0xFFFD;
}

bool is_space(char32_t c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) {
    return c < 32 || (c >= 127 && c <= 159);
}

}  // namespace

namespace text {

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0, len = 0; i < s.size(); i += len, ++n)
        decode(s, i, len);
    return n;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        if (!is_space(decode(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = begin;
    for (std::size_t i = begin, len = 0; i < s.size(); i += len)
        if (!is_space(decode(s, i, len))) end = i + len;
    return s.substr(begin, end - begin);
}

std::string join_continuations(std::string_view text) {
    // Removes backslash + CR LF and backslash + LF, then turns the remaining CR LF into LF.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && text.substr(i + 1, 2) == "\r\n") {
            i += 2;
        } else if (c == '\\' && text.substr(i + 1, 1) == "\n") {
            i += 1;
        } else if (c == '\r' && text.substr(i + 1, 1) == "\n") {
            // dropped: the LF that follows is kept
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> cap_raw(std::optional<std::string> text) {
    if (!text || text->size() <= kRawCap) return text;
    const std::string& s = *text;
    std::size_t boundary = kRawCap;
    while (boundary > 0 && (static_cast<unsigned char>(s[boundary]) & 0xC0) == 0x80)
        --boundary;
    std::optional<std::size_t> last_space;
    for (std::size_t i = 0, len = 0; i < boundary; i += len) {
        char32_t c = decode(s, i, len);
        if (i + len > boundary) break;
        if (is_space(c)) last_space = i;
    }
    text->resize(last_space ? *last_space : boundary);
    return text;
}

std::optional<std::string> clean_text(const std::optional<std::string>& input, std::size_t limit) {
    if (!input) return std::nullopt;
    redaction::wait_for_preload();
    std::string s = join_continuations(redaction::redact_now(*input));
    std::string flat;
    flat.reserve(s.size());
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        char32_t c = decode(s, i, len);
        if (is_control(c))
            flat += ' ';
        else
            flat.append(s, i, len);
    }
    s = redaction::redact(flat);
    if (auto offset = terminal_history::first_inline_secret_offset(s)) {
        s.resize(*offset);
        s += kBullets;
    }
    std::string trimmed(trim(s));
    if (trimmed.empty()) return std::nullopt;
    if (char_count(trimmed) > limit) {
        std::size_t keep = limit > 0 ? limit - 1 : 0;
        std::size_t i = 0, len = 0;
        for (std::size_t n = 0; n < keep && i < trimmed.size(); ++n) {
            decode(trimmed, i, len);
            i += len;
        }
        trimmed.resize(i);
        trimmed += kEllipsis;
    }
    return trimmed;
}

}  // namespace text

namespace summary {

namespace {

struct Reader {
    std::vector<Segment> done;
    Segment current;
    std::string word;
    bool started = false;
    bool next_is_delimiter = false;
    std::vector<std::string> delimiters;

    void finish_word() {
        if (!started) return;
        if (next_is_delimiter) {
            delimiters.push_back(word);
            next_is_delimiter = false;
        } else if (word.starts_with("<<") && (word.size() < 3 || word[2] != '<')) {
            std::string_view rest = std::string_view(word).substr(2);
            while (!rest.empty() && rest.front() == '-')
                rest.remove_prefix(1);
            if (rest.empty())
                next_is_delimiter = true;
            else
                delimiters.emplace_back(rest);
        }
        current.words.push_back(std::move(word));
        word.clear();
        started = false;
    }
    void finish_segment(std::optional<Operator> next) {
        finish_word();
        done.push_back(std::move(current));
        current = Segment{{}, next};
    }
};

}  // namespace

std::vector<Segment> segments(std::string_view command_line) {
    const std::string s = text::join_continuations(command_line);
    Reader r;
    int depth = 0;
    bool backquote = false;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        char c = s[i];
        const bool substitution = depth > 0 || backquote;
        if (c == '\\') {
            r.started = true;
            if (i + 1 < n) {
                std::size_t len = 0;
                decode(s, i + 1, len);
                r.word.append(s, i + 1, len);
                i += 1 + len;
            } else {
                ++i;
            }
            continue;
        }
        if (c == '"') {
            r.started = true;
            ++i;
            while (i < n && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < n) {
                    r.word += s[i + 1];
                    i += 2;
                } else {
                    r.word += s[i++];
                }
            }
            if (i < n) ++i;
            continue;
        }
        if (c == '\'') {
            r.started = true;
            ++i;
            while (i < n && s[i] != '\'')
                r.word += s[i++];
            if (i < n) ++i;
            continue;
        }
        if (c == '$' && i + 1 < n && s[i + 1] == '(') {
            r.started = true;
            r.word += "$(";
            ++depth;
            i += 2;
            continue;
        }
        if (c == '`') {
            r.started = true;
            r.word += c;
            backquote = !backquote;
            ++i;
            continue;
        }
        if (substitution) {
            if (c == ')' && depth > 0) --depth;
            r.word += c;
            r.started = true;
            ++i;
            continue;
        }
        if (c == '\n') {
            r.finish_segment(Operator::sequence);
            r.next_is_delimiter = false;
            ++i;
            for (const std::string& delimiter : r.delimiters) {
                while (i < n) {
                    std::size_t end = s.find('\n', i);
                    std::string_view line(s.data() + i, (end == std::string::npos ? n : end) - i);
                    i = end == std::string::npos ? n : end + 1;
                    if (text::trim(line) == delimiter) break;
                }
            }
            r.delimiters.clear();
            continue;
        }
        if (c == ';') {
            r.finish_segment(Operator::sequence);
            ++i;
            continue;
        }
        if (c == '|') {
            if (i + 1 < n && s[i + 1] == '&') {
                r.finish_segment(Operator::pipe_err);
                i += 2;
            } else if (i + 1 < n && s[i + 1] == '|') {
                r.finish_segment(Operator::or_);
                i += 2;
            } else {
                r.finish_segment(Operator::pipe);
                ++i;
            }
            continue;
        }
        if (c == '&') {
            if (i + 1 < n && s[i + 1] == '&') {
                r.finish_segment(Operator::and_);
                i += 2;
            } else if ((i + 1 < n && s[i + 1] == '>') ||
                       (!r.word.empty() && (r.word.back() == '<' || r.word.back() == '>'))) {
                r.word += c;
                r.started = true;
                ++i;
            } else {
                r.finish_segment(Operator::background);
                ++i;
            }
            continue;
        }
        std::size_t len = 0;
        char32_t cp = decode(s, i, len);
        if (is_control(cp) || is_space(cp) || c == '(' || c == ')') {
            r.finish_word();
        } else {
            r.word.append(s, i, len);
            r.started = true;
        }
        i += len;
    }
    r.finish_word();
    r.done.push_back(std::move(r.current));
    return r.done;
}

namespace {

struct Wrapper {
    std::string_view name;
    std::string_view shorts;  // letters of the short options that take an argument
    std::vector<std::string_view> longs;
};

const std::vector<Wrapper>& wrappers() {
    static const auto* w = new std::vector<Wrapper>{
        {"sudo",
         "CDghprRtTuU",
         {"--close-from", "--chdir", "--group", "--host", "--prompt", "--role", "--chroot",
          "--type", "--command-timeout", "--other-user", "--user"}},
        {"env", "uCS", {"--unset", "--chdir", "--split-string"}},
        {"nohup", "", {}},
        {"time", "fo", {"--format", "--output"}},
        {"exec", "a", {}},
    };
    return *w;
}

bool is_assignment(std::string_view w) {
    auto eq = w.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view name = w.substr(0, eq);
    if (name.back() == '+') name.remove_suffix(1);
    if (name.empty()) return false;
    auto alpha = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!alpha(name[0])) return false;
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

bool plain_program(std::string_view w) {
    if (w.empty() || w.size() > 64) return false;
    return std::all_of(w.begin(), w.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '+' || c == '/' || c == '-';
    });
}

std::string summarize_segment(std::vector<std::string> words) {
    std::erase_if(words, [](const std::string& w) { return w == "!" || w == "{" || w == "}"; });
    if (words.empty()) return {};
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < words.size()) {
        if (is_assignment(words[i])) {
            ++i;
            continue;
        }
        const std::string& program = words[i];
        std::string_view base = program;
        if (auto slash = base.rfind('/'); slash != std::string_view::npos)
            base = base.substr(slash + 1);
        auto w = std::find_if(wrappers().begin(), wrappers().end(),
                              [&](const Wrapper& x) { return x.name == base; });
        if (w != wrappers().end()) {
            out.emplace_back(base);
            ++i;
            while (i < words.size() && words[i].starts_with("-")) {
                const std::string& opt = words[i];
                if (opt == "--") {
                    ++i;
                    break;
                }
                bool takes =
                    (opt.size() == 2 && w->shorts.find(opt[1]) != std::string_view::npos) ||
                    std::find(w->longs.begin(), w->longs.end(), opt) != w->longs.end();
                i += takes ? 2 : 1;
            }
            continue;
        }
        out.push_back(plain_program(program) ? program : std::string("<expr>"));
        std::size_t args = words.size() - i - 1;
        if (args == 1) out.emplace_back("(1 arg)");
        if (args > 1) out.push_back(fmt::format("({} args)", args));
        break;
    }
    if (out.empty()) return "<assignment>";
    std::string joined;
    for (const std::string& w : out) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    return joined;
}

std::string_view joiner(std::optional<Operator> op) {
    switch (op.value_or(Operator::sequence)) {
        case Operator::pipe:
            return " | ";
        case Operator::pipe_err:
            return " |& ";
        case Operator::or_:
            return " || ";
        case Operator::and_:
            return " && ";
        case Operator::background:
            return " & ";
        case Operator::sequence:
            return "; ";
    }
    return "; ";
}

}  // namespace

std::string summarize(std::string_view command_line) {
    std::string out;
    for (Segment& seg : segments(command_line)) {
        std::string part = summarize_segment(std::move(seg.words));
        if (part.empty()) continue;
        if (!out.empty()) out += joiner(seg.before);
        out += part;
    }
    return out;
}

}  // namespace summary

namespace targets {

namespace {

bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : part) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * base + d;
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return v;
}

// The WHATWG IPv4 reading of a host whose last label is numeric; nothing when it is a domain.
std::optional<std::string> ipv4(std::string_view host, bool& invalid) {
    invalid = false;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (!ipv4_number(parts.back())) return std::nullopt;
    if (parts.size() > 4) {
        invalid = true;
        return std::nullopt;
    }
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto v = ipv4_number(p);
        if (!v) {
            invalid = true;
            return std::nullopt;
        }
        nums.push_back(*v);
    }
    for (std::size_t k = 0; k + 1 < nums.size(); ++k)
        if (nums[k] > 255) {
            invalid = true;
            return std::nullopt;
        }
    std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) {
        invalid = true;
        return std::nullopt;
    }
    std::uint64_t addr = nums.back();
    for (std::size_t k = 0; k + 1 < nums.size(); ++k)
        addr += nums[k] << (8 * (3 - k));
    return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255,
                       addr & 255);
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI |
                                      UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::array<char, 1024> buf{};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buf.data(),
                               static_cast<int32_t>(buf.size()), &info, &status);
    uidna_close(idna);
    if (U_FAILURE(status) || n <= 0) return std::nullopt;
    // Hyphen placement and label lengths are not errors for URL hosts.
    const std::uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~tolerated) != 0) return std::nullopt;
    std::string out(buf.data(), static_cast<std::size_t>(n));
    constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
    for (char c : out)
        if (static_cast<unsigned char>(c) <= 32 || c == 127 ||
            forbidden.find(c) != std::string_view::npos)
            return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> webhook_host(std::string_view url) {
    std::string_view s = text::trim(url);
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = s[i];
        bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                  (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                             c == '.'));
        if (!ok) return std::nullopt;
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string rest(s.substr(colon + 1));
    const bool special = special_scheme(scheme);
    if (special) std::replace(rest.begin(), rest.end(), '\\', '/');
    std::size_t p = 0;
    if (special) {
        while (p < rest.size() && rest[p] == '/')
            ++p;
    } else {
        if (!rest.starts_with("//")) return std::nullopt;
        p = 2;
    }
    std::size_t end = rest.find_first_of("/?#", p);
    std::string_view authority =
        std::string_view(rest).substr(p, end == std::string::npos ? std::string::npos : end - p);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string h(host.substr(0, close + 1));
        for (char& c : h)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return h;
    }
    if (auto port = host.find(':'); port != std::string_view::npos) host = host.substr(0, port);
    if (host.empty()) return std::nullopt;
    if (!special) return std::string(host);
    auto decoded = percent_decode(host);
    if (!decoded) return std::nullopt;
    auto ascii = domain_to_ascii(*decoded);
    if (!ascii || ascii->empty()) return std::nullopt;
    bool invalid = false;
    if (auto v4 = ipv4(*ascii, invalid)) return v4;
    if (invalid) return std::nullopt;
    return ascii;
}

std::string resource_uri(std::string_view uri) {
    std::string_view rest = uri.substr(0, uri.find_first_of("?#"));
    auto sep = rest.find("://");
    if (sep == std::string_view::npos) return std::string(rest);
    std::string_view scheme = rest.substr(0, sep);
    std::string_view remainder = rest.substr(sep + 3);
    auto slash = remainder.find('/');
    std::string_view authority = remainder.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : remainder.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return fmt::format("{}://{}{}", scheme, authority, path);
}

}  // namespace targets

}  // namespace klv::audit_log
