#include "shell/secret_store.h"

#include <libsecret/secret.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

constexpr const char* kSecretsName = "org.freedesktop.secrets";

struct PromptWait {
  bool completed = false;
  bool dismissed = false;
  bool any_unlocked = false;
  bool cancelled = false;
  bool unsubscribed = false;
};

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
  auto* wait = static_cast<PromptWait*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
  gboolean dismissed = FALSE;
  VariantPtr result;
  g_variant_get(parameters, "(bv)", &dismissed, result.out());
  wait->completed = true;
  wait->dismissed = dismissed != FALSE;
  wait->any_unlocked = result && g_variant_is_of_type(result.get(), G_VARIANT_TYPE("ao")) &&
                       g_variant_n_children(result.get()) > 0;
}

// Runs on the calling thread's own main context, for the time of one unlock.
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// The Secret Service's Unlock, and the prompt it asks for, over the bus. A prompt is never dismissed from
// here: gnome-keyring aborts when an unlock prompt is dismissed by its caller (which is also what libsecret's
// own cancellation does), taking every program's secrets with it. A cancelled unlock stops waiting and leaves
// the prompt with the user, whose answer then only opens the keyring or not.
Result<void> unlock_over_bus(GDBusConnection* bus, const std::vector<std::string>& paths,
                             GCancellable* cancellable) {
  OwnContext context;
  std::vector<const gchar*> objects;
  for (const std::string& path : paths) objects.push_back(path.c_str());
  objects.push_back(nullptr);
  ErrorPtr error;
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
      g_variant_new("(^ao)", objects.data()), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, -1,
      cancellable, error.out()));
  if (!reply) return Error{std::string("credential store: can't open the keyring: ") + error->message};
  VariantPtr unlocked;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(@ao&o)", unlocked.out(), &prompt);
  if (std::string_view(prompt) == "/") {
    if (g_variant_n_children(unlocked.get()) > 0) return {};
    return Error{"credential store: the keyring was not opened"};
  }

  PromptWait wait;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, kSecretsName, "org.freedesktop.Secret.Prompt", "Completed", prompt, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, &wait,
      [](gpointer data) { static_cast<PromptWait*>(data)->unsubscribed = true; });
  GSource* cancelled = g_cancellable_source_new(cancellable);
  GCancellableSourceFunc on_cancelled = [](GCancellable*, gpointer data) -> gboolean {
    static_cast<PromptWait*>(data)->cancelled = true;
    return G_SOURCE_REMOVE;
  };
  g_source_set_callback(cancelled, G_SOURCE_FUNC(on_cancelled), &wait, nullptr);
  g_source_attach(cancelled, context.get());

  VariantPtr shown(g_dbus_connection_call_sync(bus, kSecretsName, prompt, "org.freedesktop.Secret.Prompt",
                                               "Prompt", g_variant_new("(s)", ""), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error.out()));
  while (shown && !wait.completed && !wait.cancelled) g_main_context_iteration(context.get(), TRUE);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_source_destroy(cancelled);
  g_source_unref(cancelled);
  // The subscription's last word comes through this context.
  while (!wait.unsubscribed) g_main_context_iteration(context.get(), TRUE);

  if (wait.cancelled || g_cancellable_is_cancelled(cancellable)) {
    return Error{"credential store: stopped waiting for the unlock prompt"};
  }
  if (!shown) return Error{std::string("credential store: can't show the unlock prompt: ") + error->message};
  if (wait.dismissed || !wait.any_unlocked) return Error{"credential store: the keyring was not opened"};
  return {};
}

// Whether the collection is locked, as the service says now: the proxy's own value follows the service only
// through a main loop that need not be running here, so it may still hold what was true before an unlock.
bool locked_now(SecretCollection* collection, GCancellable* cancellable) {
  GDBusProxy* proxy = G_DBUS_PROXY(collection);
  VariantPtr reply(
      g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                                  g_dbus_proxy_get_object_path(proxy), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr));
  VariantPtr value;
  if (reply) g_variant_get(reply.get(), "(v)", value.out());
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
    return secret_collection_get_locked(collection);
  }
  return g_variant_get_boolean(value.get()) != FALSE;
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
    if (locked_now(collection.get(), call.cancellable())) {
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
    std::vector<std::string> locked;
    std::string default_path;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(), error.out()));
    if (error) return failure("find the default collection", error);
    if (collection) {
      default_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
      if (locked_now(collection.get(), call.cancellable())) locked.push_back(default_path);
    }
    GList* items = secret_service_search_sync(service.get(), token_schema(), entry_attributes().get(),
                                              SECRET_SEARCH_ALL, call.cancellable(), error.out());
    for (GList* node = items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
      // An entry of a locked default collection opens with it: one prompt, not two.
      const bool in_default = !default_path.empty() && path.rfind(default_path + "/", 0) == 0;
      if (secret_item_get_locked(item) && !(in_default && !locked.empty())) locked.push_back(path);
    }
    g_list_free_full(items, g_object_unref);
    if (error) return failure("search the Secret Service", error);
    if (locked.empty()) return {};
    return unlock_over_bus(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), locked,
                           call.cancellable());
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
