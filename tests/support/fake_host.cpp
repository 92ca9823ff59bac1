/*
 * Records what the code under test asks of its Host, and stands in for credential stores whose
 * answers a test controls. FakeHost adds each call to a list or counter under one mutex, and its
 * getters return copies, so a test thread can read while another thread records.
 * MemoryCredentialStore keeps a token and call counters under its own mutex. Its unlock() can
 * block until answer_unlock() or cancel_unlock() supplies an answer, and changed_ wakes the
 * bounded waits whenever that state moves. HangingCredentialStore blocks every read, store and
 * erase in hang() until release().
 */
#include "fake_host.h"

#include <chrono>

namespace tracker::testing {

void FakeHost::emit(std::string_view event) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(event);
}

void FakeHost::request_attention() {
  std::lock_guard lock(mutex_);
  ++attention_;
}

void FakeHost::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body});
}

// The count is taken under the lock, but on_flush runs after the lock is dropped. A callback that
// calls emit() or events() on this host would otherwise deadlock on the non-recursive mutex.
void FakeHost::flush_pending(const std::shared_ptr<App>& target) {
  {
    std::lock_guard lock(mutex_);
    ++flushes_;
  }
  if (on_flush) on_flush(target);
}

std::shared_ptr<App> FakeHost::find_app() {
  return app;
}

std::vector<std::string> FakeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FakeHost::Notification> FakeHost::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

int FakeHost::attention_requests() const {
  std::lock_guard lock(mutex_);
  return attention_;
}

int FakeHost::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

void FakeHost::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  notifications_.clear();
  attention_ = 0;
  flushes_ = 0;
}

namespace {

// The locked failures carry this exact text, and locked() compares against it. A failure counts as
// locked by its text alone.
constexpr const char* kLockedText = "credential store locked";

}  // namespace

Result<std::optional<std::string>> MemoryCredentialStore::read() {
  std::lock_guard lock(mutex_);
  // calls_ is counted before the failure checks, so failed calls are included. writes_ is counted
  // only after a change has been made.
  ++calls_;
  // failing_ is checked before locked_. A store set both failing and locked reports "unavailable",
  // and locked() is false for that error.
  if (failing_) return make_error("credential store unavailable");
  if (locked_) return make_error(kLockedText);
  return token_;
}

Result<void> MemoryCredentialStore::store(const std::string& token) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failing_) return make_error("credential store unavailable");
  if (locked_) return make_error(kLockedText);
  token_ = token;
  ++writes_;
  return {};
}

Result<void> MemoryCredentialStore::erase() {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failing_) return make_error("credential store unavailable");
  if (locked_) return make_error(kLockedText);
  token_.reset();
  ++writes_;
  return {};
}

// Compares only the text. Any Error whose text equals kLockedText counts as locked, whichever
// store produced it.
bool MemoryCredentialStore::locked(const Error& failure) const {
  return failure.text == kLockedText;
}

Result<void> MemoryCredentialStore::unlock() {
  std::unique_lock lock(mutex_);
  ++unlock_requests_;
  bool accept = unlock_answer_ == UnlockAnswer::Accept;
  // In Wait mode the call marks itself pending and clears any earlier answer. It wakes waiters so
  // wait_unlock_requests sees the new count, then blocks (releasing mutex_) until answer_unlock or
  // cancel_unlock sets answer_.
  if (unlock_answer_ == UnlockAnswer::Wait) {
    unlock_pending_ = true;
    answer_.reset();
    changed_.notify_all();
    changed_.wait(lock, [&] { return answer_.has_value(); });
    accept = *answer_;
    unlock_pending_ = false;
  }
  if (accept) locked_ = false;
  // This wakes waiters in every mode, so wait_unlock_ended sees unlock_pending_ false and
  // wait_unlock_requests sees the count after an immediate answer.
  changed_.notify_all();
  if (!accept) return make_error("credential store: not opened");
  return {};
}

void MemoryCredentialStore::cancel_unlock() {
  std::lock_guard lock(mutex_);
  if (unlock_pending_) answer_ = false;
  changed_.notify_all();
}

void MemoryCredentialStore::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

void MemoryCredentialStore::set_unlock_answer(UnlockAnswer answer) {
  std::lock_guard lock(mutex_);
  unlock_answer_ = answer;
}

void MemoryCredentialStore::answer_unlock(bool accept) {
  std::lock_guard lock(mutex_);
  if (unlock_pending_) answer_ = accept;
  changed_.notify_all();
}

int MemoryCredentialStore::unlock_requests() const {
  std::lock_guard lock(mutex_);
  return unlock_requests_;
}

bool MemoryCredentialStore::unlock_pending() const {
  std::lock_guard lock(mutex_);
  return unlock_pending_;
}

// The count covers every unlock() over the store's life, not just new calls. Returns false after
// ten seconds without it.
bool MemoryCredentialStore::wait_unlock_requests(int count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return unlock_requests_ >= count; });
}

bool MemoryCredentialStore::wait_unlock_ended() const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !unlock_pending_; });
}

void MemoryCredentialStore::set(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::optional<std::string> MemoryCredentialStore::get() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void MemoryCredentialStore::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

int MemoryCredentialStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int MemoryCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// inside_ counts the callers blocked right now. entered_ stays true once set, and released_ is
// never reset, so after release() every later call returns at once.
void HangingCredentialStore::hang() {
  std::unique_lock lock(mutex_);
  ++inside_;
  entered_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
  --inside_;
}

// Once released, each call fails; no call ever yields a token or succeeds.
Result<std::optional<std::string>> HangingCredentialStore::read() {
  hang();
  return make_error("credential store: released");
}

Result<void> HangingCredentialStore::store(const std::string&) {
  hang();
  return make_error("credential store: released");
}

Result<void> HangingCredentialStore::erase() {
  hang();
  return make_error("credential store: released");
}

// Only counts; it does not wake hang(), so a blocked call keeps waiting.
void HangingCredentialStore::interrupt() {
  std::lock_guard lock(mutex_);
  ++interrupts_;
}

bool HangingCredentialStore::wait_entered() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
}

bool HangingCredentialStore::hanging() const {
  std::lock_guard lock(mutex_);
  return inside_ > 0;
}

int HangingCredentialStore::interrupts() const {
  std::lock_guard lock(mutex_);
  return interrupts_;
}

void HangingCredentialStore::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace tracker::testing
