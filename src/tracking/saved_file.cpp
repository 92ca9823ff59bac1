#include "tracking/saved_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

namespace tracker {

// Held from taking the copy of Saved to the end of the write, so rewrites never interleave and run in the
// order their copies were taken. Never requested while `saved_mutex` is held, and never held across a call
// into the credential store (those run on the credential thread, which nobody waits for).
struct App::SaveState {
  ~SaveState() {
    if (sync) sync->stop();
  }

  std::mutex mutex;
  // "Stopping" (the process is to end) is set without waiting for `mutex`, so that a save that begins after
  // it writes nothing while the rewrite under way ends. Never held while `mutex` is requested.
  std::mutex gate_mutex;
  bool stopping = false;
  // A save was refused while stopping: unblocking runs it.
  bool missed = false;
  // Temporary files left by a process that died in the middle of a save are removed by the first save.
  bool swept = false;
  // tracker.json on disk is the unusable file that load_saved found; the first save moves it aside.
  bool keep_unusable = false;
  std::shared_ptr<CredentialSync> sync;
  // What this process last wrote and the file it went to: a save of the same state while that file is still
  // in place writes nothing. The change time tells an edit in place (or a file made anew on the same inode)
  // even when its size and modification time were set back, which no program can do to the change time.
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;  // -1: not known, which matches no file
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const FileIdentity& other) const {
      return dev == other.dev && ino == other.ino && size == other.size &&
             mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
             ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
    }
  };
  std::optional<Saved> written;
  CredentialNotes written_notes;
  FileIdentity identity;
};

namespace {

constexpr std::array<std::string_view, 7> kMembers = {"token",       "name",    "lastMatchAt", "lastResults",
                                                      "lastMatchId", "pending", "recent"};

int member_index(std::string_view name) {
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (kMembers[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::string>& text_member(Saved& saved, int index) {
  switch (index) {
    case 0:
      return saved.token;
    case 1:
      return saved.name;
    case 2:
      return saved.lastMatchAt;
    case 3:
      return saved.lastResults;
    default:
      return saved.lastMatchId;
  }
}

// ---- reading
// -------------------------------------------------------------------------------------------------

bool read_text(json::PullReader& reader, std::optional<std::string>& out) {
  auto kind = reader.peek();
  if (!kind) return false;
  if (*kind == json::EventKind::Null) return reader.next().ok();
  if (*kind != json::EventKind::String) return false;
  auto event = reader.next();
  if (!event) return false;
  out = std::move(event->text);
  return true;
}

bool read_list(json::PullReader& reader, std::vector<json::Value>& out) {
  auto kind = reader.peek();
  if (!kind || *kind != json::EventKind::BeginArray) return false;
  auto value = reader.read_value();
  if (!value || !value->is_array()) return false;
  out.clear();
  out.reserve(value->size());
  for (auto& element : *value) out.push_back(std::move(element));
  return true;
}

bool read_member(json::PullReader& reader, int index, Saved& saved) {
  if (index == 5) return read_list(reader, saved.pending);
  if (index == 6) return read_list(reader, saved.recent);
  return read_text(reader, text_member(saved, index));
}

// The owed erase counts only as true; any other value is skipped like a member of another name.
bool read_erase_owed(json::PullReader& reader, bool& erase_owed) {
  auto kind = reader.peek();
  if (!kind) return false;
  if (*kind != json::EventKind::Boolean) return reader.skip_value().ok();
  auto event = reader.next();
  if (!event) return false;
  erase_owed = erase_owed || event->boolean;
  return true;
}

bool read_object_form(json::PullReader& reader, Saved& saved, bool& erase_owed) {
  if (!reader.next()) return false;  // the opening brace
  std::array<bool, 7> seen{};
  for (;;) {
    auto event = reader.next();
    if (!event) return false;
    if (event->kind == json::EventKind::EndObject) break;
    if (event->kind != json::EventKind::Key) return false;
    int index = member_index(event->text);
    if (index < 0) {
      if (!(event->text == kEraseOwedMember ? read_erase_owed(reader, erase_owed)
                                            : reader.skip_value().ok())) {
        return false;
      }
      continue;
    }
    if (seen[static_cast<std::size_t>(index)]) return false;
    seen[static_cast<std::size_t>(index)] = true;
    if (!read_member(reader, index, saved)) return false;
  }
  return seen[5] && seen[6];
}

bool read_array_form(json::PullReader& reader, Saved& saved) {
  if (!reader.next()) return false;  // the opening bracket
  for (int index = 0; index < 7; ++index) {
    auto kind = reader.peek();
    if (!kind || *kind == json::EventKind::EndArray) return false;
    if (!read_member(reader, index, saved)) return false;
  }
  auto end = reader.next();
  return end && end->kind == json::EventKind::EndArray;
}

std::optional<Saved> parse_saved(std::string_view text, bool& erase_owed) {
  json::PullReader reader(text);
  Saved saved;
  auto kind = reader.peek();
  if (!kind) return std::nullopt;
  bool ok = false;
  if (*kind == json::EventKind::BeginObject) {
    ok = read_object_form(reader, saved, erase_owed);
  } else if (*kind == json::EventKind::BeginArray) {
    ok = read_array_form(reader, saved);
  }
  if (!ok || !reader.finish()) return std::nullopt;
  return saved;
}

enum class FileRead { Missing, Unreadable, Read };

FileRead read_file(const std::filesystem::path& path, std::string& out) {
  // O_NONBLOCK so that a FIFO in the file's place cannot hold start-up.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? FileRead::Missing : FileRead::Unreadable;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return FileRead::Unreadable;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return FileRead::Unreadable;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return FileRead::Read;
}

// ---- writing
// -------------------------------------------------------------------------------------------------

void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  // Strings in the writer's output never hold a raw line feed, so every one of them starts a new line.
  std::size_t start = 0;
  for (;;) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string::npos) {
      out.append(text, start, std::string::npos);
      return;
    }
    out.append(text, start, newline + 1 - start);
    out += indent;
    start = newline + 1;
  }
}

void format_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  out += "  \"";
  out += key;
  out += "\": ";
  if (value) {
    json::write_string(out, *value);
  } else {
    out += "null";
  }
  out += ",\n";
}

void format_list(std::string& out, std::string_view key, const std::vector<json::Value>& values, bool last) {
  out += "  \"";
  out += key;
  out += "\": ";
  if (values.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
      out += "    ";
      append_indented(out, json::write_pretty(values[i]), "    ");
      out += i + 1 < values.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += last ? "\n" : ",\n";
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kTempInfix = ".tmp-";

// Side files of unusable copies beyond this many are not made: the save is dropped instead.
constexpr unsigned kMaxUnusableCopies = 999;

// Removes temporary files of earlier saves that never got renamed (the process died first). Removing one that
// another process is writing at this moment only makes that save fail; it never tears tracker.json.
void sweep_temporaries(const std::filesystem::path& path) {
  try {
    const std::string prefix = path.filename().string() + std::string(kTempInfix);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
          entry.is_regular_file(ec)) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  } catch (...) {
    // Only tidying: a folder that cannot be listed does not stop the save.
  }
}

using FileIdentity = App::SaveState::FileIdentity;

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

// The side file whose bytes are the oldest (by modification time; the lowest number among equals), or
// nothing when no side-file name holds a plain file.
std::optional<std::filesystem::path> oldest_side_file(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> oldest;
  struct timespec oldest_time {};
  for (unsigned n = 0; n <= kMaxUnusableCopies; ++n) {
    std::filesystem::path side = unusable_copy_path(path, n);
    struct stat st {};
    if (lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!oldest || st.st_mtim.tv_sec < oldest_time.tv_sec ||
        (st.st_mtim.tv_sec == oldest_time.tv_sec && st.st_mtim.tv_nsec < oldest_time.tv_nsec)) {
      oldest = std::move(side);
      oldest_time = st.st_mtim;
    }
  }
  return oldest;
}

// Moves the unusable tracker.json to the first side-file name that is free, never over whatever else stands
// at that name. When every name is taken, it replaces the oldest side file: otherwise no save could ever
// reach the disk again. False only when no side file could be made at all.
bool move_unusable_aside(const std::filesystem::path& path) {
  for (unsigned n = 0; n <= kMaxUnusableCopies; ++n) {
    const std::filesystem::path side = unusable_copy_path(path, n);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, side.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == ENOENT) return true;  // nothing left to keep
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a hard link fails as well when the name is taken.
    if (link(path.c_str(), side.c_str()) == 0) {
      unlink(path.c_str());
      return true;
    }
    if (errno == ENOENT) return true;
    if (errno != EEXIST) return false;
  }
  const auto oldest = oldest_side_file(path);
  if (!oldest) return false;
  return rename(path.c_str(), oldest->c_str()) == 0 || errno == ENOENT;
}

// The file a save replaces: tracker.json itself, or, when it is a symbolic link (dotfile managers keep files
// that way), the file the link leads to, so that the link stays and its target is what gets written. A link
// that leads round in a circle is replaced like a file.
std::filesystem::path file_behind(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // as the kernel follows them
  std::filesystem::path at = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec || target.empty()) return at;
    // Not normalised: ".." after a linked folder leads where the kernel says, not where the text suggests.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return path;
}

// Makes the rename of a save durable: without it a power cut can bring back the earlier file.
void flush_folder(const std::filesystem::path& path) {
  int fd = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Writes a temporary file beside tracker.json, flushes it to the disk and renames it over tracker.json: a
// crash or a full disk leaves either the earlier complete file or the new one, never a torn one. On success
// `identity` is the new file's.
bool write_atomically(const std::filesystem::path& path, std::string_view text, bool keep_unusable,
                      FileIdentity& identity) {
  std::string temp = path.string() + std::string(kTempInfix) + "XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text) && fsync(fd) == 0;
  // Nothing the user had is destroyed without a trace: the unusable file moves aside first.
  if (ok && keep_unusable) ok = move_unusable_aside(path);
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  // Taken from our own descriptor after the rename, which sets the change time: a file put in its place
  // meanwhile is never taken for ours. Unknown, it matches no file, so the next save writes again.
  struct stat st {};
  identity = fstat(fd, &st) == 0 ? identity_of(st) : FileIdentity{};
  if (close(fd) != 0) identity = FileIdentity{};
  flush_folder(path);
  return true;
}

// The file on disk is still the one this process last wrote.
bool still_in_place(const std::filesystem::path& path, const FileIdentity& identity) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && identity_of(st) == identity;
}

// ---- the credential store
// ------------------------------------------------------------------------------------

void attach_sync(const std::shared_ptr<App>& app, App::SaveState& state, CredentialStart start,
                 const CredentialTiming& timing, std::function<void(const std::string&)> tell_user) {
  state.sync = CredentialSync::create(app->credentials, std::move(start), timing);
  std::weak_ptr<App> weak = app;
  CredentialSync::Hooks hooks;
  hooks.adopt = [weak](const std::string& entry) {
    auto shared = weak.lock();
    if (!shared) return;
    App::SaveState& st = *shared->save_state;
    // Under the save lock, so that no save between its copy and its want() can undo the entry.
    std::lock_guard write_lock(st.mutex);
    {
      std::lock_guard lock(shared->saved_mutex);
      // A link or an unlink of this run outranks what the store held at start-up, whatever the values.
      if (shared->token_set_in_run) return;
      shared->saved.token = entry;
    }
    (void)st.sync->want(entry, false);
  };
  hooks.rewrite = [weak] {
    if (auto shared = weak.lock()) save(*shared);
  };
  if (tell_user) {
    hooks.tell = [tell = std::move(tell_user)](CredentialNotice notice) {
      tell(notice == CredentialNotice::LinkNotKept ? kLinkNotKeptText : kUnlinkNotErasedText);
    };
  }
  state.sync->set_hooks(std::move(hooks));
}

App::SaveState& save_state_of(App& app) {
  // make_app fills it; an App built another way gets one at its first save, with a store that has not been
  // asked yet.
  static std::mutex init_mutex;
  std::lock_guard init_lock(init_mutex);
  if (!app.save_state) {
    auto state = std::make_shared<App::SaveState>();
    CredentialStart start;
    {
      std::lock_guard lock(app.saved_mutex);
      start.token = app.saved.token;
    }
    if (app.credentials) {
      state->sync = CredentialSync::create(app.credentials, std::move(start), CredentialTiming{});
    }
    app.save_state = std::move(state);
  }
  return *app.save_state;
}

}  // namespace

std::filesystem::path unusable_copy_path(const std::filesystem::path& path, unsigned n) {
  std::string name = path.string() + ".unusable";
  if (n > 0) name += "." + std::to_string(n);
  return std::filesystem::path(name);
}

Loaded load_saved_file(const std::filesystem::path& path) {
  Loaded loaded;
  std::optional<Saved> parsed;
  try {
    std::string text;
    switch (read_file(path, text)) {
      case FileRead::Missing:
        break;
      case FileRead::Unreadable:
        loaded.unusable = true;
        break;
      case FileRead::Read:
        parsed = parse_saved(text, loaded.erase_owed);
        loaded.unusable = !parsed;
        break;
    }
  } catch (...) {
    parsed.reset();
    loaded.unusable = true;
  }
  if (!parsed) loaded.erase_owed = false;
  if (parsed) {
    loaded.usable = true;
    loaded.saved = std::move(*parsed);
    loaded.token_from_file = loaded.saved.token.has_value();
  }
  return loaded;
}

void apply_store_entry(Loaded& loaded, const Result<std::optional<std::string>>& entry) {
  if (!entry) return;
  loaded.store_known = true;
  loaded.stored = *entry;
  if (loaded.usable && !loaded.erase_owed && *entry) {
    loaded.saved.token = **entry;
    loaded.token_from_file = false;
  }
}

Loaded load_saved(const std::filesystem::path& path, CredentialStore& credentials) {
  Loaded loaded = load_saved_file(path);
  apply_store_entry(loaded, credentials.read());
  return loaded;
}

std::shared_ptr<App> make_app(std::filesystem::path path, Loaded loaded,
                              std::shared_ptr<CredentialStore> credentials, const CredentialTiming& timing,
                              std::function<void(const std::string& text)> tell_user) {
  auto app = std::make_shared<App>();
  app->path = std::move(path);
  app->saved = std::move(loaded.saved);
  app->credentials = std::move(credentials);
  auto state = std::make_shared<App::SaveState>();
  state->keep_unusable = loaded.unusable;
  app->save_state = state;
  if (app->credentials) {
    CredentialStart start;
    start.token = app->saved.token;
    start.store_known = loaded.store_known;
    start.stored = std::move(loaded.stored);
    start.token_from_file = loaded.token_from_file;
    start.entry_may_supply_token = loaded.usable;
    start.erase_owed = loaded.erase_owed;
    attach_sync(app, *state, std::move(start), timing, std::move(tell_user));
  }
  return app;
}

void set_token_locked(App& app, std::optional<std::string> token) {
  app.saved.token = std::move(token);
  app.token_set_in_run = true;
}

bool settle_credentials(App& app, std::chrono::milliseconds wait) {
  App::SaveState& state = save_state_of(app);
  return !state.sync || state.sync->settle(wait);
}

std::string format_saved(const Saved& saved, const CredentialNotes& notes) {
  std::string out;
  out += "{\n";
  format_text(out, "token", notes.kept_token);
  format_text(out, "name", saved.name);
  format_text(out, "lastMatchAt", saved.lastMatchAt);
  format_text(out, "lastResults", saved.lastResults);
  format_text(out, "lastMatchId", saved.lastMatchId);
  format_list(out, "pending", saved.pending, false);
  format_list(out, "recent", saved.recent, !notes.erase_owed);
  if (notes.erase_owed) {
    out += "  \"";
    out += kEraseOwedMember;
    out += "\": true\n";
  }
  out += "}";
  return out;
}

std::string format_saved(const Saved& saved) {
  return format_saved(saved, CredentialNotes{});
}

namespace {

// True (and the save is kept for unblock_saves) once the process is to end.
bool refused_for_exit(App::SaveState& state) {
  std::lock_guard gate(state.gate_mutex);
  if (state.stopping) state.missed = true;
  return state.stopping;
}

}  // namespace

void save(App& app) {
  try {
    App::SaveState& state = save_state_of(app);
    // Checked before waiting for a rewrite under way, and again once it has ended: a save that begins after
    // the exit was chosen never holds the exit up.
    if (refused_for_exit(state)) return;
    std::lock_guard write_lock(state.mutex);
    if (refused_for_exit(state)) return;
    // Nothing changed since the last write is found by comparing in place, which costs less than the copy
    // and the formatting it saves.
    Saved copy;
    bool unchanged = false;
    bool set_in_run = false;
    {
      std::lock_guard lock(app.saved_mutex);
      unchanged = state.written && app.saved == *state.written;
      if (!unchanged) copy = app.saved;
      set_in_run = app.token_set_in_run;
    }
    const std::optional<std::string>& token = unchanged ? state.written->token : copy.token;
    CredentialNotes notes;
    // Hands the token to the credential thread and goes on: nothing here waits for the store.
    if (state.sync) notes = state.sync->want(token, set_in_run);
    if (unchanged && !state.keep_unusable && notes == state.written_notes &&
        still_in_place(app.path, state.identity)) {
      return;
    }
    if (unchanged) copy = *state.written;
    const std::filesystem::path file = file_behind(app.path);
    if (!state.swept) {
      sweep_temporaries(file);
      state.swept = true;
    }
    state.written.reset();
    FileIdentity identity;
    if (write_atomically(file, format_saved(copy, notes), state.keep_unusable, identity)) {
      state.keep_unusable = false;
      state.written = std::move(copy);
      state.written_notes = std::move(notes);
      state.identity = identity;
    }
  } catch (...) {
    // A failed rewrite is dropped; the state in memory is untouched and the next save writes the whole file.
  }
}

void stop_saves(App& app) {
  App::SaveState& state = save_state_of(app);
  std::lock_guard gate(state.gate_mutex);
  state.stopping = true;
}

void block_saves_for_exit(App& app) {
  stop_saves(app);
  App::SaveState& state = save_state_of(app);
  std::lock_guard write_lock(state.mutex);  // the rewrite under way has ended
}

bool finish_credentials_for_exit(App& app, std::chrono::milliseconds wait) {
  App::SaveState& state = save_state_of(app);
  return !state.sync || state.sync->finish(wait);
}

void unblock_saves(App& app) {
  bool missed = false;
  {
    App::SaveState& state = save_state_of(app);
    std::lock_guard gate(state.gate_mutex);
    state.stopping = false;
    missed = std::exchange(state.missed, false);
  }
  if (missed) save(app);
}

}  // namespace tracker
