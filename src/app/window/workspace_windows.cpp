#include "app/window/workspace_windows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/dispatch/page_events.hpp"
#include "models/record.hpp"

namespace klv::workspace_windows {
namespace {

std::expected<void, DomainError> check_label(std::string_view label) {
    if (!is_detached_label(label))
        return std::unexpected(
            DomainError::validation("label", "not a window label Kelvantrim creates"));
    return {};
}

std::expected<void, DomainError> check_tabs(const std::string& tabs) {
    if (tabs.size() > kMaxTabsBytes)
        return std::unexpected(DomainError::validation("tabs", "too many tabs to move at once"));
    if (!nlohmann::json::accept(tabs))
        return std::unexpected(
            DomainError::validation("tabs", "the moved tabs are not valid JSON"));
    return {};
}

bool is_open(shell::App& app, const std::string& label) {
    auto labels = app.window_labels();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::string type_name(const nlohmann::json& v) {
    if (v.is_string()) return fmt::format("string {}", v.dump());
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.dump());
    if (v.is_number()) return fmt::format("number `{}`", v.dump());
    return v.type_name();
}

bool on_monitor(double px, double py, const shell::Monitor& m) {
    // The shell reports monitors in application (logical) pixels already.
    const auto& g = m.geometry;
    return px >= g.x && px <= g.x + g.width && py >= g.y && py <= g.y + g.height;
}

}  // namespace

void Inbox::append(const std::string& label, std::string payload) {
    std::lock_guard lock(mutex_);
    entries_[label].push_back(std::move(payload));
}

std::vector<std::string> Inbox::take(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(label);
    if (it == entries_.end()) return {};
    auto out = std::move(it->second);
    entries_.erase(it);
    return out;
}

void Inbox::forget(const std::string& label) {
    std::lock_guard lock(mutex_);
    entries_.erase(label);
}

std::size_t Inbox::waiting(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(label);
    return it == entries_.end() ? 0 : it->second.size();
}

Inbox& INBOX() {
    static Inbox inbox;
    return inbox;
}

bool is_detached_label(std::string_view label) {
    if (!label.starts_with(kDetachedPrefix)) return false;
    auto rest = label.substr(kDetachedPrefix.size());
    if (rest.empty() || rest.size() > 48) return false;
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

void forget_window(const std::string& label) {
    INBOX().forget(label);
}

void on_window_destroyed(const std::string& label) {
    if (!is_detached_label(label)) return;
    forget_window(label);
    (void)dispatch::page_events::emit_to("main", kClosedEvent, label);
}

std::expected<WindowBounds, std::string> decode_bounds(const nlohmann::json& value) {
    static constexpr std::array<const char*, 4> kFields = {"x", "y", "width", "height"};
    std::array<double, 4> numbers{};
    if (value.is_array()) {
        if (value.size() != 4)
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct WindowBounds with 4 elements", value.size()));
        for (std::size_t i = 0; i < 4; ++i) {
            if (!value[i].is_number())
                return std::unexpected(
                    fmt::format("invalid type: {}, expected f64", type_name(value[i])));
            numbers[i] = value[i].get<double>();
        }
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = value.find(kFields[i]);
            if (it == value.end())
                return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
            if (!it->is_number())
                return std::unexpected(
                    fmt::format("invalid type: {}, expected f64", type_name(*it)));
            numbers[i] = it->get<double>();
        }
    } else {
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct WindowBounds", type_name(value)));
    }
    return WindowBounds{numbers[0], numbers[1], numbers[2], numbers[3]};
}

shell::WindowOptions placement(const std::optional<WindowBounds>& bounds,
                               const std::vector<shell::Monitor>& monitors) {
    shell::WindowOptions o;
    o.width = kDefaultWidth;
    o.height = kDefaultHeight;
    std::optional<std::pair<double, double>> at;
    if (bounds) {
        auto side = [](double v, int lo, int fallback) {
            if (!std::isfinite(v)) return fallback;
            return static_cast<int>(std::lround(std::clamp(v, double(lo), double(kMaxSide))));
        };
        o.width = side(bounds->width, kMinWidth, kDefaultWidth);
        o.height = side(bounds->height, kMinHeight, kDefaultHeight);
        if (std::isfinite(bounds->x) && std::isfinite(bounds->y)) {
            double px = bounds->x + 40, py = bounds->y + 10;
            if (std::any_of(monitors.begin(), monitors.end(),
                            [&](const auto& m) { return on_monitor(px, py, m); }))
                at.emplace(bounds->x, bounds->y);
        }
    }
    if (at) {
        o.x = static_cast<int>(std::lround(at->first));
        o.y = static_cast<int>(std::lround(at->second));
    } else if (!monitors.empty()) {
        // Centred on the primary monitor (the first when none is marked).
        auto primary =
            std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
        const auto& g = (primary == monitors.end() ? monitors.front() : *primary).geometry;
        o.x = g.x + (g.width - o.width) / 2;
        o.y = g.y + (g.height - o.height) / 2;
    }
    return o;
}

std::expected<void, DomainError> workspace_window_open(shell::App& app, const std::string& label,
                                                       const std::string& tabs,
                                                       const std::optional<WindowBounds>& bounds) {
    if (auto ok = check_label(label); !ok) return ok;
    if (auto ok = check_tabs(tabs); !ok) return ok;
    if (is_open(app, label))
        return std::unexpected(DomainError::validation("label", "that window is already open"));
    // Waiting before the window exists, so that its page finds its tabs when it asks.
    INBOX().append(label, tabs);
    shell::WindowOptions options = placement(bounds, app.monitors());
    options.label = label;
    options.title = "Kelvantrim";
    options.page = "index.html";
    options.min_width = kMinWidth;
    options.min_height = kMinHeight;
    if (auto built = app.create_window(options); !built) {
        forget_window(label);
        return std::unexpected(DomainError::internal(
            fmt::format("could not open the window: {}", built.error().display())));
    }
    return {};
}

std::expected<void, DomainError> workspace_tabs_send(shell::App& app, const std::string& label,
                                                     const std::string& tabs) {
    if (label != "main")
        if (auto ok = check_label(label); !ok) return ok;
    if (auto ok = check_tabs(tabs); !ok) return ok;
    if (!is_open(app, label))
        return std::unexpected(DomainError::validation("label", "that window is closed"));
    INBOX().append(label, tabs);
    (void)dispatch::page_events::emit_to(label, kArrivedEvent);
    return {};
}

std::vector<std::string> workspace_tabs_take(const std::string& caller_label) {
    return INBOX().take(caller_label);
}

void register_commands(dispatch::CommandTable& table) {
    table.add_raw(
        "workspace_window_open",
        [](const dispatch::Invocation& in) {
            auto label = records::read_arg<std::string>(in.args, "label", in.command);
            if (!label) return dispatch::detail::parameter_failure(label.error().message());
            auto tabs = records::read_arg<std::string>(in.args, "tabs", in.command);
            if (!tabs) return dispatch::detail::parameter_failure(tabs.error().message());
            std::optional<WindowBounds> bounds;
            if (auto it = in.args.find("bounds"); it != in.args.end() && !it->is_null()) {
                auto decoded = decode_bounds(*it);
                if (!decoded)
                    return dispatch::detail::parameter_failure(fmt::format(
                        "invalid args `bounds` for command `{}`: {}", in.command, decoded.error()));
                bounds = *decoded;
            }
            auto app = in.states.get<shell::App>();
            if (!app)
                return dispatch::detail::parameter_failure(
                    dispatch::detail::state_missing_text("App", in.command));
            auto done = workspace_window_open(*app, *label, *tabs, bounds);
            if (!done) return dispatch::Outcome::failure(done.error());
            return dispatch::Outcome::success("null");
        },
        [](dispatch::shapes::Declarations&) {
            return dispatch::shapes::CommandShape{
                "{ label: string; tabs: string; bounds?: { x: number; y: number; width: number; "
                "height: number } | null }",
                "null"};
        });
    table.add("workspace_tabs_send", [](shell::App& app, dispatch::Arg<"label", std::string> label,
                                        dispatch::Arg<"tabs", std::string> tabs) {
        return workspace_tabs_send(app, *label, *tabs);
    });
    table.add("workspace_tabs_take",
              [](const dispatch::Window& window) { return workspace_tabs_take(window.label); });
}

}  // namespace klv::workspace_windows
