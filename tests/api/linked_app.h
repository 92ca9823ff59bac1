/*
 * A fixture that gives each test a fresh App whose saved file lives in a temporary folder, with a
 * memory credential store and the API base URL pointed at server_. The helpers read or change App
 * state under the App's own locks: saved_mutex for the token, name and pending records, and
 * status_mutex for the status text. server_ is declared first, so it is built before and destroyed
 * after the App that talks to it.
 */
#pragma once
// An App in a scratch folder, pointed at a loopback server, for tests of the drain and the account.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "api/service_client.h"
#include "fake_host.h"
#include "http_test_server.h"
#include "json/json.h"
#include "temp_folder.h"
#include "tracking/saved_file.h"

namespace tracker::testing {

class LinkedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = folder_storage_.path();
    store_ = std::make_shared<MemoryCredentialStore>();
    // Starts from an empty Loaded value, so the App begins unlinked and the file does not exist
    // until the App writes it.
    app_ = make_app(folder_ / "tracker.json", Loaded{}, store_);
    host_.app = app_;
    ::setenv(api::kBaseUrlVariable, server_.url().c_str(), 1);
  }
  void TearDown() override { ::unsetenv(api::kBaseUrlVariable); }

  void link(std::string token) {
    std::lock_guard lock(app_->saved_mutex);
    app_->saved.token = std::move(token);
  }
  void queue(const std::string& record) {
    std::lock_guard lock(app_->saved_mutex);
    // Appends the record to the queue that link_followup drains.
    app_->saved.pending.push_back(json::parse(record).value());
  }
  std::vector<json::Value> pending() {
    std::lock_guard lock(app_->saved_mutex);
    return app_->saved.pending;
  }
  std::optional<std::string> token() {
    std::lock_guard lock(app_->saved_mutex);
    return app_->saved.token;
  }
  std::optional<std::string> name() {
    std::lock_guard lock(app_->saved_mutex);
    return app_->saved.name;
  }
  std::string status() {
    std::lock_guard lock(app_->status_mutex);
    return app_->status_text;
  }
  // tracker.json as last written, or nothing when it was never written.
  std::optional<json::Value> saved_file() {
    // Reads the bytes as written; a missing file or text that does not parse both give nullopt.
    std::ifstream in(folder_ / "tracker.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    return value.value();
  }

  HttpTestServer server_;
  TempFolder folder_storage_{"tracker-api"};
  std::filesystem::path folder_;
  std::shared_ptr<MemoryCredentialStore> store_;
  std::shared_ptr<App> app_;
  FakeHost host_;
};

}  // namespace tracker::testing
