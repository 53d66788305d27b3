// What one log line costs while the store holds many kept sessions ("signedOutSessions", which
// the page can write): the line after the list changed (when the known secrets are read again)
// and the lines after it, for 1,000, 20,000 and 80,000 entries, sealed tokens and junk alike, as
// the running program sets up its filter. The per-line figure should stay flat as the list
// grows. BENCH_QUICK=1 runs briefly.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/secret_filter.hpp"
#include "core/token_crypto.hpp"
#include "support/store_token.hpp"
#include "support/test_support.hpp"

using namespace tarnu;
using Clock = std::chrono::steady_clock;

namespace {

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const bool quick = std::getenv("BENCH_QUICK") != nullptr;
  const int lines = quick ? 200 : 5000;
  std::vector<unsigned char> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 37 + 11);

  // Lines are formatted and filtered as the program's are, and dropped.
  core::log::install({std::make_shared<core::log::CallbackSink>([](const std::string&, core::log::Level) {})});
  std::printf("%10s %22s %18s %18s\n", "entries", "line after a change", "line (mean)", "page line 8 KiB");
  for (const std::size_t entries : {std::size_t{1000}, std::size_t{20000}, std::size_t{80000}}) {
    testing::RecordingApp app;
    auto store = app.handle()->store("store.json");
    nlohmann::json keyed = nlohmann::json::array();
    for (unsigned char b : key) keyed.push_back(b);
    store->set("tarnu-token-key", keyed);
    store->set("accessToken", testing::seal_store_token(key, "bench-access-token-0123456789abcdefABCDEF"));
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < entries; ++i) {
      // Every fourth a word or a label, as a page may store; the others sealed tokens.
      const std::string session = i % 4 == 0   ? (i % 8 == 0 ? "[updater]" : "install failed")
                                  : i % 4 == 1 ? fmt::format("kept-{:08d}-QmVuY2hTZXNzaW9uVG9rZW4", i)
                                               : testing::seal_store_token(key, fmt::format("session-{:08d}-tok", i));
      list.push_back({{"userId", fmt::format("u{}", i)}, {"session", session}});
    }
    store->set("signedOutSessions", list);
    core::set_secret_source([h = app.handle()] { return core::stored_token_values(*h); },
                            [h = app.handle()] { return core::stored_token_version(*h); });
    // The list changes once more: the next line reads it again.
    list.push_back({{"userId", "last"}, {"session", testing::seal_store_token(key, "last-session-0123456789")}});
    store->set("signedOutSessions", list);
    auto start = Clock::now();
    TLOG_INFO(core::log::kMain, "[updater] install failed for v9.9.9: disk full");
    const double after_change = micros_since(start);

    start = Clock::now();
    for (int i = 0; i < lines; ++i)
      TLOG_INFO(core::log::kMain, "sync run {} sent 3 screenshots, install failed for none, token_count={}", i, i);
    const double per_line = micros_since(start) / lines;

    std::string page;
    while (page.size() < core::log::kMaxMessageBytes) page += "page text with words, 42 numbers and a=b pairs; ";
    const int page_lines = lines / 10;
    start = Clock::now();
    for (int i = 0; i < page_lines; ++i) core::log::write(core::log::Level::Info, "webview", page);
    const double per_page_line = micros_since(start) / page_lines;

    std::printf("%10zu %19.1f us %15.1f us %15.1f us\n", entries, after_change, per_line, per_page_line);
    core::set_secret_source({});
  }
  core::log::uninstall();
  return 0;
}
