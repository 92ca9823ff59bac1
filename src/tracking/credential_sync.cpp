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
  erase_owed_ = start.erase_owed && !start.token && !(known_ && !stored_);
  entry_may_supply_token_ = !known_ && start.entry_may_supply_token && !start.erase_owed;
  if (start.token_from_file && start.token && !(known_ && stored_ == start.token)) kept_ = start.token;
}

void CredentialSync::set_hooks(Hooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

CredentialNotes CredentialSync::want(std::optional<std::string> token, bool set_in_run) {
  std::lock_guard lock(mutex_);
  // The thread went idle with this very token (the watcher's save in every cycle hands over the same one):
  // woken, it would only find that again.
  if (thread_started_ && idle_ && desired_ == token) return notes();
  if (set_in_run && token != desired_) {
    ++generation_;
    // An unlink owes the store an erase until the store is known to hold nothing; a link replaces the entry.
    erase_owed_ = !token && !(known_ && !stored_);
  }
  desired_ = std::move(token);
  idle_ = false;
  if (!thread_started_) start_thread();
  changed_.notify_all();
  return notes();
}

CredentialNotes CredentialSync::notes() const {
  CredentialNotes notes;
  if (kept_ && desired_ == kept_) notes.kept_token = kept_;
  notes.erase_owed = erase_owed_ && !desired_;
  return notes;
}

bool CredentialSync::settle(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!thread_started_) start_thread();
  return changed_.wait_for(lock, wait, [&] { return idle_ || stopping_; });
}

bool CredentialSync::finish(std::chrono::milliseconds wait) {
  bool done = true;
  {
    std::unique_lock lock(mutex_);
    if (thread_started_ && !stopping_) {
      finishing_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, wait, [&] { return in_line() || finish_failed_ || stopping_; });
      done = in_line();
    }
  }
  stop();
  return done;
}

void CredentialSync::stop() {
  bool prompt = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    prompt = prompt_pending_;
    changed_.notify_all();
  }
  bool busy = false;
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
    busy = worker_->busy;
    worker_->changed.notify_all();
  }
  if (busy) store_->interrupt();
  if (prompt) store_->cancel_unlock();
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

// With `mutex_` held. The answer is waited for on a thread of its own, so that the attempts go on meanwhile:
// an unlock made by another program is picked up by the next one. No second prompt opens while this one is.
void CredentialSync::ask_to_unlock() {
  prompt_pending_ = true;
  try {
    std::thread([self = shared_from_this()] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->stopping_ || self->in_line()) {
          self->prompt_pending_ = false;
          self->changed_.notify_all();
          return;
        }
      }
      Result<void> opened = self->store_->unlock();
      std::unique_lock lock(self->mutex_);
      self->prompt_pending_ = false;
      if (opened) {
        ++self->opened_;
        self->retry_at_ = std::chrono::steady_clock::now();  // open now: try again at once
      } else {
        self->tell_if_due(lock);  // declined: the store cannot follow the token
      }
      self->changed_.notify_all();
    }).detach();
  } catch (...) {
    prompt_pending_ = false;
  }
}

// With `mutex_` held through `lock`, which is released while the hook runs.
void CredentialSync::tell_if_due(std::unique_lock<std::mutex>& lock) {
  if (generation_ == 0 || told_generation_ == generation_ || in_line() || stopping_ || finishing_) return;
  told_generation_ = generation_;
  if (!hooks_.tell) return;
  const CredentialNotice notice =
      desired_ ? CredentialNotice::LinkNotKept : CredentialNotice::UnlinkNotErased;
  auto tell = hooks_.tell;
  lock.unlock();
  tell(notice);
  lock.lock();
}

void CredentialSync::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    if (in_line()) {
      // A prompt still open (the store was opened by someone else meanwhile) is left to the user: whatever
      // the answer, nothing more comes of it.
      idle_ = true;
      changed_.notify_all();
      changed_.wait(lock);
      ++wakeups_;
      continue;
    }
    // At the end of the process a paused store gets one more attempt at once.
    const bool last_chance = finishing_ && !finish_failed_;
    if (failed_for_ && *failed_for_ == desired_ && now < retry_at_ && !last_chance) {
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
    const unsigned long generation = generation_;
    const unsigned long opened = opened_;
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
    const bool locked_out = !outcome && store_->locked(outcome.error());
    lock.lock();

    if (!outcome) {
      known_ = false;
      failed_for_ = target;
      if (opened != opened_) {
        // The store was opened while this attempt failed on the lock: it is tried again at once.
        retry_at_ = std::chrono::steady_clock::now();
        continue;
      }
      pause_ = pause_.count() == 0 ? timing_.first_pause : std::min(pause_ * 2, timing_.longest_pause);
      retry_at_ = std::chrono::steady_clock::now() + pause_;
      if (finishing_) finish_failed_ = true;
      if (generation == generation_ && !stopping_) {
        // A locked store is asked to open once for each token the user set or cleared; while its prompt is
        // open the user is not told anything yet.
        if (locked_out && generation_ > 0 && asked_generation_ != generation_ && !finishing_) {
          asked_generation_ = generation_;
          if (!prompt_pending_) ask_to_unlock();
        }
        if (!prompt_pending_) tell_if_due(lock);
      }
      changed_.notify_all();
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
    bool rewrite = false;
    if (kept_ && stored_ == kept_) {
      kept_.reset();
      rewrite = true;
    }
    if (erase_owed_ && !stored_) {
      erase_owed_ = false;
      rewrite = true;
    }
    if (rewrite && hooks_.rewrite) {
      auto hook = hooks_.rewrite;
      lock.unlock();
      hook();
      lock.lock();
    }
  }
}

}  // namespace tracker
