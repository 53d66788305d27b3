#include "timer/timer_remap.hpp"

#include <fmt/format.h>

#include "common/utf8_text.hpp"
#include "core/db_connection.hpp"
#include "core/db_settings.hpp"
#include "core/db_transaction.hpp"
#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "records/screenshot_rows.hpp"

namespace tarnu::timer {

namespace {

constexpr std::string_view kCreateServerRow = "INSERT OR IGNORE INTO timers (id) VALUES (?)";

// Only the server row's empty columns take the offline row's values: what the server row
// already holds wins.
constexpr std::string_view kCarryOver =
    "UPDATE timers SET\n"
    "    \"userId\"         = COALESCE(\"userId\",         (SELECT \"userId\"         FROM timers WHERE id = ?1)),\n"
    "    \"memberId\"       = COALESCE(\"memberId\",       (SELECT \"memberId\"       FROM timers WHERE id = ?1)),\n"
    "    \"organizationId\" = COALESCE(\"organizationId\", (SELECT \"organizationId\" FROM timers WHERE id = ?1)),\n"
    "    \"startTime\"      = COALESCE(\"startTime\",      (SELECT \"startTime\"      FROM timers WHERE id = ?1)),\n"
    "    \"endTime\"        = COALESCE(\"endTime\",        (SELECT \"endTime\"        FROM timers WHERE id = ?1)),\n"
    "    \"totalSeconds\"   = COALESCE(\"totalSeconds\",   (SELECT \"totalSeconds\"   FROM timers WHERE id = ?1)),\n"
    "    \"status\"         = COALESCE(\"status\",         (SELECT \"status\"         FROM timers WHERE id = ?1)),\n"
    "    \"note\"           = COALESCE(\"note\",           (SELECT \"note\"           FROM timers WHERE id = ?1))\n"
    "WHERE id = ?2";

constexpr std::string_view kRemoveOfflineRow = "DELETE FROM timers WHERE id = ?1";

}  // namespace

std::uint64_t remap_screenshot_timer_id(core::db::Pool& pool, const std::string& client_id,
                                        const std::string& server_id, const std::optional<std::string>& user_id,
                                        const std::optional<common::UtcTime>& captured_before) {
  if (common::is_blank_text(client_id) || common::is_blank_text(server_id))
    throw core::db::DataError("Both client_timer_id and server_timer_id are required");
  if (client_id == server_id) return 0;

  // The transaction ends (a failed step rolls it back) before the lease goes back to the
  // pool, so the one shared connection is out of it before anyone else can be handed it.
  std::optional<core::db::Lease> held;
  std::optional<core::db::Transaction> tx;
  try {
    held.emplace(pool.acquire());
    tx.emplace(**held, core::db::Begin::Immediate);
  } catch (const core::db::DbError& e) {
    throw core::db::DataError(fmt::format("Failed to begin remap transaction: {}", e.what()));
  }
  core::db::Connection& conn = **held;

  // Runs one step inside the transaction; a failure rolls the whole remap back.
  auto step = [](std::string_view failure, auto&& body) {
    try {
      return body();
    } catch (const core::db::DbError& e) {
      throw core::db::DataError(fmt::format("{}: {}", failure, e.what()));
    }
  };

  // The order carries the foreign keys: the server row exists before any screenshot names
  // it, the offline row is read before it goes, and it goes only once nothing names it.
  step("Failed to create server timer row", [&] {
    auto st = conn.prepare(kCreateServerRow);
    st.bind(1, server_id);
    st.step();
  });
  step("Failed to carry over offline timer details", [&] {
    auto st = conn.prepare(kCarryOver);
    st.bind(1, client_id).bind(2, server_id);
    st.step();
  });
  auto moved = step("Failed to repoint screenshots", [&] {
    std::optional<std::string> before;
    if (captured_before) before = common::format_utc(*captured_before);
    return records::repoint_timer_screenshots(conn, client_id, server_id, user_id, before);
  });
  step("Failed to remove offline timer placeholder", [&] {
    // Kept while another user's screenshots still name it.
    if (records::timer_has_screenshots(conn, client_id)) return;
    auto st = conn.prepare(kRemoveOfflineRow);
    st.bind(1, client_id);
    st.step();
  });
  step("Failed to commit remap transaction", [&] { tx->commit(); });
  tx.reset();
  held.reset();

  TLOG_INFO(core::log::kMain, "Repointed {} screenshot(s) from offline timer {} to server timer {}", moved, client_id,
            server_id);
  return moved;
}

}  // namespace tarnu::timer
