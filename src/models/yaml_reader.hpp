#pragma once
// Reading declared records and enumerations from YAML nodes (yaml-cpp), with the same
// declarations as the JSON layer (models/record.hpp).
//
//   YAML::Node doc = YAML::Load(text);
//   auto step = records::read_yaml<RunbookStep>(doc["steps"][0], text, "steps[0]");
//
// The source text is passed alongside the node because yaml-cpp keeps no text for null nodes,
// and a text field takes a plain `null` or `~` as the text it is.
//
// Value rules: a text field takes any scalar's text as written; an optional value is absent for
// a plain empty value, ~, null, Null, NULL or a !!null tag; a boolean is only true/True/TRUE or
// false/False/FALSE written plain; an integer is a plain decimal (no leading zeros) or 0x/0o/0b
// literal within the field's range; a list is a sequence; a record is a mapping (a plain empty
// value is a mapping without keys); an enumeration is a scalar naming a variant or a local tag
// !variant with empty content. Aliases are followed (yaml-cpp resolves them); a merge key is an
// ordinary key.
//
// Errors: "<path>: <message> at line L column C", the path naming the node ("steps[1]",
// "variables.region.type"), left out at the top; the position is the node's, left out when it is
// line 1 column 1.

#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "models/record.hpp"

namespace klv::records {

namespace yaml {

struct Context {
    std::string_view source;
};

[[noreturn]] void fail(const YAML::Node& node, std::string_view path, std::string message);
// Whether the node is one of the null forms.
bool is_null(const YAML::Node& node, const Context& ctx);
// The text of a scalar as written (null forms included).
std::string scalar_text(const YAML::Node& node, const Context& ctx);
// What was found, for "invalid type: ..." messages.
std::string describe(const YAML::Node& node, const Context& ctx);
bool read_bool(const YAML::Node& node, const Context& ctx, std::string_view path);
std::uint64_t read_unsigned(const YAML::Node& node, const Context& ctx, std::string_view path,
                            std::uint64_t max, std::string_view type_name);
std::int64_t read_signed(const YAML::Node& node, const Context& ctx, std::string_view path,
                         std::int64_t min, std::int64_t max, std::string_view type_name);
// The value of a plain integer literal in the field's range (what read_unsigned and read_signed
// accept), absent for any other text.
std::optional<std::uint64_t> plain_unsigned(std::string_view text, std::uint64_t max);
std::optional<std::int64_t> plain_signed(std::string_view text, std::int64_t min, std::int64_t max);
std::string child_path(std::string_view path, std::string_view key);
std::string index_path(std::string_view path, std::size_t index);

template <class T>
void read(const YAML::Node& node, const Context& ctx, std::string_view path, T& out);

template <class E>
E read_enum(const YAML::Node& node, const Context& ctx, std::string_view path) {
    auto names = enum_names<E>();
    auto variant = [&](std::string_view text) -> E {
        for (const auto& [v, spelling] : Enum<E>::values)
            if (spelling == text) return v;
        fail(node, path, unknown_variant(text, names));
    };
    const std::string& tag = node.Tag();
    if (tag.size() > 1 && tag[0] == '!' && tag.rfind("tag:", 0) != 0) {
        E v = variant(std::string_view(tag).substr(1));
        const std::string& content = node.IsScalar() ? node.Scalar() : tag;
        bool empty = node.IsNull() ||
                     (node.IsScalar() && (content.empty() || content == "~" || content == "null" ||
                                          content == "Null" || content == "NULL"));
        if (!empty) fail(node, path, invalid_type(describe(node, ctx), "unit variant"));
        return v;
    }
    if (node.IsMap() || node.IsSequence())
        fail(node, path, invalid_type(describe(node, ctx), "a YAML tag starting with '!'"));
    return variant(scalar_text(node, ctx));
}

template <class R>
void read_record(const YAML::Node& node, const Context& ctx, std::string_view path, R& out) {
    if (!node.IsMap() && !node.IsNull() && node.IsDefined())
        fail(node, path, invalid_type(describe(node, ctx), expectation<R>()));
    std::bitset<64> seen;
    if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
            std::string sub = child_path(path, key);
            bool matched = with_field<R>(key, [&](const auto& f, std::size_t i) {
                if (seen.test(i)) fail(it->first, path, duplicate_field(f.name));
                seen.set(i);
                read(it->second, ctx, sub, out.*(f.member));
            });
            if (!matched && deny_unknown<R>()) {
                auto names = field_names<R>();
                fail(it->first, path, unknown_field(key, names));
            }
        }
    }
    for_each_field<R>([&](const auto& f, std::size_t i) {
        if (f.required() && !seen.test(i)) fail(node, path, missing_field(f.name));
    });
}

template <class T>
void read(const YAML::Node& node, const Context& ctx, std::string_view path, T& out) {
    if constexpr (IsOptional<T>::value) {
        if (!node.IsDefined() || is_null(node, ctx)) {
            out.reset();
        } else {
            typename T::value_type inner{};
            read(node, ctx, path, inner);
            out = std::move(inner);
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (node.IsMap() || node.IsSequence())
            fail(node, path, invalid_type(describe(node, ctx), "a string"));
        out = scalar_text(node, ctx);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = read_bool(node, ctx, path);
    } else if constexpr (Enumeration<T>) {
        out = read_enum<T>(node, ctx, path);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        out = static_cast<T>(
            read_unsigned(node, ctx, path, std::numeric_limits<T>::max(), integer_name<T>()));
    } else if constexpr (std::is_integral_v<T>) {
        out = static_cast<T>(read_signed(node, ctx, path, std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max(), integer_name<T>()));
    } else if constexpr (IsVector<T>::value) {
        out.clear();
        if (!node.IsDefined() || node.IsNull()) return;
        if (!node.IsSequence()) fail(node, path, invalid_type(describe(node, ctx), "a sequence"));
        std::size_t i = 0;
        for (const auto& item : node) {
            typename T::value_type v{};
            read(item, ctx, index_path(path, i++), v);
            out.push_back(std::move(v));
        }
    } else if constexpr (Record<T>) {
        read_record(node, ctx, path, out);
    } else {
        static_assert(sizeof(T) == 0, "no YAML reader for this type");
    }
}

}  // namespace yaml

// Reads one node as T; `source` is the text the node was loaded from.
template <class T>
Result<T> read_yaml(const YAML::Node& node, std::string_view source, std::string_view path = {}) {
    try {
        T out{};
        yaml::read(node, yaml::Context{source}, path, out);
        return out;
    } catch (ReadFailure& f) {
        return std::unexpected(Error(std::move(f.message)));
    } catch (const YAML::Exception& e) {
        return std::unexpected(Error(e.what()));
    }
}

}  // namespace klv::records
