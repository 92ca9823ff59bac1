#include "tracking/credential_sync.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace tracker {

namespace {

using Outcome = Result<std::optional<std::string>>;

}  // namespace

// Runs one call into the store at a time on a thread of its own, so that the caller can stop waiting after
// the bound. A call that outlives its bound is interrupted and left to end on its own; until it does, further
// calls fail at once instead of piling up behind it.
struct CredentialSync::Worker {
  std::shared_ptr<CredentialStore> store;
  std::mutex mutex;
  std::condition_variable changed;
  std::function<Outcome()> job;
  std::optional<Outcome> done;
  unsigned long generation = 0;
  bool busy = false;
  bool started = false;
  bool stopping = false;

  static void loop(const std::shared_ptr<Worker>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->changed.wait(lock, [&] { return self->stopping || self->job; });
      if (self->stopping) return;
      std::function<Outcome()> job = std::move(self->job);
      self->job = nullptr;
      const unsigned long generation = self->generation;
      lock.unlock();
      std::optional<Outcome> outcome;
      try {
        outcome.emplace(job());
      } catch (...) {
        outcome.emplace(make_error("credential store: the call failed"));
      }
      lock.lock();
      if (generation == self->generation) self->done = std::move(outcome);
      self->busy = false;
      self->changed.notify_all();
    }
  }

  static Outcome call(const std::shared_ptr<Worker>& self, std::function<Outcome()> job,
                      std::chrono::milliseconds bound) {
    std::unique_lock lock(self->mutex);
    if (self->busy) return make_error("credential store: an earlier call has not returned");
    if (!self->started) {
      try {
        std::thread([self] { loop(self); }).detach();
      } catch (...) {
        return make_error("credential store: no thread to ask it from");
      }
      self->started = true;
    }
    self->job = std::move(job);
    self->done.reset();
    self->busy = true;
    ++self->generation;
    self->changed.notify_all();
    if (self->changed.wait_for(lock, bound, [&] { return self->done.has_value() || self->stopping; }) &&
        self->done) {
      Outcome outcome = std::move(*self->done);
      self->done.reset();
      return outcome;
    }
    ++self->generation;  // whatever it answers later is not this caller's any more
    lock.unlock();
    self->store->interrupt();
    return make_error("credential store: no answer in time");
  }
};

std::shared_ptr<CredentialSync> CredentialSync::create(std::shared_ptr<CredentialStore> store,
                                                       CredentialStart start, CredentialTiming timing) {
  return std::shared_ptr<CredentialSync>(new CredentialSync(std::move(store), std::move(start), timing));
}

CredentialSync::CredentialSync(std::shared_ptr<CredentialStore> store, CredentialStart start,
                               CredentialTiming timing)
    : store_(std::move(store)), timing_(timing), worker_(std::make_shared<Worker>()) {
  worker_->store = store_;
  desired_ = start.token;
  known_ = start.store_known;
  stored_ = std::move(start.stored);
  entry_may_supply_token_ = !known_ && start.entry_may_supply_token;
  if (start.token_from_file && start.token && !(known_ && stored_ == start.token)) kept_ = start.token;
}

void CredentialSync::set_hooks(Hooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

void CredentialSync::want(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  // The thread went idle with this very token (the watcher's save in every cycle hands over the same one):
  // woken, it would only find that again.
  if (thread_started_ && idle_ && desired_ == token) return;
  desired_ = std::move(token);
  idle_ = false;
  if (!thread_started_) start_thread();
  changed_.notify_all();
}

std::optional<std::string> CredentialSync::kept_in_file(const std::optional<std::string>& token) {
  std::lock_guard lock(mutex_);
  if (kept_ && token == kept_) return kept_;
  return std::nullopt;
}

bool CredentialSync::settle(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!thread_started_) start_thread();
  return changed_.wait_for(lock, wait, [&] { return idle_ || stopping_; });
}

void CredentialSync::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  std::lock_guard lock(worker_->mutex);
  worker_->stopping = true;
  worker_->changed.notify_all();
}

int CredentialSync::wakeups() const {
  std::lock_guard lock(mutex_);
  return wakeups_;
}

void CredentialSync::start_thread() {
  thread_started_ = true;
  try {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  } catch (...) {
    // No thread: the store is never asked this run, which leaves the entry as it was.
    idle_ = true;
  }
}

void CredentialSync::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    if (known_ && stored_ == desired_) {
      idle_ = true;
      changed_.notify_all();
      changed_.wait(lock);
      ++wakeups_;
      continue;
    }
    if (failed_for_ && *failed_for_ == desired_ && now < retry_at_) {
      idle_ = true;
      changed_.notify_all();
      changed_.wait_until(lock, retry_at_);
      ++wakeups_;
      continue;
    }
    idle_ = false;

    // While the store's state is unknown it is read before anything is written: a call that timed out may
    // have landed after all, and the first answer may still supply the token.
    const bool reading = !known_;
    const std::optional<std::string> target = desired_;
    lock.unlock();
    std::shared_ptr<CredentialStore> store = store_;
    Outcome outcome = Worker::call(
        worker_,
        [store, reading, target]() -> Outcome {
          if (reading) return store->read();
          Result<void> written = target ? store->store(*target) : store->erase();
          if (!written) return written.error();
          return std::optional<std::string>{};
        },
        timing_.bound);
    lock.lock();

    if (!outcome) {
      known_ = false;
      failed_for_ = target;
      pause_ = pause_.count() == 0 ? timing_.first_pause : std::min(pause_ * 2, timing_.longest_pause);
      retry_at_ = std::chrono::steady_clock::now() + pause_;
      continue;
    }
    failed_for_.reset();
    pause_ = std::chrono::milliseconds{0};
    known_ = true;
    stored_ = reading ? *outcome : target;
    if (reading && entry_may_supply_token_) {
      entry_may_supply_token_ = false;
      if (stored_ && hooks_.adopt) {
        const std::string entry = *stored_;
        auto adopt = hooks_.adopt;
        lock.unlock();
        adopt(entry);
        lock.lock();
      }
    }
    if (kept_ && stored_ == kept_) {
      kept_.reset();
      if (hooks_.rewrite) {
        auto rewrite = hooks_.rewrite;
        lock.unlock();
        rewrite();
        lock.lock();
      }
    }
  }
}

}  // namespace tracker
