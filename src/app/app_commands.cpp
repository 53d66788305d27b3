#include "app/app_commands.hpp"

namespace tarnu::app {

void register_app_commands(core::CommandTable& table) {
  table.add("force_exit_app", core::Mode::Sync, [](const core::Args&, core::CommandContext& ctx) -> nlohmann::json {
    // The exit is queued behind the reply, so the page still gets its answer.
    auto app = ctx.app;
    ctx.after_reply.push_back([app] { app->main_queue().post([app] { app->exit(0); }); });
    return nullptr;
  });
}

}  // namespace tarnu::app
