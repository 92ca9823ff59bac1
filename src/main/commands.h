#pragma once
// The page's commands: status, unlink, log, answer and link.
//
// status and unlink run to the end on the thread that delivers the call (the main thread). log, answer and
// link become detached tasks on the task runtime; their blocking work (recording, queueing with its upload
// flush, the link request) goes to the worker pool, and the task answers the call when it ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/account.h"
#include "json/json.h"
#include "runtime/page_call.h"
#include "runtime/task_runtime.h"
#include "tracking/host.h"

namespace tracker {

inline constexpr const char* kLogResultText = "result must be win or loss";
inline constexpr const char* kUnlinkedStatus = "Unlinked.";

// What the commands work with. The host outlives every task it is handed to (the tasks hold it); App is
// looked up through it for each call.
struct CommandContext {
  std::shared_ptr<Host> host;
  runtime::TaskRuntime* runtime = nullptr;
  std::function<Result<api::Linked>(const std::string& code)> request_link = api::request_link;
  std::function<void(Host&, std::shared_ptr<App>)> link_followup = api::link_followup;
};

// The match patch of `answer`: exactly four members, nulls for what was not given, nothing checked or
// rewritten.
json::Value answer_patch(std::string game_match_id, std::string played_at, std::optional<std::string> result,
                         std::optional<std::string> opponent);

// Takes the call when its name is one of the five (compared byte for byte) and returns true; it has then been
// answered, or a task will answer it. Returns false, leaving the call unanswered, for any other name.
bool dispatch_command(const CommandContext& context, runtime::PageCall call);

}  // namespace tracker
