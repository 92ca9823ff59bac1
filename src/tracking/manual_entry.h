#pragma once
// A win or loss given by hand (a shortcut or the page's large buttons): a new match, or a correction of the
// match the previous press logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/identity.h"
#include "tracking/app.h"
#include "tracking/game_cache.h"
#include "tracking/host.h"

namespace tracker {

inline constexpr std::chrono::milliseconds kDebounce{1500};
inline constexpr std::chrono::seconds kCorrectionWindow{90};
inline constexpr const char* kNotificationTitle = kProductName;

enum class PressKind { Ignored, Correction, NewEntry };

// How a press `elapsed` after the last accepted one counts (no earlier press: nullopt).
PressKind classify_press(std::optional<std::chrono::steady_clock::duration> elapsed);

// Unix milliseconds of a system clock reading, truncated; 0 before 1970.
std::int64_t unix_millis(std::chrono::system_clock::time_point now);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC, truncated to the second; 1970-01-01T00:00:00Z before 1970.
std::string utc_time_text(std::chrono::system_clock::time_point now);

// "Win" or "Loss", " (corrected)" for a correction, then " with " and the deck name when there is one, with
// white space trimmed at both ends.
std::string result_text(std::string_view result, bool correction,
                        const std::optional<std::string>& deck_name);

// Trims Unicode white space from both ends of a UTF-8 text.
std::string trim_unicode_space(std::string_view text);

struct RecordSources {
  std::function<std::chrono::system_clock::time_point()> system_now = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::optional<GameSnapshot>()> read_cache = [] { return read_game_cache(); };
};

// Records one press of "win" or "loss". Returns after the record was queued and the upload flush ran, then
// the status line, the `match` event and the notification. Presses reach the queue in the order they were
// decided.
void record(Host& host, const std::shared_ptr<App>& app, const std::string& result);
void record(Host& host, const std::shared_ptr<App>& app, const std::string& result,
            const RecordSources& sources);

}  // namespace tracker
