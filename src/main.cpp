// tarnu-desktop: start-up in its fixed order, then the event loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <unistd.h>

#include "platform/app_handle.hpp"
#include "platform/paths.hpp"
#include "shell/dispatch.hpp"
#include "shell/logging.hpp"
#include "shell/schema.hpp"
#include "shell/startup.hpp"

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal error: %s\n", what);
  std::fflush(stderr);
  ::_exit(101);
}

void on_terminate() {
  const char* what = "unrecoverable error";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "fatal error: %s\n", ex.what());
      std::fflush(stderr);
      ::_exit(101);
    } catch (...) {
    }
  }
  fatal(what);
}

}  // namespace

int main(int, char**) {
  std::set_terminate(on_terminate);
  try {
    tarnu::AppState state = tarnu::start_core();
    auto app = std::make_shared<tarnu::platform::AppHandle>(tarnu::platform::app_data_dir(),
                                                           tarnu::platform::app_log_dir());
    // Where the window host installs its log plugin; records made before this are dropped.
    tarnu::log::install_default(app->app_log_dir(), {});
    tarnu::CommandTable commands = tarnu::build_command_table();
    (void)commands;
    (void)state;

    // Until the window host runs its loop here, wait for a termination signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  } catch (const tarnu::db::FatalStartupError& e) {
    fatal(e.what());
  } catch (const std::exception& e) {
    fatal(e.what());
  }
}
