#include "remote_desktop/media/x11/capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "remote_desktop/media/session_check.hpp"

namespace klv::remote_connect::media::x11 {

namespace {

template <class T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

std::string describe_connection_error(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return "the connection failed (socket, pipe or stream error)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "an extension is not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "a request exceeded the server's maximum length";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "the display name could not be parsed";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the server has no screen of that number";
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "passing a file descriptor failed";
        default:
            return fmt::format("X connection error {}", code);
    }
}

}  // namespace

std::optional<Error> connection_error(xcb_connection_t* conn) {
    const int code = xcb_connection_has_error(conn);
    if (code == 0) return std::nullopt;
    return Error(describe_connection_error(code), "xcb", code);
}

Error x_error(xcb_connection_t* conn, const xcb_generic_error_t* error) {
    if (error != nullptr)
        return Error(fmt::format("X error {} (request {}.{})", error->error_code, error->major_code,
                                 error->minor_code),
                     "x11", error->error_code);
    if (auto broken = connection_error(conn)) return *broken;
    return Error("no reply from the X server");
}

Result<Connection> connect() {
    int screen = 0;
    ConnectionPtr conn(xcb_connect(nullptr, &screen));
    if (auto broken = connection_error(conn.get()))
        return std::unexpected(broken->context("connect to the X server ($DISPLAY)"));
    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem <= 0 || screen < 0) return fail(fmt::format("X screen {} does not exist", screen));
    return Connection{std::move(conn), it.data->root};
}

Result<std::vector<DisplayInfo>> displays_on(xcb_connection_t* conn, xcb_window_t root) {
    std::vector<DisplayInfo> list;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn, &xcb_randr_id);
    if (randr != nullptr && randr->present) {
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
        Reply<xcb_randr_get_monitors_reply_t> monitors;
        if (version)
            monitors.reset(
                xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                if (m->width == 0 || m->height == 0) continue;  // not a display
                std::string name;
                Reply<xcb_get_atom_name_reply_t> atom(
                    xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, m->name), nullptr));
                if (atom)
                    name = utf8::to_lossy(std::string_view(
                        xcb_get_atom_name_name(atom.get()),
                        static_cast<std::size_t>(xcb_get_atom_name_name_length(atom.get()))));
                DisplayInfo d;
                d.x = m->x;
                d.y = m->y;
                d.width = m->width;
                d.height = m->height;
                d.primary = m->primary != 0;
                d.scale = 1.0F;
                d.name = std::move(name);
                list.push_back(std::move(d));
            }
        }
    }
    if (list.empty()) {
        const auto cookie = xcb_get_geometry(conn, root);
        if (auto broken = connection_error(conn)) return std::unexpected(*broken);
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn, cookie, &error));
        Reply<xcb_generic_error_t> error_owner(error);
        if (!geometry) return std::unexpected(x_error(conn, error).context("root geometry"));
        DisplayInfo d;
        d.width = geometry->width;
        d.height = geometry->height;
        d.primary = true;
        list.push_back(std::move(d));
    }
    return arrange_displays(std::move(list));
}

std::vector<DisplayInfo> arrange_displays(std::vector<DisplayInfo> list) {
    std::erase_if(list, [](const DisplayInfo& d) { return d.width == 0 || d.height == 0; });
    if (list.empty()) return list;
    std::stable_sort(list.begin(), list.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
        return std::tuple(!a.primary, a.x, a.y) < std::tuple(!b.primary, b.x, b.y);
    });
    if (std::none_of(list.begin(), list.end(), [](const DisplayInfo& d) { return d.primary; }))
        list.front().primary = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
        DisplayInfo& d = list[i];
        d.index = static_cast<std::uint32_t>(i);
        d.name = d.name.empty() ? fmt::format("Display {}", i + 1)
                                : fmt::format("Display {} ({})", i + 1, d.name);
    }
    return list;
}

Result<std::vector<DisplayInfo>> list_displays() {
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    return displays_on(c->conn.get(), c->root);
}

Status check_visual(unsigned depth, std::optional<unsigned> bits_per_pixel, bool lsb_first) {
    if ((depth == 24 || depth == 32) && bits_per_pixel == 32U && lsb_first) return {};
    const std::string bpp =
        bits_per_pixel ? fmt::format("{} bpp", *bits_per_pixel) : std::string("no pixmap format");
    return fail(fmt::format("unsupported X visual (depth {}, {}, {}); need 24/32-bit little-endian",
                            depth, bpp, lsb_first ? "LSBFirst" : "MSBFirst"));
}

PollPacer::PollPacer(clock::Clock& clock) : clock_(clock), last_change_(clock.now()) {}

void PollPacer::grabbed(bool changed) {
    const auto now = clock_.now();
    if (changed) last_change_ = now;
    next_ = now + (now - last_change_ >= kIdleAfter ? clock::Mono::duration(kSlow)
                                                    : clock::Mono::duration(kFast));
}

namespace {

// A shared-memory segment the server has attached, or nothing (the capture then uses GetImage).
std::optional<std::tuple<void*, std::size_t, std::uint32_t>> attach_shm(xcb_connection_t* conn,
                                                                        std::size_t size) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
    if (ext == nullptr || !ext->present || size == 0) return std::nullopt;
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return std::nullopt;
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return std::nullopt;
    }
    const std::uint32_t segment = xcb_generate_id(conn);
    bool attached = segment != static_cast<std::uint32_t>(-1);
    if (attached) {
        Reply<xcb_generic_error_t> error(xcb_request_check(
            conn, xcb_shm_attach_checked(conn, segment, static_cast<std::uint32_t>(id), 0)));
        attached = !error && !connection_error(conn);
    }
    // Marked for removal at once: the system frees it when the last user detaches.
    ::shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        ::shmdt(address);
        return std::nullopt;
    }
    return std::tuple(address, size, segment);
}

}  // namespace

Result<std::unique_ptr<X11Capturer>> X11Capturer::open(std::uint32_t index, clock::Clock& clock) {
    if (!host_supported())
        return fail("screen sharing needs an X11 session (Wayland is not supported yet)");
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    xcb_connection_t* conn = c->conn.get();
    auto displays = displays_on(conn, c->root);
    if (!displays) return std::unexpected(displays.error());
    auto found = std::find_if(displays->begin(), displays->end(),
                              [&](const DisplayInfo& d) { return d.index == index; });
    if (found == displays->end()) return fail(fmt::format("display {} does not exist", index));
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const xcb_screen_t* screen = nullptr;
    for (auto it = xcb_setup_roots_iterator(setup); it.rem > 0; xcb_screen_next(&it))
        if (it.data->root == c->root) {
            screen = it.data;
            break;
        }
    if (screen == nullptr) return fail("root window vanished");
    std::optional<unsigned> bpp;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
        if (it.data->depth == screen->root_depth) {
            bpp = it.data->bits_per_pixel;
            break;
        }
    if (auto s = check_visual(screen->root_depth, bpp,
                              setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST);
        !s)
        return std::unexpected(s.error());
    std::optional<Shm> shm;
    if (auto attached =
            attach_shm(conn, static_cast<std::size_t>(found->width) * found->height * 4)) {
        auto [address, size, segment] = *attached;
        shm = Shm{address, size, segment};
    }
    return std::unique_ptr<X11Capturer>(new X11Capturer(std::move(*c), *found, shm, clock));
}

X11Capturer::X11Capturer(Connection c, DisplayInfo d, std::optional<Shm> shm, clock::Clock& clock)
    : conn_(std::move(c)), display_(std::move(d)), shm_(shm), clock_(clock), pacer_(clock) {}

X11Capturer::~X11Capturer() {
    xcb_connection_t* conn = conn_.conn.get();
    if (shm_) {
        xcb_shm_detach(conn, shm_->segment);
        xcb_flush(conn);
    }
    conn_.conn.reset();
    if (shm_) ::shmdt(shm_->address);
}

Result<std::span<const std::uint8_t>> X11Capturer::grab() {
    xcb_connection_t* conn = conn_.conn.get();
    const auto x = static_cast<std::int16_t>(display_.x);
    const auto y = static_cast<std::int16_t>(display_.y);
    const auto w = static_cast<std::uint16_t>(display_.width);
    const auto h = static_cast<std::uint16_t>(display_.height);
    xcb_generic_error_t* error = nullptr;
    if (!shm_) {
        image_.reset(xcb_get_image_reply(
            conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_.root, x, y, w, h, ~0U),
            &error));
        Reply<xcb_generic_error_t> owner(error);
        auto* image = static_cast<xcb_get_image_reply_t*>(image_.get());
        if (!image) {
            if (!error) {
                if (auto broken = connection_error(conn)) return std::unexpected(*broken);
            }
            return std::unexpected(
                x_error(conn, error).context("GetImage (display layout changed?)"));
        }
        return std::span<const std::uint8_t>(
            xcb_get_image_data(image), static_cast<std::size_t>(xcb_get_image_data_length(image)));
    }
    Reply<xcb_shm_get_image_reply_t> image(
        xcb_shm_get_image_reply(conn,
                                xcb_shm_get_image(conn, conn_.root, x, y, w, h, ~0U,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->segment, 0),
                                &error));
    Reply<xcb_generic_error_t> owner(error);
    if (!image) {
        if (!error) {
            if (auto broken = connection_error(conn)) return std::unexpected(*broken);
        }
        return std::unexpected(
            x_error(conn, error).context("MIT-SHM GetImage (display layout changed?)"));
    }
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(shm_->address),
                                         shm_->size);
}

Result<const Frame*> X11Capturer::capture(std::chrono::milliseconds timeout) {
    const auto deadline = clock_.now() + timeout;
    const std::size_t row = static_cast<std::size_t>(display_.width) * 4;
    while (true) {
        if (has_last_ && pacer_.next() && *pacer_.next() > clock_.now()) {
            if (*pacer_.next() > deadline) {
                clock_.sleep_until(deadline);
                return nullptr;
            }
            clock_.sleep_until(*pacer_.next());
        }
        ++grabs_;
        auto source = grab();
        if (!source) return std::unexpected(source.error());
        // The change test reads the grabbed bytes where they are, so that an unchanged picture
        // is never copied; a changed one is copied once, and handed out by swapping buffers.
        const bool comparable = has_last_ && last_.width == display_.width &&
                                last_.height == display_.height &&
                                source->size() >= row * display_.height;
        if (comparable) {
            bool differs = false;
            for (std::uint32_t r = 0; r < display_.height && !differs; ++r)
                differs = std::memcmp(source->data() + r * row, last_.row(r).data(), row) != 0;
            pacer_.grabbed(differs);
            if (!differs) continue;
        }
        if (auto s = current_.copy_from_rows(display_.width, display_.height, *source, row); !s)
            return std::unexpected(s.error());
        image_.reset();
        if (!comparable) pacer_.grabbed(true);
        std::swap(last_, current_);
        has_last_ = true;
        return &last_;
    }
}

}  // namespace klv::remote_connect::media::x11
