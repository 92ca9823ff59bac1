#pragma once
// Owners of GLib references: each frees what it holds when it goes out of scope, so that an early return
// cannot leak a reference or free one twice. For plain ownership only; where a callback protocol hands a
// reference from one side to the other, the hand-written ref and unref say more than an owner would.
//
//   ErrorPtr error;
//   VariantPtr reply(g_dbus_connection_call_sync(..., error.out()));
//   if (!reply) return Error{error->message};
//
// A GVariant held here must not be floating: take the result of a call that returns a full reference, or
// sink a new one first (VariantPtr(g_variant_ref_sink(v))).

#include <gio/gio.h>
#include <glib-object.h>

#include <utility>

namespace tracker::shell {

template <class T, class Release>
class GlibPtr {
 public:
  GlibPtr() = default;
  explicit GlibPtr(T* held) : held_(held) {}
  ~GlibPtr() { reset(); }
  GlibPtr(const GlibPtr&) = delete;
  GlibPtr& operator=(const GlibPtr&) = delete;
  GlibPtr(GlibPtr&& other) noexcept : held_(other.release()) {}
  GlibPtr& operator=(GlibPtr&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  T* get() const { return held_; }
  T* operator->() const { return held_; }
  explicit operator bool() const { return held_ != nullptr; }

  // Gives the reference up to the caller, who then owns it.
  T* release() { return std::exchange(held_, nullptr); }
  void reset(T* held = nullptr) {
    if (held_ != nullptr) Release{}(held_);
    held_ = held;
  }
  // The slot a call fills through its T** argument (a GError**, or a "@" argument of g_variant_get). What
  // was held before is freed first, since such calls want an empty slot.
  T** out() {
    reset();
    return &held_;
  }

 private:
  T* held_ = nullptr;
};

namespace glib_release {
struct Object {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct Variant {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct Error {
  void operator()(GError* error) const { g_error_free(error); }
};
struct HashTable {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct Bytes {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct NodeInfo {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
struct Memory {
  void operator()(gpointer memory) const { g_free(memory); }
};
}  // namespace glib_release

template <class T>
using ObjectPtr = GlibPtr<T, glib_release::Object>;
using VariantPtr = GlibPtr<GVariant, glib_release::Variant>;
using ErrorPtr = GlibPtr<GError, glib_release::Error>;
using HashTablePtr = GlibPtr<GHashTable, glib_release::HashTable>;
using NodeInfoPtr = GlibPtr<GDBusNodeInfo, glib_release::NodeInfo>;
using BytesPtr = GlibPtr<GBytes, glib_release::Bytes>;
using TextPtr = GlibPtr<gchar, glib_release::Memory>;  // a string the callee handed over for g_free

// The message of an error a call may have left, or `fallback` when it left none.
inline const char* message_or(const ErrorPtr& error, const char* fallback) {
  return error ? error->message : fallback;
}

}  // namespace tracker::shell
