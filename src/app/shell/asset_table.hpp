#pragma once
// The table of page assets that the build generates from ui/ (cmake/embed_assets.py).
#include <cstddef>

namespace klv::shell::assets {

struct PackedAsset {
    const char* path;  // relative to ui/, with "/"
    const char* mime;
    const unsigned char* data;  // zlib stream
    std::size_t packed_size;
    std::size_t size;  // size after inflating
};

extern const PackedAsset kTable[];
extern const std::size_t kTableSize;

}  // namespace klv::shell::assets
