// The page-side shapes of commands: what the page may send and what it is told it gets back,
// derived from handler signatures and record schemas. A wrong shape either lets the page send
// what the backend refuses or makes it read members that are never written.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/desktop/commands.hpp"
#include "app/dispatch/command_table.hpp"

namespace shape_fixture {

enum class Mode { fast, slow_path };

struct Inner {
    std::string name;
    std::optional<std::uint16_t> port;
    bool operator==(const Inner&) const = default;
};

struct Outer {
    std::string id;                       // required
    std::optional<std::string> note;      // optional: null when absent
    std::optional<std::string> hint;      // kOmitDefault: left out when absent
    std::vector<std::string> tags;        // kOmitDefault: left out when empty
    std::string secret;                   // kNeverWritten
    Mode mode = Mode::fast;               // enumeration
    std::vector<Inner> inners;            // nested records
    std::map<std::string, Inner> by_key;  // map of records
    bool operator==(const Outer&) const = default;
};

// A tagged union of two records.
struct Ping {
    std::string host;
    std::optional<std::uint32_t> count;
    bool operator==(const Ping&) const = default;
};
struct Wait {
    double seconds = 0;
    bool operator==(const Wait&) const = default;
};
using Step = std::variant<Ping, Wait>;

}  // namespace shape_fixture

template <>
struct klv::records::Schema<shape_fixture::Ping> {
    using R = shape_fixture::Ping;
    static constexpr std::string_view name = "Ping";
    static constexpr auto fields =
        std::tuple{field("host", &R::host, kRequired), field("count", &R::count)};
};
template <>
struct klv::records::Schema<shape_fixture::Wait> {
    using R = shape_fixture::Wait;
    static constexpr std::string_view name = "Wait";
    static constexpr auto fields = std::tuple{field("seconds", &R::seconds, kRequired)};
};
template <>
struct klv::records::Union<shape_fixture::Step> {
    static constexpr std::string_view name = "Step";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array names = {std::string_view("ping"), std::string_view("wait")};
};

template <>
struct klv::records::Enum<shape_fixture::Mode> {
    static constexpr std::string_view name = "Mode";
    static constexpr std::array values = {
        std::pair{shape_fixture::Mode::fast, std::string_view("fast")},
        std::pair{shape_fixture::Mode::slow_path, std::string_view("slow-path")}};
};
template <>
struct klv::records::Schema<shape_fixture::Inner> {
    using R = shape_fixture::Inner;
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields =
        std::tuple{field("name", &R::name, kRequired), field("port", &R::port)};
};
template <>
struct klv::records::Schema<shape_fixture::Outer> {
    using R = shape_fixture::Outer;
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("note", &R::note),
                                              field("hint", &R::hint, kOmitDefault),
                                              field("tags", &R::tags, kOmitDefault),
                                              field("secret", &R::secret, kNeverWritten),
                                              field("mode", &R::mode),
                                              field("inners", &R::inners),
                                              field("by-key", &R::by_key)};
};

namespace klv::test {
namespace {

using dispatch::Arg;
using dispatch::CommandTable;
using dispatch::shapes::CommandShape;
using dispatch::shapes::Declarations;

struct Counter {
    int n = 0;
};

TEST(CommandShapes, ArgumentsAndRepliesOfTypedHandlers) {
    CommandTable table;
    table.add("shape_plain", [] { return 1; });
    table.add("shape_void", [](Counter&) {});
    table.add(
        "shape_args",
        [](Counter&, const dispatch::Window&, Arg<"server_id", std::string>,
           Arg<"limit", std::optional<std::uint32_t>>, Arg<"labels", std::vector<std::string>>)
            -> std::expected<std::optional<shape_fixture::Outer>, DomainError> {
            return std::nullopt;
        });
    table.add("shape_channels",
              [](dispatch::ChannelArg<"on_event">, dispatch::OptionalChannelArg<"on_output">) {});
    table.add("shape_expected_void", []() -> std::expected<void, DomainError> { return {}; });
    table.add("shape_json", [] { return nlohmann::json::object(); });
    table.add_raw("shape_raw",
                  [](const dispatch::Invocation&) { return dispatch::Outcome::success("null"); });

    struct Case {
        const char* command;
        CommandShape shape;
    };
    const Case cases[] = {
        // State and window parameters are the backend's, not the page's.
        {"shape_plain", {"Record<string, never>", "number"}},
        {"shape_void", {"Record<string, never>", "null"}},
        {"shape_expected_void", {"Record<string, never>", "null"}},
        // Keys are camel case as the dispatcher reads them; an optional argument may be left
        // out or null.
        {"shape_args",
         {"{ serverId: string; limit?: number | null; labels: string[]; }", "Outer | null"}},
        // The page passes a channel's id; an optional channel may be left out.
        {"shape_channels", {"{ onEvent: string; onOutput?: string | null; }", "null"}},
        {"shape_json", {"Record<string, never>", "unknown"}},
        {"shape_raw", {"Record<string, unknown>", "unknown"}},
    };
    for (const auto& c : cases) {
        Declarations d;
        auto shape = table.shape(c.command, d);
        ASSERT_TRUE(shape) << c.command;
        EXPECT_EQ(shape->args, c.shape.args) << c.command;
        EXPECT_EQ(shape->result, c.shape.result) << c.command;
    }
    Declarations d;
    EXPECT_FALSE(table.shape("shape_missing", d));
}

TEST(CommandShapes, RecordsAreDeclaredAsWrittenAndAsRead) {
    Declarations d;
    using dispatch::shapes::Form;
    using dispatch::shapes::type_of;
    EXPECT_EQ(type_of<shape_fixture::Outer>(d, Form::Written), "Outer");
    // Only what is read takes a second declaration.
    EXPECT_EQ(d.types.count("OuterIn"), 0u);
    EXPECT_EQ(type_of<std::vector<shape_fixture::Outer>>(d, Form::Read), "OuterIn[]");
    EXPECT_EQ(type_of<std::optional<shape_fixture::Mode>>(d, Form::Read), "Mode | null");
    EXPECT_EQ(type_of<std::vector<std::optional<std::string>>>(d, Form::Read), "(string | null)[]");
    const std::map<std::string, std::string> want = {
        // Written: a missing optional is null, an omitted default is absent, the never-written
        // secret is not there.
        {"Outer",
         "export interface Outer { id: string; note: string | null; hint?: string; tags?: "
         "string[]; mode: Mode; inners: Inner[]; \"by-key\": Record<string, Inner>; }"},
        // Read: only the required member must be given; the secret may be.
        {"OuterIn",
         "export interface OuterIn { id: string; note?: string | null; hint?: string | null; "
         "tags?: string[]; secret?: string; mode?: Mode; inners?: InnerIn[]; \"by-key\"?: "
         "Record<string, InnerIn>; }"},
        {"Inner", "export interface Inner { name: string; port: number | null; }"},
        {"InnerIn", "export interface InnerIn { name: string; port?: number | null; }"},
        {"Mode", "export type Mode = \"fast\" | \"slow-path\";"},
    };
    EXPECT_EQ(d.types, want);
    EXPECT_EQ(d.enum_values.at("Mode"), (std::vector<std::string>{"fast", "slow-path"}));
}

// Each alternative is an object type led by its literal tag, so that the page's checker holds
// an object of one alternative to what that alternative requires.
TEST(CommandShapes, TaggedUnionsAreUnionsOfTaggedObjectTypes) {
    Declarations d;
    using dispatch::shapes::Form;
    using dispatch::shapes::type_of;
    EXPECT_EQ(type_of<std::vector<shape_fixture::Step>>(d, Form::Read), "StepIn[]");
    EXPECT_EQ(type_of<std::optional<shape_fixture::Step>>(d, Form::Written), "Step | null");
    const std::map<std::string, std::string> want = {
        {"Step",
         "export type Step = { kind: \"ping\"; host: string; count: number | null; } | { kind: "
         "\"wait\"; seconds: number; };"},
        {"StepIn",
         "export type StepIn = { kind: \"ping\"; host: string; count?: number | null; } | { "
         "kind: \"wait\"; seconds: number; };"},
    };
    EXPECT_EQ(d.types, want);
}

TEST(CommandShapes, EveryDesktopCommandHasAShapeThePageCanUse) {
    CommandTable table;
    desktop::register_all(table);
    Declarations d;
    for (const auto& name : table.names()) {
        auto shape = table.shape(name, d);
        ASSERT_TRUE(shape) << name;
        EXPECT_FALSE(shape->args.empty()) << name;
        EXPECT_FALSE(shape->result.empty()) << name;
    }
    // The page's own calls, as it relies on them.
    auto save = table.shape("settings_save", d);
    EXPECT_EQ(save->args, "{ settings: AppSettingsIn; }");
    EXPECT_EQ(save->result, "AppSettings");
    EXPECT_EQ(table.shape("app_lock_set_passphrase", d)->args,
              "{ current?: string | null; next: string; }");
    EXPECT_EQ(table.shape("audit_log_export", d)->args,
              "{ path: string; format: string; query?: AuditQueryIn | null; }");
    EXPECT_EQ(table.shape("workspace_tabs_take", d)->result, "string[]");
    EXPECT_NE(table.shape("tray_set_labels", d)->args.find("TrayLabelsIn"), std::string::npos);
    EXPECT_TRUE(d.types.contains("TrayLabelsIn"));
    EXPECT_EQ(d.enum_values.at("Theme").front(), "system");
}

}  // namespace
}  // namespace klv::test
