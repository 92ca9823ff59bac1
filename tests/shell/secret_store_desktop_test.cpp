// The token store against a real Secret Service: gnome-keyring in the private session bus of with-desktop.sh.
// Entries are checked and seeded with secret-tool and gdbus, clients of their own.
//
// The suite StoreCannotBeAsked runs only in the extra registrations that set TRACKER_STORE_MODE:
// "unreachable" (this process's bus address points at nothing; TRACKER_REAL_BUS is the session's real one) or
// "locked" (the collection is locked before the store is asked).
#include "shell/secret_store.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "temp_folder.h"
#include "tracking/saved_file.h"

namespace tracker::shell {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a shell command on the session's real bus. Every command is bounded with timeout: a keyring that
// wanted to prompt would otherwise wait for ever.
Outcome run(const std::string& command) {
  std::string full = command;
  if (const char* real = std::getenv("TRACKER_REAL_BUS")) {
    full = std::string("export DBUS_SESSION_BUS_ADDRESS='") + real + "'; " + command;
  }
  Outcome result;
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const std::string kAttributes = "application com.solmeretessark.tracker";

std::optional<std::string> entry_by_secret_tool() {
  Outcome lookup = run("timeout 20 secret-tool lookup " + kAttributes + " 2>/dev/null");
  if (lookup.status != 0) return std::nullopt;
  return lookup.out;
}

void seed_entry(const std::string& token) {
  Outcome stored = run("printf %s '" + token + "' | timeout 20 secret-tool store --label=seeded xdg:schema " +
                       kAppIdentifier + " " + kAttributes);
  ASSERT_EQ(stored.status, 0);
}

void clear_entries() {
  run("timeout 20 secret-tool clear " + kAttributes + " 2>/dev/null");
}

std::shared_ptr<CredentialStore> make_secret_store() {
  return std::make_shared<CredentialStoreOver<SecretServiceStore>>();
}

class Folder : public testing::TempFolder {
 public:
  Folder() : TempFolder("tracker-secret") {}
  std::filesystem::path file() const { return path() / "tracker.json"; }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

bool in_mode(const char* mode) {
  const char* set = std::getenv("TRACKER_STORE_MODE");
  return set != nullptr && std::string(set) == mode;
}

class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TRACKER_STORE_MODE") != nullptr)
      GTEST_SKIP() << "a run for a store that cannot be asked";
    clear_entries();
  }
};

TEST_F(SecretStore, ReadsStoresReplacesAndErasesTheOneEntry) {
  auto store = make_secret_store();
  auto none = store->read();
  ASSERT_TRUE(none) << none.error_text();
  EXPECT_EQ(*none, std::nullopt);

  const std::string token = "tok \xC3\xBC \"quoted\" 1234";
  ASSERT_TRUE(store->store(token));
  EXPECT_EQ(entry_by_secret_tool(), token);
  ASSERT_TRUE(store->store("second"));
  EXPECT_EQ(entry_by_secret_tool(), "second");
  auto read = store->read();
  ASSERT_TRUE(read) << read.error_text();
  EXPECT_EQ(*read, "second");

  ASSERT_TRUE(store->erase());
  EXPECT_EQ(entry_by_secret_tool(), std::nullopt);
  EXPECT_TRUE(store->erase()) << "nothing to delete is not a failure";
  auto gone = store->read();
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

TEST_F(SecretStore, TokenInTheFileMovesIntoTheStoreAndUnlinkRemovesIt) {
  Folder folder;
  folder.write(R"({"token": "file-token-5678", "name": "Ada", "pending": [], "recent": []})");
  auto store = make_secret_store();
  auto app = make_app(folder.file(), load_saved(folder.file(), *store), store);
  EXPECT_EQ(app->saved.token, "file-token-5678");
  save(*app);
  EXPECT_EQ(entry_by_secret_tool(), "file-token-5678");
  EXPECT_EQ(folder.read().find("file-token-5678"), std::string::npos);
  EXPECT_NE(folder.read().find(R"("token": null)"), std::string::npos);

  // The next start finds the token in the store only.
  auto restarted = make_app(folder.file(), load_saved(folder.file(), *store), store);
  EXPECT_EQ(restarted->saved.token, "file-token-5678");
  restarted->saved.token.reset();
  save(*restarted);
  EXPECT_EQ(entry_by_secret_tool(), std::nullopt);
}

TEST_F(SecretStore, EntryWinsOverTheFileString) {
  seed_entry("entry-token");
  Folder folder;
  folder.write(R"({"token": "stale-file-token", "pending": [], "recent": []})");
  auto store = make_secret_store();
  Loaded loaded = load_saved(folder.file(), *store);
  EXPECT_EQ(loaded.saved.token, "entry-token");
  auto app = make_app(folder.file(), std::move(loaded), store);
  save(*app);
  EXPECT_EQ(entry_by_secret_tool(), "entry-token");
  EXPECT_EQ(folder.read().find("stale-file-token"), std::string::npos);
}

class StoreCannotBeAsked : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (in_mode("unreachable")) {
      // Before anything in this process reaches the bus: the checks keep the real one.
      if (const char* real = std::getenv("DBUS_SESSION_BUS_ADDRESS")) setenv("TRACKER_REAL_BUS", real, 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    }
    if (!in_mode("unreachable") && !in_mode("locked")) return;
    clear_entries();
    seed_entry("kept-entry");
    if (in_mode("locked")) {
      Outcome locked =
          run("timeout 20 gdbus call --session --dest org.freedesktop.secrets --object-path "
              "/org/freedesktop/secrets "
              "--method org.freedesktop.Secret.Service.Lock \"[objectpath "
              "'/org/freedesktop/secrets/collection/login']\"");
      ASSERT_EQ(locked.status, 0) << locked.out;
    }
  }
  void SetUp() override {
    if (!in_mode("unreachable") && !in_mode("locked")) GTEST_SKIP() << "needs TRACKER_STORE_MODE";
  }

  // Without unlocking anything: is an item of ours still in the service?
  static bool entry_still_there() {
    if (in_mode("unreachable")) return entry_by_secret_tool() == "kept-entry";
    Outcome search =
        run("timeout 20 gdbus call --session --dest org.freedesktop.secrets --object-path "
            "/org/freedesktop/secrets "
            "--method org.freedesktop.Secret.Service.SearchItems \"{'application': "
            "'com.solmeretessark.tracker'}\"");
    return search.status == 0 && search.out.find("objectpath") != std::string::npos;
  }
};

// Every call gives up at once with an error: nothing asks for an unlock (which would wait for a prompt that
// nobody answers), and an erase that cannot reach the locked entry does not pass for "nothing to delete".
TEST_F(StoreCannotBeAsked, EveryCallIsAnErrorAndTheEntryStays) {
  auto store = make_secret_store();
  auto read = store->read();
  EXPECT_FALSE(read) << "read gave " << (read ? read->value_or("<no entry>") : "");
  auto stored = store->store("replacement");
  EXPECT_FALSE(stored);
  auto erased = store->erase();
  EXPECT_FALSE(erased);
  EXPECT_TRUE(entry_still_there());
  // Only a locked store is one that an unlock may open.
  for (const Error* failure : {&read.error(), &stored.error(), &erased.error()}) {
    EXPECT_EQ(store->locked(*failure), in_mode("locked")) << failure->text;
  }
}

TEST_F(StoreCannotBeAsked, SavesNeitherDeleteTheEntryNorWriteTheTokenToTheFile) {
  auto store = make_secret_store();
  Folder unlinked;
  unlinked.write(R"({"token": null, "pending": [], "recent": []})");
  auto app = make_app(unlinked.file(), load_saved(unlinked.file(), *store), store);
  EXPECT_FALSE(app->saved.token);
  save(*app);
  EXPECT_NE(unlinked.read().find(R"("token": null)"), std::string::npos);

  Folder migrating;
  migrating.write(R"({"token": "file-token-9012", "pending": [], "recent": []})");
  auto other = make_app(migrating.file(), load_saved(migrating.file(), *store), store);
  save(*other);
  ASSERT_TRUE(settle_credentials(*other, std::chrono::seconds(30)));
  EXPECT_EQ(other->saved.token, "file-token-9012");  // still linked while this process runs
  // Kept as it was until the store holds it: a restart meanwhile must not lose the link.
  EXPECT_NE(migrating.read().find(R"("token": "file-token-9012")"), std::string::npos);

  EXPECT_TRUE(entry_still_there());
}

// ---- the desktop's own unlock prompt (gcr-prompter, which gnome-keyring starts on the session bus)

constexpr const char* kPromptTitle = "Unlock Login Keyring";

void lock_login() {
  Outcome locked = run(
      "timeout 20 gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock \"[objectpath "
      "'/org/freedesktop/secrets/collection/login']\"");
  ASSERT_EQ(locked.status, 0) << locked.out;
}

bool login_locked() {
  Outcome props =
      run("timeout 20 gdbus call --session --dest org.freedesktop.secrets --object-path "
          "/org/freedesktop/secrets/collection/login --method org.freedesktop.DBus.Properties.Get "
          "org.freedesktop.Secret.Collection Locked");
  return props.out.find("true") != std::string::npos;
}

// The prompt's windows that show now: their X ids (a prompt just answered may linger beside a new one).
std::vector<std::string> prompt_windows() {
  Outcome found = run(std::string("timeout 20 xdotool search --name '") + kPromptTitle + "' 2>/dev/null");
  std::vector<std::string> ids;
  if (found.status != 0) return ids;
  std::istringstream lines(found.out);
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

bool prompt_shows() {
  return !prompt_windows().empty();
}

enum class PromptAnswer { Password, Escape, GivenUp };

struct Prompted {
  const char* what;
  PromptAnswer answer;
  bool opened;
};

class UnlockPrompt : public ::testing::TestWithParam<Prompted> {
 protected:
  void SetUp() override {
    if (!in_mode("locked")) GTEST_SKIP() << "needs TRACKER_STORE_MODE=locked";
    ASSERT_TRUE(tracker::testing::eventually([] { return !prompt_shows(); }, std::chrono::seconds(30)))
        << "the prompt of the case before is still up";
    lock_login();
  }
  void TearDown() override {
    if (in_mode("locked")) lock_login();
  }
};

bool answer_prompt(const std::string& window, const std::string& keys) {
  return run("timeout 20 xdotool windowfocus --sync " + window + " && " + keys).status == 0;
}

// unlock() waits for the user's answer at the desktop's prompt: the password opens the keyring, Escape
// declines. Given up from another thread, it returns at once and leaves the prompt to the user (the keyring
// must not be asked to dismiss it), and the keyring goes on answering.
TEST_P(UnlockPrompt, TakesTheAnswerGivenAtTheDesktopsPrompt) {
  const Prompted& c = GetParam();
  SecretServiceStore store;
  std::promise<Result<void>> answer;
  std::future<Result<void>> unlocked = answer.get_future();
  std::thread asking([&] { answer.set_value(store.unlock()); });
  // Keys sent to a window that has only just mapped can be lost: the answer is given again, to every prompt
  // window that shows, until unlock() returns (bounded; past the bound the wait is given up, never hung on).
  bool prompted = false;
  std::string window;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (unlocked.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    const auto windows = prompt_windows();
    if (windows.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    prompted = true;
    window = windows.back();
    if (c.answer == PromptAnswer::GivenUp) {
      store.cancel_unlock();
      break;
    }
    for (const std::string& shown : windows) {
      if (c.answer == PromptAnswer::Password) {
        answer_prompt(shown,
                      "timeout 20 xdotool type tracker-test-password && timeout 20 xdotool key Return");
      } else {
        answer_prompt(shown, "timeout 20 xdotool key Escape");
      }
    }
    unlocked.wait_for(std::chrono::seconds(3));
  }
  if (unlocked.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) store.cancel_unlock();
  asking.join();
  ASSERT_TRUE(prompted) << "the prompt did not show";
  const Result<void> result = unlocked.get();
  EXPECT_EQ(result.ok(), c.opened) << (result.ok() ? "" : result.error_text());
  EXPECT_EQ(login_locked(), !c.opened);
  EXPECT_EQ(store.store("after the prompt").ok(), c.opened);
  if (c.answer == PromptAnswer::GivenUp) {
    EXPECT_TRUE(prompt_shows()) << "the prompt was taken from the user";
    EXPECT_TRUE(answer_prompt(window, "timeout 20 xdotool key Escape"));
    EXPECT_TRUE(login_locked()) << "the keyring stopped answering";
    EXPECT_FALSE(store.store("once more")) << "still locked, and asked nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnlockPrompt,
                         ::testing::Values(Prompted{"Password", PromptAnswer::Password, true},
                                           Prompted{"Escape", PromptAnswer::Escape, false},
                                           Prompted{"GivenUp", PromptAnswer::GivenUp, false}),
                         [](const auto& c) { return std::string(c.param.what); });

// Nothing locked: nothing to ask, and no prompt.
TEST(UnlockPromptNotNeeded, AnOpenKeyringIsNotAskedAgain) {
  if (std::getenv("TRACKER_STORE_MODE") != nullptr) GTEST_SKIP() << "a run for a store that cannot be asked";
  SecretServiceStore store;
  EXPECT_TRUE(store.unlock());
  EXPECT_FALSE(prompt_shows());
}

}  // namespace
}  // namespace tracker::shell
