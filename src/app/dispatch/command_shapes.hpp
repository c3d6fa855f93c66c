#pragma once
// The page-side shape of every typed command: its arguments and its reply as TypeScript types,
// derived from the handler's own parameter types and the record schemas they use. The build
// writes them into the page's sources (tools/page_types), so a page call that names a command or
// a field the backend does not have fails to type-check.
//
// A record is declared once per form: `Name` as the backend writes it (a missing optional is
// null, a kOmitDefault member may be absent, a kNeverWritten member never appears) and, where it
// differs, `NameIn` as the backend reads it (only kRequired members must be given). A tagged
// union is a TypeScript union of object types, each with its literal tag first. A reply the
// handler writes as free JSON (nlohmann::json) has the type `unknown`: the page checks it itself.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/record.hpp"

namespace klv::dispatch::shapes {

// The named types the command shapes refer to, by name, as TypeScript declarations.
struct Declarations {
    std::map<std::string, std::string> types;
    // Every enumeration's spellings, in declaration order, for the page's choices.
    std::map<std::string, std::vector<std::string>> enum_values;
    // Record names whose declaration is being written (a record that contains itself).
    std::vector<std::string> open;
};

struct CommandShape {
    std::string args;    // an object type
    std::string result;  // a type
};

using Describe = CommandShape (*)(Declarations&);

enum class Form { Written, Read };

template <class T>
std::string type_of(Declarations& d, Form form);

namespace detail {

inline std::string quoted(std::string_view text) {
    return nlohmann::json(text).dump();
}

// A property name as TypeScript accepts it unquoted, else quoted.
inline std::string property(std::string_view name) {
    bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
    for (char c : name)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '$');
    return plain ? std::string(name) : quoted(name);
}

inline std::string array_of(const std::string& element) {
    bool compound = element.find_first_of("|&") != std::string::npos;
    return compound ? "(" + element + ")[]" : element + "[]";
}

template <class T>
std::string record_body(Declarations& d, Form form) {
    std::string body = "{";
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] auto one = [&](const auto& field) {
                using M = std::remove_cvref_t<decltype(std::declval<T>().*(field.member))>;
                if (form == Form::Written && field.never_written()) return;
                bool may_be_absent = form == Form::Read ? !field.required() : field.omit_default();
                std::string type = type_of<M>(d, form);
                // Written, an absent optional with kOmitDefault is left out rather than null.
                if constexpr (records::IsOptional<M>::value)
                    if (form == Form::Written && field.omit_default())
                        type = type_of<typename M::value_type>(d, form);
                body += " " + property(field.name) + (may_be_absent ? "?: " : ": ") + type + ";";
            };
            (one(f), ...);
        },
        records::Schema<T>::fields);
    return body + " }";
}

template <class T>
std::string record_type(Declarations& d, Form form) {
    const std::string base(records::Schema<T>::name);
    for (const auto& open : d.open)
        if (open == base || open == base + "In") return open;
    d.open.push_back(base);
    std::string written = record_body<T>(d, Form::Written);
    d.open.pop_back();
    d.types.emplace(base, "export interface " + base + " " + written);
    if (form == Form::Written) return base;
    d.open.push_back(base + "In");
    std::string read = record_body<T>(d, Form::Read);
    d.open.pop_back();
    if (read == written) return base;
    d.types.emplace(base + "In", "export interface " + base + "In " + read);
    return base + "In";
}

// A union is a TypeScript union of its alternatives' object types, each led by its literal tag,
// so that an object of one alternative must carry what that alternative requires.
template <class V>
std::string union_type(Declarations& d, Form form) {
    using U = records::Union<V>;
    const std::string base(U::name);
    for (const auto& open : d.open)
        if (open == base || open == base + "In") return open;
    auto alternatives = [&]<std::size_t... I>(Form f, std::index_sequence<I...>) {
        std::string text;
        (
            [&] {
                using A = std::variant_alternative_t<I, V>;
                std::string body = record_body<A>(d, f);
                text += (I == 0 ? "" : " | ") + std::string("{ ") + property(U::tag) + ": " +
                        quoted(U::names[I]) + ";" + body.substr(1);
            }(),
            ...);
        return text;
    };
    constexpr auto indices = std::make_index_sequence<records::alternative_count<V>()>{};
    d.open.push_back(base);
    std::string written = alternatives(Form::Written, indices);
    d.open.pop_back();
    d.types.emplace(base, "export type " + base + " = " + written + ";");
    if (form == Form::Written) return base;
    d.open.push_back(base + "In");
    std::string read = alternatives(Form::Read, indices);
    d.open.pop_back();
    if (read == written) return base;
    d.types.emplace(base + "In", "export type " + base + "In = " + read + ";");
    return base + "In";
}

template <class E>
std::string enum_type(Declarations& d) {
    const std::string name(records::Enum<E>::name);
    if (!d.types.contains(name)) {
        std::string text;
        auto& spellings = d.enum_values[name];
        for (const auto& [value, spelling] : records::Enum<E>::values) {
            text += (text.empty() ? "" : " | ") + quoted(spelling);
            spellings.emplace_back(spelling);
        }
        d.types.emplace(name,
                        "export type " + name + " = " + (text.empty() ? "never" : text) + ";");
    }
    return name;
}

}  // namespace detail

template <class T>
std::string type_of(Declarations& d, Form form) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
        return "string";
    else if constexpr (std::is_same_v<T, bool>)
        return "boolean";
    else if constexpr (std::is_arithmetic_v<T>)
        return "number";
    else if constexpr (std::is_same_v<T, nlohmann::json> ||
                       std::is_same_v<T, nlohmann::ordered_json>)
        return "unknown";
    else if constexpr (records::IsOptional<T>::value)
        return type_of<typename T::value_type>(d, form) + " | null";
    else if constexpr (records::IsVector<T>::value)
        return detail::array_of(type_of<typename T::value_type>(d, form));
    else if constexpr (records::IsMap<T>::value)
        return "Record<string, " + type_of<typename T::mapped_type>(d, form) + ">";
    else if constexpr (records::CustomCoded<T>)
        return std::string(records::Custom<T>::page_type);
    else if constexpr (records::Tagged<T>)
        return detail::union_type<T>(d, form);
    else if constexpr (records::Record<T>)
        return detail::record_type<T>(d, form);
    else if constexpr (records::Enumeration<T>)
        return detail::enum_type<T>(d);
    else
        return "unknown";  // written by nlohmann::json's own conversion
}

}  // namespace klv::dispatch::shapes
