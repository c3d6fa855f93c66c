// A large event payload on its way from a record to the page: written once by the record layer,
// then passed on in that same buffer, redaction and the delivery call included. The live heap is
// counted by bench/live_heap.hpp, which replaces operator new in this executable alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/dispatch/page_events.hpp"
#include "app/shell/shell.hpp"
#include "desktop_fixture.hpp"
#include "live_heap.hpp"
#include "models/record.hpp"

namespace heap_fixture {

struct Blob {
    std::string id;
    std::string data;
    bool operator==(const Blob&) const = default;
};

}  // namespace heap_fixture

template <>
struct klv::records::Schema<heap_fixture::Blob> {
    static constexpr std::string_view name = "Blob";
    static constexpr auto fields =
        std::tuple{field("id", &heap_fixture::Blob::id), field("data", &heap_fixture::Blob::data)};
};

namespace klv::shell {
namespace {

TEST(ShellEvents, ALargePayloadIsWrittenOnceOnItsWayToThePage) {
    constexpr long long kSize = 16LL << 20;
    heap_fixture::Blob blob{"blob-1", std::string(kSize, 'x')};
    for (std::size_t i = 0; i < blob.data.size(); i += 4099)
        blob.data[i] = static_cast<char>('a' + i % 26);
    AppOptions options;
    options.on_command = [](std::string, nlohmann::json, std::string, Reply reply) {
        reply.send(nlohmann::json(nullptr));
    };
    long long growth = 0;
    test::run_shell(
        std::move(options),
        [](App& app) {
            WindowOptions o;
            o.label = "main";
            o.page = "index.html";
            ASSERT_TRUE(app.create_window(o));
        },
        [&](App& app) {
            ASSERT_TRUE(test::wait_for_page(app, "main", "window.__klv"));
            test::eval(app, "main",
                       "window.sizes = []; window.__klv.listen('blob', (p) => "
                       "window.sizes.push([p.id, p.data.length, p.data.charCodeAt(4099)])); "
                       "return true;");
            dispatch::page_events::ScopedSink sink(test::page_sink(app));
            {
                bench::PeakWatch watch;
                ASSERT_TRUE(dispatch::page_events::emit("blob", blob));
                ASSERT_TRUE(test::wait_for_page(app, "main", "window.sizes.length === 1", 60));
                growth = watch.growth();
            }
            EXPECT_EQ(test::eval(app, "main", "return window.sizes[0];"),
                      nlohmann::json::array({"blob-1", kSize, 'a' + 4099 % 26}));
        });
    // The written text is the one copy: a second one (a parsed value, a redacted copy, a script
    // built beside the text) would add another 16 MiB.
    std::printf("heap growth while sending a %lld MiB payload: %.1f MiB\n", kSize >> 20,
                static_cast<double>(growth) / (1 << 20));
    EXPECT_GE(growth, kSize);
    EXPECT_LT(growth, kSize + kSize / 4);
}

}  // namespace
}  // namespace klv::shell
