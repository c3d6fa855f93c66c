#include "account/http/mail.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

namespace klv::smtp {

namespace {

bool is_atext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~";
    return specials.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_wsp(char c) {
    return c == ' ' || c == '\t';
}

struct Cursor {
    std::string_view text;
    std::size_t at = 0;
    bool done() const { return at >= text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }
    void skip_wsp() {
        while (!done() && is_wsp(text[at]))
            ++at;
    }
};

using Failure = std::unexpected<std::string>;

std::string refusal_for(char c) {
    switch (c) {
        case ',':
            return "a list of addresses is not accepted";
        case ':':
        case ';':
            return "a group of addresses is not accepted";
        case '(':
        case ')':
            return "comments are not accepted";
        case '\0':
            return "the address is incomplete";
        default:
            return "the address is not valid";
    }
}

// One atom of atext (and, in display names, UTF-8 bytes and ".").
std::string atom(Cursor& c, bool in_phrase) {
    const std::size_t start = c.at;
    while (!c.done()) {
        const auto b = static_cast<unsigned char>(c.text[c.at]);
        if (is_atext(b) || (in_phrase && (b >= 0x80 || b == '.')))
            ++c.at;
        else
            break;
    }
    return std::string(c.text.substr(start, c.at - start));
}

// A quoted string's content, unescaped. The cursor stands on the opening quote.
std::expected<std::string, std::string> quoted(Cursor& c, bool allow_utf8) {
    ++c.at;
    std::string out;
    while (!c.done()) {
        const auto b = static_cast<unsigned char>(c.text[c.at]);
        if (b == '"') {
            ++c.at;
            return out;
        }
        if (b == '\\') {
            ++c.at;
            if (c.done()) break;
            const auto e = static_cast<unsigned char>(c.text[c.at]);
            if (e < 0x20 && e != '\t') return Failure("the address is not valid");
            if (e >= 0x7f && !(allow_utf8 && e >= 0x80)) return Failure("the address is not valid");
            out += static_cast<char>(e);
            ++c.at;
            continue;
        }
        if ((b < 0x20 && b != '\t') || b == 0x7f || (b >= 0x80 && !allow_utf8))
            return Failure("the address is not valid");
        out += static_cast<char>(b);
        ++c.at;
    }
    return Failure("a quoted text is not closed");
}

bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '.') {
            if (s[i - 1] == '.') return false;
        } else if (!is_atext(b)) {
            return false;
        }
    }
    return true;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// dot-atom: atoms joined by single dots.
std::string dot_atom(Cursor& c) {
    const std::size_t start = c.at;
    while (!c.done()) {
        const auto b = static_cast<unsigned char>(c.text[c.at]);
        if (is_atext(b) || b == '.')
            ++c.at;
        else
            break;
    }
    return std::string(c.text.substr(start, c.at - start));
}

std::expected<std::string, std::string> addr_spec(Cursor& c) {
    std::string local;
    if (c.peek() == '"') {
        auto q = quoted(c, false);
        if (!q) return Failure(q.error());
        local = is_dot_atom(*q) ? *q : quote(*q);
    } else {
        local = dot_atom(c);
        if (!is_dot_atom(local)) return Failure(refusal_for(c.peek()));
    }
    if (c.peek() != '@')
        return Failure(c.done() ? "an address needs an \"@\" and a domain" : refusal_for(c.peek()));
    ++c.at;
    std::string domain;
    if (c.peek() == '[') {
        const std::size_t start = c.at++;
        while (!c.done() && c.peek() != ']') {
            const auto b = static_cast<unsigned char>(c.peek());
            if (b < 33 || b > 126 || b == '[' || b == '\\')
                return Failure("the address is not valid");
            ++c.at;
        }
        if (c.peek() != ']') return Failure("the address is incomplete");
        ++c.at;
        domain = std::string(c.text.substr(start, c.at - start));
    } else {
        domain = dot_atom(c);
        if (!is_dot_atom(domain)) return Failure(refusal_for(c.peek()));
    }
    return local + "@" + domain;
}

}  // namespace

std::expected<std::string, std::string> parse_address(std::string_view text) {
    Cursor c{text};
    c.skip_wsp();
    auto address = addr_spec(c);
    if (!address) return address;
    c.skip_wsp();
    if (!c.done()) return Failure(refusal_for(c.peek()));
    return address;
}

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
    Cursor c{text};
    c.skip_wsp();
    if (text.find('<') == std::string_view::npos) {
        auto address = parse_address(text);
        if (!address) return Failure(address.error());
        return Mailbox{"", std::move(*address)};
    }
    std::vector<std::string> words;
    while (true) {
        c.skip_wsp();
        if (c.peek() == '<') break;
        if (c.peek() == '"') {
            auto q = quoted(c, true);
            if (!q) return Failure(q.error());
            words.push_back(std::move(*q));
            continue;
        }
        std::string word = atom(c, true);
        if (word.empty()) return Failure(refusal_for(c.peek()));
        words.push_back(std::move(word));
    }
    ++c.at;
    c.skip_wsp();
    auto address = addr_spec(c);
    if (!address) return Failure(address.error());
    c.skip_wsp();
    if (c.peek() != '>') return Failure(refusal_for(c.peek()));
    ++c.at;
    c.skip_wsp();
    if (!c.done()) return Failure(refusal_for(c.peek()));
    std::string name;
    for (const auto& w : words) {
        if (!name.empty() && !w.empty()) name += ' ';
        name += w;
    }
    return Mailbox{std::move(name), std::move(*address)};
}

std::string canonical(const Mailbox& mailbox) {
    if (mailbox.display_name.empty()) return mailbox.address;
    // Words of atext (UTF-8 allowed) between single spaces need no quotes; anything else does.
    bool plain = mailbox.display_name.front() != ' ' && mailbox.display_name.back() != ' ';
    for (std::size_t i = 0; plain && i < mailbox.display_name.size(); ++i) {
        const auto b = static_cast<unsigned char>(mailbox.display_name[i]);
        if (b == ' ')
            plain = mailbox.display_name[i - 1] != ' ';
        else
            plain = is_atext(b) || b >= 0x80;
    }
    const std::string name = plain ? mailbox.display_name : quote(mailbox.display_name);
    return name + " <" + mailbox.address + ">";
}

bool is_valid_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    const std::string text(host);
    std::array<unsigned char, 16> buffer{};
    if (inet_pton(AF_INET, text.c_str(), buffer.data()) == 1) return true;
    if (inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1) return true;
    bool only_digits = true;
    std::size_t label = 0;
    char previous = '.';
    for (char ch : host) {
        const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        const bool digit = ch >= '0' && ch <= '9';
        if (ch == '.') {
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else if (letter || digit || ch == '-' || ch == '_') {
            if (ch == '-' && label == 0) return false;
            if (++label > 63) return false;
            if (!digit) only_digits = false;
        } else {
            return false;
        }
        previous = ch;
    }
    if (previous == '-') return false;
    // A trailing dot (the root) is allowed; a lone dot is not.
    if (host == ".") return false;
    return !only_digits;
}

}  // namespace klv::smtp
