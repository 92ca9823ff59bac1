/*
 * Routes the page's calls to five commands by name and makes sure each call it takes gets exactly
 * one answer. dispatch_command answers status and unlink on the calling thread. log, answer and
 * link go to a detached task that parses the arguments, looks up App through the host and sends
 * the blocking work to run_blocking, whose completion callback resolves or rejects. Every body
 * runs inside answering, so an exception becomes a rejection instead of leaving the page waiting.
 * Here the token and name change only under saved_mutex, and save runs after the lock is released.
 */
#include "main/commands.h"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "main/status_reply.h"
#include "tracking/manual_entry.h"
#include "tracking/match_queue.h"
#include "tracking/saved_file.h"
#include "tracking/status.h"
#include "tracking/watcher.h"

namespace tracker {

namespace {

using runtime::PageCall;
using Responder = std::shared_ptr<runtime::Responder>;

void reject(const Responder& responder, std::string text) {
  // The text goes out as a JSON string value, so the page receives the message itself as the
  // rejection reason.
  responder->reject(json::Value(std::move(text)));
}

// A task must answer its call whatever happens inside it; a second answer is ignored by the responder.
template <class Body>
void answering(const Responder& responder, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    reject(responder, e.what());
  } catch (...) {
    reject(responder, "the command failed");
  }
}

std::shared_ptr<App> find_app_or_reject(const CommandContext& context, const Responder& responder) {
  auto app = context.host->find_app();
  // A null result means the call is already rejected; callers just return.
  if (!app) reject(responder, runtime::state_not_managed_text());
  return app;
}

void run_status(const CommandContext& context, const PageCall& call) {
  auto app = find_app_or_reject(context, call.responder);
  if (!app) return;
  call.responder->resolve(fetch_status_reply(*app));
}

void run_unlink(const CommandContext& context, const PageCall& call) {
  auto app = find_app_or_reject(context, call.responder);
  if (!app) return;
  {
    std::lock_guard lock(app->saved_mutex);
    // The token is cleared under saved_mutex; the file write follows outside the lock, then the
    // status, then the JSON null reply.
    set_token_locked(*app, std::nullopt);
  }
  save(*app);
  set_status(*context.host, *app, kUnlinkedStatus);
  call.responder->resolve("null");
}

void run_log(const CommandContext& context, const PageCall& call) {
  auto result = runtime::required_text(call, "result");
  if (!result) return reject(call.responder, result.error_text());
  auto app = find_app_or_reject(context, call.responder);
  if (!app) return;
  // The App lookup comes before the value check, so an unknown result with no App is rejected with
  // the not-managed text, not kLogResultText.
  if (*result != "win" && *result != "loss") return reject(call.responder, kLogResultText);
  // The completion callback is where the call is answered: completed false carries the error text
  // of the blocking work.
  context.runtime->run_blocking(
      [host = context.host, app, result = std::move(*result)] { record(*host, app, result); },
      [responder = call.responder](bool completed, const std::string& error) {
        if (completed) {
          responder->resolve("null");
        } else {
          reject(responder, error);
        }
      });
}

void run_answer(const CommandContext& context, const PageCall& call) {
  auto game_match_id = runtime::required_text(call, "gameMatchId");
  if (!game_match_id) return reject(call.responder, game_match_id.error_text());
  auto played_at = runtime::required_text(call, "playedAt");
  if (!played_at) return reject(call.responder, played_at.error_text());
  auto result = runtime::optional_text(call, "result");
  if (!result) return reject(call.responder, result.error_text());
  auto opponent = runtime::optional_text(call, "opponent");
  if (!opponent) return reject(call.responder, opponent.error_text());
  auto app = find_app_or_reject(context, call.responder);
  if (!app) return;
  json::Value patch = answer_patch(std::move(*game_match_id), std::move(*played_at), std::move(*result),
                                   std::move(*opponent));
  context.runtime->run_blocking(
      [host = context.host, app, patch = std::move(patch)]() mutable {
        queue_match(*host, app, std::move(patch));
      },
      [responder = call.responder](bool completed, const std::string& error) {
        if (completed) {
          responder->resolve("null");
        } else {
          reject(responder, error);
        }
      });
}

void link_succeeded(const CommandContext& context, const std::shared_ptr<App>& app,
                    const Responder& responder, api::Linked linked) {
  {
    std::lock_guard lock(app->saved_mutex);
    set_token_locked(*app, std::move(linked.token));
    app->saved.name = linked.name;
  }
  // The token and name reach the file before the follow-up starts and before the page is answered.
  save(*app);
  // Its outcome never reaches this call; the page learns of it through `changed` and its own poll.
  context.runtime->start_blocking(
      [host = context.host, app, followup = context.link_followup] { followup(*host, app); });
  set_status(*context.host, *app, kReadyText);
  std::string reply;
  // The reply is JSON text, so the linked name goes out as a quoted, escaped JSON string.
  json::write_string(reply, linked.name);
  responder->resolve(std::move(reply));
}

void run_link(const CommandContext& context, const PageCall& call) {
  auto code = runtime::required_text(call, "code");
  if (!code) return reject(call.responder, code.error_text());
  auto app = find_app_or_reject(context, call.responder);
  if (!app) return;
  context.runtime->run_blocking<Result<api::Linked>>(
      [request = context.request_link, code = std::move(*code)] { return request(code); },
      [context, app, responder = call.responder](std::optional<Result<api::Linked>> outcome,
                                                 const std::string& error) {
        answering(responder, [&] {
          if (!outcome) return reject(responder, error);
          if (!outcome->ok()) return reject(responder, outcome->error_text());
          link_succeeded(context, app, responder, std::move(*outcome).value());
        });
      });
}

enum class Command { None, Status, Unlink, Log, Answer, Link };

// Exact, case-sensitive matches: "Status" or "status " give None.
Command command_named(std::string_view name) {
  if (name == "status") return Command::Status;
  if (name == "unlink") return Command::Unlink;
  if (name == "log") return Command::Log;
  if (name == "answer") return Command::Answer;
  if (name == "link") return Command::Link;
  return Command::None;
}

}  // namespace

json::Value answer_patch(std::string game_match_id, std::string played_at, std::optional<std::string> result,
                         std::optional<std::string> opponent) {
  json::Value patch = json::Value::object();
  patch["gameMatchId"] = std::move(game_match_id);
  patch["playedAt"] = std::move(played_at);
  // Absent values become JSON null, not omitted: answer_patch("m1", "t", nullopt, "k") gives
  // {gameMatchId: "m1", playedAt: "t", result: null, opponentChampionKey: "k"}.
  patch["result"] = result ? json::Value(std::move(*result)) : json::Value(nullptr);
  patch["opponentChampionKey"] = opponent ? json::Value(std::move(*opponent)) : json::Value(nullptr);
  return patch;
}

bool dispatch_command(const CommandContext& context, runtime::PageCall call) {
  const Command command = command_named(call.name);
  switch (command) {
    case Command::None:
      // Unknown names return false without answering, leaving the call to the caller.
      return false;
    case Command::Status:
      answering(call.responder, [&] { run_status(context, call); });
      return true;
    case Command::Unlink:
      answering(call.responder, [&] { run_unlink(context, call); });
      return true;
    case Command::Log:
    case Command::Answer:
    case Command::Link:
      break;
  }
  // Everything else, the taking of the arguments included, happens inside the detached task.
  context.runtime->spawn([context, command, call = std::move(call)] {
    answering(call.responder, [&] {
      if (command == Command::Log) run_log(context, call);
      if (command == Command::Answer) run_answer(context, call);
      if (command == Command::Link) run_link(context, call);
    });
  });
  return true;
}

}  // namespace tracker
