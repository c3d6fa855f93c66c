#pragma once
// The record layer: one declaration per record gives its JSON writer and its readers.
//
// Declaring a record
//   struct EnvVar { std::string name; std::string value; };
//   template <> struct klv::records::Schema<EnvVar> {
//       static constexpr std::string_view name = "EnvVar";   // "struct EnvVar" in messages
//       static constexpr bool deny_unknown = false;          // optional, default false
//       static constexpr bool allow_array = true;            // optional, default true
//       static constexpr auto fields = std::tuple{
//           records::field("name", &EnvVar::name, records::kRequired),
//           records::field("value", &EnvVar::value, records::kRequired)};
//   };
//   - Fields are listed in record order: that is the member order written, the element order of
//     the array form and the order in which missing required members are reported.
//   - The JSON name is the first argument; it is matched exactly, case included.
//   - The default of a field is the value of that member in a default-constructed record: a
//     missing member keeps it. kRequired makes a missing member an error ("missing field `x`").
//   - A std::optional<T> member is optional: null reads as absent and absent is written as null,
//     unless the field carries kOmitDefault, which leaves the member out whenever it equals the
//     default (absent optionals, false flags, empty lists, a default enumeration value).
//   - kNeverWritten: read, but never written (a one-time secret).
//   - kFloat: a floating-point member (also inside an optional or a list) writes a whole value
//     with ".0" (30.0; 85.5 stays 85.5), for records whose JSON form shows numbers so.
//   - deny_unknown refuses members with other names ("unknown field `x`, expected ..."); without
//     it they are skipped with their values, whatever they hold.
//   - A member name given twice is refused ("duplicate field `x`"), also from text, where the
//     duplicate is seen while parsing.
//   - The array form "[v0, v1, ...]" takes the fields in order; it may stop early only where the
//     remaining fields are not required ("invalid length N, expected struct X with M elements").
//
// Declaring an enumeration (read from a string or from {"spelling": null}, written as a string)
//   template <> struct klv::records::Enum<Parity> {
//       static constexpr std::string_view name = "SerialParity";
//       static constexpr std::array values = {std::pair{Parity::none, std::string_view("none")},
//       ...};
//       // optional: every unknown spelling reads as this value instead of failing
//       static constexpr Parity fallback = Parity::unsupported;
//   };
//
// Declaring an internally tagged variant (one object: the tag member names the alternative)
//   using Shape = std::variant<Circle, Square>;                 // each a declared record
//   template <> struct klv::records::Union<Shape> {
//       static constexpr std::string_view name = "Shape";       // "internally tagged enum Shape"
//       static constexpr std::string_view tag = "t";
//       static constexpr std::array names = {std::string_view("circle"),
//                                            std::string_view("square")};  // per alternative
//   };
//   - Written as the alternative's record with the tag first: {"t":"circle","r":1}.
//   - Read: the whole object is taken first, so the tag may stand anywhere (its syntax is
//     checked and a repeated tag refused while parsing); then, at the end of the object,
//     "missing field `t`", "invalid type: <found>, expected variant identifier" for a tag that
//     is not a string, "unknown variant `x`, expected ..." listing the names in declared order;
//     then the object is read as that alternative by its own rules (required fields, "duplicate
//     field `x`", unknown members skipped unless the alternative denies them), the tag passed
//     over. There is no array form. An alternative has no field named like the tag.
//   - `static constexpr std::string_view error_name = "Other";` names it in its invalid-type
//     error ("internally tagged enum Other") where that differs from the page's type name.
//   - `static constexpr std::size_t fallback = i;` makes the set of tags open: a tag naming no
//     other alternative (or naming alternative i) reads as alternative i, default-constructed,
//     its members skipped unread.
//
// Field types: std::string, bool, the fixed-width integers, double and float, std::optional<T>,
// std::vector<T>, std::map<std::string, T> (written in key order), nlohmann::json, declared
// enumerations, declared records and declared unions, nested freely.
//   - double and float read any JSON number, integers too. A double refuses what it cannot hold
//     ("invalid value: floating point `1e400`, expected f64"); a float takes a value beyond its
//     range as infinity. A literal too close to zero reads as 0. They are written in the shortest
//     form that reads back the same (1.0 as 1, 0.1f as 0.1), a non-finite value as null.
//
// Reading and writing
//   records::write(value) -> std::string     compact JSON, byte-exact and stable; cannot fail
//   records::write_to(out, value)            appends to a string
//   records::to_value(value) -> nlohmann::json
//   records::read<T>(text)                   from JSON text (std::string_view)
//   records::read<T>(bytes)                  from bytes (std::span<const std::byte>)
//   records::read<T>(json)                   from an already parsed nlohmann::json value
//   records::read_arg<T>(args, "input", "server_save")  a command argument
//   records::read_arg_text<T>(args_text, ...)  the same from the argument object's text
// The readers give klv::Result<T>. The error's message is the reader's text in the forms
// "missing field `x`", "duplicate field `x`", "unknown field `x`, expected ...",
// "unknown variant `x`, expected ...", "invalid type: <found>, expected <what>",
// "invalid value: integer `n`, expected u16", "invalid length N, expected ...",
// "number out of range" (a literal beyond a double's range read as an integer or free JSON),
// "trailing characters"; read from text or bytes it is followed by " at line L column C".
// read_arg gives "invalid args `<name>` for command `<cmd>`: <message>".
// Differences that come from the input itself: a parsed value cannot hold a member twice (use the
// text readers where that must be refused), and an array form with too many values is
// "trailing characters" from text but "invalid length N, expected fewer elements in array" from a
// parsed value. Text nested deeper than 128 levels is refused ("recursion limit exceeded"). The
// writer turns bytes that are not UTF-8 into U+FFFD, so that its output is always JSON text.
// YAML: records::read_yaml in models/yaml_reader.hpp uses the same declarations.
//
// Module klv_models (src/models/): the record layer (`records::Schema`/`Enum`/`Union`, JSON read
// and write, `write_to` appending to any output string, a wiping one included, YAML read), the
// shared records (Server, ServerInput with `ftp_only` and `address_text`, the user@host:port a
// server is reached at, its FTP port for one reached only over FTP, SshOptions, SshProxy,
// ExternalSecret, ConsoleOptions, appearance and links, Runbook records, StepResult, CommandOutput
// and snippets, Tunnel, RemoteFile and RemoteStat, `incidents::IncidentEvent` with its JSON form,
// with the listing order `sort_listing` by full Unicode lower case) with their checks, record
// redaction, `environment::is_production` (the one production reading every gate uses: trimmed,
// ASCII case ignored), `anydesk_adapter::validate_target` (server save checks the AnyDesk ID with
// it), and `vpn::validate_profile` (below the VPN module, for the SSH-options check); the record
// layer reads and writes doubles and floats (any JSON number in, the shortest form out, non-finite
// as null, `kFloat` for a whole value written as 30.0) and internally tagged variants.

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <cfloat>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace klv::records {

// ---- declarations --------------------------------------------------------------------------

template <class T>
struct Schema;  // specialised per record
template <class T>
struct Enum;  // specialised per enumeration
template <class V>
struct Union;  // specialised per internally tagged std::variant of records
// A type with a reader and a writer of its own: `expectation` (its name in "invalid type"
// messages), `template <class C> static void read(C& cursor, T& out)` and
// `static void write(std::string& out, const T& value)`, and `page_type`, its TypeScript type.
template <class T>
struct Custom;

// How deeply arrays and objects may nest in a text the readers take (the outermost value is level
// 1); deeper text is refused with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;
// True when arrays and objects in `value` nest more than `levels` deep (a scalar has depth 0, an
// empty array 1). Walks without recursion and stops as soon as it knows.
bool nested_deeper_than(const nlohmann::json& value, std::size_t levels);

inline constexpr unsigned kRequired = 1;
inline constexpr unsigned kOmitDefault = 2;
inline constexpr unsigned kNeverWritten = 4;  // read, but left out of every written form
inline constexpr unsigned kFloat = 8;         // a whole floating-point value is written as 30.0

template <class R, class M>
struct Field {
    std::string_view name;
    M R::*member;
    unsigned flags;
    constexpr bool required() const { return (flags & kRequired) != 0; }
    constexpr bool omit_default() const { return (flags & kOmitDefault) != 0; }
    constexpr bool never_written() const { return (flags & kNeverWritten) != 0; }
    constexpr bool whole_with_point() const { return (flags & kFloat) != 0; }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, unsigned flags = 0) {
    return Field<R, M>{name, member, flags};
}

template <class T>
concept Record = requires {
    Schema<T>::fields;
};
template <class T>
concept Enumeration = requires {
    Enum<T>::values;
};
template <class T>
concept CustomCoded = requires {
    Custom<T>::expectation;
};
template <class T>
concept Tagged = requires {
    Union<T>::tag;
    Union<T>::names;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr bool deny_unknown() {
    if constexpr (requires { Schema<T>::deny_unknown; })
        return Schema<T>::deny_unknown;
    else
        return false;
}
template <class T>
constexpr bool allow_array() {
    if constexpr (requires { Schema<T>::allow_array; })
        return Schema<T>::allow_array;
    else
        return true;
}
template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
}

// ---- messages ------------------------------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; with no names at all, `none`.
std::string expected_list(std::span<const std::string_view> names, std::string_view none);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string struct_expectation(std::string_view record_name);  // "struct X"
// A text as messages quote it: in double quotes, with quotes, backslashes and control
// characters escaped ("a\"b", "\n", "\u{1b}").
std::string quote_text(std::string_view text);

// The reader failure inside the layer; the public read functions turn it into a klv::Error.
struct ReadFailure {
    std::string message;
};
[[noreturn]] void fail_read(std::string message);

// Integer type names as the messages spell them ("u16", "i64", ...).
template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else
        return "i64";
}

// ---- cursors -------------------------------------------------------------------------------

enum class Token { Null, Bool, Number, String, Object, Array };

struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;  // negative values only
    double f = 0;
    // A literal beyond the range of a double (read only where asked for): f is an infinity and
    // `literal` the text as written.
    bool overflow = false;
    std::string_view literal;
};
std::string describe_number(const Number& n);  // "integer `5`", "floating point `1.5`"

// Reads JSON text as a stream of tokens, checking the syntax as it goes, so that a member given
// twice is seen although no parsed value could keep both.
class TextCursor {
  public:
    explicit TextCursor(std::string_view text) : text_(text) {}

    Token peek();
    void null();
    bool boolean();
    // A literal beyond the range of a double is "number out of range" unless `overflow_ok`.
    Number number(bool overflow_ok = false);
    void string(std::string& out);
    void begin_object();
    // Reads the next member name into `key`, or returns false at the end of the object.
    bool next_key(std::string_view& key);
    void begin_array();
    bool next_element();
    // Right after begin_array: how many elements the array holds, from a scan that allocates
    // nothing; 0 when the count would reserve more than 8 bytes per byte of remaining text.
    std::size_t count_hint(std::size_t element_size) const;
    void skip();
    // What the next value is, as "invalid type" messages name it, consuming the value.
    std::string describe_next();
    // "invalid type: <what the next value is>, expected <what>", consuming the value.
    [[noreturn]] void fail_type(std::string_view expected);
    [[noreturn]] void fail(std::string message) const;
    // A failure about the member name just read, placed right after the name.
    [[noreturn]] void fail_key(std::string message) const;
    // After the top value: only white space may follow.
    void finish();
    // Reading a value twice: mark() before it, read it to its end, then rewind(mark).
    std::size_t mark() const { return pos_; }
    void rewind(std::size_t mark);

  private:
    void skip_ws();
    [[noreturn]] void syntax(std::string_view what) const;
    void parse_string(std::string& out);
    std::string_view parse_key();
    void enter();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t key_end_ = 0;
    std::size_t depth_ = 0;
    struct Frame {
        bool first = true;
    };
    std::vector<Frame> frames_;
    std::string key_buf_;
};

// Walks an already parsed value with the same interface.
class ValueCursor {
  public:
    explicit ValueCursor(const nlohmann::json& root) : cur_(&root) {}

    Token peek();
    void null() {}
    bool boolean() { return cur_->get<bool>(); }
    Number number(bool overflow_ok = false);
    void string(std::string& out) { out = cur_->get_ref<const std::string&>(); }
    void begin_object();
    bool next_key(std::string_view& key);
    void begin_array();
    bool next_element();
    std::size_t count_hint(std::size_t) const { return frames_.back().container->size(); }
    void skip() {}
    std::string describe_next();
    [[noreturn]] void fail_type(std::string_view expected);
    [[noreturn]] void fail(std::string message) const;
    [[noreturn]] void fail_key(std::string message) const { fail(std::move(message)); }
    void finish() {}
    // Too many elements in an array form.
    [[noreturn]] void fail_too_long();
    // A value read to its end leaves the cursor on it again.
    std::size_t mark() const { return 0; }
    void rewind(std::size_t) {}
    const nlohmann::json& current() const { return *cur_; }

  private:
    struct Frame {
        const nlohmann::json* container;
        nlohmann::json::const_iterator it;
        std::size_t index = 0;
    };
    const nlohmann::json* cur_;
    std::vector<Frame> frames_;
};

// ---- reading -------------------------------------------------------------------------------

template <class T, class C>
void read_value(C& c, T& out);

template <class F>
constexpr std::string_view float_name() {
    return std::is_same_v<F, float> ? "f32" : "f64";
}

// The name a union's invalid-type error gives it: `error_name` where the words the command's
// callers read differ from the name the page's types use, else `name`.
template <class T>
constexpr std::string_view union_error_name() {
    if constexpr (requires { Union<T>::error_name; })
        return Union<T>::error_name;
    else
        return Union<T>::name;
}

template <class T>
std::string expectation() {
    if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (Enumeration<T>)
        return "enum " + std::string(Enum<T>::name);
    else if constexpr (CustomCoded<T>)
        return std::string(Custom<T>::expectation);
    else if constexpr (Tagged<T>)
        return "internally tagged enum " + std::string(union_error_name<T>());
    else if constexpr (std::is_floating_point_v<T>)
        return std::string(float_name<T>());
    else if constexpr (std::is_integral_v<T>)
        return std::string(integer_name<T>());
    else if constexpr (IsOptional<T>::value)
        return expectation<typename T::value_type>();
    else if constexpr (IsVector<T>::value)
        return "a sequence";
    else if constexpr (IsMap<T>::value)
        return "a map";
    else if constexpr (Record<T>)
        return struct_expectation(Schema<T>::name);
    else
        return "any valid JSON value";
}

template <class I, class C>
I read_integer(C& c) {
    if (c.peek() != Token::Number) c.fail_type(integer_name<I>());
    Number n = c.number();
    using Lim = std::numeric_limits<I>;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u <= static_cast<std::uint64_t>(Lim::max())) return static_cast<I>(n.u);
            break;
        case Number::Kind::Signed:
            if constexpr (std::is_signed_v<I>) {
                if (n.i >= static_cast<std::int64_t>(Lim::min())) return static_cast<I>(n.i);
            }
            break;
        case Number::Kind::Float:
            c.fail(invalid_type(describe_number(n), integer_name<I>()));
    }
    c.fail("invalid value: " + describe_number(n) + ", expected " + std::string(integer_name<I>()));
}

// Any JSON number, integers too. A double refuses what it cannot hold; a float takes a value
// beyond its range as the infinity of that sign, as a conversion to float rounds it.
template <class F, class C>
F read_float(C& c) {
    if (c.peek() != Token::Number) c.fail_type(float_name<F>());
    Number n = c.number(true);
    double v = n.kind == Number::Kind::Unsigned ? static_cast<double>(n.u)
               : n.kind == Number::Kind::Signed ? static_cast<double>(n.i)
                                                : n.f;
    if (std::isnan(v) || (std::is_same_v<F, double> && std::isinf(v)))
        c.fail("invalid value: " + describe_number(n) + ", expected " +
               std::string(float_name<F>()));
    if constexpr (std::is_same_v<F, float>) {
        // Rounded to nearest, a double from the largest float's half step up becomes infinity.
        constexpr double kRoundsToInfinity = 0x1.ffffffp127;
        if (std::fabs(v) >= kRoundsToInfinity)
            return v < 0 ? -std::numeric_limits<float>::infinity()
                         : std::numeric_limits<float>::infinity();
        return static_cast<float>(
            std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
    } else {
        return static_cast<F>(v);
    }
}

template <class E>
std::vector<std::string_view> enum_names() {
    std::vector<std::string_view> names;
    for (const auto& [v, s] : Enum<E>::values)
        names.push_back(s);
    return names;
}

template <class E>
std::optional<E> enum_from_spelling(std::string_view s) {
    for (const auto& [v, spelling] : Enum<E>::values)
        if (spelling == s) return v;
    if constexpr (requires { Enum<E>::fallback; }) return Enum<E>::fallback;
    return std::nullopt;
}

template <class E>
std::string_view enum_spelling(E value) {
    for (const auto& [v, spelling] : Enum<E>::values)
        if (v == value) return spelling;
    return {};
}

template <class E, class C>
E read_enum(C& c) {
    std::string text;
    Token t = c.peek();
    if (t == Token::String) {
        c.string(text);
        if (auto v = enum_from_spelling<E>(text)) return *v;
        auto names = enum_names<E>();
        c.fail(unknown_variant(text, names));
    }
    if (t == Token::Object) {
        c.begin_object();
        std::string_view key;
        if (!c.next_key(key)) c.fail(invalid_type("map", expectation<E>()));
        text.assign(key);
        auto v = enum_from_spelling<E>(text);
        if (!v) {
            auto names = enum_names<E>();
            c.fail(unknown_variant(text, names));
        }
        if (c.peek() != Token::Null) c.fail_type("unit variant");
        c.null();
        if (c.next_key(key)) c.fail(invalid_type("map", expectation<E>()));
        return *v;
    }
    c.fail_type(expectation<E>());
}

template <class R, class F>
void for_each_field(F&& fn) {
    std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            ((fn(f, i), ++i), ...);
        },
        Schema<R>::fields);
}

// Calls fn(field, index) for the field named `key`; false when there is none.
template <class R, class F>
bool with_field(std::string_view key, F&& fn) {
    bool found = false;
    std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            ((found = found || (f.name == key ? (fn(f, i), true) : false), ++i), ...);
        },
        Schema<R>::fields);
    return found;
}

template <class R>
std::vector<std::string_view> field_names() {
    std::vector<std::string_view> names;
    for_each_field<R>([&](const auto& f, std::size_t) { names.push_back(f.name); });
    return names;
}

template <class R>
std::string array_expectation() {
    return struct_expectation(Schema<R>::name) + " with " + std::to_string(field_count<R>()) +
           " elements";
}

// `tag`: the tag member of an internally tagged variant, which the record itself passes over.
template <class R, class C>
void read_record(C& c, R& out, std::string_view tag = {}) {
    static_assert(field_count<R>() <= 64);
    Token t = c.peek();
    if (t == Token::Object) {
        c.begin_object();
        std::bitset<64> seen;
        std::string_view key;
        while (c.next_key(key)) {
            if (!tag.empty() && key == tag) {
                c.skip();
                continue;
            }
            bool matched = with_field<R>(key, [&](const auto& f, std::size_t i) {
                if (seen.test(i)) c.fail_key(duplicate_field(f.name));
                seen.set(i);
                read_value(c, out.*(f.member));
            });
            if (!matched) {
                if constexpr (deny_unknown<R>()) {
                    auto names = field_names<R>();
                    c.fail_key(unknown_field(key, names));
                }
                c.skip();
            }
        }
        for_each_field<R>([&](const auto& f, std::size_t i) {
            if (f.required() && !seen.test(i)) c.fail(missing_field(f.name));
        });
        return;
    }
    if (t == Token::Array && allow_array<R>()) {
        c.begin_array();
        bool more = true;
        for_each_field<R>([&](const auto& f, std::size_t i) {
            more = more && c.next_element();
            if (more)
                read_value(c, out.*(f.member));
            else if (f.required())
                c.fail(invalid_length(i, array_expectation<R>()));
        });
        if (more && c.next_element()) {
            if constexpr (std::is_same_v<C, ValueCursor>)
                c.fail_too_long();
            else
                c.fail("trailing characters");
        }
        return;
    }
    c.fail_type(expectation<R>());
}

template <class C>
void read_json_value(C& c, nlohmann::json& out);

template <class V>
constexpr std::size_t alternative_count() {
    static_assert(Union<V>::names.size() == std::variant_size_v<V>,
                  "a union names every alternative of its variant");
    return std::variant_size_v<V>;
}

// Calls fn on the alternative `index` of `out`, constructed in place.
template <class V, class F, std::size_t... I>
void emplace_alternative(V& out, std::size_t index, F&& fn, std::index_sequence<I...>) {
    ((index == I ? (fn(out.template emplace<I>()), 0) : 0), ...);
}

// An internally tagged variant: the whole object is read once to find the tag wherever it stands
// (its syntax checked and a repeated tag refused on the way), then again as that alternative.
template <class V, class C>
void read_union(C& c, V& out) {
    constexpr std::string_view tag = Union<V>::tag;
    if (c.peek() != Token::Object) c.fail_type(expectation<V>());
    const std::size_t start = c.mark();
    c.begin_object();
    bool seen = false;
    std::string name;
    std::string found;  // what the tag holds when it is not a string
    std::string_view key;
    while (c.next_key(key)) {
        if (key != tag) {
            c.skip();
            continue;
        }
        if (seen) c.fail_key(duplicate_field(tag));
        seen = true;
        if (c.peek() == Token::String)
            c.string(name);
        else
            found = c.describe_next();
    }
    if (!seen) c.fail(missing_field(tag));
    if (!found.empty()) c.fail(invalid_type(found, "variant identifier"));
    const auto& names = Union<V>::names;
    std::size_t index = 0;
    while (index < alternative_count<V>() && names[index] != name)
        ++index;
    if constexpr (requires { Union<V>::fallback; }) {
        // An open set of tags: any other one selects the fallback, whose fields are not read.
        if (index == alternative_count<V>() || index == Union<V>::fallback) {
            out.template emplace<Union<V>::fallback>();
            return;
        }
    }
    if (index == alternative_count<V>()) {
        std::vector<std::string_view> list(names.begin(), names.end());
        c.fail(unknown_variant(name, list));
    }
    c.rewind(start);
    emplace_alternative(
        out, index,
        [&](auto& alternative) {
            static_assert(Record<std::remove_cvref_t<decltype(alternative)>>,
                          "each alternative of a union is a declared record");
            read_record(c, alternative, tag);
        },
        std::make_index_sequence<std::variant_size_v<V>>{});
}

// Lists of records are sized before they are filled (from a quick scan of the text, or the
// parsed array's size), so that reading never holds a list and its grown copy at once.
template <class V, class C>
void read_sequence(C& c, V& out) {
    using Item = typename V::value_type;
    out.clear();
    if constexpr (Record<Item>) out.reserve(c.count_hint(sizeof(Item)));
    while (c.next_element()) {
        Item item{};
        read_value(c, item);
        out.push_back(std::move(item));
    }
}

template <class T, class C>
void read_value(C& c, T& out) {
    if constexpr (IsOptional<T>::value) {
        if (c.peek() == Token::Null) {
            c.null();
            out.reset();
        } else {
            typename T::value_type inner{};
            read_value(c, inner);
            out = std::move(inner);
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (c.peek() != Token::String) c.fail_type("a string");
        c.string(out);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (c.peek() != Token::Bool) c.fail_type("a boolean");
        out = c.boolean();
    } else if constexpr (Enumeration<T>) {
        out = read_enum<T>(c);
    } else if constexpr (std::is_floating_point_v<T>) {
        out = read_float<T>(c);
    } else if constexpr (std::is_integral_v<T>) {
        out = read_integer<T>(c);
    } else if constexpr (IsVector<T>::value) {
        if (c.peek() != Token::Array) c.fail_type("a sequence");
        c.begin_array();
        read_sequence(c, out);
    } else if constexpr (IsMap<T>::value) {
        if (c.peek() != Token::Object) c.fail_type("a map");
        c.begin_object();
        out.clear();
        std::string_view key;
        while (c.next_key(key)) {
            std::string k(key);
            typename T::mapped_type item{};
            read_value(c, item);
            out.insert_or_assign(std::move(k), std::move(item));
        }
    } else if constexpr (CustomCoded<T>) {
        Custom<T>::read(c, out);
    } else if constexpr (Tagged<T>) {
        read_union(c, out);
    } else if constexpr (Record<T>) {
        read_record(c, out);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        read_json_value(c, out);
    } else {
        static_assert(sizeof(T) == 0, "no reader for this type");
    }
}

template <class C>
void read_json_value(C& c, nlohmann::json& out) {
    switch (c.peek()) {
        case Token::Null:
            c.null();
            out = nullptr;
            return;
        case Token::Bool:
            out = c.boolean();
            return;
        case Token::Number: {
            Number n = c.number();
            if (n.kind == Number::Kind::Unsigned)
                out = n.u;
            else if (n.kind == Number::Kind::Signed)
                out = n.i;
            else
                out = n.f;
            return;
        }
        case Token::String: {
            std::string s;
            c.string(s);
            out = std::move(s);
            return;
        }
        case Token::Array: {
            out = nlohmann::json::array();
            c.begin_array();
            while (c.next_element()) {
                nlohmann::json item;
                read_json_value(c, item);
                out.push_back(std::move(item));
            }
            return;
        }
        case Token::Object: {
            out = nlohmann::json::object();
            c.begin_object();
            std::string_view key;
            while (c.next_key(key)) {
                std::string k(key);
                nlohmann::json item;
                read_json_value(c, item);
                out[k] = std::move(item);
            }
            return;
        }
    }
}

template <class T>
Result<T> read(std::string_view text) {
    try {
        TextCursor c(text);
        T out{};
        read_value(c, out);
        c.finish();
        return out;
    } catch (ReadFailure& f) {
        return std::unexpected(Error(std::move(f.message)));
    }
}

template <class T>
Result<T> read(std::span<const std::byte> bytes) {
    return read<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A template on the value type, so that a text never converts to a JSON string value here.
template <class T, class J>
requires std::same_as<J, nlohmann::json> Result<T> read(const J& value) {
    try {
        ValueCursor c(value);
        T out{};
        read_value(c, out);
        return out;
    } catch (ReadFailure& f) {
        return std::unexpected(Error(std::move(f.message)));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error(e.what()));
    }
}

std::string invalid_args(std::string_view name, std::string_view command, std::string_view message);

// One named argument of a command's argument object.
template <class T>
Result<T> read_arg(const nlohmann::json& args, std::string_view name, std::string_view command) {
    auto it = args.is_object() ? args.find(name) : args.end();
    if (!args.is_object() || it == args.end()) {
        if constexpr (IsOptional<T>::value) {
            if (args.is_object()) return T{};
        }
        return std::unexpected(Error(invalid_args(
            name, command,
            "command " + std::string(command) + " missing required key " + std::string(name))));
    }
    auto r = read<T>(static_cast<const nlohmann::json&>(*it));
    if (!r) return std::unexpected(Error(invalid_args(name, command, r.error().message())));
    return r;
}

// The same from the argument object's text, so that a member given twice is seen.
template <class T>
Result<T> read_arg_text(std::string_view args, std::string_view name, std::string_view command) {
    try {
        TextCursor c(args);
        std::optional<T> found;
        if (c.peek() != Token::Object) c.fail_type("a map");
        c.begin_object();
        std::string_view key;
        while (c.next_key(key)) {
            if (key != name) {
                c.skip();
                continue;
            }
            if (found) c.fail_key(duplicate_field(name));
            T value{};
            read_value(c, value);
            found = std::move(value);
        }
        c.finish();
        if (found) return std::move(*found);
        if constexpr (IsOptional<T>::value) return T{};
        return std::unexpected(Error(invalid_args(
            name, command,
            "command " + std::string(command) + " missing required key " + std::string(name))));
    } catch (ReadFailure& f) {
        return std::unexpected(Error(invalid_args(name, command, f.message)));
    }
}

// ---- writing -------------------------------------------------------------------------------
// Every writer appends to an output string of the caller's choosing (`Out`: std::string, or a
// string whose allocator wipes what it frees, for records that hold secrets), so a record is
// written straight into its final buffer and no copy of its text is left behind.

void write_string(std::string& out, std::string_view s);
// The shortest form that reads back the same (1.0 as 1), with ".0" after a whole value when
// `whole_with_point`; JSON has no NaN or infinity, so those are null.
void write_number(std::string& out, double v, bool whole_with_point);
void write_number(std::string& out, float v, bool whole_with_point);

// A JSON string: quotes, backslashes and the controls escaped, everything else (0x7F, "/",
// U+2028 and the rest of Unicode) as it is; bytes that are not UTF-8 become U+FFFD.
template <class Out>
void escape_string(Out& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // A long text takes its room at once, with a margin for the rest of the record, so that a
    // record holding one is not copied into ever larger buffers while it is written (and the
    // page's event call still fits around it).
    constexpr std::size_t kLong = 64 * 1024;
    if (s.size() >= kLong && out.capacity() - out.size() < s.size() + 2)
        out.reserve(std::max(out.size() + s.size() + s.size() / 16 + 4096, 2 * out.capacity()));
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A text from a stored row may hold bytes that are not UTF-8; JSON text must be, so
            // each malformed byte is written as U+FFFD.
            std::size_t len = klv::utf8::sequence_length(s, i);
            if (len != 0) {
                i += len - 1;
                continue;
            }
            out.append(s.data() + run, i - run);
            out.append("\xEF\xBF\xBD");
            run = i + 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

template <class Out>
void write_string(Out& out, std::string_view s) {
    escape_string(out, s);
}

template <class Out, class F>
requires std::is_floating_point_v<F>
void write_number(Out& out, F v, bool whole_with_point) {
    std::string text;
    write_number(text, v, whole_with_point);
    out.append(text.data(), text.size());
}

template <class Out, class T>
void write_to(Out& out, const T& v);

// A member's value, with the field's number form (kFloat) reaching floating-point values inside
// optionals and lists.
template <class Out, class T>
void write_member(Out& out, const T& v, bool whole_with_point) {
    if constexpr (std::is_floating_point_v<T>) {
        write_number(out, v, whole_with_point);
    } else if constexpr (IsOptional<T>::value) {
        if (v)
            write_member(out, *v, whole_with_point);
        else
            out.append("null");
    } else if constexpr (IsVector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out.push_back(',');
            first = false;
            write_member(out, item, whole_with_point);
        }
        out.push_back(']');
    } else {
        write_to(out, v);
    }
}

// `tag`, `tag_value`: an alternative of an internally tagged variant starts with its tag.
template <class Out, class R>
void write_record(Out& out, const R& r, std::string_view tag = {},
                  std::string_view tag_value = {}) {
    [[maybe_unused]] static const R defaults{};
    out.push_back('{');
    bool first = true;
    if (!tag.empty()) {
        write_string(out, tag);
        out.push_back(':');
        write_string(out, tag_value);
        first = false;
    }
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& value = r.*(f.member);
                    if (f.never_written()) return;
                    if (f.omit_default() && value == defaults.*(f.member)) return;
                    if (!first) out.push_back(',');
                    first = false;
                    out.push_back('"');
                    out.append(f.name.data(), f.name.size());
                    out.append("\":");
                    write_member(out, value, f.whole_with_point());
                }(),
                ...);
        },
        Schema<R>::fields);
    out.push_back('}');
}

template <class Out, class T>
void write_to(Out& out, const T& v) {
    if constexpr (IsOptional<T>::value) {
        if (v)
            write_to(out, *v);
        else
            out.append("null");
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        write_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (Enumeration<T>) {
        write_string(out, enum_spelling(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        write_number(out, v, false);
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, static_cast<std::size_t>(res.ptr - buf));
    } else if constexpr (IsVector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out.push_back(',');
            first = false;
            write_to(out, item);
        }
        out.push_back(']');
    } else if constexpr (IsMap<T>::value) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, item] : v) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, k);
            out.push_back(':');
            write_to(out, item);
        }
        out.push_back('}');
    } else if constexpr (CustomCoded<T>) {
        Custom<T>::write(out, v);
    } else if constexpr (Tagged<T>) {
        (void)alternative_count<T>();
        std::visit(
            [&](const auto& alternative) {
                write_record(out, alternative, Union<T>::tag, Union<T>::names[v.index()]);
            },
            v);
    } else if constexpr (Record<T>) {
        write_record(out, v);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        const std::string text = v.dump();
        out.append(text.data(), text.size());
    } else {
        static_assert(sizeof(T) == 0, "no writer for this type");
    }
}

template <class T>
std::string write(const T& v) {
    std::string out;
    write_to(out, v);
    return out;
}

// The written form as a parsed value (whose objects keep their members in name order).
template <class T>
nlohmann::json to_value(const T& v) {
    return nlohmann::json::parse(write(v));
}

}  // namespace klv::records
