/*
 * Unit tests of the shortcut code's pure parts, plus one test of a display that cannot be opened.
 * They pin down how an id and a description come from modifiers and key, and how HeldKeys
 * separates a first press from auto-repeat. They also cover how an X event state becomes a
 * modifier set through a ModifierMasks map, which lock bit combinations a grab is repeated for,
 * and which grabs a regrab plan adds or drops. kUsual is the map most cases share.
 */
#include <gtest/gtest.h>

// After gtest: X.h defines None, which gtest uses as a name.
#include <X11/X.h>

#include "shell/shortcuts.h"

namespace tracker::shell {
namespace {

constexpr Modifiers kCtrlAlt = kModControl | kModAlt;

// The id depends only on the modifier set and key name, so equal inputs give equal ids and equal
// Shortcut values, while another key or an added Shift gives another id.
TEST(ShortcutId, DependsOnModifiersAndKeyOnly) {
  EXPECT_EQ(shortcut_id(kCtrlAlt, "KeyW"), shortcut_id(kCtrlAlt, "KeyW"));
  EXPECT_NE(shortcut_id(kCtrlAlt, "KeyW"), shortcut_id(kCtrlAlt, "KeyL"));
  EXPECT_NE(shortcut_id(kCtrlAlt, "KeyW"), shortcut_id(kCtrlAlt | kModShift, "KeyW"));
  EXPECT_EQ(make_shortcut(kCtrlAlt, "KeyW"), make_shortcut(kCtrlAlt, "KeyW"));
  EXPECT_NE(make_shortcut(kCtrlAlt, "KeyW"), make_shortcut(kCtrlAlt | kModShift, "KeyW"));
}

TEST(ShortcutId, DescriptionNamesModifiersKeyAndId) {
  Shortcut w = make_shortcut(kCtrlAlt, "KeyW");
  // The modifier names come first, joined with '+' in the order Control, Alt, then the key, then
  // the id in brackets.
  EXPECT_EQ(describe(w), "Control+Alt+KeyW (id " + std::to_string(w.id) + ")");
  // Only the first 18 characters are compared, so the id's digits don't matter. Shift is named
  // before Super.
  EXPECT_EQ(describe(make_shortcut(kModShift | kModSuper, "Digit1")).substr(0, 18), "Shift+Super+Digit1");
}

// press is true only when the code was not already down, so auto-repeats of key 25 are swallowed
// while key 46 still counts. release is true once per held key, which lets key 25 be pressed
// again.
TEST(HeldKeys, RepeatsOfAKeyThatIsDownAreNotPresses) {
  HeldKeys keys;
  EXPECT_TRUE(keys.press(25));
  EXPECT_FALSE(keys.press(25));  // auto-repeat
  EXPECT_FALSE(keys.press(25));
  EXPECT_TRUE(keys.press(46));  // another key meanwhile
  EXPECT_TRUE(keys.release(25));
  EXPECT_FALSE(keys.release(25));
  EXPECT_TRUE(keys.press(25));  // pressed again after the release
}

// The usual map: Alt on Mod1, NumLock on Mod2, Super on Mod4.
const ModifierMasks kUsual{Mod1Mask, Mod4Mask, Mod2Mask, LockMask};

// Lock bits (CapsLock, and NumLock on Mod2) and mouse buttons are dropped from the state. A
// modifier the map doesn't name, like Mod5 for AltGr, comes out as kModOther, so Ctrl+AltGr+W is
// not Ctrl+Alt+W.
TEST(Modifiers, EventStatesToModifierSets) {
  struct Case {
    unsigned state;
    Modifiers expected;
  } cases[] = {
      {ControlMask | Mod1Mask, kCtrlAlt},
      {ControlMask | Mod1Mask | Mod2Mask, kCtrlAlt},             // NumLock on
      {ControlMask | Mod1Mask | LockMask | Mod2Mask, kCtrlAlt},  // and CapsLock
      {ControlMask | Mod1Mask | Button1Mask, kCtrlAlt},          // a mouse button held
      {ShiftMask | ControlMask | Mod1Mask, kCtrlAlt | kModShift},
      {ControlMask | Mod1Mask | Mod5Mask, kCtrlAlt | kModOther},  // AltGr
      {ControlMask, kModControl},
      {Mod4Mask, kModSuper},
  };
  for (const auto& c : cases) EXPECT_EQ(modifiers_of_state(c.state, kUsual), c.expected) << c.state;
}

TEST(Modifiers, MasksFollowTheModifierMap) {
  // Fields follow kUsual's order: Alt, Super, NumLock, CapsLock. Super is 0 here, which means no
  // key carries it.
  ModifierMasks alt_on_mod3{Mod3Mask, 0, Mod2Mask, LockMask};
  EXPECT_EQ(x_mask(kCtrlAlt, kUsual), ControlMask | Mod1Mask);
  EXPECT_EQ(x_mask(kCtrlAlt, alt_on_mod3), ControlMask | Mod3Mask);
  EXPECT_EQ(modifiers_of_state(ControlMask | Mod3Mask, alt_on_mod3), kCtrlAlt);
  // On this map Mod1 is an unnamed bit, so it reads as kModOther, not Alt.
  EXPECT_EQ(modifiers_of_state(ControlMask | Mod1Mask, alt_on_mod3), kModControl | kModOther);
  // A modifier with a zero mask gives x_mask 0, so it cannot be grabbed.
  EXPECT_FALSE(x_mask(kModSuper, alt_on_mod3));  // no Super key on that map
  EXPECT_FALSE(x_mask(kModOther, kUsual));
}

// Every subset of the CapsLock and NumLock bits, starting with 0, so a grab acts whichever locks
// are on. A zero NumLock mask leaves two variants instead of four.
TEST(Modifiers, EveryLockCombinationIsGrabbed) {
  EXPECT_EQ(lock_variants(kUsual), (std::vector<unsigned>{0, LockMask, Mod2Mask, LockMask | Mod2Mask}));
  EXPECT_EQ(lock_variants(ModifierMasks{Mod1Mask, 0, 0, LockMask}), (std::vector<unsigned>{0, LockMask}));
}

// Held and wanted are compared as sets, so order doesn't matter. Grabs in both are left alone,
// wanted-only ones are grabbed and held-only ones released. For example, NumLock moving from Mod2
// to Mod3 releases w_num and grabs w_mod3 while w stays.
TEST(RegrabPlan, OnlyChangedCombinationsAreTouched) {
  const KeyGrab w{25, ControlMask | Mod1Mask}, w_num{25, ControlMask | Mod1Mask | Mod2Mask};
  const KeyGrab z{52, ControlMask | Mod1Mask}, z_num{52, ControlMask | Mod1Mask | Mod2Mask};
  const KeyGrab w_mod3{25, ControlMask | Mod1Mask | Mod3Mask};
  struct Case {
    const char* what;
    std::vector<KeyGrab> held, wanted, grab, release;
  } cases[] = {
      {"the same mapping again", {w, w_num}, {w, w_num}, {}, {}},
      {"the same combinations in another order", {w, w_num}, {w_num, w}, {}, {}},
      {"the letter on another key", {w, w_num}, {z, z_num}, {z, z_num}, {w, w_num}},
      {"NumLock on another modifier", {w, w_num}, {w, w_mod3}, {w_mod3}, {w_num}},
      {"a first grab", {}, {w, w_num}, {w, w_num}, {}},
      {"no key for the letter any more", {w, w_num}, {}, {}, {w, w_num}},
  };
  for (const auto& c : cases) {
    RegrabPlan plan = plan_regrab(c.held, c.wanted);
    EXPECT_EQ(plan.grab, c.grab) << c.what;
    EXPECT_EQ(plan.release, c.release) << c.what;
  }
}

// The error text must name the display that failed, here ":4711".
TEST(GlobalShortcuts, NoDisplayIsAnError) {
  auto shortcuts = GlobalShortcuts::create(nullptr, ":4711");
  ASSERT_FALSE(shortcuts);
  EXPECT_NE(shortcuts.error().text.find(":4711"), std::string::npos) << shortcuts.error().text;
}

}  // namespace
}  // namespace tracker::shell
