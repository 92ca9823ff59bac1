#include "shell/secret_store.h"

#include <libsecret/secret.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/identity.h"
#include "shell/glib_ptr.h"

namespace tracker::shell {

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {kAppIdentifier,
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

constexpr const char* kLabel = "Solmere Tessark Tracker link token";

// Every failure that unlock() may mend begins so.
constexpr std::string_view kLockedPrefix = "credential store: locked: ";

Error locked_failure(const char* what) {
  return Error{std::string(kLockedPrefix) + what};
}

Error failure(const char* what, const ErrorPtr& error) {
  std::string text = std::string("credential store: can't ") + what;
  if (error) {
    text += ": ";
    text += error->message;
  }
  return Error{text};
}

HashTablePtr entry_attributes() {
  HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("application"), const_cast<char*>(kAppIdentifier));
  return attributes;
}

// One call's cancellable, which interrupt() (from the thread that gave up waiting) cancels.
class Call {
 public:
  Call(std::mutex& mutex, GCancellable*& current) : mutex_(mutex), current_(current) {
    std::lock_guard lock(mutex_);
    cancellable_.reset(g_cancellable_new());
    current_ = cancellable_.get();
  }
  ~Call() {
    std::lock_guard lock(mutex_);
    current_ = nullptr;
    cancellable_.reset();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  GCancellable* cancellable() const { return cancellable_.get(); }

 private:
  std::mutex& mutex_;
  GCancellable*& current_;
  ObjectPtr<GCancellable> cancellable_;
};

}  // namespace

// Only unlock() asks the service to unlock anything: an unlock raises a prompt, which on a desktop without a
// prompter (or with nobody at the screen) may never be answered, so every other call treats a locked entry or
// collection as a failure and returns at once.
class SecretServiceStore::Impl {
 public:
  Result<std::optional<std::string>> read() {
    Call call(mutex_, current_);
    ErrorPtr error;
    ObjectPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), error.out()));
    if (!service) return failure("reach the Secret Service", error);
    GList* items = secret_service_search_sync(
        service.get(), token_schema(), entry_attributes().get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), call.cancellable(),
        error.out());
    if (error) return failure("search the Secret Service", error);

    std::optional<std::string> found;
    bool locked = false;
    for (GList* node = items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (found) continue;
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) {
        locked = true;  // unlocked but its secret could not be loaded: can't tell what it holds
        continue;
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      found = std::string(bytes, length);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (!found && locked) return locked_failure("the entry");
    return found;
  }

  Result<void> store(const std::string& token) {
    Call call(mutex_, current_);
    ErrorPtr error;
    ObjectPtr<SecretService> service(secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
        call.cancellable(), error.out()));
    if (!service) return failure("reach the Secret Service", error);
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(), error.out()));
    if (!collection) {
      // No default collection: making one would ask for a new password.
      if (error) return failure("find the default collection", error);
      return Error{"credential store: there is no default collection"};
    }
    if (secret_collection_get_locked(collection.get())) {
      return locked_failure("the default collection");
    }
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    const ObjectPtr<SecretItem> item(
        secret_item_create_sync(collection.get(), token_schema(), entry_attributes().get(), kLabel, value,
                                SECRET_ITEM_CREATE_REPLACE, call.cancellable(), error.out()));
    secret_value_unref(value);
    if (!item) return failure("store the link token", error);
    return {};
  }

  Result<void> erase() {
    Call call(mutex_, current_);
    ErrorPtr error;
    ObjectPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), error.out()));
    if (!service) return failure("reach the Secret Service", error);
    // Locked items are found too (they are skipped by a plain clear, which then reports nothing to delete).
    GList* items = secret_service_search_sync(service.get(), token_schema(), entry_attributes().get(),
                                              SECRET_SEARCH_ALL, call.cancellable(), error.out());
    if (error) return failure("search the Secret Service", error);
    bool locked = false;
    for (GList* node = items; node != nullptr && !error; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      secret_item_delete_sync(item, call.cancellable(), error.out());
    }
    g_list_free_full(items, g_object_unref);
    if (error) return failure("delete the link token", error);
    if (locked) return locked_failure("the entry cannot be deleted");
    return {};
  }

  void interrupt() {
    std::lock_guard lock(mutex_);
    if (current_ != nullptr) g_cancellable_cancel(current_);
  }

  Result<void> unlock() {
    Call call(mutex_, unlock_current_);
    ErrorPtr error;
    ObjectPtr<SecretService> service(secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
        call.cancellable(), error.out()));
    if (!service) return failure("reach the Secret Service", error);
    // What a store needs (the default collection) and what an erase needs (the collections of the entry).
    GList* objects = nullptr;
    std::string default_path;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(), error.out()));
    if (error) return failure("find the default collection", error);
    if (collection) {
      default_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
      if (secret_collection_get_locked(collection.get())) objects = g_list_append(objects, collection.get());
    }
    GList* items = secret_service_search_sync(service.get(), token_schema(), entry_attributes().get(),
                                              SECRET_SEARCH_ALL, call.cancellable(), error.out());
    for (GList* node = items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
      // An entry of a locked default collection opens with it: one prompt, not two.
      const bool in_default = !default_path.empty() && path.rfind(default_path + "/", 0) == 0;
      if (secret_item_get_locked(item) && !(in_default && objects != nullptr)) {
        objects = g_list_append(objects, item);
      }
    }
    gint unlocked = 0;
    if (!error && objects != nullptr) {
      unlocked = secret_service_unlock_sync(service.get(), objects, call.cancellable(), nullptr, error.out());
    }
    const bool asked = objects != nullptr;
    g_list_free(objects);
    g_list_free_full(items, g_object_unref);
    if (error) return failure("open the keyring", error);
    if (asked && unlocked <= 0) return Error{"credential store: the keyring was not opened"};
    return {};
  }

  void cancel_unlock() {
    std::lock_guard lock(mutex_);
    if (unlock_current_ != nullptr) g_cancellable_cancel(unlock_current_);
  }

 private:
  std::mutex mutex_;
  GCancellable* current_ = nullptr;
  // An unlock waits for the user; cutting short a read, store or erase that took too long leaves it be.
  GCancellable* unlock_current_ = nullptr;
};

SecretServiceStore::SecretServiceStore() : impl_(std::make_unique<Impl>()) {}
SecretServiceStore::~SecretServiceStore() = default;

Result<std::optional<std::string>> SecretServiceStore::read() {
  return impl_->read();
}
Result<void> SecretServiceStore::store(const std::string& token) {
  return impl_->store(token);
}
Result<void> SecretServiceStore::erase() {
  return impl_->erase();
}
void SecretServiceStore::interrupt() {
  impl_->interrupt();
}
bool SecretServiceStore::locked(const Error& failure) {
  return std::string_view(failure.text).substr(0, kLockedPrefix.size()) == kLockedPrefix;
}
Result<void> SecretServiceStore::unlock() {
  return impl_->unlock();
}
void SecretServiceStore::cancel_unlock() {
  impl_->cancel_unlock();
}

}  // namespace tracker::shell
