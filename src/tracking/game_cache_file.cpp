#include "tracking/game_cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "json/json.h"
#include "tracking/game_cache.h"

namespace tracker::detail {

namespace {

constexpr std::size_t kNoStat = kStatCount;

std::size_t stat_index(std::string_view name) {
  if (name == "ActiveUserDeckItemId") return kActiveDeck;
  if (name == "lastMatchPlayedDateTime") return kLastMatchPlayed;
  if (name == "onboardingLastMatchId") return kLastMatchId;
  if (name == "onboardingResults") return kResults;
  return kNoStat;
}

// Thrown when the text stops being valid JSON: the whole file (or deck description) then gives nothing.
struct Unparsable {};

// The files are read event by event, keeping only the members the snapshot is made of; everything else is
// checked and dropped without being built.
class Pull {
 public:
  explicit Pull(std::string_view text) : reader_(text) {}
  Pull(json::Source& source, std::size_t piece_bytes) : reader_(source, piece_bytes) {}

  json::EventKind peek() { return must(reader_.peek()); }
  json::Event next() { return must(reader_.next()); }
  void skip() { must(reader_.skip_value()); }
  void finish() { must(reader_.finish()); }
  // The next event; a key or string longer than any text a snapshot takes is only checked, and comes with an
  // empty text (which matches no name or value looked for).
  json::Event next_short() { return must(reader_.next(kMaxSnapshotText)); }
  // After BeginObject: the next member's name, or nothing at the object's end.
  std::optional<std::string> key() {
    json::Event event = next_short();
    if (event.kind == json::EventKind::EndObject) return std::nullopt;
    return std::move(event.text);
  }
  // After BeginArray: whether another element follows (the end is taken).
  bool element() {
    if (peek() == json::EventKind::EndArray) {
      next();
      return false;
    }
    return true;
  }
  // A string value no longer than the limit; anything else is taken and dropped.
  std::optional<std::string> short_string() {
    if (peek() != json::EventKind::String) {
      skip();
      return std::nullopt;
    }
    json::Event event = next_short();
    if (event.cut) return std::nullopt;
    return std::move(event.text);
  }
  // The value's text as the snapshot holds it: a string as it is, anything else as compact JSON. Nothing
  // when that text would be longer than the limit; a large value is never built whole.
  std::optional<std::string> value_text() {
    const json::EventKind kind = peek();
    if (kind == json::EventKind::String) return short_string();
    std::optional<json::Value> value = bounded_value();
    if (!value) return std::nullopt;
    std::string text = json::write_compact(*value);
    if (text.size() > kMaxSnapshotText) return std::nullopt;
    return text;
  }

 private:
  template <class T>
  T must(Result<T> result) {
    if (!result) throw Unparsable{};
    return std::move(result.value());
  }
  void must(Result<void> result) {
    if (!result) throw Unparsable{};
  }

  // The next value as a tree while it stays small; past that, the rest is only checked.
  std::optional<json::Value> bounded_value() {
    constexpr std::size_t kBudget = 4 * kMaxSnapshotText;
    std::size_t spent = 0;
    json::Value top;
    std::vector<json::Value*> open;
    std::string pending_key;
    bool over = false;
    int depth = 0;
    do {
      json::Event event = must(reader_.next(kBudget));
      spent += 8 + event.text.size();
      if (spent > kBudget || event.cut) over = true;
      using K = json::EventKind;
      if (event.kind == K::EndObject || event.kind == K::EndArray) {
        --depth;
        if (!over) open.pop_back();
        continue;
      }
      if (event.kind == K::Key) {
        pending_key = std::move(event.text);
        continue;
      }
      if (event.kind == K::BeginObject || event.kind == K::BeginArray) ++depth;
      if (over) continue;
      json::Value made;
      switch (event.kind) {
        case K::BeginObject:
          made = json::Value::object();
          break;
        case K::BeginArray:
          made = json::Value::array();
          break;
        case K::String:
          made = std::move(event.text);
          break;
        case K::Number:
          made = std::move(event.number);
          break;
        case K::Boolean:
          made = event.boolean;
          break;
        default:
          made = nullptr;
          break;
      }
      json::Value* slot;
      if (open.empty()) {
        top = std::move(made);
        slot = &top;
      } else if (open.back()->is_array()) {
        open.back()->push_back(std::move(made));
        slot = &open.back()->back();
      } else {
        json::Value& member = (*open.back())[pending_key];
        member = std::move(made);
        slot = &member;
      }
      if (event.kind == K::BeginObject || event.kind == K::BeginArray) open.push_back(slot);
    } while (depth > 0);
    if (over) return std::nullopt;
    return top;
  }

  json::PullReader reader_;
};

// One element of a `stats` array: its stat, when it names one of ours and has a usable value.
std::optional<std::pair<std::size_t, std::string>> stat_pair(Pull& in) {
  if (in.peek() != json::EventKind::BeginObject) {
    in.skip();
    return std::nullopt;
  }
  in.next();
  std::size_t index = kNoStat;  // kNoStat also while `k` is missing or not a string
  bool have_value = false;
  std::optional<std::string> value;  // nothing while `v` is missing or too long
  while (auto name = in.key()) {
    if (*name == "k") {
      if (in.peek() == json::EventKind::String) {
        index = stat_index(in.next_short().text);
      } else {
        in.skip();
        index = kNoStat;
      }
    } else if (*name == "v") {
      have_value = true;
      value = in.value_text();
    } else {
      in.skip();
    }
  }
  if (index == kNoStat || !have_value || !value) return std::nullopt;
  return std::make_pair(index, std::move(*value));
}

// The root's `results`: nothing when it gives no stats part.
std::optional<StatsPart> results_member(Pull& in) {
  if (in.peek() != json::EventKind::BeginArray) {
    in.skip();
    return std::nullopt;
  }
  in.next();
  StatsPart part;
  bool usable = true;
  std::size_t elements = 0;
  while (in.element()) {
    ++elements;
    if (in.peek() != json::EventKind::BeginObject) {
      in.skip();
      usable = false;
      continue;
    }
    in.next();
    // Only the element's last `stats` member counts, so its pairs are applied at the element's end.
    std::optional<std::vector<std::pair<std::size_t, std::string>>> pairs;
    while (auto name = in.key()) {
      if (*name != "stats") {
        in.skip();
        continue;
      }
      if (in.peek() != json::EventKind::BeginArray) {
        in.skip();
        pairs.reset();
        continue;
      }
      in.next();
      pairs.emplace();
      while (in.element()) {
        if (auto pair = stat_pair(in)) pairs->push_back(std::move(*pair));
      }
    }
    if (!pairs) usable = false;
    if (!usable) continue;
    for (auto& [index, value] : *pairs) part[index] = std::move(value);
  }
  if (!usable || elements == 0) return std::nullopt;
  if (!part[kLastMatchPlayed] && !part[kActiveDeck]) return std::nullopt;
  return part;
}

// A deck description (the text of a "Config" property): nothing when it is unusable.
std::optional<Deck> deck_description(std::string_view text) {
  try {
    Pull in(text);
    Deck deck;
    if (in.peek() != json::EventKind::BeginObject) {
      in.skip();
      in.finish();
      return deck;
    }
    in.next();
    while (auto name = in.key()) {
      if (*name == "DisplayName") {
        deck.name = in.short_string().value_or(std::string());
      } else if (*name == "Cards") {
        deck.card_keys.clear();
        if (in.peek() != json::EventKind::BeginArray) {
          in.skip();
          continue;
        }
        in.next();
        while (in.element()) {
          if (in.peek() != json::EventKind::BeginObject) {
            in.skip();
            continue;
          }
          in.next();
          std::optional<std::string> key;
          while (auto member = in.key()) {
            if (*member == "CardKey") {
              key = in.short_string();
            } else {
              in.skip();
            }
          }
          if (!key) continue;
          // Larger than any deck the game builds: such a description is passed over like a broken one.
          if (deck.card_keys.size() == kMaxDeckCards) return std::nullopt;
          deck.card_keys.push_back(std::move(*key));
        }
      } else {
        in.skip();
      }
    }
    in.finish();
    return deck;
  } catch (const Unparsable&) {
    return std::nullopt;
  }
}

// One element of the deck container's `items`.
void deck_item(Pull& in, DeckPart& part) {
  if (in.peek() != json::EventKind::BeginObject) {
    in.skip();
    return;
  }
  in.next();
  bool have_id = false;
  std::optional<std::string> id;  // nothing while missing or too long
  // The first "Config" property's value: nothing when the properties give none; a non-string value makes
  // the item unusable.
  std::optional<std::optional<std::string>> config;
  while (auto name = in.key()) {
    if (*name == "id") {
      have_id = true;
      id = in.value_text();
    } else if (*name == "properties") {
      config.reset();
      if (in.peek() != json::EventKind::BeginArray) {
        in.skip();
        continue;
      }
      in.next();
      while (in.element()) {
        if (config || in.peek() != json::EventKind::BeginObject) {
          in.skip();
          continue;
        }
        in.next();
        bool is_config = false;
        bool have_value = false;
        std::optional<std::string> value;
        while (auto member = in.key()) {
          if (*member == "name") {
            if (in.peek() == json::EventKind::String) {
              is_config = in.next_short().text == "Config";
            } else {
              in.skip();
              is_config = false;
            }
          } else if (*member == "value") {
            have_value = true;
            if (in.peek() == json::EventKind::String) {
              value = std::move(in.next().text);
            } else {
              in.skip();
              value.reset();
            }
          } else {
            in.skip();
          }
        }
        if (is_config) config = have_value ? std::move(value) : std::nullopt;
      }
    } else {
      in.skip();
    }
  }
  if (!have_id || !id || !config || !*config) return;
  if (auto deck = deck_description(**config)) part[std::move(*id)] = std::move(*deck);
}

// The root's `items`: nothing when it gives no deck part.
std::optional<DeckPart> items_member(Pull& in) {
  if (in.peek() != json::EventKind::BeginArray) {
    in.skip();
    return std::nullopt;
  }
  in.next();
  std::optional<DeckPart> found;
  bool container_met = false;
  while (in.element()) {
    if (container_met || in.peek() != json::EventKind::BeginObject) {
      in.skip();
      continue;
    }
    in.next();
    // The element's last `id` and last `items` count, in whichever order they stand.
    std::optional<bool> is_container;
    std::optional<DeckPart> decks;
    while (auto name = in.key()) {
      if (*name == "id") {
        if (in.peek() == json::EventKind::String) {
          is_container = in.next_short().text == "items.Deck.Web2Deck";
        } else {
          in.skip();
          is_container = false;
        }
      } else if (*name == "items") {
        decks.reset();
        if (in.peek() != json::EventKind::BeginArray) {
          in.skip();
          continue;
        }
        in.next();
        decks.emplace();
        while (in.element()) deck_item(in, *decks);
      } else {
        in.skip();
      }
    }
    if (is_container == true) {
      container_met = true;
      found = std::move(decks);
    }
  }
  return found;
}

Parsed parse_cache_file(json::Source& source, std::size_t piece_bytes) {
  try {
    Pull in(source, piece_bytes);
    Parsed parsed;
    if (in.peek() != json::EventKind::BeginObject) {
      in.skip();
      in.finish();
      parsed.valid = true;
      return parsed;
    }
    in.next();
    while (auto name = in.key()) {
      if (*name == "results") {
        parsed.stats = results_member(in);
      } else if (*name == "items") {
        parsed.deck = items_member(in);
      } else {
        in.skip();
      }
    }
    in.finish();
    parsed.valid = true;
    return parsed;
  } catch (const Unparsable&) {
    return Parsed{};
  }
}

// An open cache file as the pull reader takes it: piece by piece, never more than the cap.
class FileSource : public json::Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}

  std::size_t read(char* buffer, std::size_t size) override {
    if (failed_ || over_) return 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return 0;
      }
      total_ += static_cast<std::size_t>(n);
      if (total_ > static_cast<std::size_t>(kMaxCacheFileBytes)) {
        over_ = true;
        return 0;
      }
      return static_cast<std::size_t>(n);
    }
  }
  // Reads on to the end keeping nothing, as when the reader stopped at an error: whether the file could be
  // read whole, how long it was and whether it went past the cap are known only then.
  void drain() {
    char sink[16384];
    while (read(sink, sizeof sink) != 0) {
    }
  }
  bool usable() const { return !failed_ && !over_; }
  std::size_t total() const { return total_; }

 private:
  int fd_;
  std::size_t total_ = 0;
  bool failed_ = false;
  bool over_ = false;
};

}  // namespace

std::optional<Opened> read_cache_file(const std::string& path, std::size_t piece_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  if (before.st_size > kMaxCacheFileBytes) return std::nullopt;
  Opened opened;
  fill_identity(opened.identity, before);
  FileSource source(fd);
  opened.parsed = parse_cache_file(source, piece_bytes);
  if (!opened.parsed.valid) source.drain();
  if (!source.usable()) return std::nullopt;
  opened.bytes = source.total();
  struct stat after {};
  opened.steady = ::fstat(fd, &after) == 0 && nanos(after.st_mtim) == nanos(before.st_mtim) &&
                  nanos(after.st_ctim) == nanos(before.st_ctim) && after.st_size == before.st_size &&
                  static_cast<std::size_t>(after.st_size) == opened.bytes;
  return opened;
}

}  // namespace tracker::detail
