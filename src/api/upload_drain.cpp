#include "api/upload_drain.h"

#include <optional>
#include <string>

#include "api/service_client.h"
#include "base/report.h"
#include "tracking/saved_file.h"
#include "tracking/status.h"

struct tracker::App::DrainMemory {
  // The head the service last answered 500, and when its unbroken run of 500s began.
  std::optional<json::Value> failing_head;
  std::chrono::steady_clock::time_point failing_since;
  // The service asked for no upload before this (Retry-After).
  std::optional<std::chrono::steady_clock::time_point> not_before;
};

namespace tracker::api {
namespace {

enum class NumberKind { Unsigned, Negative, Float, NotANumber };

NumberKind number_kind(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_unsigned:
      return NumberKind::Unsigned;
    case json::Value::value_t::number_integer:
      return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
    case json::Value::value_t::number_float:
      return NumberKind::Float;
    default:
      return NumberKind::NotANumber;
  }
}

bool same_number(const json::Value& a, const json::Value& b) {
  const NumberKind kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (kind) {
    case NumberKind::Unsigned:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case NumberKind::Negative:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case NumberKind::Float:
      return a.get<double>() == b.get<double>();  // NaN != NaN
    case NumberKind::NotANumber:
      return false;
  }
  return false;
}

// Released on every way out of the drain.
class UploadLockHolder {
 public:
  explicit UploadLockHolder(std::atomic_flag& flag) : flag_(flag) {}
  ~UploadLockHolder() { flag_.clear(std::memory_order_release); }
  UploadLockHolder(const UploadLockHolder&) = delete;
  UploadLockHolder& operator=(const UploadLockHolder&) = delete;

 private:
  std::atomic_flag& flag_;
};

App::DrainMemory& memory_of(App& app) {
  if (!app.drain_memory) app.drain_memory = std::make_shared<App::DrainMemory>();
  return *app.drain_memory;
}

// A 500 says the service failed, not that it judged the match: it is given time to recover, but a match it
// can never take must not hold the queue for good. True once `head` has been answered 500 on every drain
// since kServerErrorPatience ago.
bool out_of_patience(App::DrainMemory& memory, const json::Value& head,
                     std::chrono::steady_clock::time_point now) {
  if (!memory.failing_head || !same_json(*memory.failing_head, head)) {
    memory.failing_head = head;
    memory.failing_since = now;
    return false;
  }
  if (now - memory.failing_since < kServerErrorPatience) return false;
  // The match leaves the queue; the same record queued again behind it gets an hour of its own.
  memory.failing_head.reset();
  return true;
}

// The pause a busy or unavailable service asked for, if any.
std::optional<std::chrono::steady_clock::time_point> asked_pause(const UploadReply& reply,
                                                                 const DrainClock& clock) {
  if ((reply.status != 429 && reply.status != 503) || !reply.retry_after) return std::nullopt;
  auto wait = retry_after_delay(*reply.retry_after, clock.system_now());
  if (!wait) return std::nullopt;
  return clock.steady_now() + *wait;
}

void drain(Host& host, App& app, const DrainClock& clock) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(app.saved_mutex);
    token = app.saved.token;
  }
  if (!token) return;
  App::DrainMemory& memory = memory_of(app);

  for (;;) {
    std::optional<json::Value> head;
    {
      std::lock_guard lock(app.saved_mutex);
      if (!app.saved.pending.empty()) head = app.saved.pending.front();
    }
    if (!head) {
      host.emit("changed");
      return;
    }
    // The service named a time before which it wants nothing: the match waits, as when it is unreachable.
    if (memory.not_before && clock.steady_now() < *memory.not_before) return;
    memory.not_before.reset();

    UploadReply reply;
    auto outcome = upload_match(*token, *head, &reply);
    if (reply.status != 500) memory.failing_head.reset();
    if (outcome) {
      drop_uploaded(app, *head);
      continue;
    }
    const std::string& message = outcome.error_text();
    if (is_unlinked(message)) {
      // Only the link this drain used is undone: a PC relinked while the drain ran stays linked.
      bool cleared = false;
      {
        std::lock_guard lock(app.saved_mutex);
        if (app.saved.token == token) {
          set_token_locked(app, std::nullopt);
          cleared = true;
        }
      }
      if (cleared) {
        save(app);
        set_status(host, app, kUnlinkedStatus);
      }
      return;
    }
    if (is_unreachable(message)) {
      memory.not_before = asked_pause(reply, clock);
      set_status(host, app, message);
      return;
    }
    if (reply.status == 500 && !out_of_patience(memory, *head, clock.steady_now())) {
      set_status(host, app, unreachable_message());
      return;
    }
    // The text is the service's own: printed escaped, so one rejection stays one line.
    report_line("upload rejected: " + message);
    drop_uploaded(app, *head);
  }
}

}  // namespace

bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_number() || b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    case json::Value::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;  // null, boolean, string, binary
  }
}

void flush_pending(Host& host, const std::shared_ptr<App>& app) {
  flush_pending(host, app, DrainClock{});
}

void flush_pending(Host& host, const std::shared_ptr<App>& app, const DrainClock& clock) {
  if (!app) return;
  if (app->upload_lock.test_and_set(std::memory_order_acquire)) return;
  UploadLockHolder holder(app->upload_lock);
  try {
    drain(host, *app, clock);
  } catch (...) {
    // A drain that fails unexpectedly leaves the queue as it is; the next drain starts again from its head.
  }
}

void drop_uploaded(App& app, const json::Value& sent) {
  {
    std::lock_guard lock(app.saved_mutex);
    auto& pending = app.saved.pending;
    if (!pending.empty() && same_json(pending.front(), sent)) pending.erase(pending.begin());
  }
  save(app);
}

}  // namespace tracker::api
