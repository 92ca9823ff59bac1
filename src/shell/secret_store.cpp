#include "shell/secret_store.h"

#include <libsecret/secret.h>

#include <optional>
#include <string>

#include "base/identity.h"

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

Error failure(const char* what, GError* error) {
  std::string text = std::string("credential store: can't ") + what;
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return Error{text};
}

GHashTable* entry_attributes() {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("application"), const_cast<char*>(kAppIdentifier));
  return attributes;
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::read() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return failure("reach the Secret Service", error);
  GHashTable* attributes = entry_attributes();
  // No unlock flag: a locked collection must not raise a prompt from start-up, which runs on the main
  // thread. A locked entry is an error ("can't tell"), never "no entry".
  GList* items = secret_service_search_sync(
      service, token_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error != nullptr) return failure("search the Secret Service", error);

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
  if (!found && locked) return Error{"credential store: the entry is locked"};
  return found;
}

Result<void> SecretServiceStore::store(const std::string& token) {
  GError* error = nullptr;
  SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
  gboolean stored =
      secret_password_store_binary_sync(token_schema(), SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr,
                                        &error, "application", kAppIdentifier, static_cast<char*>(nullptr));
  secret_value_unref(value);
  if (!stored || error != nullptr) return failure("store the link token", error);
  return {};
}

Result<void> SecretServiceStore::erase() {
  GError* error = nullptr;
  secret_password_clear_sync(token_schema(), nullptr, &error, "application", kAppIdentifier,
                             static_cast<char*>(nullptr));
  // FALSE without an error only means there was nothing to delete.
  if (error != nullptr) return failure("delete the link token", error);
  return {};
}

}  // namespace tracker::shell
