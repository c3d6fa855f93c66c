// A small X11 client for the desktop tests: finds the main window (the large top-level window
// titled "Kelvantrim") of a process (by _NET_WM_PID, which GTK sets) and reports whether it is on
// screen ("none": never shown, so it has no X window yet), or
// asks it to close as a window manager's close button does (WM_DELETE_WINDOW).
//   klv_x_window <pid> state   prints "viewable", "hidden" or "none"
//   klv_x_window <pid> close   exits 0 once the request was sent, 1 without such a window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool has_pid(Display* display, Window window, long pid) {
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool match = false;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
        match = static_cast<long>(*reinterpret_cast<unsigned long*>(data)) == pid;
    }
    if (data != nullptr) XFree(data);
    return match;
}

bool titled(Display* display, Window window, const char* title) {
    char* name = nullptr;
    bool match =
        XFetchName(display, window, &name) != 0 && name != nullptr && std::strcmp(name, title) == 0;
    if (name != nullptr) XFree(name);
    return match;
}

Window find(Display* display, long pid) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        // The tray icon's own small window carries the title too.
        XWindowAttributes attributes{};
        if (has_pid(display, children[i], pid) && titled(display, children[i], "Kelvantrim") &&
            XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.width >= 200)
            found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: klv_x_window <pid> state|close\n");
        return 2;
    }
    const long pid = std::strtol(argv[1], nullptr, 10);
    const std::string what = argv[2];
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    Window window = find(display, pid);
    int code = 0;
    if (what == "state") {
        XWindowAttributes attributes{};
        if (window == 0 || XGetWindowAttributes(display, window, &attributes) == 0) {
            std::puts("none");
        } else {
            std::puts(attributes.map_state == IsViewable ? "viewable" : "hidden");
        }
    } else if (what == "close") {
        if (window == 0) {
            code = 1;
        } else {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] =
                static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, window, False, NoEventMask, &event);
            XSync(display, False);
        }
    } else {
        code = 2;
    }
    XCloseDisplay(display);
    return code;
}
