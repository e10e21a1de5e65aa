// How long a window's GTK main loop goes without answering: sends the window manager's
// _NET_WM_PING to it, one at a time, and times each answer (GTK answers from its main loop).
// Usage: vesk_ui_ping WINDOW_ID. Reads lines from standard input: "reset" starts a new span,
// "report" prints the longest wait since the last reset in milliseconds; end of input stops it.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WINDOW_ID\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    const Window window = std::strtoul(argv[1], nullptr, 0);
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    // The answer is sent to the root window.
    XSelectInput(display, root, SubstructureNotifyMask);

    double longest = 0;
    long serial = 0;
    std::string line;
    pollfd fds[2] = {{XConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    bool waiting = false;
    Clock::time_point sent;
    while (true) {
        if (!waiting) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = window;
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(ping);
            ev.xclient.data.l[1] = ++serial;
            ev.xclient.data.l[2] = static_cast<long>(window);
            XSendEvent(display, window, False, NoEventMask, &ev);
            XFlush(display);
            sent = Clock::now();
            waiting = true;
        }
        // The wait so far counts even before the answer comes.
        longest = std::max(longest, ms_since(sent));
        if (::poll(fds, 2, 5) < 0) break;
        while (XPending(display)) {
            XEvent ev;
            XNextEvent(display, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
                static_cast<Atom>(ev.xclient.data.l[0]) == ping && ev.xclient.data.l[1] == serial) {
                longest = std::max(longest, ms_since(sent));
                waiting = false;
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
            for (auto nl = line.find('\n'); nl != std::string::npos; nl = line.find('\n')) {
                const std::string cmd = line.substr(0, nl);
                line.erase(0, nl + 1);
                if (cmd == "reset") {
                    longest = waiting ? ms_since(sent) : 0;
                } else if (cmd == "report") {
                    std::printf("%.1f\n", longest);
                    std::fflush(stdout);
                }
            }
        }
        if (!waiting) ::usleep(2000);
    }
    XCloseDisplay(display);
    return 0;
}
