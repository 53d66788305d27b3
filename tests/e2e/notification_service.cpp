// The recording notification service of the native tests, as a program for the end-to-end
// suite: owns org.freedesktop.Notifications on the session bus, prints {"ready":true} once it
// does, then one {"notify":{...}} line per Notify call, until SIGTERM.
//   tarnu_e2e_notification_service [--caps a,b] [--fail "message"]
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/notification_service.hpp"

namespace {

void print_line(const nlohmann::json& line) {
  std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> caps = {"body"};
  std::string fail;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--caps") caps = split(argv[i + 1]);
    else if (flag == "--fail") fail = argv[i + 1];
  }
  // Blocked before the service thread starts, so that only sigwait below takes it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    tarnu::testing::NotificationService service(caps, fail, [](const tarnu::testing::NotifyCall& c) {
      print_line({{"notify",
                   {{"app_name", c.app_name},
                    {"replaces_id", c.replaces_id},
                    {"app_icon", c.app_icon},
                    {"summary", c.summary},
                    {"body", c.body},
                    {"actions", c.actions},
                    {"hints", c.hints},
                    {"timeout", c.timeout}}}});
    });
    print_line({{"ready", true}});
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;  // the service's connection is closed, so the bus name is free again
}
