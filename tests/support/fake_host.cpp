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

Result<std::optional<std::string>> MemoryCredentialStore::read() {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failing_) return make_error("credential store unavailable");
  return token_;
}

Result<void> MemoryCredentialStore::store(const std::string& token) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failing_) return make_error("credential store unavailable");
  token_ = token;
  ++writes_;
  return {};
}

Result<void> MemoryCredentialStore::erase() {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failing_) return make_error("credential store unavailable");
  token_.reset();
  ++writes_;
  return {};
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

void HangingCredentialStore::hang() {
  std::unique_lock lock(mutex_);
  ++inside_;
  entered_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
  --inside_;
}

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
