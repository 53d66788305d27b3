#include "records/session_rows.hpp"

namespace tarnu::records {

namespace {

constexpr std::string_view kInsertSession = "INSERT INTO sessions (id, start_time) VALUES (?, ?)";
constexpr std::string_view kUpdateSession =
    "\n            UPDATE sessions"
    "\n            SET end_time = ?, key_press_count = ?, mouse_click_count = ?"
    "\n            WHERE id = ?"
    "\n            ";

// Times are compared as instants (julianday), not as text: rows written by other hands may
// use another offset or fraction form.
constexpr std::string_view kOpenSessions =
    "SELECT s.id, s.start_time, "
    "  (SELECT c.capture_time FROM screenshots c "
    "   WHERE julianday(c.capture_time) >= julianday(s.start_time) "
    "     AND NOT EXISTS (SELECT 1 FROM sessions n WHERE julianday(n.start_time) > julianday(s.start_time) "
    "                     AND julianday(n.start_time) <= julianday(c.capture_time)) "
    "   ORDER BY julianday(c.capture_time) DESC LIMIT 1), "
    "  s.last_alive_at "
    "FROM sessions s WHERE s.end_time IS NULL";
constexpr std::string_view kMarkAlive = "UPDATE sessions SET last_alive_at = ? WHERE id = ? AND end_time IS NULL";
constexpr std::string_view kCloseSession = "UPDATE sessions SET end_time = ? WHERE id = ? AND end_time IS NULL";

}  // namespace

void begin_session_row(core::db::Pool& pool, std::string_view session_id, std::string_view start_time) {
  auto conn = pool.acquire();
  conn->prepare(kInsertSession).bind(1, session_id).bind(2, start_time).step();
}

void end_session_row(core::db::Pool& pool, std::string_view session_id, std::string_view end_time,
                     std::int32_t key_presses, std::int32_t mouse_clicks) {
  auto conn = pool.acquire();
  conn->prepare(kUpdateSession).bind(1, end_time).bind(2, key_presses).bind(3, mouse_clicks).bind(4, session_id).step();
}

std::vector<OpenSession> open_sessions(core::db::Connection& conn) {
  std::vector<OpenSession> open;
  auto st = conn.prepare(kOpenSessions);
  while (st.step())
    open.push_back({st.column_text(0), st.column_text(1), st.column_opt_text(2), st.column_opt_text(3)});
  return open;
}

void mark_session_alive_row(core::db::Pool& pool, std::string_view session_id, std::string_view at) {
  auto conn = pool.acquire();
  conn->prepare(kMarkAlive).bind(1, at).bind(2, session_id).step();
}

bool close_open_session(core::db::Connection& conn, std::string_view session_id, std::string_view end_time) {
  auto st = conn.prepare(kCloseSession);
  st.bind(1, end_time).bind(2, session_id).step();
  return conn.changes() != 0;
}

}  // namespace tarnu::records
