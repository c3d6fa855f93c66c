#include "models/remote_file.hpp"

#include <algorithm>

namespace klv::models {

void sort_listing(std::vector<RemoteFile>& entries) {
    auto lower = [](const std::string& s) {
        std::string out = s;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const RemoteFile& a, const RemoteFile& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return lower(a.name) < lower(b.name);
    });
}

}  // namespace klv::models
