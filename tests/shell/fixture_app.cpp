// A small program around the real window shell, driven by a test: the program's names, window and page policy
// with the fixture page files, a dispatcher of test commands, and control lines on stdin read on a thread of
// its own (so every call into the shell comes from outside the main thread).
//
// stdout, one line each: "xid N", "report TEXT", "active", "inactive", "done WHAT".
// stdin: "attention", "focus", "hide", "show", "emit EVENT JSON", "notify TITLE<TAB>BODY", "quit CODE".

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/identity.h"
#include "main/app_config.h"
#include "shell/application.h"
#include "shell/page_files.h"

namespace tests {
const tracker::shell::PageFileTable& fixture_page_files();
}

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

using tracker::runtime::PageCall;
using tracker::shell::Application;

bool dispatch(Application& app, PageCall call) {
  if (call.name == "report") {
    auto text = tracker::runtime::required_text(call, "text");
    if (!text) {
      call.responder->reject(text.error_text());
      return true;
    }
    say("report " + *text);
    call.responder->resolve("null");
    return true;
  }
  if (call.name == "echo") {
    call.responder->resolve(call.args.dump());
    return true;
  }
  if (call.name == "fail") {
    call.responder->reject("it failed: <&>");
    return true;
  }
  if (call.name == "slow") {
    auto responder = call.responder;
    app.runtime().spawn([&app, responder] {
      app.runtime().run_blocking<std::string>(
          [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return std::string("\"slow done\"");
          },
          [responder](std::optional<std::string> value, const std::string& error) {
            if (value)
              responder->resolve(*value);
            else
              responder->reject(error);
          });
    });
    return true;
  }
  return false;
}

void control(Application& app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    auto window = app.main_window();
    if (verb == "attention" && window) {
      window->request_attention();
    } else if (verb == "focus" && window) {
      window->focus();
    } else if (verb == "hide" && window) {
      window->hide();
    } else if (verb == "show" && window) {
      window->show();
    } else if (verb == "emit") {
      auto cut = rest.find(' ');
      app.emit(rest.substr(0, cut), cut == std::string::npos
                                        ? tracker::json::Value()
                                        : tracker::json::Value::parse(rest.substr(cut + 1)));
    } else if (verb == "notify") {
      auto tab = rest.find('\t');
      auto shown = app.notify(rest.substr(0, tab), tab == std::string::npos ? "" : rest.substr(tab + 1));
      say(shown ? "done notify" : "failed notify " + shown.error_text());
      continue;
    } else if (verb == "quit") {
      app.exit(std::stoi(rest.empty() ? "0" : rest));
      continue;
    }
    // Reported once the main thread has carried out what was handed to it before.
    app.run_on_main([verb] { say("done " + verb); });
  }
}

// The sandboxed frame's inline script is admitted by a hash source of its own page, like a page with an
// inline script of ours would be.
// The shell started as the program starts it (names, the one window, the page's security policy), around
// the fixture pages.
tracker::shell::ShellConfig fixture_config(tracker::shell::PageFileTable pages) {
  tracker::shell::ShellConfig s;
  s.product_name = tracker::kProductName;
  s.version = tracker::kVersion;
  s.identifier = tracker::kAppIdentifier;
  tracker::shell::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = tracker::kProductName;
  main.width = 380;
  main.height = 560;
  main.min_width = 340;
  main.min_height = 420;
  s.windows.push_back(std::move(main));
  s.security_policy = std::string(tracker::kSecurityPolicy);
  s.page_files = std::move(pages);
  s.global_script_interface = true;
  return s;
}

void admit_frame_script(tracker::shell::PageFileTable& table) {
  auto html = tracker::shell::brotli_decompress(table.entries.at("/frame.html"));
  if (!html) return;
  const auto start = html->find("<script>") + 8;
  const auto end = html->find("</script>");
  const std::string script = html->substr(start, end - start);
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* base64 = g_base64_encode(digest, length);
  table.page_hashes["/frame.html"].push_back(std::string("'sha256-") + base64 + "'");
  g_free(base64);
}

}  // namespace

int main() {
  tracker::shell::PageFileTable pages = tests::fixture_page_files();
  admit_frame_script(pages);
  auto built = Application::build(fixture_config(std::move(pages)));
  if (!built) {
    std::fprintf(stderr, "error while running the tracker: %s\n", built.error_text().c_str());
    return 1;
  }
  Application* app = built->release();
  app->on_setup([](Application& a) -> tracker::Result<void> {
    auto window = a.main_window();
    if (!window) return tracker::make_error("no main window");
    std::thread([&a] { control(a); }).detach();
    return {};
  });
  app->on_window_event([](Application& a, tracker::shell::WindowEvent& event) {
    using Kind = tracker::shell::WindowEvent::Kind;
    if (event.kind == Kind::Focused) say("active");
    if (event.kind == Kind::Unfocused) say("inactive");
    if (event.kind == Kind::CloseRequested) {
      event.refuse_close();
      if (auto w = a.window(event.label)) w->hide();
    }
  });
  app->set_command_dispatcher([app](PageCall call) { return dispatch(*app, std::move(call)); });
  // The window's X id, once it is mapped.
  g_timeout_add(
      50,
      [](gpointer) -> gboolean {
        for (GList *l = gtk_window_list_toplevels(), *i = l; i; i = i->next) {
          GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(i->data));
          if (w && gdk_window_is_viewable(w)) {
            say("xid " + std::to_string(gdk_x11_window_get_xid(w)));
            g_list_free(l);
            return G_SOURCE_REMOVE;
          }
          if (!i->next) g_list_free(l);
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  app->run();
}
