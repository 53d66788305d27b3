// The process the crash tests watch: starts error reporting against the receiver named on the
// command line, then ends the way the first argument asks. It is a program of its own, started
// fresh, because a test process forked while its receiver thread runs can hand the child a lock
// that thread held (in the allocator or the receiver), and the child then waits for it forever.
//
//   tarnu_crash_helper <how> <dsn>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "../command_call.hpp"
#include "../credential_spellings.hpp"
#include "app/command_registry.hpp"
#include "core/telemetry.hpp"

namespace {

using namespace tarnu;

// Reporting as the program has it once a user is signed in and something has happened.
void start_reporting(const std::string& dsn) {
  core::reset_telemetry_state();
  core::init_error_reporting({dsn, core::release_name(), "production"});
  core::store_telemetry_user(core::TelemetryUser{"crash-user", std::nullopt, std::nullopt, std::nullopt});
  core::add_telemetry_breadcrumb("test", core::TelemetryLevel::Info, "before the crash");
}

// Reporting whose deliveries would wait two minutes for an answer, with no user.
void start_slow_reporting(const std::string& dsn) {
  core::reset_telemetry_state();
  core::init_error_reporting({dsn, core::release_name(), "production", std::chrono::minutes(2)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <how> <dsn>\n", argv[0]);
    return 2;
  }
  const std::string how = argv[1];
  const std::string dsn = argv[2];

  if (how == "thread-exception") {
    start_reporting(dsn);
    std::thread([] { throw std::runtime_error("worker exploded"); }).join();
  } else if (how == "crash-quoting-credentials") {
    // What a crash may carry: the page's user id, breadcrumbs and an exception text that quote
    // a credential in each of its spellings.
    core::reset_telemetry_state();
    core::init_error_reporting({dsn, core::release_name(), "production"});
    const auto texts = tarnu::testing::credential_spelling_texts();
    core::store_telemetry_user(core::TelemetryUser{texts.front(), std::nullopt, std::nullopt, std::nullopt});
    std::string all;
    for (const auto& text : texts) {
      core::add_telemetry_breadcrumb("http", core::TelemetryLevel::Info, text,
                                     {{"body", text}, {"frame", {{"vars", {{"arg", text}}}}}});
      all += text + "\n";
    }
    std::thread([&all] { throw std::runtime_error(all); }).join();
  } else if (how == "signal") {
    start_reporting(dsn);
    std::raise(SIGSEGV);
  } else if (how == "panic-command") {
    start_reporting(dsn);
    tarnu::testing::RecordingApp app;
    core::CommandTable table = app::build_command_table({});
    auto answer = tarnu::testing::call_command(table, app, "test_sentry_panic");
    // Reaching this line means the call was answered.
    ::_exit(answer ? 3 : 4);
  } else if (how == "exit-with-queued-events") {
    start_reporting(dsn);
    for (int i = 0; i < 5; ++i)
      core::send_telemetry_message(core::TelemetryLevel::Error, fmt::format("last words {}", i));
    std::exit(0);  // what a headless force_exit_app does
  } else if (how == "exit-while-service-hangs") {
    start_slow_reporting(dsn);
    for (int i = 0; i < 3; ++i) core::send_telemetry_message(core::TelemetryLevel::Error, "unanswered");
    std::exit(0);
  } else if (how == "crash-while-service-hangs") {
    start_slow_reporting(dsn);
    core::send_telemetry_message(core::TelemetryLevel::Error, "stuck in flight");
    std::thread([] { throw std::logic_error("while stuck"); }).join();
  } else if (how == "fatal-error") {
    start_reporting(dsn);
    core::fatal_error_exit("the async runtime could not be created: out of threads");
  } else {
    std::fprintf(stderr, "unknown way to end: %s\n", how.c_str());
    return 2;
  }
  return 0;
}
