// The media records as a viewer sends them and as this host writes them.
#include "remote_desktop/media/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace klv::remote_connect::media {
namespace {

// The reader's message without the position a text reader adds.
template <class T>
std::string error_of(const Result<T>& r) {
    if (r) return "<ok>";
    std::string m = r.error().message();
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

TEST(MediaRecords, InputEventsDecodeByTheirTag) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: decodes to `event`
        InputEvent event = ReleaseAll{};
    };
    const Case cases[] = {
        {R"({"t":"mouse_move","x":10,"y":20})", nullptr, MouseMove{10, 20}},
        {R"({"x":10,"y":20,"t":"mouse_move"})", nullptr, MouseMove{10, 20}},
        {R"({"t":"release_all"})", nullptr, ReleaseAll{}},
        {R"({"t":"release_all","x":1})", nullptr, ReleaseAll{}},
        {R"({"t":"wheel","dx":-120,"dy":2147483647})", nullptr, Wheel{-120, 2147483647}},
        {R"({"t":"wheel","dx":1})", "missing field `dy`"},
        {R"({"t":"mouse_button","button":"back","down":true,"x":5,"y":5})", nullptr,
         MouseButtonEvent{MouseButton::back, true, 5, 5}},
        {R"({"t":"mouse_button","button":"Back","down":true,"x":5,"y":5})",
         "unknown variant `Back`, expected one of `left`, `middle`, `right`, `back`, `forward`"},
        {R"({"t":"key","code":"NotAKey","down":true})", nullptr, Key{"NotAKey", true}},
        {R"({"t":"key","code":"KeyA","down":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"t":"text","text":"h\u00e9\n"})", nullptr, Text{"h\xc3\xa9\n"}},
        {R"({"t":"mouse_move","x":1.5,"y":0})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"t":"mouse_move","x":2147483648,"y":0})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"type":"mouse_move","x":1,"y":2})", "missing field `t`"},
        {R"({"t":"mouse_move","x":1,"y":2,"x":3})", "duplicate field `x`"},
        {R"({"t":"scroll"})",
         "unknown variant `scroll`, expected one of `mouse_move`, `mouse_button`, `wheel`, "
         "`key`, `text`, `release_all`"},
        {R"({"t":7})", "invalid type: integer `7`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Input events travel as a bare array.
        const std::string array = std::string("[") + c.json + "]";
        auto r = records::read<std::vector<InputEvent>>(std::string_view(array));
        if (c.error) {
            EXPECT_EQ(error_of(r), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->size(), 1U);
        EXPECT_EQ(r->front(), c.event);
    }
}

TEST(MediaRecords, EventsAreWrittenTagFirst) {
    const std::vector<InputEvent> events = {MouseButtonEvent{MouseButton::forward, false, -3, 4},
                                            Wheel{0, -240}, Key{"KeyA", true}, Text{"a\"b"},
                                            ReleaseAll{}};
    const std::string text = records::write(events);
    EXPECT_EQ(text, R"([{"t":"mouse_button","button":"forward","down":false,"x":-3,"y":4},)"
                    R"({"t":"wheel","dx":0,"dy":-240},{"t":"key","code":"KeyA","down":true},)"
                    R"({"t":"text","text":"a\"b"},{"t":"release_all"}])");
    auto back = records::read<std::vector<InputEvent>>(std::string_view(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, events);
}

TEST(MediaRecords, DisplaysAreWrittenInTheirKeyOrder) {
    DisplayInfo d{1, "Display 2 (HDMI-1)", 1920, 1080, -1920, 0, 1.0F, false};
    EXPECT_EQ(records::write(d),
              R"j({"index":1,"name":"Display 2 (HDMI-1)","width":1920,"height":1080,"x":-1920,)j"
              R"j("y":0,"scale":1,"primary":false})j");
    d.scale = 1.25F;
    EXPECT_NE(records::write(d).find(R"("scale":1.25,)"), std::string::npos);
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        d.scale = bad;
        EXPECT_NE(records::write(d).find(R"("scale":null,)"), std::string::npos);
    }
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"index":0,"name":"Display 1","width":640,"height":480,"x":0,"y":0,"scale":1,)"
         R"("primary":true,"extra":[1]})",
         nullptr},
        {R"({"index":0,"name":"Display 1","width":640,"height":480,"x":0,"y":0,"scale":1})",
         "missing field `primary`"},
        {R"({"index":0,"name":"D","width":640,"height":480,"x":0,"y":0,"scale":1,)"
         R"("primary":true,"width":1})",
         "duplicate field `width`"},
        {R"({"index":-1,"name":"D","width":640,"height":480,"x":0,"y":0,"scale":1,)"
         R"("primary":true})",
         "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = records::read<DisplayInfo>(std::string_view(c.json));
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->scale, 1.0F);
            EXPECT_TRUE(r->primary);
            continue;
        }
        EXPECT_EQ(error_of(r), c.error);
    }
    auto big = records::read<DisplayInfo>(std::string_view(
        R"({"index":0,"name":"D","width":1,"height":1,"x":0,"y":0,"scale":1e300,"primary":true})"));
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(records::write(*big).find(R"("scale":null)") != std::string::npos, true);
}

TEST(MediaRecords, EnumerationsListTheirNames) {
    EXPECT_EQ(records::write(Codec::jpeg), R"("jpeg")");
    EXPECT_EQ(error_of(records::read<Quality>(std::string_view(R"("fast")"))),
              "unknown variant `fast`, expected one of `speed`, `balanced`, `quality`");
    EXPECT_EQ(error_of(records::read<Codec>(std::string_view(R"("H264")"))),
              "unknown variant `H264`, expected `h264` or `jpeg`");
    EXPECT_EQ(error_of(records::read<MouseButton>(std::string_view(R"("wheel")"))),
              "unknown variant `wheel`, expected one of `left`, `middle`, `right`, `back`, "
              "`forward`");
}

}  // namespace
}  // namespace klv::remote_connect::media
