#pragma once
// Calls one command through the program's own command table and waits for its answer.
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "support/test_support.hpp"

namespace tarnu::testing {

struct Answer {
  bool ok = false;
  nlohmann::json value;
};

inline std::optional<Answer> call_command(const core::CommandTable& table, RecordingApp& app, const std::string& name,
                                          nlohmann::json args = nlohmann::json::object()) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  auto slot = std::make_shared<Slot>();
  core::CommandContext ctx{core::AppState::create(nullptr), app.handle(), {}};
  bool found = table.dispatch(name, std::move(args), std::move(ctx), [slot](bool ok, nlohmann::json value) {
    std::lock_guard lk(slot->m);
    slot->answer = Answer{ok, std::move(value)};
    slot->cv.notify_all();
  });
  if (!found) return std::nullopt;
  std::unique_lock lk(slot->m);
  slot->cv.wait_for(lk, std::chrono::seconds(30), [&] { return slot->answer.has_value(); });
  return slot->answer;
}

// Records log lines while alive.
class LogRecorder {
 public:
  struct Line {
    std::string text;
    core::log::Level level;
  };
  LogRecorder() {
    core::log::install(
        {std::make_shared<core::log::CallbackSink>([this](const std::string& line, core::log::Level level) {
          std::lock_guard lk(m_);
          lines_.push_back({line, level});
        })});
  }
  ~LogRecorder() { core::log::uninstall(); }
  std::vector<Line> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Lines whose text contains `part`.
  std::vector<Line> matching(const std::string& part) const {
    std::vector<Line> out;
    for (auto& l : lines())
      if (l.text.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lk(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<Line> lines_;
};

// The log as the program installs it (standard output, the file, no page), its file in a
// folder of its own: what was written there while alive.
class LogFile {
 public:
  LogFile() { core::log::install_default(dir_ / "logs", {}); }
  ~LogFile() { core::log::uninstall(); }
  std::string text() const {
    std::ifstream in(dir_ / "logs" / "tarnu.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> lines() const {
    std::istringstream in(text());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace tarnu::testing
