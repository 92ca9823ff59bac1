/*
 * Builds the page's status reply as compact JSON, either from a StatusReply copy taken under App's
 * locks or straight from App while those locks are held. Both paths go through the one writer, so
 * their texts cannot differ. with_reply takes saved_mutex, then status_mutex, then
 * legendaries_mutex, and keeps all three held while its continuation runs. fetch_status_reply and
 * status_reply_differs also take fetched_mutex inside them, so remembering and comparing the last
 * fetched reply see the same state that produced the text.
 */
#include "main/status_reply.h"

#include <mutex>

#include "api/service_client.h"
#include "base/identity.h"

namespace tracker {

namespace {

// One writer for both forms, so that the reply written in place and the one written from a copy cannot
// differ.
void write_reply(std::string& out, bool linked, const std::optional<std::string>& name,
                 std::string_view status, std::size_t pending, const std::vector<json::Value>& recent,
                 const std::vector<Legendary>& legendaries, std::string_view site, std::string_view version) {
  // Members are appended by hand in a fixed order: texts go through json::write_string, and each
  // recent match goes through write_compact, so each one becomes a single array element.
  out += R"({"linked":)";
  out += linked ? "true" : "false";
  out += R"(,"name":)";
  // With no name the member is written as JSON null, not left out, so the page always finds all
  // eight keys.
  if (name) {
    json::write_string(out, *name);
  } else {
    out += "null";
  }
  out += R"(,"status":)";
  json::write_string(out, status);
  out += R"(,"pending":)";
  out += std::to_string(pending);
  out += R"(,"recent":[)";
  // A comma goes before every element but the first: three matches a, b, c give [a,b,c], and none
  // gives [].
  for (std::size_t i = 0; i < recent.size(); ++i) {
    if (i > 0) out += ',';
    out += json::write_compact(recent[i]);
  }
  out += R"(],"legendaries":[)";
  for (std::size_t i = 0; i < legendaries.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"key":)";
    json::write_string(out, legendaries[i].key);
    out += R"(,"name":)";
    json::write_string(out, legendaries[i].name);
    out += '}';
  }
  out += R"(],"site":)";
  json::write_string(out, site);
  out += R"(,"version":)";
  json::write_string(out, version);
  out += '}';
}

// Writes the reply under the three locks of App, in their order, and hands it to `then` while they are held.
template <class Then>
auto with_reply(App& app, Then&& then) {
  std::string out;
  // This order must stay the same as in take_status, so that two readers can never each hold a
  // lock the other waits for.
  std::lock_guard saved(app.saved_mutex);
  std::lock_guard status(app.status_mutex);
  std::lock_guard legendaries(app.legendaries_mutex);
  write_reply(out, app.saved.token.has_value(), app.saved.name, app.status_text, app.saved.pending.size(),
              app.saved.recent, app.legendaries, api::base_url(), kVersion);
  return then(std::move(out));
}

}  // namespace

StatusReply take_status(App& app) {
  StatusReply reply;
  std::lock_guard saved(app.saved_mutex);
  std::lock_guard status(app.status_mutex);
  std::lock_guard legendaries(app.legendaries_mutex);
  reply.linked = app.saved.token.has_value();
  reply.name = app.saved.name;
  reply.status = app.status_text;
  reply.pending = app.saved.pending.size();
  reply.recent = app.saved.recent;
  reply.legendaries = app.legendaries;
  reply.site = api::base_url();
  reply.version = std::string(kVersion);
  return reply;
}

std::string write_status_reply(const StatusReply& reply) {
  std::string out;
  write_reply(out, reply.linked, reply.name, reply.status, reply.pending, reply.recent, reply.legendaries,
              reply.site, reply.version);
  return out;
}

std::string status_reply_text(App& app) {
  return with_reply(app, [](std::string reply) { return reply; });
}

std::string fetch_status_reply(App& app) {
  return with_reply(app, [&app](std::string reply) {
    // fetched_mutex is taken innermost, after the three App locks, so storing the reply cannot
    // interleave with a comparison made against another view.
    std::lock_guard fetched(app.fetched_mutex);
    app.fetched_reply = reply;
    return reply;
  });
}

bool status_reply_differs(App& app) {
  return with_reply(app, [&app](std::string reply) {
    std::lock_guard fetched(app.fetched_mutex);
    // A true result lets ShellHost::emit send `changed`; false means the page already holds this
    // exact text.
    return reply != app.fetched_reply;
  });
}

}  // namespace tracker
