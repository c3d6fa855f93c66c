#include "app/shell/assets.hpp"

#include <zlib.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/shell/asset_table.hpp"

namespace klv::shell::assets {

namespace {

std::mutex cache_mutex;
std::map<std::string, std::shared_ptr<const std::string>, std::less<>> cache;

Result<std::shared_ptr<const std::string>> inflate(const PackedAsset& packed) {
    auto out = std::make_shared<std::string>(packed.size, '\0');
    uLongf out_size = static_cast<uLongf>(packed.size);
    int rc = uncompress(reinterpret_cast<Bytef*>(out->data()), &out_size, packed.data,
                        static_cast<uLong>(packed.packed_size));
    if (rc != Z_OK || out_size != packed.size) {
        return fail(fmt::format("the built-in asset {} is damaged (zlib {})", packed.path, rc));
    }
    return out;
}

}  // namespace

Result<std::optional<Asset>> find(std::string_view path) {
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    for (std::size_t i = 0; i < kTableSize; ++i) {
        const PackedAsset& packed = kTable[i];
        if (packed.data == nullptr || path != packed.path) continue;
        std::lock_guard lock(cache_mutex);
        auto it = cache.find(path);
        if (it == cache.end()) {
            auto body = inflate(packed);
            if (!body) return std::unexpected(body.error());
            it = cache.emplace(std::string(path), *body).first;
        }
        return Asset{packed.path, packed.mime, it->second};
    }
    return std::nullopt;
}

std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kTableSize; ++i) {
        if (kTable[i].data != nullptr) out.emplace_back(kTable[i].path);
    }
    return out;
}

std::string mime_for(std::string_view name) {
    static const std::map<std::string_view, std::string_view> kByExt = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
    };
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        for (auto& c : ext)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto it = kByExt.find(ext);
        if (it != kByExt.end()) return std::string(it->second);
    }
    return "application/octet-stream";
}

}  // namespace klv::shell::assets
