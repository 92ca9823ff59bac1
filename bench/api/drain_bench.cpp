// A drain of 200 queued matches against the loopback server, per upload, against the same 200 bodies posted
// by a plain libcurl loop (a new handle each, as the drain does) in the same run; and the part of the drain
// that rewriting tracker.json after each upload takes. Prints the ratios at the end.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "api/service_client.h"
#include "api/upload_drain.h"
#include "fake_host.h"
#include "http_test_server.h"
#include "temp_folder.h"
#include "tracking/saved_file.h"

namespace {

using namespace tracker;

// Size of the queue each drain batch empties; the items counts and the per-upload figures in
// RatioReporter divide by it as well.
constexpr int kMatches = 200;

// Builds one queued match with 30 card keys. Its id is offset by i, so i = 5 gives
// "m-1700000000005" and all 200 ids differ. Every third record (i % 3 == 0) carries a null result.
json::Value record(int i) {
  json::Value keys = json::Value::array();
  for (int k = 0; k < 30; ++k) keys.push_back("card-" + std::to_string(k));
  return json::Value::object({{"gameMatchId", "m-" + std::to_string(1'700'000'000'000 + i)},
                              {"playedAt", "2026-12-15T09:00:00Z"},
                              {"result", i % 3 == 0 ? json::Value(nullptr) : json::Value("win")},
                              {"deckName", "Tidal Tempo"},
                              {"cardKeys", keys}});
}

// Shared by every benchmark and by paired_rounds: one loopback server, one scratch folder holding
// tracker.json, one App and the 200 template records.
struct Fixture {
  testing::HttpTestServer server;
  testing::TempFolder scratch{"tracker-bench"};
  std::filesystem::path folder = scratch.path();
  std::shared_ptr<App> app;
  testing::FakeHost host;
  std::vector<json::Value> records;

  Fixture() {
    // tracker.json lives in the scratch folder, so every save the drain makes is a real file write
    // there.
    app = make_app(folder / "tracker.json", Loaded{}, std::make_shared<testing::MemoryCredentialStore>());
    app->saved.token = "bench-token";
    // The records are built once here and copied back by refill. The next line points the variable
    // named by api::kBaseUrlVariable at the loopback server.
    for (int i = 0; i < kMatches; ++i) records.push_back(record(i));
    ::setenv(api::kBaseUrlVariable, server.url().c_str(), 1);
  }
  // Puts all 200 records back under saved_mutex. flush_pending and drop_uploaded empty the queue,
  // so each timed batch must be preceded by a refill.
  void refill() {
    std::lock_guard lock(app->saved_mutex);
    app->saved.pending = records;
  }
};

// A function-local static: built on first use and reused for the rest of the process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// libcurl write callback. Returning size * count accepts the whole chunk, so replies are consumed
// and dropped.
size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The baseline: the same bodies, each POSTed by a fresh libcurl handle with the same headers. False on a
// failure.
bool plain_posts(Fixture& f) {
  // Serialized on the first call only; later calls reuse the same strings.
  static const std::vector<std::string> bodies = [&] {
    std::vector<std::string> out;
    for (const auto& r : f.records) out.push_back(json::write_compact(r));
    return out;
  }();
  const std::string url = f.server.url("/api/tracker/matches");
  bool ok = true;
  {
    for (const auto& body : bodies) {
      // A new handle per body, matching the drain, so no connection is reused between posts.
      CURL* h = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer bench-token");
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      // Keeps libcurl from using signals for timeouts.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_USERAGENT, api::kUserAgent);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      // libcurl keeps only the pointer, so the body must outlive curl_easy_perform; the static
      // vector ensures that. The explicit size on the next line avoids a strlen.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      // A failed post marks the batch but the loop goes on, so all 200 are still attempted.
      if (curl_easy_perform(h) != CURLE_OK) ok = false;
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    }
  }
  return ok;
}

void BM_PlainCurlPost(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (!plain_posts(f)) state.SkipWithError("plain POST failed");
  // Items are uploads: 10 iterations give 2,000.
  state.SetItemsProcessed(state.iterations() * kMatches);
}

void BM_Drain(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Refilling is kept out of the timed region.
    state.PauseTiming();
    f.refill();
    state.ResumeTiming();
    api::flush_pending(f.host, f.app);
  }
  // Checked once after all iterations: any match still queued means the timed drains did not
  // finish their work.
  std::lock_guard lock(f.app->saved_mutex);
  if (!f.app->saved.pending.empty()) state.SkipWithError("the drain left matches queued");
  state.SetItemsProcessed(state.iterations() * kMatches);
}

// What the drain spends on rewriting tracker.json: one save per uploaded match, the queue shrinking as it
// goes.
void BM_DrainSavesOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.refill();
    state.ResumeTiming();
    // Removes the records in queue order, so each save writes a queue one record shorter than the
    // last.
    for (const auto& r : f.records) api::drop_uploaded(*f.app, r);
  }
  state.SetItemsProcessed(state.iterations() * kMatches);
}

// The fixed iteration count adds "/iterations:10" to each name, which is the key Finalize looks
// up.
BENCHMARK(BM_PlainCurlPost)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Drain)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DrainSavesOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Per-upload microseconds is total real seconds × 1e6 / (iterations × 200). For example, 10
  // iterations totalling 2 s give 2e6 / 2000 = 1000 us. Failed runs are left out.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        per_upload_us_[run.benchmark_name()] =
            run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations * kMatches);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A benchmark with no entry reads as 0 through operator[].
    const double plain = per_upload_us_["BM_PlainCurlPost/iterations:10"];
    const double drain = per_upload_us_["BM_Drain/iterations:10"];
    const double saves = per_upload_us_["BM_DrainSavesOnly/iterations:10"];
    // Without both plain and drain there is no ratio to print. A zero saves figure still prints.
    if (plain <= 0 || drain <= 0) return;
    std::printf(
        "per upload: plain libcurl POST %.1f us, drain %.1f us, of which tracker.json rewrite %.1f us\n",
        plain, drain, saves);
    std::printf("drain / plain POST: %.2fx; without the rewrites: %.2fx; rewrites: %.0f%% of the drain\n",
                drain / plain, (drain - saves) / plain, 100.0 * saves / drain);
  }

 private:
  std::map<std::string, double> per_upload_us_;
};

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts a copy and takes index size / 2: the middle of 15 rounds is index 7, and an even count
// takes the upper middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The benchmarks above run one after the other, so a machine busy with other work skews their ratio. Here the
// three batches alternate round by round and the figure is the median of the per-round ratios.
void paired_rounds(int rounds) {
  auto& f = fixture();
  // One value per round for each ratio, so each median pairs figures from the same round.
  std::vector<double> ratio, ratio_without_saves, saves_share, client_ratio;
  for (int i = 0; i < rounds; ++i) {
    const double plain = seconds_of([&] { plain_posts(f); });
    // The plain posts leave the queue untouched, but the drain needs a full queue.
    f.refill();
    const double drain = seconds_of([&] { api::flush_pending(f.host, f.app); });
    // The drain emptied the queue, so the rewrite batch needs it refilled.
    f.refill();
    const double saves = seconds_of([&] {
      for (const auto& r : f.records) api::drop_uploaded(*f.app, r);
    });
    // Posts each record straight through upload_match with no queue. Any failure aborts the run
    // rather than skewing the ratio.
    const double client = seconds_of([&] {
      for (const auto& r : f.records)
        if (!api::upload_match("bench-token", r)) std::abort();
    });
    ratio.push_back(drain / plain);
    client_ratio.push_back(client / plain);
    ratio_without_saves.push_back((drain - saves) / plain);
    saves_share.push_back(saves / drain);
  }
  std::printf(
      "paired, median of %d rounds: drain / plain POST %.2fx; without the rewrites %.2fx; rewrites %.0f%% "
      "of the drain\n",
      rounds, median(ratio), median(ratio_without_saves), 100.0 * median(saves_share));
  std::printf("paired, median of %d rounds: upload_match alone (no queue, no rewrite) / plain POST %.2fx\n",
              rounds, median(client_ratio));
}

}  // namespace

int main(int argc, char** argv) {
  // Called once, before any easy handle is created.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after the benchmarks, on the same fixture and server.
  paired_rounds(15);
  benchmark::Shutdown();
  return 0;
}
