/*
 * Turns one press of win or loss into a match record. Under the app's last-press lock, the press
 * is ignored, taken as a correction of the previous press, or given a new id, and it draws a
 * ticket. A new entry then reads the game cache outside every lock. Each press waits for its
 * ticket's turn, fills gaps from the recent list and queues the record. After its turn ends, it
 * runs the upload flush, sets the status line, emits "match" and shows a notification. All presses
 * share one PressOrder, so tickets are process-wide.
 */
#include "tracking/manual_entry.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include "json/json.h"
#include "tracking/match_queue.h"
#include "tracking/status.h"

namespace tracker {

namespace {

// Presses reach the queue in the order they were decided, so a correction never overtakes the new entry it
// corrects; the work between (a cache read for a new entry) runs outside every lock.
struct PressOrder {
  std::atomic<std::uint64_t> issued{0};  // taken under last_press_mutex, so tickets follow the decisions
  std::mutex mutex;
  std::condition_variable turn;
  // The number of turns ended so far; the ticket equal to it may queue next. Tickets start at 0,
  // so the first press goes at once.
  std::uint64_t served = 0;
};

PressOrder& press_order() {
  // The object is never deleted, so a thread still waiting on a turn, or ending one, at exit never
  // uses a destroyed mutex or condition variable.
  static PressOrder* const order = new PressOrder;
  return *order;
}

// Waits for the ticket's turn to queue; its end lets the next ticket go, whatever happened meanwhile.
class QueueTurn {
 public:
  explicit QueueTurn(std::uint64_t ticket) : ticket_(ticket) {}
  // A turn that never waited (an early return or an exception between drawing the ticket and
  // wait()) still waits before counting itself served. So served rises in ticket order, and no
  // later ticket is skipped or left stuck.
  ~QueueTurn() {
    if (!held_) wait();
    {
      std::lock_guard lock(press_order().mutex);
      ++press_order().served;
    }
    // All waiters are woken because each holds a different ticket and only the one equal to served
    // may go on.
    press_order().turn.notify_all();
  }
  QueueTurn(const QueueTurn&) = delete;
  QueueTurn& operator=(const QueueTurn&) = delete;
  void wait() {
    std::unique_lock lock(press_order().mutex);
    press_order().turn.wait(lock, [&] { return press_order().served == ticket_; });
    held_ = true;
  }

 private:
  std::uint64_t ticket_;
  bool held_ = false;
};

// These are exactly the code points that Unicode gives the White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point that starts at `pos`; sets `length` to its byte count (1 for a stray byte, which is
// never white space).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // A lead byte of the form 0xxxxxxx, 110xxxxx, 1110xxxx or 11110xxx gives a sequence of 1 to 4
  // bytes; a continuation byte or any other byte as lead gives 0 and is treated as stray.
  std::size_t count = lead < 0x80           ? 1
                      : (lead >> 5) == 0x6  ? 2
                      : (lead >> 4) == 0xE  ? 3
                      : (lead >> 3) == 0x1E ? 4
                                            : 0;
  // A sequence cut off by the end of the text also counts as one stray byte.
  if (count == 0 || pos + count > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t c = count == 1 ? lead : count == 2 ? (lead & 0x1Fu) : count == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
  for (std::size_t i = 1; i < count; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    // For C2 A0, the lead keeps 0x02, then (0x02 << 6) | 0x20 gives U+00A0, a no-break space,
    // which is trimmed.
    c = (c << 6) | (byte(pos + i) & 0x3Fu);
  }
  length = count;
  return c;
}

struct RecentFacts {
  json::Value played_at;  // null when there is no entry or it lacks the member
  std::optional<std::string> deck_name;
};

// Takes the first object entry whose gameMatchId is this exact string. playedAt is copied whatever
// its type, and deckName only when it is a string; with no matching entry, both stay empty.
RecentFacts recent_facts(App& app, const std::string& id) {
  RecentFacts facts;
  std::lock_guard lock(app.saved_mutex);
  for (const json::Value& entry : app.saved.recent) {
    if (!entry.is_object()) continue;
    auto entry_id = entry.find("gameMatchId");
    if (entry_id == entry.end() || !entry_id->is_string() || entry_id->get_ref<const std::string&>() != id) {
      continue;
    }
    if (auto at = entry.find("playedAt"); at != entry.end()) facts.played_at = *at;
    if (auto deck = entry.find("deckName"); deck != entry.end() && deck->is_string()) {
      facts.deck_name = deck->get<std::string>();
    }
    break;
  }
  return facts;
}

}  // namespace

PressKind classify_press(std::optional<std::chrono::steady_clock::duration> elapsed) {
  if (!elapsed) return PressKind::NewEntry;
  // Under 1500 ms, the press counts as a bounce of the last accepted one. The elapsed time is
  // truncated to whole seconds before the window test, so 89.9 s counts as 89 and corrects, while
  // 90.4 s counts as 90 and starts a new entry.
  if (*elapsed < kDebounce) return PressKind::Ignored;
  if (std::chrono::duration_cast<std::chrono::seconds>(*elapsed) < kCorrectionWindow)
    return PressKind::Correction;
  return PressKind::NewEntry;
}

std::int64_t unix_millis(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string utc_time_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (now.time_since_epoch().count() < 0) now = system_clock::time_point{};
  const auto seconds_now = floor<seconds>(now);
  // Days are floored, so seconds_now - day stays within one day, and hh_mm_ss gets 0 to 86399
  // seconds even near the epoch.
  const auto day = floor<days>(seconds_now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{seconds_now - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to the lead of the last sequence. For a
    // trailing U+3000 (E3 80 80), start moves from end-1 to end-3, the three bytes end exactly at
    // end, and the space is cut.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    std::size_t length = 0;
    const char32_t c = decode_at(text, start, length);
    // A stray byte, or a sequence that does not end at end, stops the trim rather than splitting a
    // character.
    if (start + length != end || !is_unicode_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string result_text(std::string_view result, bool correction,
                        const std::optional<std::string>& deck_name) {
  // Any result other than "win" reads as "Loss".
  std::string text = result == "win" ? "Win" : "Loss";
  if (correction) text += " (corrected)";
  // The space is added before knowing whether a deck follows. With no deck, "Win " is trimmed to
  // "Win"; a corrected loss with deck Elves gives "Loss (corrected) with Elves".
  text += ' ';
  if (deck_name) text += "with " + *deck_name;
  return trim_unicode_space(text);
}

namespace {

void record_press(Host& host, const std::shared_ptr<App>& app, const std::string& result,
                  const RecordSources& sources) {
  const auto wall = sources.system_now();
  const auto pressed = sources.steady_now();
  bool correction = false;
  std::optional<std::string> deck_name;
  {
    std::string id;
    std::uint64_t ticket;
    {
      std::lock_guard lock(app->last_press_mutex);
      std::optional<std::chrono::steady_clock::duration> elapsed;
      // An ignored press returns before last_press changes, so a burst is measured from its first
      // accepted press. An accepted correction does move the time, so each correction opens a new
      // 90 s window.
      if (app->last_press) elapsed = pressed - app->last_press->at;
      const PressKind kind = classify_press(elapsed);
      if (kind == PressKind::Ignored) return;
      correction = kind == PressKind::Correction;
      // A correction reuses the previous press's id, so the queue merges it into that record. A
      // new id is "m-" plus the wall clock in Unix milliseconds.
      id = correction ? app->last_press->match_id : "m-" + std::to_string(unix_millis(wall));
      app->last_press = LastPress{id, pressed};
      // The ticket is drawn under the same lock as the decision, so ticket order equals decision
      // order.
      ticket = press_order().issued.fetch_add(1);
    }
    QueueTurn turn(ticket);

    json::Value entry = json::Value::object();
    entry["gameMatchId"] = id;
    entry["result"] = result;
    if (!correction) {
      // The cache read runs before waiting for the turn, so a slow read holds up only the presses
      // decided after this one.
      std::optional<GameSnapshot> snapshot = sources.read_cache();
      entry["playedAt"] = utc_time_text(wall);
      entry["deckName"] =
          snapshot && snapshot->deck_name ? json::Value(*snapshot->deck_name) : json::Value(nullptr);
      entry["cardKeys"] = snapshot ? json::Value(snapshot->card_keys) : json::Value::array();
      if (snapshot && snapshot->deck_name) deck_name = snapshot->deck_name;
    }
    // What a correction takes from the recent list must be looked up once the entry it corrects is there.
    turn.wait();
    // A correction takes playedAt from the entry it corrects; a null value there is skipped by the
    // merge, so the stored time stays. Both a correction and a new entry without a cached deck
    // name take the deck name for the status text from the recent list.
    if (correction || !deck_name) {
      RecentFacts facts = recent_facts(*app, id);
      if (correction) entry["playedAt"] = std::move(facts.played_at);
      deck_name = std::move(facts.deck_name);
    }
    // The record is queued while the turn is held. The turn ends at the close of this block,
    // before the flush, so the next press can queue while this one uploads.
    enqueue_match(*app, std::move(entry));
  }
  host.flush_pending(app);

  const std::string text = result_text(result, correction, deck_name);
  set_status(host, *app, text + " logged. Pick the opponent's Legendary below if you like.");
  host.emit("match");
  host.notify(kNotificationTitle, text + " logged.");
}

}  // namespace

void record(Host& host, const std::shared_ptr<App>& app, const std::string& result) {
  record(host, app, result, RecordSources{});
}

void record(Host& host, const std::shared_ptr<App>& app, const std::string& result,
            const RecordSources& sources) {
  // Called from short-lived threads and worker tasks: nothing may escape.
  try {
    record_press(host, app, result, sources);
  } catch (...) {
  }
}

}  // namespace tracker
