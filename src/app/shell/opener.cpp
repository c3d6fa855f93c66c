#include "app/shell/opener.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

namespace klv::shell::opener {

Status open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return fail(fmt::format("no application opened the address: {}", message));
    }
    return {};
}

Status open_path(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return fail(fmt::format("{} does not exist", path.string()));
    }
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    Status result = open_uri(uri);
    g_free(uri);
    return result;
}

}  // namespace klv::shell::opener
