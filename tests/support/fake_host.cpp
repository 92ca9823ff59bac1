#include "fake_host.h"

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
  if (failing_) return make_error("credential store unavailable");
  return token_;
}

Result<void> MemoryCredentialStore::store(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (failing_) return make_error("credential store unavailable");
  token_ = token;
  ++writes_;
  return {};
}

Result<void> MemoryCredentialStore::erase() {
  std::lock_guard lock(mutex_);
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

}  // namespace tracker::testing
