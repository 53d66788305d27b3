// tarnu-desktop: start-up in its fixed order, then the event loop.
//   - private file permissions for everything the program writes, and the HTTP library's set-up;
//   - error reporting and the crash handlers, before anything else can fail;
//   - the web engine's environment, while the process still has a single thread;
//   - the .env file, the database, the application state and the input-monitor thread;
//   - the application configuration, read on a thread with a large stack;
//   - the application handle and the log (records made before it are dropped);
//   - the single-instance check: a later start hands over to the running one and ends, and one
//     that finds the data folder taken by an instance it cannot reach ends as well;
//   - in the running instance, finishing what an interrupted run left open;
//   - the command table, then the window with its web view and the display-loss handler;
//   - the event loop, then a restart or the exit with its code.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/command_registry.hpp"
#include "app/recovery.hpp"
#include "app/startup.hpp"
#include "build_config.hpp"
#include "capture/capture_commands.hpp"
#include "core/app_handle.hpp"
#include "core/dispatch.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "core/telemetry.hpp"
#include "core/token_crypto.hpp"
#include "platform/program_file.hpp"
#include "platform/single_instance.hpp"
#include "platform/webview/app_context.hpp"
#include "platform/webview/engine_env.hpp"
#include "platform/webview/host.hpp"
#include "platform/webview/window_guard.hpp"
#include "platform/x11/display_loss.hpp"
#include "timer/timer_commands.hpp"

namespace {

// One line on standard error, a crash event, exit code 101.
[[noreturn]] void fatal(const std::string& what) { tarnu::core::fatal_error_exit(what); }

// Ends the process at once with `code`: nothing after the loop is torn down, as the threads
// of the program (input monitor, tasks) still run.
[[noreturn]] void end_process(int code) {
  // Error reports still queued (a last failure before force_exit_app, say) get a short
  // chance to leave; _exit skips the flush a normal exit would run.
  tarnu::core::flush_error_reporting(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// Ends a start that may not run, saying why in the log and on standard error; exit code 1.
[[noreturn]] void refuse_to_start(const std::string& why) {
  TLOG_ERROR(tarnu::core::log::kMain, "{}", why);
  std::fprintf(stderr, "%s\n", why.c_str());
  end_process(1);
}

// Starts the program again with the same arguments; this process then ends. `program` is the
// path found at start: after an update replaced the file, /proc/self/exe no longer names it.
void restart_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (program.empty()) {
    TLOG_ERROR(tarnu::core::log::kMain, "restart failed: the program's path is not known");
    return;
  }
  try {
    tarnu::platform::spawn_program(program, args);
  } catch (const std::exception& e) {
    TLOG_ERROR(tarnu::core::log::kMain, "restart failed: {}", e.what());
  }
}

struct Switches {
  bool automation = false;
  bool bench = false;
  // The shortest wait between capture cycles, when a test asks for less than the usual floor.
  std::optional<std::uint64_t> capture_floor_secs;
};

// Command-line arguments are not read at start, except the test-only switches of a test build.
Switches read_switches(int argc, char** argv) {
  Switches s;
  if (!tarnu::build::kTestBuild) return s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--automation") s.automation = true;
    if (a == "--bench") s.bench = true;
    constexpr std::string_view kFloor = "--capture-floor-secs=";
    if (a.starts_with(kFloor)) {
      std::string value = a.substr(kFloor.size());
      if (!value.empty() && value.size() < 6 && value.find_first_not_of("0123456789") == std::string::npos)
        s.capture_floor_secs = std::stoull(value);
    }
  }
  return s;
}

// Ends the work in progress as a stop would before the process goes: the capture task is
// superseded, so it begins no further cycle, and a running timer is stopped, which stores the
// session's end and counts. Bounded in time: a lock held elsewhere must not keep the process
// alive once it has lost its display.
void end_work_before_exit(const tarnu::core::AppState& state, const tarnu::app::SubsystemState& subsystems,
                          const std::shared_ptr<tarnu::core::AppHandle>& app) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([state, subsystems, app, done] {
    tarnu::capture::supersede_capture(*subsystems.capture);
    try {
      tarnu::timer::stop_timer(*subsystems.timer, state.db, app, &tarnu::common::utc_now);
    } catch (const std::exception&) {
      // "Timer is already stopped.": nothing was running.
    }
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    TLOG_ERROR(tarnu::core::log::kMain, "The work session could not be ended in time; exiting without it");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnu;

  // Everything this program writes is its user's alone: the database (window titles,
  // activity) and its -wal and -shm, the store, logs, screenshots and the web engine's data,
  // wherever DATABASE_URL or the environment puts them. Files come out 0600, folders 0700.
  ::umask(077);
  // libcurl is set up before any thread that sends exists (its set-up is not thread-safe).
  core::http_global_init();

  // Error reporting first. It also installs the crash handlers (uncaught exceptions and
  // fatal signals of any thread send a crash event, then exit 101), so nothing may replace
  // the terminate handler after this.
  core::init_error_reporting();

  // Before any thread starts (the next steps start several).
  platform::prepare_web_engine_environment();

  Switches switches = read_switches(argc, argv);
  std::vector<std::string> args(argv, argv + argc);
  const std::filesystem::path program = platform::current_program_path();

  try {
    // The .env file, the database URL, the database, the application state, the input thread.
    std::string env_file_note;
    tarnu::app::StartedCore started = tarnu::app::start_core(&env_file_note);
    const core::AppState state = started.state;
    const tarnu::app::SubsystemState subsystems = started.subsystems;

    // The application configuration, read on a thread of its own with an 8 MiB stack.
    platform::AppContext context = platform::build_app_context_on_dedicated_thread();
#if TARNU_TEST_BUILD
    if (auto stamped = platform::stamped_test_version()) context.config.version = context.package.version = *stamped;
#endif

    // The application handle and the log. The logger comes first; records made before now are
    // dropped.
    auto app = std::make_shared<core::AppHandle>(core::app_data_dir(), core::app_log_dir());
    try {
      std::weak_ptr<core::AppHandle> weak = app;
      core::log::install_default(app->app_log_dir(), [weak](const std::string& line, core::log::Level level) {
        if (auto a = weak.lock())
          a->emit(std::string(core::log::kLogEvent), {{"message", line}, {"level", static_cast<int>(level)}});
      });
    } catch (const std::exception& e) {
      fatal(std::string("the application could not be run: ") + e.what());
    }
    TLOG_INFO(core::log::kMain, "{} v{} starting", context.package.name, context.package.version);
    if (!env_file_note.empty()) TLOG_WARN(core::log::kMain, "{}", env_file_note);
    // The token the page stores never reaches a report or a mirrored log line. The store is
    // read again only after it has changed.
    core::set_secret_source(
        [weak = std::weak_ptr<core::AppHandle>(app)]() -> std::vector<std::string> {
          if (auto a = weak.lock()) return core::stored_token_values(*a);
          return {};
        },
        [weak = std::weak_ptr<core::AppHandle>(app)]() -> std::uint64_t {
          if (auto a = weak.lock()) return core::stored_token_version(*a);
          return 0;
        });

    // Single instance: a later start hands over to the running one and ends with 0.
    // The hand-over arrives on the listener thread; it is answered on the main loop, where the
    // window exists by the time the queue is drained.
    std::unique_ptr<platform::WebviewHost> host;
    std::atomic<platform::WebviewHost*> live_host{nullptr};
    platform::SingleInstance::Outcome outcome{};
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    std::unique_ptr<platform::SingleInstance> instance;
    try {
      instance = platform::SingleInstance::acquire(
          platform::SingleInstance::default_dir(build::kIdentifier), app->app_data_dir(),
          args.empty() ? std::vector<std::string>{} : std::vector<std::string>(args.begin() + 1, args.end()), cwd,
          [app, &live_host](std::vector<std::string> a, std::string dir) {
            app->main_queue().post([&live_host, a = std::move(a), dir = std::move(dir)] {
              if (auto* h = live_host.load()) platform::on_second_instance(*h, a, dir);
            });
          },
          outcome);
    } catch (const std::exception& e) {
      // Without the lock nothing tells whether another instance works on the same data (the
      // lock is no file of ours, its folder is another user's): this start ends rather than
      // risk being the second.
      refuse_to_start(
          fmt::format("the single-instance lock cannot be taken ({}), so this start ends: another "
                      "instance could be working on the same data",
                      e.what()));
    }
    if (outcome == platform::SingleInstance::Outcome::HandedOver) end_process(0);
    // The lock says another instance runs, even though it did not take the hand-over in time:
    // two instances must never work on the same data.
    if (outcome == platform::SingleInstance::Outcome::NotAnswered)
      refuse_to_start("another instance runs but did not take the hand-over, so this start ends");
    if (outcome == platform::SingleInstance::Outcome::DataInUse)
      refuse_to_start(fmt::format(
          "another instance works on the data folder {} (it holds its instance.lock) and cannot be reached from this "
          "start, which has another runtime folder ({}), so this start ends",
          app->app_data_dir().string(), platform::SingleInstance::default_dir(build::kIdentifier).string()));
    // Only the one running instance may take what an earlier run left open as its own to close.
    if (instance) tarnu::app::recover_interrupted_run(*state.db, capture::resolve_screenshots_dir(*app));
    // An update download that a killed run left beside the program is nobody's any more.
    if (instance)
      if (std::size_t removed = platform::remove_stale_staged_copies(program); removed > 0)
        TLOG_INFO(core::log::kMain, "[updater] removed {} update download(s) an earlier run left beside {}", removed,
                  program.string());

    tarnu::app::CommandTableOptions table_options;
    table_options.test_commands = build::kTestBuild && (switches.automation || switches.bench);
    if (build::kTestBuild) table_options.capture_floor_secs = switches.capture_floor_secs;
    auto commands = std::make_shared<core::CommandTable>(tarnu::app::build_command_table(subsystems, table_options));

    platform::HostOptions options;
    options.automation = switches.automation;
    options.bench = switches.bench;
    options.program = program;
    options.show_notification = tarnu::app::plugin_notices();
    options.timer_running = std::shared_ptr<const std::atomic<bool>>(subsystems.timer, &subsystems.timer->running);
    try {
      {
        // The toolkit opens its display here, while the input monitor may be opening its own.
        auto turn = platform::x11::toolkit_turn();
        host = std::make_unique<platform::WebviewHost>(context, app, state, commands, options);
      }
      live_host.store(host.get());
      // The toolkit has its display now (and its own handler, which ends the process silently).
      platform::x11::install_display_loss_handler([state, subsystems, app](const std::string& display,
                                                                           const std::string& reason) {
        TLOG_ERROR(core::log::kMain, "Lost the connection to X display {} ({}): ending the work session and exiting",
                   display, reason);
        end_work_before_exit(state, subsystems, app);
        end_process(1);
      });
    } catch (const std::exception& e) {
      fatal(std::string("the application could not be run: ") + e.what());
    }
    int code = host->run();
    if (host->restart_requested()) {
      // The new process must find the registration free, so it is released first.
      instance.reset();
      restart_program(program, args);
    }
    end_process(code);
  } catch (const core::db::FatalStartupError& e) {
    fatal(e.what());
  } catch (const std::exception& e) {
    fatal(e.what());
  }
}
