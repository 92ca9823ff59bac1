// The page's `status` round trip (page -> bridge -> command -> reply -> parse in the page), in the real
// window shell with the real command dispatcher and a full App: 20 recent matches of 30 cards and 40
// Legendaries. The baseline, measured in the same run, is the round trip of a command that answers null at
// once: what the bridge itself costs. Also times the reply's making on its own: from a copy taken under the
// locks, and written in place under them as the command does.
//
// Run inside a desktop session:  tests/support/desktop/with-desktop.sh build/bench/bench_status_roundtrip

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/app_config.h"
#include "main/shell_host.h"
#include "main/status_reply.h"
#include "shell/application.h"
#include "tracking/app.h"

namespace bench {
const tracker::shell::PageFileTable& roundtrip_page_files();
}

namespace {

using tracker::json::Value;

std::shared_ptr<tracker::App> full_app() {
  auto app = std::make_shared<tracker::App>();
  for (int i = 0; i < 20; ++i) {
    Value record = Value::object();
    record["gameMatchId"] = "match-" + std::to_string(1000 + i);
    record["playedAt"] = "2026-03-05T07:04:09.1234567Z";
    record["result"] = i % 3 == 0 ? Value(nullptr) : Value(i % 2 ? "win" : "loss");
    record["deckName"] = "Emberfall Control";
    record["opponentChampionKey"] =
        i % 4 == 0 ? Value(nullptr) : Value("legendary-" + std::to_string(i % 40));
    Value cards = Value::array();
    for (int c = 0; c < 30; ++c) cards.push_back("ember-" + std::to_string(100 + c));
    record["cardKeys"] = std::move(cards);
    app->saved.recent.push_back(std::move(record));
  }
  for (int i = 0; i < 40; ++i) {
    app->legendaries.push_back({"legendary-" + std::to_string(i), "Legendary number " + std::to_string(i)});
  }
  app->saved.token = "token";
  app->saved.name = "Bench Player";
  app->status_text = "Ready. After each match press Ctrl+Alt+W for a win or Ctrl+Alt+L for a loss.";
  return app;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::vector<double> read_times(const Value& all, const char* key) {
  std::vector<double> out;
  if (all.contains(key)) {
    for (const auto& t : all[key]) out.push_back(t.get<double>());
  }
  return out;
}

void report(const std::string& text, tracker::App& app) {
  const Value all = Value::parse(text, nullptr, false);
  if (all.is_discarded()) {
    std::fprintf(stderr, "the page reported no times\n");
    std::exit(1);
  }
  const auto null_times = read_times(all, "bench-null");
  const auto status_times = read_times(all, "status");

  // The reply's making alone, on this thread.
  std::vector<double> making;
  std::size_t bytes = 0;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string reply = tracker::write_status_reply(tracker::take_status(app));
    making.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    bytes = reply.size();
  }
  // What the command writes: the same text straight from App, under the same locks.
  std::vector<double> in_place;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string reply = tracker::status_reply_text(app);
    in_place.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const double base = median(null_times);
  std::printf("status round trip (reply %zu bytes), medians over %zu samples of 20 calls each, same run\n",
              bytes, status_times.size());
  std::printf("%-36s %10s %10s %8s\n", "figure", "us", "p90 us", "ratio");
  std::printf("%-36s %10.0f %10.0f %8s\n", "null command round trip (baseline)", base,
              percentile(null_times, 0.9), "1.00");
  std::printf("%-36s %10.0f %10.0f %8.2f\n", "status round trip", median(status_times),
              percentile(status_times, 0.9), base > 0 ? median(status_times) / base : 0.0);
  std::printf("%-36s %10.0f %10.0f %8.2f\n", "status reply made from a copy", median(making),
              percentile(making, 0.9), base > 0 ? median(making) / base : 0.0);
  std::printf("%-36s %10.0f %10.0f %8.2f\n", "status reply written in place", median(in_place),
              percentile(in_place, 0.9), base > 0 ? median(in_place) / base : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto config = tracker::build_app_config(bench::roundtrip_page_files());
  auto built = tracker::shell::Application::build(std::move(config.shell));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error_text().c_str());
    return 1;
  }
  tracker::shell::Application* app = built->release();
  auto state = full_app();
  app->manage<tracker::App>(state);
  auto dispatcher = tracker::command_dispatcher(*app);
  app->set_command_dispatcher([app, state, dispatcher](tracker::runtime::PageCall call) {
    if (call.name == "bench-null") {
      call.responder->resolve("null");
      return true;
    }
    if (call.name == "report") {
      auto text = tracker::runtime::required_text(call, "text");
      call.responder->resolve("null");
      report(text ? *text : std::string(), *state);
      app->exit(0);
      return true;
    }
    return dispatcher(std::move(call));
  });
  app->run();
}
