#pragma once
// The tolerant XML reader of the connection-manager exports. It is not a general XML parser: it
// reads start and end tags with their attributes and the text right after a start tag, passes
// over comments, processing instructions, CDATA sections and DOCTYPE declarations whole (so no
// entity is ever defined or fetched), never compares the name of an end tag, and bounds the work
// on hostile input (400000 start tags, 256 open elements). A library parser would refuse the
// mismatched end tags and the character reference &#0; that these files may carry, and could not
// hand out attribute values with their NUL characters kept, so this reader is our own.
//
// Tags, names, attribute values and texts are slices of the text given; they never outlive it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klv::commands::servers::inventory_import {

inline constexpr std::string_view k_xml_malformed = "the XML file is malformed";
inline constexpr std::size_t k_xml_max_elements = 400000;
inline constexpr std::size_t k_xml_max_depth = 256;

using XmlAttributes = std::vector<std::pair<std::string_view, std::string_view>>;

// The value of the first attribute named exactly `name` (prefix included), unescaped; empty when
// there is none.
std::string attribute_of(const XmlAttributes& attributes, std::string_view name);

struct XmlStart {
    std::string_view name;     // as written, namespace prefix included
    XmlAttributes attributes;  // raw values, still escaped, in document order
    bool self_closing = false;

    std::string attribute(std::string_view attr) const { return attribute_of(attributes, attr); }
};

struct XmlTag {
    bool end = false;  // an end tag carries nothing
    XmlStart start;
};

// The tags of a text, one at a time. After an error the iteration has ended.
class XmlTags {
  public:
    explicit XmlTags(std::string_view text) : rest_(text) {}
    // A tag, the end of the tags (nullopt), or an error message.
    std::expected<std::optional<XmlTag>, std::string> next();
    // The text after the last tag read.
    std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
};

struct XmlElement {
    std::string_view name;
    XmlAttributes attributes;
    bool self_closing = false;
    std::vector<XmlElement> children;
    std::string_view text;  // raw text after the start tag up to the next '<'

    std::string attribute(std::string_view attr) const { return attribute_of(attributes, attr); }
    // The first child whose local name is exactly `local`.
    const XmlElement* child(std::string_view local) const;
    // Follows `path` through child(); the reached element's text trimmed and unescaped, or empty.
    std::string text_at(std::initializer_list<std::string_view> path) const;
};

// The first complete top-level element of the text, or one of the reader's messages.
std::expected<XmlElement, std::string> xml_document(std::string_view text);

// The part of a tag name after its last ':'.
std::string_view local_name(std::string_view name);

// The text with the five named references and numeric character references replaced; anything
// else that begins with '&' stays as written. A reference to character 0 gives a NUL character.
std::string xml_unescape(std::string_view text);

}  // namespace klv::commands::servers::inventory_import
