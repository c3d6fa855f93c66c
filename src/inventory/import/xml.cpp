#include "inventory/import/xml.hpp"

#include <array>
#include <cstdint>

#include "base/utf8.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

std::unexpected<std::string> malformed() {
    return std::unexpected(std::string(k_xml_malformed));
}

struct Skipped {
    std::string_view opening;
    std::string_view closing;
};
// Tried in this order: "<![CDATA[" before "<!", "<!--" before both.
constexpr std::array<Skipped, 4> k_skipped = {Skipped{"<!--", "-->"}, Skipped{"<?", "?>"},
                                              Skipped{"<![CDATA[", "]]>"}, Skipped{"<!", ">"}};

bool bad_name_byte(char c) {
    return c == '<' || c == '>' || c == '/' || c == '"' || c == '\'';
}

bool has_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (text::white_space_at(s, i) > 0) return true;
    return false;
}

// Reads a start tag from `s` (just after its '<'); moves `s` past the tag.
std::expected<XmlStart, std::string> xml_start(std::string_view& s) {
    XmlStart tag;
    std::size_t i = 0;
    while (i < s.size() && s[i] != '>' && s[i] != '/' && text::white_space_at(s, i) == 0)
        ++i;
    if (i == s.size() || i == 0) return malformed();
    tag.name = s.substr(0, i);
    s.remove_prefix(i);
    while (true) {
        s = text::trim_start(s);
        if (s.starts_with("/>")) {
            tag.self_closing = true;
            s.remove_prefix(2);
            return tag;
        }
        if (s.starts_with('>')) {
            s.remove_prefix(1);
            return tag;
        }
        const std::size_t eq = s.find('=');
        if (eq == std::string_view::npos) return malformed();
        const std::string_view name = text::trim(s.substr(0, eq));
        std::string_view value = text::trim_start(s.substr(eq + 1));
        if (value.empty() || (value[0] != '"' && value[0] != '\'')) return malformed();
        const std::size_t close = value.find(value[0], 1);
        if (close == std::string_view::npos) return malformed();
        if (name.empty() || has_white_space(name)) return malformed();
        for (char c : name)
            if (bad_name_byte(c)) return malformed();
        tag.attributes.emplace_back(name, value.substr(1, close - 1));
        s = value.substr(close + 1);
    }
}

// The replacement of the reference named `name` (the text between '&' and ';').
bool reference(std::string_view name, std::string& out) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> k_named = {
        std::pair{std::string_view("lt"), '<'}, std::pair{std::string_view("gt"), '>'},
        std::pair{std::string_view("amp"), '&'}, std::pair{std::string_view("quot"), '"'},
        std::pair{std::string_view("apos"), '\''}};
    for (const auto& [n, c] : k_named)
        if (name == n) {
            out.push_back(c);
            return true;
        }
    if (!name.starts_with('#')) return false;
    name.remove_prefix(1);
    const auto cp = name.starts_with('x') ? text::unsigned_number(name.substr(1), 16, 0xFFFFFFFFu)
                                          : text::unsigned_number(name, 10, 0xFFFFFFFFu);
    if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return false;
    utf8::append(out, static_cast<char32_t>(*cp));
    return true;
}

}  // namespace

std::expected<std::optional<XmlTag>, std::string> XmlTags::next() {
    while (true) {
        const std::size_t lt = rest_.find('<');
        if (lt == std::string_view::npos) {
            rest_ = {};
            return std::nullopt;
        }
        std::string_view s = rest_.substr(lt);
        rest_ = {};
        bool skipped = false;
        for (const auto& k : k_skipped) {
            if (!s.starts_with(k.opening)) continue;
            const std::size_t close = s.find(k.closing, k.opening.size());
            if (close == std::string_view::npos) return malformed();
            rest_ = s.substr(close + k.closing.size());
            skipped = true;
            break;
        }
        if (skipped) continue;
        if (s.starts_with("</")) {
            const std::size_t gt = s.find('>', 2);
            if (gt == std::string_view::npos) return malformed();
            rest_ = s.substr(gt + 1);
            return XmlTag{.end = true, .start = {}};
        }
        s.remove_prefix(1);
        auto start = xml_start(s);
        if (!start) return std::unexpected(std::move(start.error()));
        rest_ = s;
        return XmlTag{.end = false, .start = std::move(*start)};
    }
}

std::string attribute_of(const XmlAttributes& attributes, std::string_view name) {
    for (const auto& [n, v] : attributes)
        if (n == name) return xml_unescape(v);
    return {};
}

std::string_view local_name(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const XmlElement* XmlElement::child(std::string_view local) const {
    for (const auto& c : children)
        if (local_name(c.name) == local) return &c;
    return nullptr;
}

std::string XmlElement::text_at(std::initializer_list<std::string_view> path) const {
    const XmlElement* e = this;
    for (std::string_view step : path) {
        e = e->child(step);
        if (e == nullptr) return {};
    }
    return xml_unescape(text::trim(e->text));
}

std::expected<XmlElement, std::string> xml_document(std::string_view text) {
    XmlTags tags(text);
    std::vector<XmlElement> open;
    std::size_t count = 0;
    while (true) {
        auto tag = tags.next();
        if (!tag) return std::unexpected(std::move(tag.error()));
        if (!*tag) return malformed();
        if ((*tag)->end) {
            if (open.empty()) return malformed();
            XmlElement done = std::move(open.back());
            open.pop_back();
            if (open.empty()) return done;
            open.back().children.push_back(std::move(done));
            continue;
        }
        XmlStart& start = (*tag)->start;
        if (++count > k_xml_max_elements)
            return std::unexpected(std::string("the XML file has more than 400000 elements"));
        XmlElement e{.name = start.name,
                     .attributes = std::move(start.attributes),
                     .self_closing = start.self_closing,
                     .children = {},
                     .text = {}};
        if (e.self_closing) {
            if (open.empty()) return e;
            open.back().children.push_back(std::move(e));
            continue;
        }
        if (open.size() >= k_xml_max_depth)
            return std::unexpected(std::string("the XML file nests elements more than 256 deep"));
        const std::string_view after = tags.rest();
        e.text = after.substr(0, after.find('<'));
        open.push_back(std::move(e));
    }
}

std::string xml_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        const std::size_t semi = text.substr(amp + 1, 9).find(';');
        if (semi != std::string_view::npos && reference(text.substr(amp + 1, semi), out)) {
            i = amp + 1 + semi + 1;
            continue;
        }
        out.push_back('&');
        i = amp + 1;
    }
    return out;
}

}  // namespace klv::commands::servers::inventory_import
