#include "app/app_commands.hpp"

#include "core/logging.hpp"

namespace tarnu::app {

void register_app_commands(core::CommandTable& table, std::shared_ptr<timer::TimerState> timer, timer::TimerClock now) {
  table.add("force_exit_app", core::Mode::Sync,
            [timer, now](const core::Args&, core::CommandContext& ctx) -> nlohmann::json {
              // The exit is queued behind the reply, so the page still gets its answer.
              auto app = ctx.app;
              auto db = ctx.state.db;
              ctx.after_reply.push_back([app, db, timer, now] {
                app->main_queue().post([app, db, timer, now] {
                  // Whatever the page managed to stop before quitting, a timer still running ends
                  // here: its work session closes at the quit with its counts, rather than at its
                  // last mark when the program next starts.
                  try {
                    timer::stop_timer(*timer, db, app, now);
                    TLOG_INFO(core::log::kMain, "Stopped the timer still running at the exit.");
                  } catch (const core::CommandError&) {
                    // stopped already
                  }
                  app->exit(0);
                });
              });
              return nullptr;
            });
}

}  // namespace tarnu::app
