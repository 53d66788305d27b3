// Commands that exist only for the end-to-end harness and the benchmark. They are here, among
// the program's sources, because they must run inside the real program and its real web view
// (bridge order, large replies, the page's first paint). Only a test build compiles them, and
// registers them only when started with --automation or --bench.
#include "build_config.hpp"

#if TARNU_TEST_BUILD
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <glib.h>

#include "app/test_commands.hpp"

namespace tarnu::app {

using json = nlohmann::json;

namespace {

// How long the main loop was held: a tick every 5 ms notes the longest gap between two ticks.
// Started by the first __bench_stall, so that it costs nothing before the benchmark asks.
struct StallProbe {
  gint64 last_tick = 0;
  gint64 longest = 0;
  bool started = false;
};

gboolean stall_tick(gpointer p) {
  auto* probe = static_cast<StallProbe*>(p);
  const gint64 now = g_get_monotonic_time();
  probe->longest = std::max(probe->longest, now - probe->last_tick);
  probe->last_tick = now;
  return G_SOURCE_CONTINUE;
}

}  // namespace

void register_test_commands(core::CommandTable& table, std::shared_ptr<timer::TimerState> timer) {
  table.add("__test_echo", core::Mode::Sync,
            [](const core::Args& a, core::CommandContext&) -> json { return a.any("value"); });
  table.add("__test_fail", core::Mode::Async,
            [](const core::Args& a, core::CommandContext&) -> json { throw core::CommandError(a.text("text")); });
  auto emit_then_reply = [](const core::Args& a, core::CommandContext& ctx) -> json {
    std::string event = a.text("event");
    for (int i = 0; i < 3; ++i) ctx.app->emit(event, json{{"seq", i}});
    return "reply";
  };
  table.add("__test_emit_then_reply", core::Mode::Sync, emit_then_reply);
  table.add("__test_emit_then_reply_async", core::Mode::Async, emit_then_reply);
  // A value of arrays nested `depth` deep, as the reply or, with `event`, as that event's payload.
  table.add("__test_nested", core::Mode::Sync, [](const core::Args& a, core::CommandContext& ctx) -> json {
    std::uint64_t depth = a.opt_u64("depth").value_or(1);
    if (depth > 10000) throw core::CommandError("too deep");
    json value = json::array();
    for (std::uint64_t i = 1; i < depth; ++i) value = json::array({std::move(value)});
    auto event = a.opt_text("event");
    if (!event) return value;
    ctx.app->emit(*event, std::move(value));
    return "emitted";
  });
  table.add("__test_set_timer_running", core::Mode::Sync, [timer](const core::Args& a, core::CommandContext&) -> json {
    bool running = a.any("running") == json(true);
    timer->running.store(running);
    return running;
  });
  table.add("__test_big_reply", core::Mode::Async, [](const core::Args& a, core::CommandContext&) -> json {
    std::uint64_t count = a.opt_u64("count").value_or(1);
    std::uint64_t size = a.opt_u64("size").value_or(1024);
    if (count > 64 || size > 4u * 1024u * 1024u) throw core::CommandError("too large");
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    json out = json::array();
    for (std::uint64_t i = 0; i < count; ++i) {
      // Base64-like text that differs per item.
      std::string s;
      s.reserve(size + 64);
      std::string_view pattern(kAlphabet, 64);
      s.append(pattern.substr(i % 64));
      while (s.size() < size) s.append(pattern);
      s.resize(size);
      out.push_back(std::move(s));
    }
    return out;
  });
  table.add("__bench_idle", core::Mode::Async, [](const core::Args&, core::CommandContext&) -> json {
    const char* ms = std::getenv("TARNU_BENCH_IDLE_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 2000));
    return nullptr;
  });
  // Which of the benchmarks' page plans to run (bench/host_page.js).
  table.add("__bench_plan", core::Mode::Sync, [](const core::Args&, core::CommandContext&) -> json {
    const char* plan = std::getenv("TARNU_BENCH_PLAN");
    return plan && *plan ? plan : "host";
  });
  // The longest the main loop was held since the previous call, in milliseconds (main thread only).
  table.add("__bench_stall", core::Mode::Sync, [](const core::Args&, core::CommandContext&) -> json {
    static StallProbe* probe = new StallProbe();
    const gint64 now = g_get_monotonic_time();
    if (!probe->started) {
      probe->started = true;
      probe->last_tick = now;
      g_timeout_add(5, stall_tick, probe);
    }
    const gint64 longest = std::max(probe->longest, now - probe->last_tick);
    probe->longest = 0;
    probe->last_tick = now;
    return static_cast<double>(longest) / 1000.0;
  });
  table.add("__bench_mark", core::Mode::Sync, [](const core::Args& a, core::CommandContext&) -> json {
    json line = {{"bench", a.text("name")}};
    for (const char* key : {"value", "bytes", "stall", "answer"}) {
      try {
        line[key] = a.any(key);
      } catch (const core::CommandError&) {
      }
    }
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
    return nullptr;
  });
}

}  // namespace tarnu::app
#endif  // TARNU_TEST_BUILD
