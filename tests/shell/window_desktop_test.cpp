// The real window shell in a private desktop session: the fixture program (the real configuration around the
// fixture pages) under Xvfb, looked at through X11, with a recording notification server on the session bus.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "desktop/desktop_support.h"
#include "temp_folder.h"

namespace {

using namespace tests;

struct Session {
  tracker::testing::TempFolder folder{"shell-window"};  // first in, last out: the children write into it
  std::string record_file;
  std::string browser_file;
  std::unique_ptr<Child> recorder;
  std::unique_ptr<Child> app;
  Display* display = nullptr;
  Window window = 0;
};

Session* session = nullptr;

// A "browser" that writes each address it is given to a file, made the session's default for http, https and
// plain text, so that a refused address would show up too if the shell passed it on.
void install_fake_browser(const std::string& dir) {
  session->browser_file = dir + "/opened.txt";
  const std::string program = dir + "/fake-browser";
  std::ofstream(program) << "#!/bin/sh\necho \"$1\" >> " << session->browser_file << "\n";
  chmod(program.c_str(), 0755);
  const std::string data = std::getenv("XDG_DATA_HOME");
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(data + "/applications");
  std::ofstream(data + "/applications/fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << program
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;\n";
  std::ofstream(config + "/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
         "x-scheme-handler/https=fake-browser.desktop\ntext/plain=fake-browser.desktop\n";
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class WindowShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new Session;
    const std::string dir = session->folder.path().string();
    session->record_file = dir + "/notifications.jsonl";
    session->recorder = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", NOTIFICATION_RECORDER, session->record_file, "240"});
    ASSERT_TRUE(session->recorder->wait_prefix("ready")) << "the notification recorder did not start";
    install_fake_browser(dir);
    session->app = std::make_unique<Child>(std::vector<std::string>{FIXTURE_APP});
    session->display = open_display_trapping_errors();
    ASSERT_NE(session->display, nullptr);
    auto xid = session->app->wait_prefix("xid ");
    ASSERT_TRUE(xid) << "the window was not mapped";
    session->window = static_cast<Window>(std::stoul(xid->substr(4)));
  }
  static void TearDownTestSuite() {
    if (session->display) XCloseDisplay(session->display);
    delete session;
    session = nullptr;
  }
  void SetUp() override { ASSERT_NE(session->window, 0u); }

  Child& app() { return *session->app; }
  Display* display() { return session->display; }
  Window window() { return session->window; }

  // Sends a control line and waits until the main thread has carried it out.
  void act(const std::string& verb) {
    const std::size_t from = app().line_count();
    app().send(verb);
    ASSERT_TRUE(app().wait_line([&](const std::string& l) { return l == "done " + verb; }, 10s, from))
        << verb;
  }
};

TEST_F(WindowShell, OpensAt380By560WithOnlyAMinimumSize) {
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display(), window(), &attributes));
  EXPECT_EQ(attributes.width, 380);
  EXPECT_EQ(attributes.height, 560);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display(), window(), &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 340);
  EXPECT_EQ(hints.min_height, 420);
  EXPECT_FALSE(hints.flags & PMaxSize);
  char* name = nullptr;
  ASSERT_TRUE(XFetchName(display(), window(), &name));
  EXPECT_STREQ(name, "Solmere Tessark Tracker");
  XFree(name);
}

TEST_F(WindowShell, PageScriptAndStyleRunUnderThePolicyButAnInlineScriptDoesNot) {
  ASSERT_TRUE(app().wait_prefix("report inline "));
  EXPECT_TRUE(app().wait_prefix("report inline blocked", 1s));
  // main.js adds the class that style.css paints green; without either the page stays dark or white.
  ASSERT_TRUE(eventually([&] {
    Screenshot shot(display(), window(), "fixture-page.png");
    return shot.ok() && near(shot.at(shot.width() / 2, shot.height() - 20), {0, 160, 80});
  })) << "the page is not drawn with its style and script";
}

TEST_F(WindowShell, CommandsGetRepliesAndRejectionsAreTheErrorValueItself) {
  const std::vector<std::string> expected = {
      "report nope string command nope not found",
      "report fail string it failed: <&>",
      R"(report echo {"a":[1,"x"],"b":null})",  // the reply text as the dispatcher wrote it
      "report slow slow done",
  };
  for (const auto& line : expected) {
    EXPECT_TRUE(app().wait_line([&](const std::string& l) { return l == line; })) << line;
  }
}

TEST_F(WindowShell, ContentOfAnotherOriginCannotReachACommand) {
  auto frame = app().wait_prefix("report frame ");
  ASSERT_TRUE(frame) << "the sandboxed frame reported nothing";
  EXPECT_NE(frame->find("top blocked"), std::string::npos) << *frame;
  const bool refused = frame->find("no handler") != std::string::npos ||
                       frame->find("this page may not call the tracker") != std::string::npos;
  EXPECT_TRUE(refused) << *frame;
  for (const auto& line : app().lines()) EXPECT_EQ(line.find("forged"), std::string::npos) << line;
}

TEST_F(WindowShell, EventsReachTheListenersOfThePage) {
  ASSERT_TRUE(app().wait_prefix("report listening"));
  const std::size_t from = app().line_count();
  app().send("emit ping {\"n\":42}");
  EXPECT_TRUE(
      app().wait_line([](const std::string& l) { return l == R"(report ping {"n":42})"; }, 10s, from));
  app().send("emit ping");
  EXPECT_TRUE(app().wait_line([](const std::string& l) { return l == "report ping null"; }, 10s, from));
}

TEST_F(WindowShell, NotificationReachesTheServerWithItsBodyEscaped) {
  const std::size_t from = app().line_count();
  app().send("notify Solmere Tessark Tracker\tWin logged with <Dawn & Dusk>.");
  ASSERT_TRUE(app().wait_prefix("done notify", 10s, from)) << "the notification was not shown";
  std::string recorded;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(session->record_file);
    std::getline(in, recorded);
    return !recorded.empty();
  }));
  EXPECT_EQ(recorded, R"({"app_name": "com.solmeretessark.tracker", "summary": "Solmere Tessark Tracker", )"
                      R"("body": "Win logged with &lt;Dawn &amp; Dusk&gt;.", )"
                      R"("desktop_entry": "com.solmeretessark.tracker"})");
}

TEST_F(WindowShell, AttentionIsRequestedOnlyWhileTheWindowIsNotActive) {
  act("focus");
  ASSERT_TRUE(app().wait_prefix("active")) << "the window did not become active";
  act("attention");
  EXPECT_FALSE(urgent(display(), window()));

  // Another window takes the focus.
  Window other = XCreateSimpleWindow(display(), DefaultRootWindow(display()), 500, 0, 100, 100, 0, 0, 0);
  XMapWindow(display(), other);
  XSync(display(), False);
  ASSERT_TRUE(eventually([&] { return mapped(display(), other); }));
  const std::size_t from = app().line_count();
  XSetInputFocus(display(), other, RevertToParent, CurrentTime);
  XSync(display(), False);
  ASSERT_TRUE(app().wait_line([](const std::string& l) { return l == "inactive"; }, 10s, from));
  act("attention");
  EXPECT_TRUE(eventually([&] { return urgent(display(), window()); }, 5s));

  act("focus");
  EXPECT_TRUE(eventually([&] { return !urgent(display(), window()); }, 5s))
      << "the hint stays after activation";
  XDestroyWindow(display(), other);
  XSync(display(), False);
}

TEST_F(WindowShell, NewWindowLinksOpenInTheBrowserOnlyForWebAddresses) {
  auto links = app().wait_prefix("report links ");
  ASSERT_TRUE(links);
  int web_x = 0, web_y = 0, file_x = 0, file_y = 0;
  ASSERT_EQ(
      std::sscanf(links->c_str(), "report links web %d,%d file %d,%d", &web_x, &web_y, &file_x, &file_y), 4);
  auto click = [&](int x, int y) {
    const std::string command = "xdotool mousemove --window " + std::to_string(window()) + " " +
                                std::to_string(x) + " " + std::to_string(y) + " click 1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  click(file_x, file_y);
  click(web_x, web_y);
  ASSERT_TRUE(eventually([&] { return !file_text(session->browser_file).empty(); }))
      << "the web address did not reach the browser";
  // The links are handed on in the order they were clicked, each to a browser process of its own: by the
  // time a later web address has arrived too, a file address wrongly passed on before it would have.
  click(web_x, web_y);
  const std::string web = "http://127.0.0.1:45678/tracker\n";
  EXPECT_TRUE(eventually([&] { return file_text(session->browser_file).size() > web.size(); }))
      << "the second click on the web address did not reach the browser";
  EXPECT_EQ(file_text(session->browser_file), web + web);
}

TEST_F(WindowShell, NavigationAwayFromOurOriginIsRefused) {
  ASSERT_TRUE(app().wait_prefix("report listening"));
  app().send("emit ping \"navigate\"");
  auto after = app().wait_prefix("report after navigation ");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "report after navigation app://localhost/index.html");
}

TEST_F(WindowShell, CloseRequestCanBeRefusedAndExitEndsWithItsCode) {
  Atom protocols = XInternAtom(display(), "WM_PROTOCOLS", False);
  Atom close = XInternAtom(display(), "WM_DELETE_WINDOW", False);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window();
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(close);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display(), window(), False, NoEventMask, &event);
  XSync(display(), False);
  EXPECT_TRUE(eventually([&] { return !mapped(display(), window()); })) << "the window was not hidden";
  EXPECT_FALSE(app().wait_exit(500ms)) << "closing the window ended the program";
  app().send("quit 3");
  EXPECT_EQ(app().wait_exit(10s), 3);
}

// After the suite above has ended its notification server: no server is on the bus. The notification fails
// as a value, and libnotify's own warning about it reaches no one.
TEST(NotificationWithoutServer, FailsQuietly) {
  Child app({FIXTURE_APP}, {}, /*capture_stderr=*/true);
  ASSERT_TRUE(app.wait_prefix("xid ")) << "the window was not mapped";
  // The name of a server that was killed may take a moment to leave the bus.
  ASSERT_TRUE(eventually([] {
    return std::system(
               "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
               "--method org.freedesktop.DBus.GetNameOwner org.freedesktop.Notifications "
               ">/dev/null 2>&1") != 0;
  })) << "a notification server is on the bus";
  const std::size_t from = app.line_count();
  app.send("notify Solmere Tessark Tracker\tWin logged.");
  ASSERT_TRUE(app.wait_prefix("failed notify ", 20s, from)) << "the notification did not fail";
  app.send("quit 0");
  EXPECT_EQ(app.wait_exit(10s), 0);
  for (const std::string& line : app.all_error_lines()) {
    EXPECT_EQ(line.find("libnotify"), std::string::npos) << line;
  }
}

}  // namespace
