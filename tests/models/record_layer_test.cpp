// The record layer itself, on a small record that uses every kind of field.
#include "models/record.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <variant>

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

struct Gauge {
    double level = 0;
    float ratio = 0;
    std::optional<double> limit;
    double threshold = 0;        // kFloat
    std::vector<double> points;  // kFloat
    bool operator==(const Gauge&) const = default;
};

struct Circle {
    double r = 0;
    bool operator==(const Circle&) const = default;
};
struct Square {
    std::uint32_t side = 0;
    std::optional<std::string> label;
    bool operator==(const Square&) const = default;
};
struct Dot {
    bool operator==(const Dot&) const = default;
};
using Shape = std::variant<Circle, Square, Dot>;

struct Drawing {
    Shape shape;
    std::vector<Shape> more;
    bool operator==(const Drawing&) const = default;
};

}  // namespace

template <>
struct klv::records::Schema<Gauge> {
    static constexpr std::string_view name = "Gauge";
    static constexpr auto fields = std::tuple{
        field("level", &Gauge::level), field("ratio", &Gauge::ratio), field("limit", &Gauge::limit),
        field("threshold", &Gauge::threshold, kFloat), field("points", &Gauge::points, kFloat)};
};
template <>
struct klv::records::Schema<Circle> {
    static constexpr std::string_view name = "Circle";
    static constexpr auto fields = std::tuple{field("r", &Circle::r, kRequired)};
};
template <>
struct klv::records::Schema<Square> {
    static constexpr std::string_view name = "Square";
    static constexpr auto fields =
        std::tuple{field("side", &Square::side, kRequired), field("label", &Square::label)};
};
template <>
struct klv::records::Schema<Dot> {
    static constexpr std::string_view name = "Dot";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::tuple{};
};
template <>
struct klv::records::Union<Shape> {
    static constexpr std::string_view name = "Shape";
    static constexpr std::string_view tag = "t";
    static constexpr std::array names = {std::string_view("circle"), std::string_view("square"),
                                         std::string_view("dot")};
};
template <>
struct klv::records::Schema<Drawing> {
    static constexpr std::string_view name = "Drawing";
    static constexpr auto fields =
        std::tuple{field("shape", &Drawing::shape, kRequired), field("more", &Drawing::more)};
};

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

// Floating-point fields take any JSON number; what a double cannot hold is refused, a float
// goes to infinity; the same from text and from a parsed value.
TEST(RecordLayer, FloatingPointFieldsReadAnyNumber) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* input;
        double level;
        float ratio;
        const char* message;  // nullptr: read
    };
    const Case cases[] = {
        {R"({"level":1,"ratio":2})", 1.0, 2.0f, nullptr},
        {R"({"level":-3,"ratio":-0})", -3.0, 0.0f, nullptr},
        {R"({"level":18446744073709551615})", 18446744073709551615.0, 0, nullptr},
        {R"({"level":-9223372036854775808})", -9223372036854775808.0, 0, nullptr},
        {R"({"level":1.5e3,"ratio":0.1})", 1500.0, 0.1f, nullptr},
        {R"({"level":2.5E-3})", 0.0025, 0, nullptr},
        {R"({"ratio":3.4028235e38})", 0, FLT_MAX, nullptr},
        {R"({"ratio":1e39})", 0, kInf, nullptr},
        {R"({"ratio":-1.7976931348623157e308})", 0, -kInf, nullptr},
        {R"({"level":1.7976931348623157e308})", DBL_MAX, 0, nullptr},
        {R"({"level":"1.5"})", 0, 0, "invalid type: string \"1.5\", expected f64"},
        {R"({"level":null})", 0, 0, "invalid type: null, expected f64"},
        {R"({"ratio":true})", 0, 0, "invalid type: boolean `true`, expected f32"},
        {R"({"points":[1,{}]})", 0, 0, "invalid type: map, expected f64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto from_text = read<Gauge>(std::string_view(c.input));
        auto from_value = read<Gauge>(nlohmann::json::parse(c.input));
        if (c.message) {
            EXPECT_EQ(strip_position(text_error<Gauge>(c.input)), c.message);
            EXPECT_EQ(value_error<Gauge>(c.input), c.message);
            continue;
        }
        ASSERT_TRUE(from_text) << from_text.error().message();
        ASSERT_TRUE(from_value) << from_value.error().message();
        EXPECT_EQ(from_text->level, c.level);
        EXPECT_EQ(from_text->ratio, c.ratio);
        EXPECT_EQ(*from_text, *from_value);
    }
    // Beyond a double's range: refused by a double (with its position), infinity for a float; too
    // close to zero is zero. A parsed value cannot hold such a literal, but may hold infinity.
    EXPECT_EQ(text_error<Gauge>(R"({"level":1e400})"),
              "invalid value: floating point `1e400`, expected f64 at line 1 column 14");
    EXPECT_EQ(strip_position(text_error<Gauge>(R"({"limit":-12.5e999})")),
              "invalid value: floating point `-12.5e999`, expected f64");
    EXPECT_EQ(read<Gauge>(std::string_view(R"({"ratio":-1e400})"))->ratio, -kInf);
    EXPECT_EQ(read<Gauge>(std::string_view(R"({"level":1e-400,"ratio":-1e-400})"))->level, 0.0);
    EXPECT_EQ(read<Gauge>(nlohmann::json{{"level", 1}, {"ratio", kInf}})->ratio, kInf);
    EXPECT_EQ(read<Gauge>(nlohmann::json{{"level", std::numeric_limits<double>::infinity()}})
                  .error()
                  .message(),
              "invalid value: floating point `inf`, expected f64");
    // Where no number field reads it, such a literal stays what it was: out of range for an
    // integer and for free JSON, passed over as an unknown member.
    EXPECT_EQ(strip_position(text_error<Sample>(R"({"name":"n","flag":true,"port":1e400})")),
              "number out of range");
    EXPECT_EQ(text_error<Sample>(R"({"name":"n","flag":true,"extra":[1e400]})"), "<ok>");
    EXPECT_EQ(strip_position(text_error<nlohmann::json>("[1e400]")), "number out of range");
}

TEST(RecordLayer, FloatingPointFieldsWriteTheShortestFormThatReadsBack) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        Gauge gauge;
        const char* text;
    };
    const Case cases[] = {
        {{}, R"({"level":0,"ratio":0,"limit":null,"threshold":0.0,"points":[]})"},
        {{1.0, 0.1f, 1e300, 30.0, {1, 2.5, -0.0}},
         R"({"level":1,"ratio":0.1,"limit":1e+300,"threshold":30.0,"points":[1.0,2.5,-0.0]})"},
        {{0.1 + 0.2, 1.0f / 3, 5e-324, 85.5, {1e20, 123456789012.0}},
         R"({"level":0.30000000000000004,"ratio":0.33333334,"limit":5e-324,"threshold":85.5,)"
         R"("points":[1e+20,123456789012.0]})"},
        {{kNaN, -std::numeric_limits<float>::infinity(), kInf, -kInf, {kNaN}},
         R"({"level":null,"ratio":null,"limit":null,"threshold":null,"points":[null]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write(c.gauge), c.text);
        if (std::isfinite(c.gauge.level) && std::isfinite(c.gauge.ratio)) {
            auto back = read<Gauge>(std::string_view(write(c.gauge)));
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(*back, c.gauge);
        }
    }
    EXPECT_EQ(write(std::vector<float>{1.0f, 16777216.0f, 1e-45f}), "[1,16777216,1e-45]");
}

// A tagged union takes the whole object before it looks at the tag; its errors come in the order
// syntax, missing tag, tag type, unknown name, then the alternative's own rules.
TEST(RecordLayer, TaggedUnionsReadWhereverTheTagStands) {
    struct Case {
        const char* input;
        const char* message;  // nullptr: read
        Shape shape = Circle{};
    };
    const Case cases[] = {
        {R"({"shape":{"t":"circle","r":2}})", nullptr, Circle{2}},
        {R"({"shape":{"side":4,"label":"x","extra":[1,{"t":5}],"t":"square"}})", nullptr,
         Square{4, "x"}},
        {R"({"shape":{"t":"dot"}})", nullptr, Dot{}},
        {R"({"shape":{"r":1}})", "missing field `t`"},
        {R"({"shape":{}})", "missing field `t`"},
        {R"({"shape":{"t":5,"r":1}})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"shape":{"t":null}})", "invalid type: null, expected variant identifier"},
        {R"({"shape":{"r":"big","t":"hexagon"}})",
         "unknown variant `hexagon`, expected one of `circle`, `square`, `dot`"},
        {R"({"shape":{"t":"Circle","r":1}})",
         "unknown variant `Circle`, expected one of `circle`, `square`, `dot`"},
        {R"({"shape":{"t":"square","label":"x"}})", "missing field `side`"},
        {R"({"shape":{"t":"circle","r":"big"}})", "invalid type: string \"big\", expected f64"},
        {R"({"shape":{"t":"dot","x":1}})", "unknown field `x`, there are no fields"},
        {R"({"shape":"circle"})",
         "invalid type: string \"circle\", expected internally tagged enum Shape"},
        {R"({"shape":["circle",1]})",
         "invalid type: sequence, expected internally tagged enum Shape"},
        {R"({"shape":{"t":"dot"},"more":[{"t":"circle","r":1},{"t":"square"}]})",
         "missing field `side`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        if (c.message) {
            EXPECT_EQ(strip_position(text_error<Drawing>(c.input)), c.message);
            EXPECT_EQ(value_error<Drawing>(c.input), c.message);
            continue;
        }
        auto from_text = read<Drawing>(std::string_view(c.input));
        auto from_value = read<Drawing>(nlohmann::json::parse(c.input));
        ASSERT_TRUE(from_text) << from_text.error().message();
        ASSERT_TRUE(from_value) << from_value.error().message();
        EXPECT_EQ(from_text->shape, c.shape);
        EXPECT_EQ(*from_text, *from_value);
    }
    // From text, a repeated key is refused where it stands, the tag too; a syntax fault anywhere
    // in the object comes before what the tag says; the other faults stand at the object's end.
    struct TextCase {
        const char* input;
        const char* message;
    };
    const TextCase text_cases[] = {
        {R"({"shape":{"t":"circle","r":1,"t":"circle"}})",
         "duplicate field `t` at line 1 column 32"},
        {R"({"shape":{"r":1,"t":"circle","r":2}})", "duplicate field `r` at line 1 column 32"},
        {R"({"shape":{"t":"hexagon","r":1,}})", "trailing comma at line 1 column 31"},
        {R"({"shape":{"r":1}})", "missing field `t` at line 1 column 16"},
        {"{\"shape\":{\n\"t\":\"hexagon\"\n}}",
         "unknown variant `hexagon`, expected one of `circle`, `square`, `dot` at line 3 column 1"},
        {R"({"shape":{"t":"circle","r":1,"x":1,"x":2}})", "<ok>"},
    };
    for (const auto& c : text_cases)
        EXPECT_EQ(text_error<Drawing>(c.input), c.message) << c.input;
}

TEST(RecordLayer, TaggedUnionsWriteTheTagFirst) {
    Drawing d{Square{4, std::nullopt}, {Circle{1.5}, Dot{}, Square{7, "a\"b"}}};
    const std::string text = write(d);
    EXPECT_EQ(text,
              R"({"shape":{"t":"square","side":4,"label":null},"more":[{"t":"circle","r":1.5},)"
              R"({"t":"dot"},{"t":"square","side":7,"label":"a\"b"}]})");
    auto back = read<Drawing>(std::string_view(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d);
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
