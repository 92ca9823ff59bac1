/*
 * Keeps one running copy per user by exporting an application object on the session bus, then
 * requesting the identifier as a well-known name, and also taking a flock on the data folder.
 * claim builds an Impl, exports the object before asking for the name, and on "taken" calls
 * Activate on the owner, retrying while that owner vanishes. The folder lock is tried whenever
 * claim has not already returned a hand-over, including when no bus is reachable. The Impl's mutex
 * guards owns_name and lock_fd for release and reclaim. Incoming Activate and Open calls are
 * answered first, then passed to the present handler.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "shell/glib_ptr.h"

namespace tracker::shell {

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";

// ActivateAction is declared here but on_method answers it with NotSupported.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg name="platform_data" type="a{sv}" direction="in"/></method>
    <method name="Open">
      <arg name="uris" type="as" direction="in"/><arg name="platform_data" type="a{sv}" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg name="action_name" type="s" direction="in"/><arg name="parameter" type="av" direction="in"/>
      <arg name="platform_data" type="a{sv}" direction="in"/>
    </method>
  </interface>
</node>
)XML";

// A name whose owner goes away while we ask it (a copy that is ending) is asked for again, a few times.
constexpr int kAttempts = 5;

// OwnerGone makes claim ask for the name again; NoAnswer covers every other failed call.
enum class Ask { Answered, OwnerGone, NoAnswer };

Ask ask_to_present(GDBusConnection* connection, const std::string& name, const std::string& path,
                   const std::string& startup_id) {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  // With no startup id the platform data is an empty dictionary.
  if (!startup_id.empty()) {
    g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id.c_str()));
  }
  ErrorPtr error;
  // NO_AUTO_START keeps the bus from launching an owner for the name; no reply type is given, so
  // any reply counts as answered.
  const VariantPtr reply(g_dbus_connection_call_sync(
      connection, name.c_str(), path.c_str(), kInterface, "Activate", g_variant_new("(a{sv})", &data),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, SingleInstance::kAnswerTimeoutMs, nullptr, error.out()));
  if (reply) return Ask::Answered;
  const bool gone = g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                    g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
  return gone ? Ask::OwnerGone : Ask::NoAnswer;
}

// 1: we own the name now; 3: another connection owns it; 0: the bus would not say.
guint32 request_name(GDBusConnection* connection, const std::string& name) {
  // DO_NOT_QUEUE: the name now or a clear "taken", never a place in a queue.
  const VariantPtr reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      nullptr));
  // 0 is the "bus would not say" value; claim then stops asking and leaves the decision to the
  // lock.
  if (!reply) return 0;
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  // Any code other than 1 and 3 is returned as it is, and claim treats it like 0.
  if (code == 4) code = 1;  // already ours
  return code;
}

std::string startup_id_of(GVariant* platform_data) {
  const gchar* id = nullptr;
  // A value that is not a string makes the lookup fail, giving an empty id; "&s" points into
  // platform_data, so the text is copied out before the variant goes.
  if (platform_data != nullptr && g_variant_lookup(platform_data, "desktop-startup-id", "&s", &id) && id) {
    return id;
  }
  return {};
}

}  // namespace

// Reads the digits right after the last "_TIME", stopping at the first non-digit: "app_TIME1234x"
// gives 1234, "app_TIME" gives 0.
std::uint32_t startup_id_time(std::string_view startup_id) {
  const auto at = startup_id.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  bool digits = false;
  for (std::size_t i = at + 5; i < startup_id.size(); ++i) {
    const char c = startup_id[i];
    if (c < '0' || c > '9') break;
    digits = true;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value never exceeds 0xffffffff * 10 + 9 and cannot
    // wrap; anything above 32 bits gives 0.
    if (value > 0xffffffffu) return 0;
  }
  return digits ? static_cast<std::uint32_t>(value) : 0;
}

// Consecutive dots collapse and a trailing one is dropped: ".a..b." traces to "/a/b"; "a-b" gives
// "/a_b"; an empty identifier gives "/".
std::string application_object_path(std::string_view identifier) {
  std::string path = "/";
  for (char c : identifier) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (c == '.') {
      if (path.back() != '/') path += '/';
    } else {
      path += plain ? c : '_';
    }
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct SingleInstance::Impl {
  std::mutex mutex;
  ObjectPtr<GDBusConnection> connection;
  NodeInfoPtr node;
  // 0 means the object was never exported; reclaim then does not ask for the name.
  guint registration = 0;
  std::string name;
  std::string path;
  bool owns_name = false;
  int lock_fd = -1;
  // Kept so reclaim can take the same lock again.
  std::optional<std::filesystem::path> lock_folder;
  std::function<void(const PresentRequest&)> present;

  ~Impl() {
    // release takes the mutex, and runs before the object is unregistered.
    release();
    if (connection && registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
  }

  void release() {
    std::lock_guard lock(mutex);
    if (owns_name && connection) {
      // The ReleaseName reply is ignored; owns_name is cleared either way, so a second release
      // sends nothing.
      const VariantPtr reply(g_dbus_connection_call_sync(
          connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr));
    }
    owns_name = false;
    if (lock_fd >= 0) close(lock_fd);  // closing drops the flock
    lock_fd = -1;
  }

  // The lock on the data folder, or -1 (another copy holds it: errno is EWOULDBLOCK). Not inherited: a
  // successor started by this process must not hold our lock.
  static int lock(const std::filesystem::path& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // errno is open's here, which claim does not read as another copy holding the lock.
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    // close may overwrite errno, and claim tells a held lock from other failures by EWOULDBLOCK.
    const int why = errno;
    close(fd);
    errno = why;
    return -1;
  }

  void reclaim() {
    std::lock_guard guard(mutex);
    // A name still taken (3) or no answer (0) leaves owns_name false, and the next reclaim asks
    // again.
    if (!owns_name && connection && registration != 0) owns_name = request_name(connection.get(), name) == 1;
    // A failed lock leaves -1, so the next reclaim retries it.
    if (lock_fd < 0 && lock_folder) lock_fd = lock(*lock_folder);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string m = method;
    VariantPtr platform_data;
    if (m == "Activate") {
      // The "@" form stores a new reference in platform_data; Open's URIs are skipped, so Open is
      // handled like Activate.
      g_variant_get(params, "(@a{sv})", platform_data.out());
    } else if (m == "Open") {
      g_variant_get(params, "(@as@a{sv})", nullptr, platform_data.out());
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "this application has no actions");
      return;
    }
    PresentRequest request;
    request.startup_id = startup_id_of(platform_data.get());
    request.timestamp = startup_id_time(request.startup_id);
    platform_data.reset();
    // The later start may end as soon as it has its answer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The call is answered even when no handler is set.
    if (self->present) self->present(request);
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

InstanceClaim SingleInstance::claim(const std::string& identifier,
                                    const std::optional<std::filesystem::path>& lock_folder) {
  InstanceClaim result;
  // The exported object gets this Impl's address, so any early return destroys the Impl, which
  // unregisters the object and gives up the name.
  auto impl = std::make_unique<Impl>();
  impl->name = identifier;
  impl->path = application_object_path(identifier);
  std::string startup_id;
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) startup_id = id;

  // Without a session bus the connection stays empty and only the lock below decides.
  impl->connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (impl->connection) {
    impl->node.reset(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    static const GDBusInterfaceVTable vtable = {&Impl::on_method, nullptr, nullptr, {}};
    // Exported before the name is taken, so that a caller who sees us own it finds the object.
    if (impl->node) {
      impl->registration =
          g_dbus_connection_register_object(impl->connection.get(), impl->path.c_str(),
                                            impl->node->interfaces[0], &vtable, impl.get(), nullptr, nullptr);
    }
    // Runs only when the object was exported; five owners vanishing in a row end the loop and fall
    // through to the lock.
    for (int attempt = 0; attempt < kAttempts && impl->registration != 0; ++attempt) {
      const guint32 code = request_name(impl->connection.get(), identifier);
      if (code == 1) {
        impl->owns_name = true;
        break;
      }
      if (code != 3) break;  // the bus does not say: the lock decides
      const Ask asked = ask_to_present(impl->connection.get(), identifier, impl->path, startup_id);
      if (asked == Ask::Answered) {
        result.outcome = InstanceClaim::Outcome::HandedOver;
        return result;
      }
      if (asked == Ask::NoAnswer) {
        result.outcome = InstanceClaim::Outcome::NoAnswer;
        return result;
      }
    }
  }

  if (lock_folder) {
    impl->lock_folder = lock_folder;
    impl->lock_fd = Impl::lock(*lock_folder);
    // A lock that fails for another reason, such as a missing folder, still yields Ours, with no
    // lock held.
    if (impl->lock_fd < 0 && errno == EWOULDBLOCK) {  // impl's end gives the name up again
      result.outcome = InstanceClaim::Outcome::HandedOver;
      return result;
    }
  }
  // The constructor is private, so make_unique cannot reach it.
  result.instance.reset(new SingleInstance(std::move(impl)));
  return result;
}

void SingleInstance::on_present(std::function<void(const PresentRequest&)> handler) {
  impl_->present = std::move(handler);
}

void SingleInstance::release() {
  impl_->release();
}

void SingleInstance::reclaim() {
  impl_->reclaim();
}

}  // namespace tracker::shell
