#include "remote_desktop/connect/host/input.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"

namespace klv::remote_connect::host {
namespace {

using media::DisplayInfo;
using media::InputEvent;

constexpr std::size_t kTextPiece = 16;  // characters typed per injection

std::int32_t map_axis(std::int32_t d, std::int32_t f, std::int32_t v) {
    if (f == d || f == 0 || d == 0) return v;
    const std::int64_t num = static_cast<std::int64_t>(d) * (2 * static_cast<std::int64_t>(v) + 1);
    return static_cast<std::int32_t>(num / (2 * static_cast<std::int64_t>(f)));
}

class Replayer {
  public:
    Replayer(std::unique_ptr<media::x11::InputInjector> injector,
             std::shared_ptr<ControlGrant> grant)
        : injector_(std::move(injector)), grant_(std::move(grant)) {}

    void handle(InputCommand command) {
        std::visit([&](auto& c) { on(c); }, command);
    }
    void finish() {
        if (display_) inject(media::ReleaseAll{});
    }

  private:
    void on(InputEvents& batch) {
        grant_->pending.fetch_sub(1);
        if (!display_) return;
        for (auto& event : batch.events) {
            if (!granted(batch.grant)) return;
            if (auto* text = std::get_if<media::Text>(&event)) {
                if (!type_text(text->text, batch.grant)) return;
                continue;
            }
            if (frame_) {
                if (auto* m = std::get_if<media::MouseMove>(&event)) map(m->x, m->y);
                if (auto* b = std::get_if<media::MouseButtonEvent>(&event)) map(b->x, b->y);
            }
            inject(event);
        }
    }
    void on(InputReleaseAll&) {
        if (display_) inject(media::ReleaseAll{});
    }
    void on(InputDisplay& d) { display_ = std::move(d.display); }
    void on(InputFrameSize& f) { frame_ = f; }

    bool granted(std::uint64_t batch_grant) const { return grant_->epoch.load() == batch_grant; }

    void map(std::int32_t& x, std::int32_t& y) {
        const auto p = to_display_space(static_cast<std::int32_t>(display_->width),
                                        static_cast<std::int32_t>(display_->height),
                                        static_cast<std::int32_t>(frame_->width),
                                        static_cast<std::int32_t>(frame_->height), {x, y});
        x = p.x;
        y = p.y;
    }

    // False when the grant went away between pieces.
    bool type_text(std::string_view text, std::uint64_t batch_grant) {
        std::size_t at = 0;
        while (at < text.size()) {
            if (!granted(batch_grant)) return false;
            const std::size_t start = at;
            for (std::size_t n = 0; n < kTextPiece && at < text.size(); ++n) {
                std::size_t length = 1;
                utf8::decode_at(text, at, length);
                at += length == 0 ? 1 : length;
            }
            inject(media::Text{std::string(text.substr(start, at - start))});
        }
        return true;
    }

    void inject(const InputEvent& event) {
        auto done = injector_->inject(*display_, event);
        if (!done && !failure_logged_) {
            failure_logged_ = true;
            startup_report::warn("Connect host: input injection failed: " + done.error().display());
        }
    }

    std::unique_ptr<media::x11::InputInjector> injector_;
    std::shared_ptr<ControlGrant> grant_;
    std::optional<DisplayInfo> display_;
    std::optional<InputFrameSize> frame_;
    bool failure_logged_ = false;
};

}  // namespace

Point to_display_space(std::int32_t display_w, std::int32_t display_h, std::int32_t frame_w,
                       std::int32_t frame_h, Point p) {
    return {map_axis(display_w, frame_w, p.x), map_axis(display_h, frame_h, p.y)};
}

Result<InputThread> spawn_input_thread(std::shared_ptr<media::x11::HostDesktop> desktop,
                                       std::shared_ptr<ControlGrant> grant) {
    auto box = std::make_shared<Mailbox<InputCommand>>();
    auto thread = threads::spawn(
        "connect-input", [box, desktop = std::move(desktop), grant = std::move(grant)] {
            auto injector = desktop->injector();
            if (!injector) {
                for (auto& left : box->receiver_gone())
                    if (std::holds_alternative<InputEvents>(left)) grant->pending.fetch_sub(1);
                startup_report::warn("Connect host: input injection unavailable: " +
                                     injector.error().display());
                return;
            }
            Replayer replayer(std::move(*injector), grant);
            while (auto command = box->pop())
                replayer.handle(std::move(*command));
            box->receiver_gone();
            replayer.finish();
        });
    if (!thread) return std::unexpected(thread.error());
    return InputThread{Sender<InputCommand>(box), std::move(*thread)};
}

}  // namespace klv::remote_connect::host
