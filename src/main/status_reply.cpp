#include "main/status_reply.h"

#include <mutex>

#include "api/service_client.h"
#include "base/identity.h"

namespace tracker {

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
  out += R"({"linked":)";
  out += reply.linked ? "true" : "false";
  out += R"(,"name":)";
  if (reply.name) {
    json::write_string(out, *reply.name);
  } else {
    out += "null";
  }
  out += R"(,"status":)";
  json::write_string(out, reply.status);
  out += R"(,"pending":)";
  out += std::to_string(reply.pending);
  out += R"(,"recent":[)";
  for (std::size_t i = 0; i < reply.recent.size(); ++i) {
    if (i > 0) out += ',';
    out += json::write_compact(reply.recent[i]);
  }
  out += R"(],"legendaries":[)";
  for (std::size_t i = 0; i < reply.legendaries.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"key":)";
    json::write_string(out, reply.legendaries[i].key);
    out += R"(,"name":)";
    json::write_string(out, reply.legendaries[i].name);
    out += '}';
  }
  out += R"(],"site":)";
  json::write_string(out, reply.site);
  out += R"(,"version":)";
  json::write_string(out, reply.version);
  out += '}';
  return out;
}

}  // namespace tracker
