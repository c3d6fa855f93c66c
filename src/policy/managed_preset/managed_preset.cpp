#include "policy/managed_preset/managed_preset.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "account/http/origin.hpp"

namespace klv::managed_preset {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool is_protocol(std::string_view name) {
    for (std::string_view p : kProtocols)
        if (p == name) return true;
    return false;
}

void read_protocols(ManagedPreset& preset, const nlohmann::json& value) {
    constexpr std::string_view kShape = "allowed_protocols must be a list of protocol names";
    std::vector<std::string> items;
    if (value.is_array()) {
        bool malformed = false;
        for (const auto& item : value) {
            if (item.is_string())
                items.push_back(item.get<std::string>());
            else
                malformed = true;
        }
        // A list with an item that is not a name still restricts to its valid names: ignoring
        // the whole list would lift every restriction the administrator meant to set.
        if (malformed) preset.problems.emplace_back(kShape);
    } else if (value.is_string()) {
        std::string_view s = value.get_ref<const std::string&>();
        std::size_t start = 0;
        while (true) {
            auto comma = s.find(',', start);
            items.emplace_back(
                s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    } else {
        preset.problems.emplace_back(kShape);
        return;
    }
    std::vector<std::string> allowed;
    for (const std::string& raw : items) {
        std::string name = lower_ascii(trim_space(raw));
        if (name.empty()) continue;
        if (is_protocol(name)) {
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
                allowed.push_back(name);
        } else {
            preset.problems.push_back(fmt::format("allowed_protocols: unknown protocol {} ignored",
                                                  nlohmann::json(name).dump()));
        }
    }
    preset.allowed_protocols = std::move(allowed);
}

}  // namespace

nlohmann::ordered_json ManagedPreset::to_json() const {
    auto opt = [](const auto& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["source"] = opt(source);
    j["update_channel"] = opt(update_channel);
    j["automatic_update_checks"] = opt(automatic_update_checks);
    j["telemetry_enabled"] = opt(telemetry_enabled);
    j["allowed_protocols"] = opt(allowed_protocols);
    j["control_plane_url"] = opt(control_plane_url);
    j["problems"] = problems;
    return j;
}

ManagedPreset unreadable(const std::filesystem::path& path, std::string problem) {
    ManagedPreset preset;
    preset.source = path.string();
    preset.problems.push_back(std::move(problem));
    return preset;
}

ManagedPreset read_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unreadable(path, fmt::format("cannot read it: {}", std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 || st.st_uid != 0)
        return unreadable(path,
                          "ignored: it must be a file owned by root and writable only by root");
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxBytes)
        return unreadable(path, "ignored: it is larger than 64 KiB");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in.good() && !in.eof())
        return unreadable(path, fmt::format("cannot read it: {}", std::strerror(errno)));
    const std::string text = buffer.str();
    // A file that grew after the check is still held to the limit.
    if (text.size() > kMaxBytes) return unreadable(path, "ignored: it is larger than 64 KiB");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Every refusal of the reader, a syntax error or a number too large for a double alike,
        // is a problem of this one file: it never stops the application.
        return unreadable(path, fmt::format("not valid JSON: {}", e.what()));
    }
    ManagedPreset preset;
    preset.source = path.string();
    if (!doc.is_object()) {
        preset.problems.emplace_back("the policy must be an object of settings");
        return preset;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        const nlohmann::json& value = it.value();
        if (key == "allowed_protocols") {
            read_protocols(preset, value);
        } else if (key == "control_plane_url") {
            auto origin =
                value.is_string() ? http::validated_origin(value.get<std::string>()) : std::nullopt;
            if (origin)
                preset.control_plane_url = *origin;
            else
                preset.problems.push_back(fmt::format(
                    "control_plane_url must be an https origin, such as {}", kExampleOrigin));
        } else if (key == "telemetry_enabled") {
            if (value.is_boolean() && !value.get<bool>())
                preset.telemetry_enabled = false;
            else
                preset.problems.emplace_back("telemetry_enabled can only be set to false");
        } else if (key == "automatic_update_checks") {
            if (value.is_boolean())
                preset.automatic_update_checks = value.get<bool>();
            else
                preset.problems.emplace_back("automatic_update_checks must be true or false");
        } else if (key == "update_channel") {
            if (value.is_string() && (value == "stable" || value == "beta"))
                preset.update_channel = value.get<std::string>();
            else
                preset.problems.emplace_back("update_channel must be \"stable\" or \"beta\"");
        } else {
            preset.problems.push_back(
                fmt::format("unknown setting {} ignored",
                            nlohmann::json(key).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace)));
        }
    }
    return preset;
}

namespace {
std::mutex g_test_mutex;
// Presets installed by tests; kept for the life of the process so that references stay valid.
std::vector<std::unique_ptr<ManagedPreset>> g_test_presets;
const ManagedPreset* g_test_current = nullptr;
}  // namespace

const ManagedPreset& current() {
    {
        std::lock_guard lock(g_test_mutex);
        if (g_test_current) return *g_test_current;
    }
    static const ManagedPreset* preset = new ManagedPreset(read_file(std::string(kPath)));
    return *preset;
}

namespace testing {
void use_file(const std::optional<std::filesystem::path>& path) {
    std::lock_guard lock(g_test_mutex);
    if (!path) {
        g_test_current = nullptr;
        return;
    }
    g_test_presets.push_back(std::make_unique<ManagedPreset>(read_file(*path)));
    g_test_current = g_test_presets.back().get();
}
}  // namespace testing

}  // namespace klv::managed_preset
