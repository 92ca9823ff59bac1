#include "tracking/saved_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

namespace tracker {

// Held from taking the copy of Saved to the end of the write, so rewrites never interleave and run in the
// order their copies were taken. Never requested while `saved_mutex` is held.
struct App::SaveState {
  std::mutex mutex;
  bool blocked = false;
  // A save was refused while blocked: unblocking runs it.
  bool missed = false;
  // Temporary files left by a process that died in the middle of a save are removed by the first save.
  bool swept = false;
  // tracker.json on disk is the unusable file that load_saved found; the first save moves it aside.
  bool keep_unusable = false;
  // What the credential store's entry holds, as far as this process knows. While the store could not be
  // asked, `store_known` is false and `loaded_token` is the token the App started with; once it answers, its
  // entry becomes the token as it would have at start (only if the file was usable and nobody changed the
  // token).
  bool store_known = false;
  bool file_usable = false;
  std::optional<std::string> stored;
  std::optional<std::string> loaded_token;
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

bool read_object_form(json::PullReader& reader, Saved& saved) {
  if (!reader.next()) return false;  // the opening brace
  std::array<bool, 7> seen{};
  for (;;) {
    auto event = reader.next();
    if (!event) return false;
    if (event->kind == json::EventKind::EndObject) break;
    if (event->kind != json::EventKind::Key) return false;
    int index = member_index(event->text);
    if (index < 0) {
      if (!reader.skip_value()) return false;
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

std::optional<Saved> parse_saved(std::string_view text) {
  json::PullReader reader(text);
  Saved saved;
  auto kind = reader.peek();
  if (!kind) return std::nullopt;
  bool ok = false;
  if (*kind == json::EventKind::BeginObject) {
    ok = read_object_form(reader, saved);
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

// Writes a temporary file beside tracker.json, flushes it to the disk and renames it over tracker.json: a
// crash or a full disk leaves either the earlier complete file or the new one, never a torn one.
bool write_atomically(const std::filesystem::path& path, std::string_view text, bool keep_unusable) {
  std::string temp = path.string() + std::string(kTempInfix) + "XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && keep_unusable) {
    // Nothing the user had is destroyed without a trace: the unusable file moves aside, replacing an older
    // one.
    if (rename(path.c_str(), unusable_copy_path(path).c_str()) != 0 && errno != ENOENT) ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// ---- the credential store
// ------------------------------------------------------------------------------------

// Brings the store's entry in line with `token` before the file is written, so a token moved out of the file
// is in the store before the file drops it. The store is written only when the token differs from what it
// holds.
void sync_credentials(App& app, App::SaveState& state, std::optional<std::string> token) {
  if (!app.credentials) return;
  CredentialStore& store = *app.credentials;
  if (!state.store_known) {
    // The store could not be asked at start; ask again, so the rule of start-up applies as soon as it
    // answers.
    auto entry = store.read();
    if (entry) {
      state.store_known = true;
      state.stored = *entry;
      if (*entry && state.file_usable && token == state.loaded_token) {
        // Nobody changed the token since start: the entry is the token, as it would have been then.
        std::lock_guard lock(app.saved_mutex);
        if (app.saved.token == state.loaded_token) {
          app.saved.token = **entry;
          token = **entry;
        }
      }
    }
  }
  if (state.store_known) {
    if (state.stored == token) return;
    Result<void> written = token ? store.store(*token) : store.erase();
    if (written) state.stored = std::move(token);
    return;
  }
  // Still no answer. A token unchanged since start is left alone (never deleted on the strength of a failed
  // look-up; a token read from the file stays in memory); a changed one is tried.
  if (token == state.loaded_token) return;
  Result<void> written = token ? store.store(*token) : store.erase();
  if (written) {
    state.store_known = true;
    state.stored = std::move(token);
  }
}

App::SaveState& save_state_of(App& app) {
  // make_app fills it; an App built another way gets one at its first save.
  static std::mutex init_mutex;
  std::lock_guard init_lock(init_mutex);
  if (!app.save_state) {
    auto state = std::make_shared<App::SaveState>();
    std::lock_guard lock(app.saved_mutex);
    state->loaded_token = app.saved.token;
    app.save_state = std::move(state);
  }
  return *app.save_state;
}

}  // namespace

std::filesystem::path unusable_copy_path(const std::filesystem::path& path) {
  return std::filesystem::path(path.string() + ".unusable");
}

Loaded load_saved(const std::filesystem::path& path, CredentialStore& credentials) {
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
        parsed = parse_saved(text);
        loaded.unusable = !parsed;
        break;
    }
  } catch (...) {
    parsed.reset();
    loaded.unusable = true;
  }

  auto entry = credentials.read();
  if (entry) {
    loaded.store_known = true;
    loaded.stored = *entry;
  }
  if (parsed) {
    loaded.usable = true;
    loaded.saved = std::move(*parsed);
    if (entry && *entry) loaded.saved.token = **entry;
  }
  return loaded;
}

std::shared_ptr<App> make_app(std::filesystem::path path, Loaded loaded,
                              std::shared_ptr<CredentialStore> credentials) {
  auto app = std::make_shared<App>();
  app->path = std::move(path);
  app->saved = std::move(loaded.saved);
  app->credentials = std::move(credentials);
  auto state = std::make_shared<App::SaveState>();
  state->keep_unusable = loaded.unusable;
  state->store_known = loaded.store_known;
  state->file_usable = loaded.usable;
  state->stored = std::move(loaded.stored);
  state->loaded_token = app->saved.token;
  app->save_state = std::move(state);
  return app;
}

std::string format_saved(const Saved& saved) {
  std::string out;
  out += "{\n  \"token\": null,\n";
  format_text(out, "name", saved.name);
  format_text(out, "lastMatchAt", saved.lastMatchAt);
  format_text(out, "lastResults", saved.lastResults);
  format_text(out, "lastMatchId", saved.lastMatchId);
  format_list(out, "pending", saved.pending, false);
  format_list(out, "recent", saved.recent, true);
  out += "}";
  return out;
}

void save(App& app) {
  try {
    App::SaveState& state = save_state_of(app);
    std::lock_guard write_lock(state.mutex);
    if (state.blocked) {
      state.missed = true;
      return;
    }
    Saved copy;
    {
      std::lock_guard lock(app.saved_mutex);
      copy = app.saved;
    }
    sync_credentials(app, state, copy.token);
    if (!state.swept) {
      sweep_temporaries(app.path);
      state.swept = true;
    }
    if (write_atomically(app.path, format_saved(copy), state.keep_unusable)) state.keep_unusable = false;
  } catch (...) {
    // A failed rewrite is dropped; the state in memory is untouched and the next save writes the whole file.
  }
}

void block_saves_for_exit(App& app) {
  App::SaveState& state = save_state_of(app);
  std::lock_guard write_lock(state.mutex);
  state.blocked = true;
}

void unblock_saves(App& app) {
  bool missed = false;
  {
    App::SaveState& state = save_state_of(app);
    std::lock_guard write_lock(state.mutex);
    state.blocked = false;
    missed = std::exchange(state.missed, false);
  }
  if (missed) save(app);
}

}  // namespace tracker
