// The record layer itself, on a small record that uses every kind of field.
#include "models/record.hpp"

#include <gtest/gtest.h>

namespace {

enum class Color { red, green, blue };

struct Inner {
    std::string label;
    bool on = false;
    bool operator==(const Inner&) const = default;
};

struct Sample {
    std::string name;
    std::uint16_t port = 22;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::optional<Color> color;
    std::optional<Inner> inner;
    std::int32_t delta = 0;
    bool flag = false;
    bool operator==(const Sample&) const = default;
};

struct Strict {
    std::string a;
    std::optional<std::uint8_t> b;
    bool operator==(const Strict&) const = default;
};

}  // namespace

template <>
struct klv::records::Enum<Color> {
    static constexpr std::string_view name = "Color";
    static constexpr std::array values = {std::pair{Color::red, std::string_view("red")},
                                          std::pair{Color::green, std::string_view("green")},
                                          std::pair{Color::blue, std::string_view("blue")}};
};
template <>
struct klv::records::Schema<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields =
        std::tuple{field("label", &Inner::label, kRequired), field("on", &Inner::on, kOmitDefault)};
};
template <>
struct klv::records::Schema<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::tuple{field("name", &Sample::name, kRequired),
                                              field("port", &Sample::port),
                                              field("note", &Sample::note),
                                              field("tags", &Sample::tags),
                                              field("color", &Sample::color),
                                              field("inner", &Sample::inner, kOmitDefault),
                                              field("delta", &Sample::delta),
                                              field("flag", &Sample::flag, kRequired)};
};
template <>
struct klv::records::Schema<Strict> {
    static constexpr std::string_view name = "Strict";
    static constexpr bool deny_unknown = true;
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("a", &Strict::a, kRequired), field("b", &Strict::b)};
};

namespace klv::records {
namespace {

template <class T>
std::string text_error(std::string_view text) {
    auto r = read<T>(text);
    return r ? "<ok>" : r.error().message();
}

// The message without the " at line L column C" that text reading adds.
std::string strip_position(std::string m) {
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

template <class T>
std::string value_error(std::string_view text) {
    auto r = read<T>(nlohmann::json::parse(text));
    return r ? "<ok>" : r.error().message();
}

TEST(RecordLayer, WritesMembersInFieldOrderCompactAndByteExact) {
    Sample s;
    s.name = "a\"b\\c\n\t\x01\x7f/é";
    s.tags = {"x", ""};
    s.color = Color::blue;
    s.delta = -5;
    EXPECT_EQ(write(s),
              "{\"name\":\"a\\\"b\\\\c\\n\\t\\u0001\x7f/é\",\"port\":22,\"note\":null,"
              "\"tags\":[\"x\",\"\"],\"color\":\"blue\",\"delta\":-5,\"flag\":false}");
    s.inner = Inner{"in", true};
    EXPECT_NE(write(s).find(",\"inner\":{\"label\":\"in\",\"on\":true},"), std::string::npos);
    EXPECT_EQ(write(s), write(*read<Sample>(write(s))));
}

TEST(RecordLayer, WriterAlwaysProducesUtf8) {
    Inner in{"ok é \xff bad \xe2\x82 cut", false};
    std::string text = write(in);
    EXPECT_EQ(text, "{\"label\":\"ok é \uFFFD bad \uFFFD\uFFFD cut\"}");
    EXPECT_TRUE(nlohmann::json::accept(text));
    EXPECT_TRUE(read<Inner>(text));
}

TEST(RecordLayer, TextBytesAndParsedValueReadAlike) {
    const std::string text =
        R"({"flag":true,"name":"n","port":65535,"note":null,"tags":["a","b"],"color":{"green":null},)"
        R"("inner":["lbl"],"delta":-2147483648,"extra":{"deep":[1,2,{"x":null}]}})";
    auto from_text = read<Sample>(text);
    auto from_bytes = read<Sample>(std::as_bytes(std::span(text.data(), text.size())));
    auto from_value = read<Sample>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_text) << from_text.error().message();
    ASSERT_TRUE(from_bytes);
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_text, *from_bytes);
    EXPECT_EQ(*from_text, *from_value);
    EXPECT_EQ(from_text->port, 65535);
    EXPECT_EQ(from_text->color, Color::green);
    EXPECT_EQ(from_text->inner, (Inner{"lbl", false}));
    EXPECT_EQ(from_text->delta, INT32_MIN);
}

TEST(RecordLayer, ErrorTextsAreTheSameFromTextAndFromValue) {
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {R"({"flag":true})", "missing field `name`"},
        {R"({"name":"n"})", "missing field `flag`"},
        {R"(null)", "invalid type: null, expected struct Sample"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample"},
        {R"(5)", "invalid type: integer `5`, expected struct Sample"},
        {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
        {R"({"name":null,"flag":true})", "invalid type: null, expected a string"},
        {R"({"name":"n","flag":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"name":"n","flag":true,"port":65536})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"name":"n","flag":true,"port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"name":"n","flag":true,"port":1.5})",
         "invalid type: floating point `1.5`, expected u16"},
        {R"({"name":"n","flag":true,"port":"22"})", "invalid type: string \"22\", expected u16"},
        {R"({"name":"n","flag":true,"delta":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"name":"n","flag":true,"tags":{}})", "invalid type: map, expected a sequence"},
        {R"({"name":"n","flag":true,"tags":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"name":"n","flag":true,"color":"Red"})",
         "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
        {R"({"name":"n","flag":true,"color":{"pink":null}})",
         "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
        {R"({"name":"n","flag":true,"color":3})", "invalid type: integer `3`, expected enum Color"},
        {R"({"name":"n","flag":true,"color":{"red":1}})",
         "invalid type: integer `1`, expected unit variant"},
        {R"({"name":"n","flag":true,"inner":{}})", "missing field `label`"},
        {R"({"name":"n","flag":true,"inner":[]})",
         "invalid length 0, expected struct Inner with 2 elements"},
        {R"([])", "invalid length 0, expected struct Sample with 8 elements"},
        {R"(["n",1,null,[],null,null,0])",
         "invalid length 7, expected struct Sample with 8 elements"},
        {R"({"a":"x","c":1})", nullptr},
    };
    for (const auto& c : cases) {
        if (!c.message) continue;
        SCOPED_TRACE(c.input);
        EXPECT_EQ(strip_position(text_error<Sample>(c.input)), c.message);
        EXPECT_EQ(value_error<Sample>(c.input), c.message);
    }
}

TEST(RecordLayer, TextErrorsCarryLineAndColumn) {
    EXPECT_EQ(text_error<Sample>("{\n  \"name\": \"n\",\n  \"port\": 70000,\n  \"flag\": true}"),
              "invalid value: integer `70000`, expected u16 at line 3 column 15");
    EXPECT_EQ(text_error<Sample>("{\"flag\":true}"), "missing field `name` at line 1 column 13");
    EXPECT_EQ(text_error<Sample>(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(text_error<Sample>("{\"name\":\"n\",\"flag\":true} x"),
              "trailing characters at line 1 column 26");
    EXPECT_EQ(text_error<Sample>("{\"name\":\"n\",\"flag\":true,}"),
              "trailing comma at line 1 column 25");
    EXPECT_EQ(text_error<Sample>("{\"name\":\"n\"\"flag\":true}"),
              "expected `,` or `}` at line 1 column 12");
    EXPECT_EQ(text_error<Sample>("{\"name\":\"\xff\",\"flag\":true}"),
              "invalid unicode code point at line 1 column 10");
}

TEST(RecordLayer, DuplicateMembersAreSeenWhileParsingText) {
    // Equal values, a duplicate inside a nested record, and a skipped member given twice.
    EXPECT_EQ(text_error<Sample>(R"({"name":"n","flag":true,"name":"n"})"),
              "duplicate field `name` at line 1 column 30");
    EXPECT_EQ(strip_position(text_error<Sample>(
                  R"({"name":"n","flag":true,"inner":{"label":"a","label":"a"}})")),
              "duplicate field `label`");
    EXPECT_EQ(text_error<Sample>(R"({"name":"n","flag":true,"x":1,"x":2})"), "<ok>");
}

TEST(RecordLayer, ArrayFormStopsEarlyOnlyBeforeDefaultsAndRefusesExtraValues) {
    auto r = read<Sample>(R"(["n",8080,"note",["t"],"red",null,3,true])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->port, 8080);
    EXPECT_EQ(r->note, "note");
    EXPECT_EQ(r->color, Color::red);
    EXPECT_TRUE(r->flag);
    // Too many values: text reading says "trailing characters", a parsed value its count.
    const char* long_form = R"(["n",8080,null,[],null,null,3,true,"x"])";
    EXPECT_EQ(strip_position(text_error<Sample>(long_form)), "trailing characters");
    EXPECT_EQ(value_error<Sample>(long_form), "invalid length 9, expected fewer elements in array");
}

TEST(RecordLayer, RefusingRecordsNameEveryAcceptedField) {
    EXPECT_EQ(strip_position(text_error<Strict>(R"({"a":"x","c":1})")),
              "unknown field `c`, expected `a` or `b`");
    EXPECT_EQ(strip_position(text_error<Strict>(R"(["x"])")),
              "invalid type: sequence, expected struct Strict");
    EXPECT_EQ(value_error<Strict>(R"({"a":"x","b":256})"),
              "invalid value: integer `256`, expected u8");
}

TEST(RecordLayer, EscapesAndSurrogatePairsDecode) {
    auto r = read<Inner>(R"({"label":"\u00e9\ud83d\ude00\/\b\f\r"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->label, "é😀/\b\f\r");
    EXPECT_FALSE(read<Inner>(R"({"label":"\ud83d"})"));
    EXPECT_FALSE(read<Inner>(R"({"label":"\q"})"));
    EXPECT_FALSE(read<Inner>("{\"label\":\"a\nb\"}"));
}

TEST(RecordLayer, DeepNestingIsRefusedNotOverflowed) {
    std::string deep = R"({"name":"n","flag":true,"x":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}";
    EXPECT_EQ(strip_position(text_error<Sample>(deep)), "recursion limit exceeded");
}

// The depth of a parsed value, measured without recursion, against the same limit as text: the
// deepest text the readers take is exactly kMaxDepth levels.
TEST(RecordLayer, NestingDepthOfParsedValues) {
    auto nest = [](std::size_t levels, char open, char close) {
        return nlohmann::json::parse(std::string(levels, open) + std::string(levels, close));
    };
    struct Case {
        nlohmann::json value;
        std::size_t levels;
        bool deeper;
    };
    const Case cases[] = {
        {nlohmann::json(5), 0, false},
        {nlohmann::json::array(), 0, true},
        {nlohmann::json::array(), 1, false},
        {nest(kMaxDepth, '[', ']'), kMaxDepth, false},
        {nest(kMaxDepth + 1, '[', ']'), kMaxDepth, true},
        // The deep branch is not the first member.
        {nlohmann::json::parse(R"({"a":[1,{"b":2}],"z":[[[]]]})"), 3, true},
        {nlohmann::json::parse(R"({"a":[1,{"b":2}],"z":[[[]]]})"), 4, false},
        {nlohmann::json::parse("[" + std::string(40000, '[') + std::string(40000, ']') + "]"),
         kMaxDepth, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.is_structured() ? c.value.type_name() : "scalar");
        EXPECT_EQ(nested_deeper_than(c.value, c.levels), c.deeper) << c.levels;
    }
    // The outermost object counts: a member may nest kMaxDepth - 1 levels.
    auto with_member = [](std::size_t levels) {
        return R"({"name":"n","flag":true,"x":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(read<Sample>(with_member(kMaxDepth - 1)));
    EXPECT_EQ(strip_position(text_error<Sample>(with_member(kMaxDepth))),
              "recursion limit exceeded");
}

TEST(RecordLayer, CommandArgumentsNameTheArgumentAndCommand) {
    auto args = nlohmann::json::parse(R"({"inner":{"label":5}})");
    auto r = read_arg<Inner>(args, "inner", "demo_cmd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid args `inner` for command `demo_cmd`: invalid type: integer `5`, expected a "
              "string");
    auto missing = read_arg<Inner>(nlohmann::json::object(), "inner", "demo_cmd");
    EXPECT_EQ(missing.error().message(),
              "invalid args `inner` for command `demo_cmd`: command demo_cmd missing required key "
              "inner");
    auto optional = read_arg<std::optional<Inner>>(nlohmann::json::object(), "inner", "demo_cmd");
    ASSERT_TRUE(optional);
    EXPECT_FALSE(*optional);
}

TEST(RecordLayer, ExpectedListsFollowTheirCount) {
    std::vector<std::string_view> one = {"a"}, two = {"a", "b"}, three = {"a", "b", "c"};
    EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
}

}  // namespace
}  // namespace klv::records
