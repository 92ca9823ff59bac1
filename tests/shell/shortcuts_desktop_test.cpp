// The shortcuts on a real X server, pressed with xdotool (XTEST, as a key press from any window would be).

#include <gtest/gtest.h>

// After gtest: X.h defines None, which gtest uses as a name.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "desktop/line_process.h"
#include "shell/shortcuts.h"

namespace tracker::shell {
namespace {

using std::chrono::seconds;
using testing::spin_until;

constexpr Modifiers kCtrlAlt = kModControl | kModAlt;

struct Seen {
  Shortcut shortcut;
  ShortcutState state;
};

struct Recorder {
  std::vector<Seen> seen;
  ShortcutHandler handler() {
    return [this](const Shortcut& s, ShortcutState st) { seen.push_back({s, st}); };
  }
  int presses(const Shortcut& s) const {
    int n = 0;
    for (const auto& e : seen) n += e.shortcut == s && e.state == ShortcutState::Pressed;
    return n;
  }
  int releases() const {
    int n = 0;
    for (const auto& e : seen) n += e.state == ShortcutState::Released;
    return n;
  }
};

void xdotool(const std::string& args) {
  ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

class ShortcutsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = GlobalShortcuts::create(recorder.handler());
    ASSERT_TRUE(s) << s.error().text;
    shortcuts = std::move(*s);
  }

  // Presses Ctrl+Alt+L and waits for it: everything the X server sent before has then been seen.
  void sync_with_loss_key() {
    int before = recorder.presses(loss);
    xdotool("key ctrl+alt+l");
    ASSERT_TRUE(spin_until([&] { return recorder.presses(loss) > before; }, seconds(10)));
  }

  Recorder recorder;
  std::unique_ptr<GlobalShortcuts> shortcuts;
  Shortcut win = make_shortcut(kCtrlAlt, "KeyW");
  Shortcut loss = make_shortcut(kCtrlAlt, "KeyL");
};

TEST_F(ShortcutsDesktop, PressAndReleaseCarryTheShortcut) {
  ASSERT_TRUE(shortcuts->register_shortcut(win));
  ASSERT_TRUE(shortcuts->register_shortcut(loss));
  xdotool("key ctrl+alt+w");
  ASSERT_TRUE(spin_until([&] { return recorder.seen.size() >= 2; }, seconds(10)));
  ASSERT_EQ(recorder.seen.size(), 2u);
  EXPECT_EQ(recorder.seen[0].shortcut, win);
  EXPECT_EQ(recorder.seen[0].state, ShortcutState::Pressed);
  EXPECT_EQ(recorder.seen[1].state, ShortcutState::Released);
  EXPECT_EQ(recorder.seen[1].shortcut.key, "KeyW");
  sync_with_loss_key();
  EXPECT_EQ(recorder.presses(loss), 1);
}

TEST_F(ShortcutsDesktop, OnlyExactlyControlAltActs) {
  ASSERT_TRUE(shortcuts->register_shortcut(win));
  ASSERT_TRUE(shortcuts->register_shortcut(loss));
  xdotool("key shift+ctrl+alt+w");
  xdotool("key ctrl+w");
  xdotool("key alt+w");
  xdotool("key w");
  sync_with_loss_key();
  EXPECT_EQ(recorder.presses(win), 0);
  for (const auto& e : recorder.seen) EXPECT_EQ(e.shortcut.key, "KeyL");
}

TEST_F(ShortcutsDesktop, WorksWithNumLockAndCapsLockOn) {
  EXPECT_NE(shortcuts->masks().num_lock, 0u);
  ASSERT_TRUE(shortcuts->register_shortcut(win));
  ASSERT_TRUE(shortcuts->register_shortcut(loss));
  for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
    xdotool(std::string("key ") + lock);
    int before = recorder.presses(win);
    xdotool("key ctrl+alt+w");
    EXPECT_TRUE(spin_until([&] { return recorder.presses(win) > before; }, seconds(10))) << lock;
  }
  xdotool("key ctrl+alt+w");  // both locks on
  EXPECT_TRUE(spin_until([&] { return recorder.presses(win) == 3; }, seconds(10)));
  xdotool("key Num_Lock");
  xdotool("key Caps_Lock");
}

TEST_F(ShortcutsDesktop, AKeyHeldDownActsOnce) {
  ASSERT_TRUE(shortcuts->register_shortcut(win));
  ASSERT_TRUE(shortcuts->register_shortcut(loss));
  xdotool("keydown ctrl+alt+w");
  // Held from the moment the press arrived, for longer than the server's auto-repeat delay: repeats would
  // have come by then.
  EXPECT_TRUE(spin_until([&] { return recorder.presses(win) >= 1; }, seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  xdotool("keyup w");
  xdotool("keyup ctrl+alt");
  sync_with_loss_key();
  EXPECT_EQ(recorder.presses(win), 1);
  int w_releases = 0;
  for (const auto& e : recorder.seen)
    w_releases += e.shortcut.key == "KeyW" && e.state == ShortcutState::Released;
  EXPECT_EQ(w_releases, 1);
}

TEST_F(ShortcutsDesktop, AGrabHeldByAnotherClientIsAnErrorAndTheOtherShortcutStillWorks) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_w), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto refused = shortcuts->register_shortcut(win);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("BadAccess"), std::string::npos) << refused.error().text;
  ASSERT_TRUE(shortcuts->register_shortcut(loss));
  sync_with_loss_key();
  EXPECT_EQ(recorder.presses(loss), 1);

  // Nothing of the refused shortcut stayed grabbed: once the other client lets go, a new grab succeeds.
  XCloseDisplay(other);
  EXPECT_TRUE(shortcuts->register_shortcut(win));
}

// A new layout moves letters to other keys (on a French keyboard W and Z change places): the shortcuts follow
// the letters, and the key that carried W before no longer acts.
TEST_F(ShortcutsDesktop, ANewKeyboardLayoutMovesTheGrabsToTheKeysOfTheLetters) {
  ASSERT_TRUE(shortcuts->register_shortcut(win));
  ASSERT_TRUE(shortcuts->register_shortcut(loss));
  Display* look = XOpenDisplay(nullptr);
  ASSERT_NE(look, nullptr);
  const KeyCode w_before = XKeysymToKeycode(look, XK_w);
  XCloseDisplay(look);

  ASSERT_EQ(std::system("setxkbmap -layout fr"), 0);
  struct Restore {
    ~Restore() { (void)std::system("setxkbmap -layout us"); }
  } restore;
  look = XOpenDisplay(nullptr);
  ASSERT_NE(look, nullptr);
  ASSERT_NE(XKeysymToKeycode(look, XK_w), w_before) << "the layout did not move W";
  ASSERT_EQ(XKeysymToKeycode(look, XK_z), w_before);
  XCloseDisplay(look);

  // The regrab follows the server's notification; a press may come before it, so press until one arrives.
  bool fired = false;
  for (int i = 0; i < 20 && !fired; ++i) {
    xdotool("key ctrl+alt+w");
    fired = spin_until([&] { return recorder.presses(win) > 0; }, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(fired) << "Ctrl+Alt+W does nothing on the new layout";
  const int wins = recorder.presses(win);
  xdotool("key ctrl+alt+z");  // the key that carried W before
  sync_with_loss_key();
  EXPECT_EQ(recorder.presses(win), wins) << "the old key of W still logs a win";
  for (const auto& e : recorder.seen) EXPECT_NE(e.shortcut.key, "KeyZ");
}

// The server announces a new keyboard mapping whenever another device becomes the source of key events (an
// input tool, a second keyboard), often just before the press it sends. A mapping that did not change must
// not let the grabs go, or a press in that moment reaches no one. Here the shortcuts run their own loop on a
// thread of their own while another client keeps announcing the unchanged mapping.
TEST(ShortcutsUnderMappingNotices, NoPressIsLostWhileTheMappingIsAnnouncedAgain) {
  std::atomic<int> presses{0};
  std::atomic<bool> registered{false}, stop{false};
  GMainContext* context = g_main_context_new();
  std::thread loop([&] {
    g_main_context_push_thread_default(context);
    {
      auto made = GlobalShortcuts::create([&](const Shortcut&, ShortcutState state) {
        if (state == ShortcutState::Pressed) ++presses;
      });
      if (made && (*made)->register_shortcut(make_shortcut(kCtrlAlt, "KeyL"))) {
        registered = true;
        while (!stop) g_main_context_iteration(context, TRUE);
      }
    }
    g_main_context_pop_thread_default(context);
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    GMainContext* context;
    ~Join() {
      stop = true;
      g_main_context_wakeup(context);
      t.join();
      g_main_context_unref(context);
    }
  } join{loop, stop, context};
  ASSERT_TRUE(spin_until([&] { return registered.load(); }, seconds(30)));

  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode l = XKeysymToKeycode(other, XK_l);
  int per_code = 0;
  KeySym* syms = XGetKeyboardMapping(other, l, 1, &per_code);
  ASSERT_NE(syms, nullptr);
  std::atomic<bool> announcing{true};
  std::thread announcer([&] {
    while (announcing) {
      XChangeKeyboardMapping(other, l, per_code, syms, 1);  // the same symbols: nothing changes
      XSync(other, False);
      // A few notices during each press; a flood would only slow the shortcuts' loop down.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  constexpr int kPresses = 30;
  int arrived = 0;
  for (int i = 1; i <= kPresses; ++i) {
    xdotool("key ctrl+alt+l");
    if (!spin_until([&] { return presses.load() >= i; }, seconds(10))) break;
    arrived = i;
  }
  announcing = false;
  announcer.join();
  XFree(syms);
  XCloseDisplay(other);
  EXPECT_EQ(arrived, kPresses) << "a press was lost while the mapping was announced";
}

TEST_F(ShortcutsDesktop, UnknownKeysAndDoubleRegistrationsAreErrors) {
  EXPECT_FALSE(shortcuts->register_shortcut(make_shortcut(kCtrlAlt, "F13")));
  ASSERT_TRUE(shortcuts->register_shortcut(win));
  EXPECT_FALSE(shortcuts->register_shortcut(win));
}

}  // namespace
}  // namespace tracker::shell
