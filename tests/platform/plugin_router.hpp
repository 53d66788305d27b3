// The plugin commands as the page reaches them: the table the host builds, behind a router of
// its own with no program commands, called from the app's origin in the main window.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/webview/router.hpp"
#include "support/test_support.hpp"

namespace tarnu::testing {

class PluginRouter {
 public:
  // `env` names what a test sets itself (resources it looks into, the notification sink);
  // the app, the capability, the events and the resources are filled in where it leaves them.
  PluginRouter(RecordingApp& app, platform::PluginEnv env = {}) {
    env.app = app.handle();
    env.capability = capability_.get();
    if (!env.events) env.events = std::make_shared<platform::EventRegistry>();
    if (!env.resources) env.resources = std::make_shared<platform::ResourceTable>();
    auto plugins = std::make_shared<core::CommandTable>();
    platform::register_plugin_commands(*plugins, env);
    router_ = std::make_unique<platform::Router>(capability_, std::make_shared<core::CommandTable>(), plugins,
                                                 core::AppState::create(nullptr), app.handle());
  }

  // The answer to one call: whether it succeeded, and its value or refusal text.
  std::pair<bool, nlohmann::json> call(const std::string& cmd, nlohmann::json args) {
    auto done = std::make_shared<std::promise<std::pair<bool, nlohmann::json>>>();
    auto fut = done->get_future();
    router_->route({0, cmd, std::move(args), "main", "app://localhost", {}}, [done](bool ok, nlohmann::ordered_json v) {
      done->set_value({ok, nlohmann::json(std::move(v))});
    });
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << cmd;
    return fut.get();
  }

  const platform::Capability& capability() const { return *capability_; }

 private:
  std::shared_ptr<const platform::Capability> capability_ = std::make_shared<platform::Capability>(
      platform::Capability::compiled_in());
  std::unique_ptr<platform::Router> router_;
};

}  // namespace tarnu::testing
