// The strict reader against the value tree's own parser on the same texts, in the same run: a game cache file
// of about 1 MB and a tracker.json with 20 recent and 200 pending records. After the usual table it prints
// the ratio of times ours / theirs for each input (below 1 means ours is faster).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

using tracker::json::Value;

// Keeps appending one result and one deck item per round until the text reaches 1,000,000 bytes.
std::string make_cache_text() {
  // Shaped like the game's cache: results with k/v stats, and deck items whose Config is itself a JSON text
  // carried in a string, so the reader meets many escapes.
  Value root = Value::object();
  Value& results = root["results"] = Value::array();
  Value& items = root["items"] = Value::array();
  // A fixed-seed linear congruential generator, so the text is the same on every run. Each call
  // returns bits 8 to 23, a value in 0 to 65535.
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFF;
  };
  std::string text;
  for (int round = 0; text.size() < 1'000'000; ++round) {
    Value result = {{"id", "result-" + std::to_string(round)}, {"updatedAt", 1767225600000 + round}};
    Value& stats = result["stats"] = Value::array();
    for (int s = 0; s < 12; ++s) {
      stats.push_back({{"k", "STAT_" + std::to_string(s) + "_WINS"}, {"v", std::to_string(next())}});
    }
    // The one stat whose value is a fractional number rather than a string.
    stats.push_back({{"k", "RATING"}, {"v", next() / 7.0}});
    results.push_back(std::move(result));

    Value config = {{"deckName", "Tide of the Solmere " + std::to_string(round)},
                    {"cards", Value::array()},
                    {"champion", {{"key", "CH_" + std::to_string(next() % 40)}, {"level", next() % 9}}},
                    {"notes", "line one\nline \"two\"\ttabbed \xC3\xA9\xE2\x82\xAC"}};
    for (int c = 0; c < 30; ++c) config["cards"].push_back("CARD_" + std::to_string(next() % 500));
    Value item = {
        {"id", "deck-" + std::to_string(round)},
        {"contentId", "items.deck"},
        {"properties",
         {{"Config", config.dump()}, {"Active", round % 3 == 0 ? "true" : "false"}, {"Slot", round}}}};
    items.push_back(std::move(item));
    // The size is re-measured only every 50th round (0, 50, 100 and so on), so the final text can
    // run up to 49 rounds past 1 MB.
    if (round % 50 == 0) text = root.dump();
  }
  return root.dump();
}

Value make_record(int i) {
  Value keys = Value::array();
  for (int k = 0; k < 30; ++k) keys.push_back("CARD_" + std::to_string((i * 31 + k * 7) % 500));
  // Keys come in alphabetical order. Card keys are (i × 31 + k × 7) % 500, so records differ from
  // one another.
  return {{"cardKeys", keys},
          {"deckName", "Deck " + std::to_string(i % 7)},
          {"gameMatchId", "4c1f5e2a-" + std::to_string(100000 + i)},
          {"playedAt", "2026-01-0" + std::to_string(1 + i % 9) + "T12:34:56.789Z"},
          {"result", i % 3 == 0 ? Value(nullptr) : Value(i % 2 == 0 ? "win" : "loss")}};
}

std::string make_tracker_text() {
  Value pending = Value::array();
  for (int i = 0; i < 200; ++i) pending.push_back(make_record(i));
  Value recent = Value::array();
  // Ids start at 1000, so the recent records never share an id with the 200 pending ones.
  for (int i = 0; i < 20; ++i) recent.push_back(make_record(1000 + i));
  Value saved = {
      {"token", nullptr},         {"name", "Ann"},           {"lastMatchAt", "2026-01-02T10:00:00Z"},
      {"lastResults", "W,L,W,W"}, {"lastMatchId", "m-1019"}, {"pending", pending},
      {"recent", recent}};
  // Pretty-printed, so the whitespace of an indented file is parsed too.
  return tracker::json::write_pretty(saved);
}

// Built once. Main touches both texts before the run, so building them is never timed.
const std::string& cache_text() {
  static const std::string text = make_cache_text();
  return text;
}

const std::string& tracker_text() {
  static const std::string text = make_tracker_text();
  return text;
}

void run_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = tracker::json::parse(text);
    // Stops at the first failed parse and reports the reader's own error text.
    if (!value.ok()) {
      state.SkipWithError(value.error_text().c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void run_theirs(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // No success check here: nlohmann's parse throws on bad input by default.
    Value value = Value::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Walks every event, as a typed reader does; for reference only.
void run_events(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    tracker::json::PullReader reader(text);
    int depth = 0;
    // The first event of an object text is BeginObject (depth 1); the loop ends at its matching
    // close. A scalar text ends after one event.
    do {
      auto event = reader.next();
      if (!event.ok()) {
        state.SkipWithError(event.error_text().c_str());
        return;
      }
      if (event->kind == tracker::json::EventKind::BeginArray ||
          event->kind == tracker::json::EventKind::BeginObject) {
        ++depth;
      } else if (event->kind == tracker::json::EventKind::EndArray ||
                 event->kind == tracker::json::EventKind::EndObject) {
        --depth;
      }
      benchmark::DoNotOptimize(event);
    } while (depth > 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Cache_Ours(benchmark::State& state) {
  run_ours(state, cache_text());
}
void BM_Cache_Nlohmann(benchmark::State& state) {
  run_theirs(state, cache_text());
}
void BM_Cache_OursEvents(benchmark::State& state) {
  run_events(state, cache_text());
}
void BM_Tracker_Ours(benchmark::State& state) {
  run_ours(state, tracker_text());
}
void BM_Tracker_Nlohmann(benchmark::State& state) {
  run_theirs(state, tracker_text());
}
void BM_Tracker_OursEvents(benchmark::State& state) {
  run_events(state, tracker_text());
}

BENCHMARK(BM_Cache_Ours);
BENCHMARK(BM_Cache_Nlohmann);
BENCHMARK(BM_Cache_OursEvents);
BENCHMARK(BM_Tracker_Ours);
BENCHMARK(BM_Tracker_Nlohmann);
BENCHMARK(BM_Tracker_OursEvents);

// Keeps the console table and remembers each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // Keyed by function name alone, such as "BM_Cache_Ours", which is what print_ratios builds.
      const std::string& name = run.run_name.function_name;
      // With repetitions, the mean overrides any iteration time already stored, and means_ stops
      // later iteration runs of that name from replacing it.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
        times_[name] = run.GetAdjustedCPUTime();  // with repetitions the mean stands for the benchmark
        means_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !means_[name]) {
        times_[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\ntime ratio ours / nlohmann::json::parse (same run; goal <= 1.5):\n");
    for (const char* input : {"Cache", "Tracker"}) {
      const auto ours = times_.find(std::string("BM_") + input + "_Ours");
      const auto theirs = times_.find(std::string("BM_") + input + "_Nlohmann");
      // An input is skipped when either run is missing, for example when filtered out or failed,
      // or when the denominator is not positive.
      if (ours == times_.end() || theirs == times_.end() || theirs->second <= 0) continue;
      std::printf("  %-8s %.3f\n", input, ours->second / theirs->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Printing the sizes also forces both texts to be built before any timing starts.
  std::printf("cache text: %zu bytes, tracker.json: %zu bytes\n", cache_text().size(), tracker_text().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
