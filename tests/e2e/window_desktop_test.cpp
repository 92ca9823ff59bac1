// The real program in a private desktop session: its window, its page and its start without a display.

#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include "desktop/desktop_support.h"

namespace {

using namespace tests;

struct Program {
  std::unique_ptr<Child> child;
  Display* display = nullptr;
  Window window = 0;

  Program() {
    child = std::make_unique<Child>(std::vector<std::string>{TRACKER_PROGRAM},
                                    std::vector<std::string>{"TRACKER_REPORT_PAGE_LOAD=1"}, true);
    display = open_display_trapping_errors();
  }
  ~Program() {
    if (display) XCloseDisplay(display);
  }

  // The program's top-level window, found by its title (below the root, or in a window manager's frame).
  bool find_window() {
    return eventually([&] { return (window = titled(DefaultRootWindow(display), 2)) != 0; }, 60s);
  }

  Window titled(Window parent_window, int depth) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent_window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name) {
        if (std::string(name) == "Solmere Tessark Tracker" && mapped(display, children[i]))
          found = children[i];
        XFree(name);
      }
      if (!found && depth > 1) found = titled(children[i], depth - 1);
    }
    if (children) XFree(children);
    return found;
  }
};

// A real window manager (openbox) for the session, so that minimising and focus behave as on a desktop.
struct WindowManager {
  std::unique_ptr<Child> child;
  Display* display = open_display_trapping_errors();

  WindowManager() {
    child = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    running = eventually(
        [&] {
          Atom type = 0;
          int format = 0;
          unsigned long items = 0, left = 0;
          unsigned char* data = nullptr;
          const bool set = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                              XA_WINDOW, &type, &format, &items, &left, &data) == Success &&
                           items == 1;
          if (data) XFree(data);
          return set;
        },
        30s);
  }
  ~WindowManager() {
    if (display) XCloseDisplay(display);
  }
  bool running = false;
};

// The ICCCM state the window manager gave a client window (IconicState for a minimised one).
long wm_state(Display* display, Window window) {
  Atom state = XInternAtom(display, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(display, window, state, 0, 2, False, state, &type, &format, &items, &left, &data) ==
          Success &&
      data && items >= 1) {
    value = reinterpret_cast<long*>(data)[0];
  }
  if (data) XFree(data);
  return value;
}

TEST(ProgramWindow, OpensAt380By560WithThePageStyled) {
  Program program;
  ASSERT_NE(program.display, nullptr);
  ASSERT_TRUE(program.find_window()) << "no window titled Solmere Tessark Tracker";
  ASSERT_TRUE(program.child->wait_error_line([](const std::string& l) {
    return l == "tracker: page loaded";
  })) << "the page did not finish loading";

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(program.display, program.window, &attributes));
  EXPECT_EQ(attributes.width, 380);
  EXPECT_EQ(attributes.height, 560);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(program.display, program.window, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 340);
  EXPECT_EQ(hints.min_height, 420);
  EXPECT_FALSE(hints.flags & PMaxSize);

  // The page's dark design, not an unstyled white document or an error page.
  EXPECT_TRUE(eventually([&] {
    Screenshot shot(program.display, program.window, "program-window.png");
    if (!shot.ok()) return false;
    const Rgb middle = shot.at(shot.width() / 2, shot.height() / 2);
    return middle.r < 80 && middle.g < 80 && middle.b < 110;
  })) << "the window does not show the styled page";
}

// Until the page has painted, the window shows the page's background colour (or nothing yet), never the
// toolkit's grey or the web view's white: on a busy machine that first paint takes seconds.
TEST(ProgramWindow, ShowsThePageColourBeforeThePageHasPainted) {
  Program program;
  ASSERT_TRUE(program.find_window());
  const Rgb page{0x0b, 0x04, 0x20};
  std::vector<Rgb> seen;
  do {
    XImage* image = XGetImage(program.display, program.window, 4, 4, 1, 1, AllPlanes, ZPixmap);
    if (image) {
      const unsigned long p = XGetPixel(image, 0, 0);
      seen.push_back({static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                      static_cast<int>(p & 0xff)});
      XDestroyImage(image);
    }
  } while (!program.child->wait_error_line([](const std::string& l) { return l == "tracker: page loaded"; },
                                           20ms) &&
           seen.size() < 3000);
  ASSERT_FALSE(seen.empty());
  for (const Rgb& c : seen) {
    EXPECT_TRUE(near(c, page, 6) || (c.r == 0 && c.g == 0 && c.b == 0))
        << "the window showed " << c.r << "," << c.g << "," << c.b << " before the page";
  }
  EXPECT_TRUE(near(seen.back(), page, 6));
}

// No tray host shows the icon here: hiding the window would put it beyond reach, so closing minimises it.
TEST(ProgramWindow, ClosingWithoutATrayHostMinimisesTheWindowAndTheProgramGoesOn) {
  WindowManager manager;
  ASSERT_TRUE(manager.running) << "openbox did not start";
  Program program;
  ASSERT_TRUE(program.find_window());
  Atom protocols = XInternAtom(program.display, "WM_PROTOCOLS", False);
  Atom close = XInternAtom(program.display, "WM_DELETE_WINDOW", False);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = program.window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(close);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(program.display, program.window, False, NoEventMask, &event);
  XSync(program.display, False);
  EXPECT_TRUE(eventually([&] { return wm_state(program.display, program.window) == IconicState; }))
      << "the window was not minimised";
  EXPECT_FALSE(program.child->wait_exit(1s)) << "the program ended when its window was closed";
}

TEST(ProgramStart, WithoutADisplayItStopsWithItsMessage) {
  Child child({TRACKER_PROGRAM}, {"-DISPLAY", "-WAYLAND_DISPLAY", "GDK_BACKEND=x11"}, true);
  EXPECT_EQ(child.wait_exit(60s), 1);
  EXPECT_TRUE(child.wait_error_line(
      [](const std::string& l) { return l.rfind("error while running the tracker: ", 0) == 0; }, 5s));
}

}  // namespace
