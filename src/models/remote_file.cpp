#include "models/remote_file.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>

namespace klv::models {

namespace {

// Full Unicode lower-casing in the root locale (so "İ" and "ẞ" fold as everywhere else), as
// UTF-8. Text that ICU cannot read is compared as it is.
std::string unicode_lower(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), units, nullptr, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return text;
    std::u16string lower(wide.size() + 8, u'\0');
    for (int round = 0; round < 2; ++round) {
        status = U_ZERO_ERROR;
        const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                       wide.data(), units, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lower.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return text;
        lower.resize(static_cast<std::size_t>(n));
        break;
    }
    std::string out(lower.size() * 3, '\0');
    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, lower.data(),
                static_cast<int32_t>(lower.size()), &status);
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<std::size_t>(bytes));
    return out;
}

}  // namespace

std::string lower_name(const std::string& name) {
    return unicode_lower(name);
}

void sort_listing(std::vector<RemoteFile>& entries) {
    // One lower-casing per entry, not one per comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(unicode_lower(entries[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
        if (da != db) return da;
        return a.first < b.first;
    });
    std::vector<RemoteFile> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys)
        sorted.push_back(std::move(entries[key.second]));
    entries = std::move(sorted);
}

}  // namespace klv::models
