// The program's steady cost with a timer running while its home screen's clock ticks once a
// second: CPU as a share of one core and proportional memory (PSS), both summed over the
// program and every process below it (WebKit's web and network processes), measured over a
// window after a settling spell. Beside it, in the same run and under the same X server, a
// minimal WebKitGTK page with the same clock: this binary started with --baseline-page. The two
// alternate (program first, then baseline first), each with the same settle and window. The
// baseline runs under the accelerated-compositing setting the program reports in its --bench
// mode, so both sides draw the same way.
// For each program run the development backend serves the program's backend address from
// memory (waiting while another run on this machine holds the port); the demo account is
// signed in and a timer started there, and the program starts with that session in its store,
// so it opens on the running timer. Screenshots are taken no more often than every 120 s, the
// shortest wait a release build asks for (a test build asks for a few seconds).
// BENCH_QUICK=1: one round, 2 s settle, 4 s window. Otherwise two rounds, 10 s settle, 60 s window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "app_config.hpp"
#include "build_config.hpp"
#include "core/http_client.hpp"
#include "support/bench_child.hpp"
#include "support/process_tree.hpp"
#include "support/store_token.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

using Clock = std::chrono::steady_clock;
using namespace tarnu::testing;

namespace {

constexpr double kCpuGoalPercent = 1.5;
constexpr double kPssGoalMiB = 170.0;

// --- The baseline page ---------------------------------------------------------------------

// The clock as the home screen draws it: the local date and time, rewritten every second.
const char* kClockPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>clock</title></head>
<body style="margin:0;font:14px sans-serif">
<header style="height:48px;display:flex;align-items:center;padding:0 12px;border-bottom:1px solid #ddd">
<span id="clock"></span></header>
<script>
const clock = document.getElementById("clock");
const tick = () => { clock.textContent = new Date().toLocaleString(); };
tick();
setInterval(tick, 1000);
requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.bench.postMessage("first-paint")));
</script></body></html>)html";

const char* policy_name(WebKitHardwareAccelerationPolicy p) {
  switch (p) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER: return "never";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS: return "always";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND: return "on-demand";
  }
  return "unknown";
}

void print_mark(const nlohmann::json& mark) {
  std::printf("%s\n", mark.dump().c_str());
  std::fflush(stdout);
}

// A window of the program's size with one web view showing the clock; nothing else.
// `compositing` is "never", "always", "on-demand", or "default" (WebKit's own choice).
int baseline_page(const std::string& compositing) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  auto window_config = nlohmann::json::parse(tarnu::config::kAppConfigJson)["app"]["windows"][0];
  WebKitSettings* settings = webkit_settings_new();
  if (compositing == "never")
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  else if (compositing == "always")
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  else if (compositing == "on-demand")
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  print_mark(
      {{"bench", "compositing"}, {"value", policy_name(webkit_settings_get_hardware_acceleration_policy(settings))}});

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) {
                     print_mark({{"bench", "first-paint"}});
                   }),
                   nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), window_config.value("width", 350),
                              window_config.value("height", 600));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kClockPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(content);
  return 0;
}

// --- The running timer ----------------------------------------------------------------------

// The development backend on the port of the program's backend address, keeping nothing.
// Other test runs on this machine use the same port: while one holds it, this waits.
class DevBackend {
 public:
  explicit DevBackend(std::chrono::seconds wait_for_port) {
    auto deadline = Clock::now() + wait_for_port;
    for (;;) {
      if (start()) return;
      if (Clock::now() > deadline) throw std::runtime_error("the development backend did not start: " + log_text());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  ~DevBackend() { stop(); }
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  // One GraphQL operation; its "data", or an exception naming the errors.
  nlohmann::json graphql(const std::string& query, const nlohmann::json& variables, const std::string& token = "") {
    tarnu::core::HttpRequest r;
    r.method = "POST";
    r.url = tarnu::build::kGraphqlUrl;
    r.headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) r.headers.push_back({"x-desktop-cookie", token, true});
    r.body = nlohmann::json{{"query", query}, {"variables", variables}}.dump();
    r.timeout = std::chrono::seconds(20);
    tarnu::core::HttpClient client;
    auto reply = nlohmann::json::parse(client.send(r).body);
    if (reply.contains("errors")) throw std::runtime_error("the backend answered " + reply["errors"].dump());
    return reply["data"];
  }

 private:
  bool start() {
    std::string port = tarnu::build::kBackendUrl;
    port = port.substr(port.rfind(':') + 1);
    std::string log = (dir_ / "backend.log").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("PORT", port.c_str(), 1);
      ::setenv("DEV_BACKEND_DB", ":memory:", 1);
      ::setenv("DEV_BACKEND_CONTROL_PORT", "off", 1);
      std::string script = std::string(TARNU_SOURCE_DIR) + "/dev-backend/index.js";
      ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up once it says where it listens; gone when the port was taken.
    for (;;) {
      if (log_text().find("listening on") != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string log_text() const {
    std::ifstream in(dir_ / "backend.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  pid_t pid_ = -1;
};

// Signs the demo account in, starts a timer for it, and returns the store.json that holds the
// session as the interface keeps it.
nlohmann::json session_with_running_timer(DevBackend& backend) {
  auto login = backend.graphql("mutation ($input: LoginDto!) { login(input: $input) { setCookieHeader } }",
                               {{"input", {{"email", "demo@tarnu.dev"}, {"password", "Tarnu-demo-1"}}}});
  std::string token = login["login"]["setCookieHeader"];
  backend.graphql("mutation ($dto: CreateTimerDto!) { startTimer(dto: $dto) { id } }",
                  {{"dto", {{"note", "Footprint benchmark"}}}}, token);
  std::vector<unsigned char> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 11 + 5);
  return {{"tarnu-token-key", key}, {"accessToken", seal_store_token(key, token)}};
}

void write_private_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write " + path.string());
  ::close(fd);
}

// --- Measuring -----------------------------------------------------------------------------

struct ProcessFigures {
  std::string name;
  double cpu_ms = 0;
  long pss_kib_sum = 0;  // over the samples
};

struct Footprint {
  std::string compositing = "WebKit's default (not reported)";
  double first_paint_ms = -1;
  double window_s = 0;
  double cpu_ms = 0;
  double xserver_cpu_ms = 0;
  double pss_mib_mean = 0;
  double pss_mib_max = 0;
  int samples = 0;
  std::map<pid_t, ProcessFigures> processes;

  double cpu_percent() const { return cpu_ms / (window_s * 10.0); }
  double xserver_cpu_percent() const { return xserver_cpu_ms / (window_s * 10.0); }
};

// Waits for the child's first paint, lets it settle, then measures it over `window`: CPU from
// the first to the last reading, PSS sampled once a second (mean and highest).
Footprint measure(BenchChild& child, pid_t xserver, std::chrono::milliseconds settle,
                  std::chrono::milliseconds window) {
  Footprint f;
  auto deadline = Clock::now() + std::chrono::seconds(90);
  while (f.first_paint_ms < 0) {
    auto mark = child.next_mark(deadline);
    if (!mark) throw std::runtime_error("no first paint reported");
    if ((*mark)["bench"] == "compositing") f.compositing = mark->value("value", "unknown");
    if ((*mark)["bench"] == "error") throw std::runtime_error("the page reported " + mark->dump());
    if ((*mark)["bench"] == "first-paint")
      f.first_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - child.started()).count();
  }
  std::this_thread::sleep_for(settle);

  std::map<pid_t, double> cpu_start;
  for (pid_t p : process_tree(child.pid())) cpu_start[p] = cpu_ms(p);
  double x_start = cpu_ms(xserver);
  auto t0 = Clock::now();
  auto end = t0 + window;
  for (auto next = t0; next < end; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(next);
    long total = 0;
    for (pid_t p : process_tree(child.pid())) {
      long kib = pss_kib(p);
      total += kib;
      f.processes[p].pss_kib_sum += kib;
    }
    f.pss_mib_mean += static_cast<double>(total) / 1024.0;
    f.pss_mib_max = std::max(f.pss_mib_max, static_cast<double>(total) / 1024.0);
    ++f.samples;
  }
  std::this_thread::sleep_until(end);
  // Processes that came up inside the window count from zero.
  for (pid_t p : process_tree(child.pid())) {
    auto& pf = f.processes[p];
    pf.name = process_name(p);
    pf.cpu_ms = cpu_ms(p) - cpu_start[p];
    f.cpu_ms += pf.cpu_ms;
  }
  f.xserver_cpu_ms = cpu_ms(xserver) - x_start;
  f.window_s = std::chrono::duration<double>(Clock::now() - t0).count();
  f.pss_mib_mean /= std::max(f.samples, 1);
  return f;
}

void print(const char* who, int round, const Footprint& f) {
  std::printf(
      "bench_footprint round %d, %s (compositing: %s): %.2f %% of one core, %.1f MiB PSS (highest %.1f) "
      "over %.0f s; first paint %.0f ms; X server %.2f %%\n",
      round, who, f.compositing.c_str(), f.cpu_percent(), f.pss_mib_mean, f.pss_mib_max, f.window_s, f.first_paint_ms,
      f.xserver_cpu_percent());
  for (const auto& [pid, p] : f.processes) {
    if (p.name.empty()) continue;  // gone before the window ended
    std::printf("bench_footprint round %d, %s:   %-22s %.2f %%, %.1f MiB PSS\n", round, who, p.name.c_str(),
                p.cpu_ms / (f.window_s * 10.0), static_cast<double>(p.pss_kib_sum) / 1024.0 / std::max(f.samples, 1));
  }
}

double mean(const std::vector<Footprint>& all, double (*get)(const Footprint&)) {
  double sum = 0;
  for (const auto& f : all) sum += get(f);
  return all.empty() ? 0 : sum / static_cast<double>(all.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--baseline-page") == 0) return baseline_page(argc >= 3 ? argv[2] : "default");

  // Each round's lines as they come: a full run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = std::getenv("BENCH_QUICK") && std::string(std::getenv("BENCH_QUICK")) == "1";
  int rounds = quick ? 1 : 2;
  auto settle = quick ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(10000);
  auto window = quick ? std::chrono::milliseconds(4000) : std::chrono::milliseconds(60000);
  // The program's --bench page idles this long after its first paint before it starts its
  // bridge transfers: past the end of the window.
  auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(settle + window + std::chrono::seconds(60));
  try {
    XvfbServer x;
    std::vector<Footprint> program, baseline;
    // Until the program has said how it composites, the baseline cannot follow it: the program
    // runs first in the first round.
    std::string compositing = "default";
    auto run_program = [&](int round) {
      DevBackend backend(std::chrono::minutes(5));
      auto store = session_with_running_timer(backend);
      BenchChild child({bench_program_path().string(), "--bench", "--capture-floor-secs=120"}, x.display(),
                       {{"TARNU_BENCH_IDLE_MS", std::to_string(idle.count())}},
                       [&](const std::filesystem::path& data_home) {
                         write_private_file(data_home / tarnu::build::kIdentifier / "store.json", store.dump());
                       });
      program.push_back(measure(child, x.pid(), settle, window));
      // A program that does not report its setting leaves WebKit's default.
      if (program.back().compositing.rfind("WebKit", 0) != 0) compositing = program.back().compositing;
      print("program", round, program.back());
    };
    auto run_baseline = [&](int round) {
      std::string self = std::filesystem::read_symlink("/proc/self/exe");
      BenchChild child({self, "--baseline-page", compositing}, x.display());
      baseline.push_back(measure(child, x.pid(), settle, window));
      print("baseline page", round, baseline.back());
    };
    for (int round = 1; round <= rounds; ++round) {
      if (round % 2 == 1) {
        run_program(round);
        run_baseline(round);
      } else {
        run_baseline(round);
        run_program(round);
      }
    }
    auto cpu = [](const Footprint& f) { return f.cpu_percent(); };
    auto pss = [](const Footprint& f) { return f.pss_mib_mean; };
    std::printf(
        "bench_footprint: program %.2f %% of one core (goal <= %.1f %%), baseline page %.2f %%; "
        "compositing: program %s, baseline %s\n",
        mean(program, cpu), kCpuGoalPercent, mean(baseline, cpu), program.front().compositing.c_str(),
        baseline.front().compositing.c_str());
    std::printf(
        "bench_footprint: program %.1f MiB PSS (goal <= %.0f MiB), baseline page %.1f MiB; "
        "%d round(s), %.0f s settle, %.0f s window each\n",
        mean(program, pss), kPssGoalMiB, mean(baseline, pss), rounds, std::chrono::duration<double>(settle).count(),
        std::chrono::duration<double>(window).count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_footprint: %s\n", e.what());
    return 1;
  }
  return 0;
}
