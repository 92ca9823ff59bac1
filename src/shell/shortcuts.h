#pragma once
// System-wide keyboard shortcuts on X11: passive key grabs on the root window over a display connection of
// our own, whose events are read in the GLib main loop. A shortcut acts on exactly its modifiers (NumLock and
// CapsLock aside), and a key held down reports one press, not a stream of repeats.
//
// Under Wayland the grabs reach only X11 (Xwayland) clients: a shortcut pressed in a native Wayland window
// does not arrive.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace tracker::shell {

using Modifiers = std::uint32_t;
inline constexpr Modifiers kModShift = 1u << 0;
inline constexpr Modifiers kModControl = 1u << 1;
inline constexpr Modifiers kModAlt = 1u << 2;
inline constexpr Modifiers kModSuper = 1u << 3;
// Any modifier beyond those four (AltGr, Hyper, ...): a set holding it matches no shortcut we make.
inline constexpr Modifiers kModOther = 1u << 4;

struct Shortcut {
  Modifiers modifiers = 0;
  std::string key;  // "KeyA".."KeyZ", "Digit0".."Digit9"
  std::uint32_t id = 0;

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The identifier of a modifier set and key; the same at registration and in events.
std::uint32_t shortcut_id(Modifiers modifiers, std::string_view key);
Shortcut make_shortcut(Modifiers modifiers, std::string key);

// "Control+Alt+KeyW (id 1234567)".
std::string describe(const Shortcut& shortcut);

enum class ShortcutState { Pressed, Released };

// Called on the thread whose main context was the thread-default one when the facility was made.
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

// Key repeat, as seen from the events: a press of a key that is already down is a repeat.
class HeldKeys {
 public:
  // True for the first press of a key that is up.
  bool press(unsigned keycode);
  // True when the key was down.
  bool release(unsigned keycode);

 private:
  std::set<unsigned> down_;
};

// One key combination grabbed on the root window: a key code and the full modifier mask, locks included.
struct KeyGrab {
  unsigned keycode = 0;
  unsigned mask = 0;
  bool operator==(const KeyGrab&) const = default;
};

// What a keyboard-mapping change does to one shortcut's grabs: the combinations it now needs and does not
// hold are grabbed, and then those it holds and no longer needs are let go. A combination that stays is never
// released in between, since a press arriving in that moment would go to no one. Most notifications (another
// keyboard or an input tool becoming the source of key events) change nothing, and then both lists are empty.
struct RegrabPlan {
  std::vector<KeyGrab> grab;
  std::vector<KeyGrab> release;
};
RegrabPlan plan_regrab(const std::vector<KeyGrab>& held, const std::vector<KeyGrab>& wanted);

// The X modifier masks that mean Alt, Super, NumLock and CapsLock on this display, read from its modifier
// map.
struct ModifierMasks {
  unsigned alt = 0;
  unsigned super = 0;
  unsigned num_lock = 0;
  unsigned caps_lock = 0;
};

// The X mask for a modifier set; nullopt when a modifier has no mask on this display.
std::optional<unsigned> x_mask(Modifiers modifiers, const ModifierMasks& masks);
// The modifier set of an X event state; NumLock, CapsLock and pointer buttons do not count.
Modifiers modifiers_of_state(unsigned state, const ModifierMasks& masks);
// The lock-mask combinations each grab is repeated with, so a shortcut works with NumLock or CapsLock on.
std::vector<unsigned> lock_variants(const ModifierMasks& masks);

class GlobalShortcuts {
 public:
  // Opens its own connection to the display (empty: $DISPLAY) and watches it in the thread-default main
  // context. No display is an error.
  static Result<std::unique_ptr<GlobalShortcuts>> create(ShortcutHandler handler,
                                                         const std::string& display = "");
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs the shortcut's key combination on the root window. A combination another client holds is an error
  // (the X server's BadAccess), and then nothing of it stays grabbed. When the keyboard mapping changes (a
  // new layout), every registered shortcut is grabbed again on the key that carries its letter now; one that
  // cannot be is reported on stderr ("couldn't register ...") and tried again at the next change.
  Result<void> register_shortcut(const Shortcut& shortcut);

  const ModifierMasks& masks() const;

 private:
  struct Impl;
  explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tracker::shell
