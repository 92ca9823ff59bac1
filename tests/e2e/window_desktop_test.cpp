// The real program in a private desktop session: its window, its page and its start without a display.

#include <gtest/gtest.h>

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

  // The program's top-level window, found by its title.
  bool find_window() {
    return eventually(
        [&] {
          Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
          unsigned count = 0;
          if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
          for (unsigned i = 0; i < count && !window; ++i) {
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name) {
              if (std::string(name) == "Solmere Tessark Tracker" && mapped(display, children[i]))
                window = children[i];
              XFree(name);
            }
          }
          if (children) XFree(children);
          return window != 0;
        },
        60s);
  }
};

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

TEST(ProgramWindow, ClosingTheWindowHidesItAndTheProgramGoesOn) {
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
  EXPECT_TRUE(eventually([&] { return !mapped(program.display, program.window); })) << "the window stayed";
  EXPECT_FALSE(program.child->wait_exit(1s)) << "the program ended when its window was closed";
}

TEST(ProgramStart, WithoutADisplayItStopsWithItsMessage) {
  Child child({TRACKER_PROGRAM}, {"-DISPLAY", "-WAYLAND_DISPLAY", "GDK_BACKEND=x11"}, true);
  EXPECT_EQ(child.wait_exit(60s), 1);
  EXPECT_TRUE(child.wait_error_line(
      [](const std::string& l) { return l.rfind("error while running the tracker: ", 0) == 0; }, 5s));
}

}  // namespace
