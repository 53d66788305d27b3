#include "timer/timer_remap.hpp"

#include <fmt/format.h>

#include "core/dispatch.hpp"
#include "core/logging.hpp"

namespace tarnu {

namespace {

// Decodes one UTF-8 code point at `pos`; false for a malformed sequence.
bool decode_utf8(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    cp = b;
    len = 1;
    return true;
  }
  int extra;
  if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F;
    extra = 1;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    extra = 2;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07;
    extra = 3;
  } else {
    return false;
  }
  if (pos + static_cast<std::size_t>(extra) >= s.size()) return false;
  for (int i = 1; i <= extra; ++i) {
    auto c = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    if ((c & 0xC0) != 0x80) return false;
    cp = cp << 6 | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = static_cast<std::size_t>(extra) + 1;
  return true;
}

// The code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The transaction is ended here rather than left to the connection's release, so that the
// one shared connection is out of it before anyone else can be handed it. A failed COMMIT
// in SQLite can leave the transaction open, which is why this also runs after one.
void roll_back(db::Connection& conn) {
  if (!conn.in_transaction()) return;
  try {
    conn.execute("ROLLBACK;");
  } catch (const db::DbError& e) {
    // The release path tries once more and drops the connection if it still cannot.
    TLOG_WARN(log::kMain, "Rollback of the timer remap failed: {}", e.what());
  }
}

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

constexpr std::string_view kRepointScreenshots =
    "UPDATE screenshots SET timer_id = ?1, retry_count = 0, last_retry_at = NULL, user_id = COALESCE(user_id, ?3) "
    "WHERE timer_id = ?2 AND (?3 IS NULL OR user_id IS NULL OR user_id = ?3)";

constexpr std::string_view kRemoveOfflineRow =
    "DELETE FROM timers WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM screenshots WHERE timer_id = ?1)";

}  // namespace

bool is_blank_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    std::size_t len;
    if (!decode_utf8(text, pos, cp, len) || !is_unicode_space(cp)) return false;
    pos += len;
  }
  return true;
}

std::uint64_t remap_screenshot_timer_id(db::Pool& pool, const std::string& client_id, const std::string& server_id,
                                        const std::optional<std::string>& user_id) {
  if (is_blank_text(client_id) || is_blank_text(server_id))
    throw CommandError("Both client_timer_id and server_timer_id are required");
  if (client_id == server_id) return 0;

  std::optional<db::Lease> held;
  try {
    held.emplace(pool.acquire());
    (*held)->execute("BEGIN IMMEDIATE;");
  } catch (const db::DbError& e) {
    if (held) roll_back(**held);
    throw CommandError(fmt::format("Failed to begin remap transaction: {}", e.what()));
  }
  db::Connection& conn = **held;

  // Runs one step inside the transaction; a failure rolls the whole remap back.
  auto step = [&conn](std::string_view failure, auto&& body) {
    try {
      return body();
    } catch (const db::DbError& e) {
      roll_back(conn);
      throw CommandError(fmt::format("{}: {}", failure, e.what()));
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
    auto st = conn.prepare(kRepointScreenshots);
    st.bind(1, server_id).bind(2, client_id).bind(3, user_id);
    st.step();
    return static_cast<std::uint64_t>(conn.changes());
  });
  step("Failed to remove offline timer placeholder", [&] {
    auto st = conn.prepare(kRemoveOfflineRow);
    st.bind(1, client_id);
    st.step();
  });
  step("Failed to commit remap transaction", [&] { conn.execute("COMMIT;"); });
  held.reset();

  TLOG_INFO(log::kMain, "Repointed {} screenshot(s) from offline timer {} to server timer {}", moved, client_id,
            server_id);
  return moved;
}

}  // namespace tarnu
