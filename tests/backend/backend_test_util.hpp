#pragma once
// Helpers shared by the backend tests: settings pointed at a local server, a command call
// through the real dispatcher, and a screenshots database in a temp folder.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/database_schema.hpp"
#include "backend/backend_commands.hpp"
#include "core/app_state.hpp"
#include "core/db_pool.hpp"
#include "core/db_settings.hpp"
#include "core/schema.hpp"
#include "support/test_support.hpp"

namespace tarnu::testing {

inline backend::BackendSettings local_settings(const std::string& backend_url,
                                               std::optional<std::string> token = std::nullopt) {
  backend::BackendSettings s;
  s.backend_url = backend_url;
  s.token_source = [token](core::AppHandle&) { return token; };
  s.connect_timeout = std::chrono::seconds(5);
  s.request_timeout = std::chrono::seconds(20);
  s.upload_timeout = std::chrono::seconds(20);
  return s;
}

struct CallResult {
  bool ok = false;
  nlohmann::json value;
  std::string text;  // the reply as the page receives it, keys in the order sent
};

// Dispatches `name` as the page would and waits for its reply.
inline CallResult call(const core::CommandTable& table, const std::string& name, nlohmann::json args,
                       core::CommandContext ctx, std::chrono::seconds wait = std::chrono::seconds(60)) {
  auto done = std::make_shared<std::promise<CallResult>>();
  auto fut = done->get_future();
  bool found = table.dispatch(name, std::move(args), std::move(ctx), [done](bool ok, nlohmann::ordered_json value) {
    done->set_value({ok, nlohmann::json(value), value.dump()});
  });
  if (!found) return {false, "not registered", ""};
  if (fut.wait_for(wait) != std::future_status::ready) return {false, "no reply in time", ""};
  return fut.get();
}

// A database with the program's schema in `dir`.
inline std::shared_ptr<core::db::Pool> make_db(const std::filesystem::path& dir,
                                               std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30)) {
  core::db::PoolSettings ps;
  ps.acquire_timeout = acquire_timeout;
  return app::setup_database(ps, "sqlite://" + (dir / "tarnu.db").string() + "?mode=rwc");
}

}  // namespace tarnu::testing
