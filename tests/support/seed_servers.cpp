// Fills an application-data folder with saved servers before the application starts, for the
// page's end-to-end runs and the inventory benchmark: the database at this build's schema, and
// the servers written in one transaction through the store's own row functions.
//
// usage: klv_seed_servers <app data folder> <count> [<folder> <count in it> <managed in it>]
//
// The <count> servers spread over folders up to three deep (one folder per 20 servers, at most
// 500), 50 tags and 5 environments; every 997th is managed by an organisation. The optional
// folder gets that many more servers of its own, the last <managed> of them managed. Prints one
// JSON line: {"servers": N, "folders": N, "managed": N}.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "inventory/group_defaults.hpp"
#include "models/server.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"
#include "store/sqlite.hpp"

namespace {

constexpr std::string_view kEnvironments[] = {"production", "staging", "dev", "qa", "lab"};
constexpr int kTags = 50;
constexpr int kManagedEvery = 997;

std::optional<int> number(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// Folder i of n: a root, a child or a grandchild, so that paths go up to three deep.
std::string folder_path(int i) {
    const int root = i / 25;
    const int child = (i / 5) % 5;
    const int leaf = i % 5;
    if (leaf == 0 && child == 0) return fmt::format("region-{:02}", root);
    if (leaf == 0) return fmt::format("region-{:02}/zone-{}", root, child);
    return fmt::format("region-{:02}/zone-{}/rack-{}", root, child, leaf);
}

klv::models::ServerInput server(int i, std::string folder) {
    klv::models::ServerInput in;
    in.name = fmt::format("srv-{:05}", i);
    in.host = fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    in.port = 22;
    in.username = (i % 3 == 0) ? "deploy" : "root";
    in.protocols = {"ssh"};
    in.auth_type = "key";
    in.tags = {fmt::format("tag-{:02}", i % kTags), fmt::format("tag-{:02}", (i * 7 + 3) % kTags)};
    if (in.tags[0] == in.tags[1]) in.tags.pop_back();
    in.group_name = std::move(folder);
    in.environment = std::string(kEnvironments[i % std::size(kEnvironments)]);
    return in;
}

int fail(const std::string& message) {
    std::printf("{\"error\": \"%s\"}\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 6)
        return fail(
            "usage: klv_seed_servers <app data folder> <count> [<folder> <count> <managed>]");
    const std::filesystem::path dir = argv[1];
    const auto count = number(argv[2]);
    const auto extra = argc == 6 ? number(argv[4]) : std::optional<int>(0);
    const auto extra_managed = argc == 6 ? number(argv[5]) : std::optional<int>(0);
    if (!count || !extra || !extra_managed || *extra_managed > *extra)
        return fail("the counts must be whole numbers, the managed ones no more than the folder's");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("cannot make the data folder: " + ec.message());

    auto c = klv::database::open(dir, {.nested_folder_paths = klv::group_defaults::migrate_paths});
    if (!c) return fail(c.error().message());
    auto tx = klv::sqlite::Transaction::begin(*c);
    if (!tx) return fail(tx.error().message());

    const int folders = std::max(1, std::min(500, *count / 20));
    std::set<std::string> paths;
    int managed = 0;
    auto write = [&](klv::models::ServerInput in, bool org) -> bool {
        auto id = klv::database::upsert_server(*c, in);
        if (!id) return false;
        if (org) {
            // Nothing in the store's row functions grants a server: an organisation's grant is
            // set by sync, so the seed writes the column itself.
            auto q = c->prepare("UPDATE servers SET org_grant_id = ?1 WHERE id = ?2");
            if (!q || !q->bind(1, "grant-" + *id) || !q->bind(2, *id) || !q->run()) return false;
            managed++;
        }
        return true;
    };
    for (int i = 0; i < *count; ++i) {
        std::string path = folder_path(i % folders);
        paths.insert(path);
        if (!write(server(i, std::move(path)), i % kManagedEvery == kManagedEvery - 1))
            return fail(fmt::format("server {} could not be written", i));
    }
    if (argc == 6) {
        const std::string folder = klv::group_defaults::normalize_path(argv[3]);
        paths.insert(folder);
        for (int i = 0; i < *extra; ++i) {
            auto in = server(*count + i, folder);
            in.name = fmt::format("{}-{:04}", folder.substr(folder.rfind('/') + 1), i);
            in.environment = "dev";
            if (!write(std::move(in), i >= *extra - *extra_managed))
                return fail(fmt::format("server {} of {} could not be written", i, folder));
        }
    }
    if (auto st = tx->commit(); !st) return fail(st.error().message());
    std::printf("{\"servers\": %d, \"folders\": %zu, \"managed\": %d}\n", *count + *extra,
                paths.size(), managed);
    return 0;
}
