// Memory, not time: the peak of C++ heap allocation (operator new, which holds every body, string and tree)
// made by the calling thread while a large reply is read, as a multiple of the reply body's size.
//
// - A 16 MiB rejection shaped {"error":"e","x":[{},{},...]}: its message text as the client reads it, against
//   building the whole body into a value tree, in the same run; and the whole upload against the loopback
//   server, which adds receiving the body itself (plain with its length, and gzip in chunks).
// - A 16 MiB reply body without a length, in chunks whose first ones are not powers of two, against the same
//   body with its length.
// - An account reply with 200,000 Legendaries: the account reader, which keeps the first 1,000, against
//   reading every entry the same way.
// Times are printed too, for reference only.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "api/records.h"
#include "api/service_client.h"
#include "http_test_server.h"
#include "json/json.h"

// The replaced operator new and delete below are malloc and free underneath; once they are inlined the
// compiler takes the pairing for a mistake.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Only the thread that reads is counted: the loopback server's own copies of the reply are not the client's.
thread_local bool t_counting = false;
std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (!t_counting || p == nullptr) return;
  const long long now = g_current += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void note_free(void* p) {
  if (!t_counting || p == nullptr) return;
  g_current -= static_cast<long long>(malloc_usable_size(p));
}

void* counted_malloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  note_alloc(p);
  return p;
}

void counted_free(void* p) {
  note_free(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = counted_malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted_malloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_malloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace {

using namespace tracker;

// Runs `work` on this thread and gives the peak of what it allocated on top of what was there before.
template <class F>
long long peak_of(F&& work) {
  g_current = 0;
  g_peak = 0;
  t_counting = true;
  work();
  t_counting = false;
  return g_peak.load();
}

const std::string& rejection_body() {
  static const std::string body = [] {
    std::string b = R"({"error":"e","x":[)";
    while (b.size() < api::kMaxReplyBody - 8) b += "{},";
    return b + "{}]}";
  }();
  return body;
}

const std::string& account_body() {
  static const std::string body = [] {
    std::string b = R"({"name":"Player","legendaries":[)";
    for (int i = 0; i < 200'000; ++i) {
      if (i > 0) b += ',';
      b += R"({"key":"k)" + std::to_string(i) + R"(","name":"Legendary )" + std::to_string(i) + R"("})";
    }
    return b + "]}";
  }();
  return body;
}

std::map<std::string, double> g_ratio;

void record(benchmark::State& state, const std::string& name, long long peak, std::size_t body) {
  const double ratio = static_cast<double>(peak) / static_cast<double>(body);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["peak_per_body"] = ratio;
  g_ratio[name] = ratio;
}

void BM_RejectionAsTree(benchmark::State& state) {
  const std::string& body = rejection_body();
  long long peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      auto value = json::parse(body);
      if (!value || value->value("error", "") != "e") state.SkipWithError("the tree lost the text");
    });
  }
  record(state, "tree", peak, body.size());
}

void BM_RejectionMessage(benchmark::State& state) {
  api::HttpReply reply;
  reply.status = 500;
  reply.body = rejection_body();
  reply.body_read = true;
  long long peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      if (api::api_error_message(reply) != "e") state.SkipWithError("wrong text");
    });
  }
  record(state, "message", peak, reply.body.size());
}

// state.range(0): 0 a plain body with its length, 1 gzip and chunked (no length known before the end).
void BM_RejectedUploadOverLoopback(benchmark::State& state) {
  const bool gzip = state.range(0) == 1;
  tracker::testing::HttpTestServer server;
  server.set_handler([gzip](const tracker::testing::RecordedRequest&) {
    auto reply = tracker::testing::Reply::json(500, rejection_body());
    reply.gzip = gzip;
    reply.chunked = gzip;
    return reply;
  });
  ::setenv(api::kBaseUrlVariable, server.url().c_str(), 1);
  const json::Value match = json::Value::object({{"gameMatchId", "m-1"}});
  long long peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      auto uploaded = api::upload_match("tok", match);
      if (uploaded || uploaded.error_text() != "e") state.SkipWithError("wrong outcome");
    });
  }
  ::unsetenv(api::kBaseUrlVariable);
  record(state, gzip ? "upload_gzip" : "upload", peak, rejection_body().size());
}

// A 16 MiB reply without a length, in chunks whose first ones are not powers of two (state.range(0) bytes,
// then state.range(1)), as it grows in the client's buffer; state.range(0) == 0 sends it with its length,
// which is received into one buffer of the right size: the baseline.
void BM_ReplyBodyOverLoopback(benchmark::State& state) {
  const std::string body(api::kMaxReplyBody, 'x');
  tracker::testing::HttpTestServer server;
  server.set_handler([&](const tracker::testing::RecordedRequest&) {
    auto reply = tracker::testing::Reply::json(200, body);
    reply.chunked = state.range(0) != 0;
    reply.first_chunks = {static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))};
    return reply;
  });
  api::HttpRequest request;
  request.url = server.url("/");
  request.user_agent = "bench";
  long long peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      auto reply = api::http_request(request);
      if (!reply || !reply->body_read || reply->body.size() != body.size()) state.SkipWithError("lost body");
    });
  }
  record(state, "body_" + std::to_string(state.range(0)) + "_" + std::to_string(state.range(1)), peak,
         body.size());
}

// Every entry built, as a reader without a cap would.
void BM_AccountEveryEntry(benchmark::State& state) {
  const std::string& body = account_body();
  long long peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      json::PullReader reader(body);
      std::vector<Legendary> all;
      (void)reader.next();  // {
      (void)reader.next();  // "name"
      (void)reader.next();  // "Player"
      (void)reader.next();  // "legendaries"
      (void)reader.next();  // [
      while (*reader.peek() != json::EventKind::EndArray) all.push_back(api::read_legendary(reader).value());
      benchmark::DoNotOptimize(all.data());
      if (all.size() != 200'000) state.SkipWithError("lost entries");
    });
  }
  record(state, "account_all", peak, body.size());
}

void BM_AccountReader(benchmark::State& state) {
  const std::string& body = account_body();
  long long peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      auto me = api::parse_me(body);
      if (!me || me->legendaries.size() != api::kMaxLegendaries) state.SkipWithError("wrong list");
    });
  }
  record(state, "account_capped", peak, body.size());
}

BENCHMARK(BM_RejectionAsTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RejectionMessage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RejectedUploadOverLoopback)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReplyBodyOverLoopback)
    ->Args({0, 0})
    ->Args({16'384, 1'000})
    ->Args({16'284, 1'000})
    ->Args({1'000, 1'000})
    ->Args({12'345, 54'321})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_AccountEveryEntry)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AccountReader)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("16 MiB rejection (%zu bytes), peak allocation / body size:\n", rejection_body().size());
  std::printf("  value tree of the body (baseline)  %8.3fx\n", g_ratio["tree"]);
  std::printf("  api_error_message                  %8.5fx  (%.0fx less than the tree)\n", g_ratio["message"],
              g_ratio["tree"] / g_ratio["message"]);
  std::printf("  whole upload over loopback         %8.3fx  (the body itself included)\n", g_ratio["upload"]);
  std::printf("  the same, gzip and chunked         %8.3fx\n", g_ratio["upload_gzip"]);
  std::printf("16 MiB reply body (%zu bytes), peak allocation / body size:\n", api::kMaxReplyBody);
  std::printf("  with its length (baseline)         %8.3fx\n", g_ratio["body_0_0"]);
  for (const char* key : {"body_16384_1000", "body_16284_1000", "body_1000_1000", "body_12345_54321"}) {
    std::printf("  chunked, first pieces %-12s %8.3fx  (%.2fx the baseline)\n", key + 5, g_ratio[key],
                g_ratio[key] / g_ratio["body_0_0"]);
  }
  std::printf("account reply with 200,000 Legendaries (%zu bytes), peak allocation / body size:\n",
              account_body().size());
  std::printf("  every entry built (baseline)       %8.3fx\n", g_ratio["account_all"]);
  std::printf("  account reader, first 1,000 kept   %8.5fx  (%.0fx less)\n", g_ratio["account_capped"],
              g_ratio["account_all"] / g_ratio["account_capped"]);
  return 0;
}
