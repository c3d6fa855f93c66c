// The readers of container engine output on arbitrary text: the inventory, stats, image, volume,
// service and update readers over the input framed as every section, inspect masking, compose
// masking and the label reader. Each gives a value and never a crash, nested input included; the
// masked inspect document is either the input unchanged or JSON that reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "operations/docker_inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace di = klv::docker_inventory;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const di::Markers markers("k");
    // The input as the body of every section at once, then as the whole output.
    std::string framed = "k@@ENGINE@@\ndocker\nk@@VERSION@@\n{}\nk@@RC@@ 0\n";
    for (const char* name : {"PS", "COMPOSE", "STATS", "RESTARTS", "IMAGES", "USERS", "VOLUMES",
                             "DF", "CONTAINERS", "TOOL"})
        framed += std::string("k@@") + name + "@@\n" + text + "\nk@@RC@@ 0\n";
    framed += "k@@END@@\n";
    for (const std::string* out : {static_cast<const std::string*>(&framed), &text}) {
        const klv::models::CommandOutput run{*out, "", 0, true};
        (void)di::parse_inventory(run, markers, 0);
        (void)di::parse_stats(run, markers, 0);
        (void)di::parse_image_listing(run, markers, 0);
        (void)di::parse_volume_listing(run, markers, 0);
        (void)di::parse_service_listing(run, markers, 0);
        (void)di::parse_update_check(run, markers, 0);
    }
    const std::string masked = di::mask_inspect(text);
    if (masked != text && !di::read_json(masked)) std::abort();
    (void)di::mask_compose_secrets(text);
    const di::Json labels(text);
    (void)di::label(&labels, "com.docker.compose.project");
    (void)di::split_files(text);
    (void)di::parse_size(text);
    return 0;
}
