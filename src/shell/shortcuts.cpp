#include "shell/shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>

#include <algorithm>

#include "base/report.h"

namespace tracker::shell {

namespace {

// Which X modifier masks the display's modifier map gives the keys we care about.
ModifierMasks read_masks(Display* display) {
  ModifierMasks masks;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map != nullptr) {
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
        if (code == 0) continue;
        KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
        const unsigned mask = 1u << mod;
        if ((sym == XK_Alt_L || sym == XK_Alt_R) && masks.alt == 0) masks.alt = mask;
        if ((sym == XK_Super_L || sym == XK_Super_R) && masks.super == 0) masks.super = mask;
        if (sym == XK_Num_Lock && masks.num_lock == 0) masks.num_lock = mask;
        if (sym == XK_Caps_Lock && masks.caps_lock == 0) masks.caps_lock = mask;
      }
    }
    XFreeModifiermap(map);
  }
  // A map without an Alt key still has Alt on Mod1 in every layout we know of; CapsLock is the Lock modifier
  // by the core protocol.
  if (masks.alt == 0) masks.alt = Mod1Mask;
  if (masks.caps_lock == 0) masks.caps_lock = LockMask;
  return masks;
}

std::optional<KeySym> keysym_of(std::string_view key) {
  if (key.size() == 4 && key.substr(0, 3) == "Key" && key[3] >= 'A' && key[3] <= 'Z') {
    return static_cast<KeySym>(XK_a + (key[3] - 'A'));
  }
  if (key.size() == 6 && key.substr(0, 5) == "Digit" && key[5] >= '0' && key[5] <= '9') {
    return static_cast<KeySym>(XK_0 + (key[5] - '0'));
  }
  return std::nullopt;
}

// X errors of our own connection during a grab are caught here; others go to the handler that was in place
// (GDK's, for its own connection).
Display* trapped_display = nullptr;
int trapped_error = 0;
XErrorHandler previous_handler = nullptr;

int trap_errors(Display* display, XErrorEvent* event) {
  if (display == trapped_display) {
    if (trapped_error == 0) trapped_error = event->error_code;
    return 0;
  }
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

struct Grab {
  KeyCode keycode;
  unsigned mask;
  Shortcut shortcut;
};

}  // namespace

RegrabPlan plan_regrab(const std::vector<KeyGrab>& held, const std::vector<KeyGrab>& wanted) {
  RegrabPlan plan;
  for (const KeyGrab& w : wanted) {
    if (std::find(held.begin(), held.end(), w) == held.end()) plan.grab.push_back(w);
  }
  for (const KeyGrab& h : held) {
    if (std::find(wanted.begin(), wanted.end(), h) == wanted.end()) plan.release.push_back(h);
  }
  return plan;
}

std::uint32_t shortcut_id(Modifiers modifiers, std::string_view key) {
  // FNV-1a over the key's name and the modifier bits.
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= 16777619u;
  };
  for (char c : key) mix(static_cast<std::uint8_t>(c));
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(modifiers >> (8 * i)));
  return h;
}

Shortcut make_shortcut(Modifiers modifiers, std::string key) {
  std::uint32_t id = shortcut_id(modifiers, key);
  return Shortcut{modifiers, std::move(key), id};
}

std::string describe(const Shortcut& shortcut) {
  std::string out;
  auto add = [&out](const char* name) {
    out += name;
    out += '+';
  };
  if (shortcut.modifiers & kModShift) add("Shift");
  if (shortcut.modifiers & kModControl) add("Control");
  if (shortcut.modifiers & kModAlt) add("Alt");
  if (shortcut.modifiers & kModSuper) add("Super");
  if (shortcut.modifiers & kModOther) add("Other");
  out += shortcut.key;
  out += " (id " + std::to_string(shortcut.id) + ")";
  return out;
}

bool HeldKeys::press(unsigned keycode) {
  return down_.insert(keycode).second;
}
bool HeldKeys::release(unsigned keycode) {
  return down_.erase(keycode) > 0;
}

std::optional<unsigned> x_mask(Modifiers modifiers, const ModifierMasks& masks) {
  if (modifiers & kModOther) return std::nullopt;
  unsigned mask = 0;
  if (modifiers & kModShift) mask |= ShiftMask;
  if (modifiers & kModControl) mask |= ControlMask;
  if (modifiers & kModAlt) {
    if (masks.alt == 0) return std::nullopt;
    mask |= masks.alt;
  }
  if (modifiers & kModSuper) {
    if (masks.super == 0) return std::nullopt;
    mask |= masks.super;
  }
  return mask;
}

Modifiers modifiers_of_state(unsigned state, const ModifierMasks& masks) {
  unsigned rest =
      state & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
  rest &= ~(masks.num_lock | masks.caps_lock);
  Modifiers out = 0;
  auto take = [&](unsigned mask, Modifiers bit) {
    if (mask != 0 && (rest & mask) == mask) {
      out |= bit;
      rest &= ~mask;
    }
  };
  take(ShiftMask, kModShift);
  take(ControlMask, kModControl);
  take(masks.alt, kModAlt);
  take(masks.super, kModSuper);
  if (rest != 0) out |= kModOther;
  return out;
}

std::vector<unsigned> lock_variants(const ModifierMasks& masks) {
  std::vector<unsigned> out{0};
  for (unsigned lock : {masks.num_lock, masks.caps_lock}) {
    if (lock == 0) continue;
    std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) out.push_back(out[i] | lock);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct GlobalShortcuts::Impl {
  ShortcutHandler handler;
  Display* display = nullptr;
  Window root = 0;
  ModifierMasks masks;
  bool detectable_repeat = false;
  int xkb_event = -1;  // the XKB extension's event code; -1 without XKB
  HeldKeys held;
  std::vector<Shortcut> wanted;  // registered, in order; grabbed again for each new keyboard mapping
  std::vector<Grab> grabs;
  GMainContext* context = nullptr;
  GSource* source = nullptr;
  GSource* drain = nullptr;

  ~Impl() {
    if (drain != nullptr) {
      g_source_destroy(drain);
      g_source_unref(drain);
    }
    if (source != nullptr) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    if (display != nullptr) {
      for (const auto& g : grabs) XUngrabKey(display, g.keycode, g.mask, root);
      XCloseDisplay(display);
    }
  }

  const Grab* grab_for(KeyCode keycode, Modifiers modifiers) const {
    for (const auto& g : grabs) {
      if (g.keycode == keycode && g.shortcut.modifiers == modifiers) return &g;
    }
    return nullptr;
  }

  // Without detectable auto-repeat the server sends a release and a press with the same time for each repeat.
  bool is_fake_release(const XKeyEvent& release) {
    if (detectable_repeat || XEventsQueued(display, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
  }

  // The key combinations that carry the shortcut in the current mapping, one per lock variant.
  Result<std::vector<KeyGrab>> place(const Shortcut& shortcut) const {
    auto sym = keysym_of(shortcut.key);
    if (!sym) return Error{"unknown key " + shortcut.key};
    KeyCode keycode = XKeysymToKeycode(display, *sym);
    if (keycode == 0) return Error{"the keyboard has no key " + shortcut.key};
    auto mask = x_mask(shortcut.modifiers, masks);
    if (!mask) return Error{"a modifier of the shortcut has no key on this keyboard"};
    std::vector<KeyGrab> combos;
    for (unsigned lock : lock_variants(masks)) combos.push_back(KeyGrab{keycode, *mask | lock});
    return combos;
  }

  void release(const std::vector<KeyGrab>& combos) {
    for (const KeyGrab& c : combos) XUngrabKey(display, static_cast<int>(c.keycode), c.mask, root);
  }

  // Grabs every combination, or none: after an error nothing of them stays grabbed.
  Result<void> grab_all(const std::vector<KeyGrab>& combos) {
    if (combos.empty()) return {};
    XSync(display, False);
    trapped_display = display;
    trapped_error = 0;
    previous_handler = XSetErrorHandler(&trap_errors);
    for (const KeyGrab& c : combos) {
      XGrabKey(display, static_cast<int>(c.keycode), c.mask, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display, False);
    const int error = trapped_error;
    XSetErrorHandler(previous_handler);
    trapped_display = nullptr;

    if (error != 0) {
      // Ungrabbing touches only what this client holds; another client's grab stays.
      release(combos);
      XSync(display, False);
      char text[256] = {};
      XGetErrorText(display, error, text, sizeof text);
      if (error == BadAccess)
        return Error{std::string("another program holds this key combination (") + text + ")"};
      return Error{std::string("the X server refused the grab (") + text + ")"};
    }
    return {};
  }

  // Grabs the key that carries the shortcut's key in the current mapping, with every lock variant.
  Result<void> grab(const Shortcut& shortcut) {
    auto combos = place(shortcut);
    if (!combos) return Error{combos.error_text()};
    if (auto grabbed = grab_all(*combos); !grabbed) return grabbed;
    for (const KeyGrab& c : *combos) grabs.push_back(Grab{static_cast<KeyCode>(c.keycode), c.mask, shortcut});
    return {};
  }

  // A new layout (setxkbmap, a layout switch of the desktop) can move a letter to another key: the old grab
  // would then fire for the wrong letter and the right one would do nothing. The server also sends this
  // notification when another device becomes the source of key events, often right before a press; a
  // shortcut whose keys stayed the same keeps its grabs untouched.
  void follow_new_mapping() {
    masks = read_masks(display);
    std::vector<KeyGrab> holding;
    for (const auto& g : grabs) holding.push_back(KeyGrab{g.keycode, g.mask});
    std::vector<Grab> next;
    std::vector<KeyGrab> kept;
    for (const Shortcut& shortcut : wanted) {
      auto combos = place(shortcut);
      Result<void> grabbed =
          combos ? grab_all(plan_regrab(holding, *combos).grab) : Error{combos.error_text()};
      if (!grabbed) {
        report_line("couldn't register " + describe(shortcut) + ": " + grabbed.error_text());
        continue;
      }
      for (const KeyGrab& c : *combos) {
        next.push_back(Grab{static_cast<KeyCode>(c.keycode), c.mask, shortcut});
        kept.push_back(c);
      }
    }
    // Only now is what no shortcut needs let go: on its old key a shortcut would act for the wrong letter.
    release(plan_regrab(holding, kept).release);
    grabs = std::move(next);
    XFlush(display);
  }

  // Whether the event tells of a changed keyboard mapping; Xlib's own copy of the mapping is brought up to
  // date here.
  bool is_mapping_change(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      return event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier;
    }
    if (xkb_event >= 0 && event.type == xkb_event) {
      auto* xkb = reinterpret_cast<XkbEvent*>(&event);
      if (xkb->any.xkb_type == XkbMapNotify) {
        XkbRefreshKeyboardMapping(&xkb->map);
        return true;
      }
      return xkb->any.xkb_type == XkbNewKeyboardNotify;
    }
    return false;
  }

  void dispatch() {
    for (;;) {
      if (!dispatch_pending()) return;
      follow_new_mapping();
      // The regrab's round trips may have read events (a press that came with the notice) into Xlib's queue,
      // which leaves nothing on the socket to wake us: they are handled now.
      if (XEventsQueued(display, QueuedAlready) == 0) return;
    }
  }

  // Handles every event there is; true when the keyboard mapping changed meanwhile.
  bool dispatch_pending() {
    bool remap = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (is_mapping_change(event)) {
        remap = true;  // once, when the burst of notifications has been read
        continue;
      }
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      const XKeyEvent& key = event.xkey;
      const Modifiers mods = modifiers_of_state(key.state, masks);
      if (event.type == KeyPress) {
        if (!held.press(key.keycode)) continue;  // a repeat of a key that is down
        const Grab* g = grab_for(static_cast<KeyCode>(key.keycode), mods);
        if (g == nullptr) continue;
        Shortcut fired = make_shortcut(mods, g->shortcut.key);
        if (handler) handler(fired, ShortcutState::Pressed);
      } else {
        if (is_fake_release(key)) {
          XEvent repeat;
          XNextEvent(display, &repeat);  // and its press
          continue;
        }
        held.release(key.keycode);
        // The release may come with other modifiers than the press (Ctrl let go first): match on the key.
        for (const auto& g : grabs) {
          if (g.keycode == key.keycode) {
            if (handler) handler(make_shortcut(mods, g.shortcut.key), ShortcutState::Released);
            break;
          }
        }
      }
    }
    return remap;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    static_cast<Impl*>(data)->dispatch();
    return G_SOURCE_CONTINUE;
  }

  // Events Xlib read into its queue during a synchronous call leave nothing on the socket to wake us.
  static gboolean on_idle(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_source_unref(self->drain);
    self->drain = nullptr;
    self->dispatch();
    return G_SOURCE_REMOVE;
  }
};

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GlobalShortcuts::~GlobalShortcuts() = default;

const ModifierMasks& GlobalShortcuts::masks() const {
  return impl_->masks;
}

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::create(ShortcutHandler handler,
                                                                 const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (impl->display == nullptr) {
    const char* name = display.empty() ? g_getenv("DISPLAY") : display.c_str();
    return Error{std::string("couldn't open the X display ") +
                 (name != nullptr ? name : "(DISPLAY is unset)")};
  }
  impl->root = DefaultRootWindow(impl->display);
  impl->masks = read_masks(impl->display);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);
  impl->detectable_repeat = supported == True;
  int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(impl->display, &opcode, &event_base, &error_base, &major, &minor)) {
    impl->xkb_event = event_base;
    const unsigned long which = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(impl->display, XkbUseCoreKbd, which, which);
  }

  impl->source = g_unix_fd_source_new(ConnectionNumber(impl->display), G_IO_IN);
  impl->context = g_main_context_get_thread_default();
  g_source_set_callback(impl->source, G_SOURCE_FUNC(&Impl::on_readable), impl.get(), nullptr);
  g_source_attach(impl->source, impl->context);
  return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(impl)));
}

Result<void> GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  Impl& s = *impl_;
  if (std::find(s.wanted.begin(), s.wanted.end(), shortcut) != s.wanted.end())
    return Error{"already registered"};
  if (auto grabbed = s.grab(shortcut); !grabbed) return grabbed;
  s.wanted.push_back(shortcut);
  if (s.drain == nullptr) {
    s.drain = g_idle_source_new();
    g_source_set_callback(s.drain, &Impl::on_idle, &s, nullptr);
    g_source_attach(s.drain, s.context);
  }
  return {};
}

}  // namespace tracker::shell
