#include "timer/offline_mirror.hpp"

#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/utf8_text.hpp"
#include "common/uuid.hpp"
#include "core/db_connection.hpp"
#include "core/db_settings.hpp"
#include "core/db_transaction.hpp"
#include "core/logging.hpp"
#include "timer/timer_remap.hpp"

namespace tarnu::timer {

using json = nlohmann::json;

// ---- TimerAction ----

std::string_view timer_action_name(TimerAction action) {
  switch (action) {
    case TimerAction::ACTIVE: return "ACTIVE";
    case TimerAction::STOPPED: return "STOPPED";
    case TimerAction::PAUSED: return "PAUSED";
    case TimerAction::RESUME: return "RESUME";
  }
  return "ACTIVE";
}

std::string_view timer_action_status(TimerAction action) {
  return action == TimerAction::RESUME ? "ACTIVE" : timer_action_name(action);
}

std::optional<TimerAction> parse_timer_action(std::string_view text) {
  for (auto a : {TimerAction::ACTIVE, TimerAction::STOPPED, TimerAction::PAUSED, TimerAction::RESUME})
    if (timer_action_name(a) == text) return a;
  return std::nullopt;
}

namespace {

constexpr std::string_view kMirrorCommand = "handle_timer_action";
constexpr std::string_view kUserCommand = "mirror_signed_in_user";
constexpr std::string_view kRemapCommand = "remap_screenshot_timer_id_cmd";

[[noreturn]] void invalid(std::string_view key, std::string_view command, const std::string& reason) {
  throw core::CommandError(core::invalid_args_text(key, command, reason));
}

// ---- reading columns ----

int column_index(const core::db::Statement& st, std::string_view name) {
  for (int i = 0; i < st.column_count(); ++i) {
    const char* n = sqlite3_column_name(st.raw(), i);
    if (n && name == n) return i;
  }
  return -1;
}

std::string_view storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
    default: return "TEXT";
  }
}

// A text column: a value stored as TEXT, nothing else. Throws DbError describing why not.
std::string read_text_column(const core::db::Statement& st, std::string_view name) {
  int col = column_index(st, name);
  if (col < 0) throw core::db::DbError(fmt::format("no column found for name: {}", name));
  int type = st.column_type(col);
  if (type == SQLITE_NULL)
    throw core::db::DbError(fmt::format("unexpected NULL in column `{}` where text was expected", name));
  if (type != SQLITE_TEXT)
    throw core::db::DbError(
        fmt::format("mismatched types: column `{}` holds {} where text was expected", name, storage_class(type)));
  return st.column_text(col);
}

// A boolean column: SQLite stores booleans as integers.
bool read_bool_column(const core::db::Statement& st, std::string_view name) {
  int col = column_index(st, name);
  if (col < 0) throw core::db::DbError(fmt::format("no column found for name: {}", name));
  int type = st.column_type(col);
  if (type == SQLITE_NULL)
    throw core::db::DbError(fmt::format("unexpected NULL in column `{}` where a boolean was expected", name));
  if (type != SQLITE_INTEGER)
    throw core::db::DbError(
        fmt::format("mismatched types: column `{}` holds {} where a boolean was expected", name, storage_class(type)));
  return st.column_int64(col) != 0;
}

// ---- start time ----

// Why `text` is not an RFC 3339 date and time, for the error text.
std::string describe_bad_time(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" followed by an optional fraction and the offset.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (i >= text.size()) return "premature end of input";
    char c = text[i];
    bool ok = kShape[i] == 'd'   ? (c >= '0' && c <= '9')
              : kShape[i] == 'T' ? (c == 'T' || c == 't' || c == ' ')
                                 : c == kShape[i];
    if (!ok) return fmt::format("input contains invalid characters (at byte {})", i + 1);
  }
  if (text.size() == kShape.size()) return "premature end of input: the offset is missing";
  return "input is out of range or carries an invalid fraction or offset";
}

common::UtcTime parse_start_time(const std::optional<std::string>& start) {
  if (!start) throw core::db::DataError("start_time is required");
  auto t = common::parse_rfc3339(*start);
  if (!t) throw core::db::DataError(fmt::format("Invalid datetime format: {}", describe_bad_time(*start)));
  return *t;
}

// An id that is empty or exactly 8 bytes long stands for "no id": the page sends short
// placeholder ids for timers it has no real id for yet.
bool id_is_missing(const std::string& id) { return id.empty() || id.size() == 8; }

// Runs `body` with the pool's connection; a database failure becomes the step's text.
template <class Body>
auto with_connection(core::db::Pool& pool, std::string_view failure, Body&& body) {
  try {
    auto lease = pool.acquire();
    return body(*lease);
  } catch (const core::db::DbError& e) {
    throw core::db::DataError(fmt::format("{}: {}", failure, e.what()));
  }
}

struct Member {
  std::string id;
  std::string organization_id;
};

std::string resolve_organization(core::db::Pool& pool, const std::string& user_id) {
  auto active = with_connection(pool, "Failed to fetch user", [&](core::db::Connection& conn) {
    auto st = conn.prepare("SELECT * FROM users WHERE id = ?");
    st.bind(1, user_id);
    if (!st.step()) throw core::db::DataError("User not found");
    int col = column_index(st, "activeOrganizationId");
    std::optional<std::string> org;
    if (col >= 0 && st.column_type(col) == SQLITE_TEXT) org = st.column_text(col);
    return org;
  });
  if (active && !active->empty()) return *active;

  TLOG_DEBUG(core::log::kMain, "activeOrganizationId is null or empty for user {}, attempting fallback...", user_id);
  auto found = with_connection(pool, "Failed to fetch fallback organization", [&](core::db::Connection& conn) {
    auto st = conn.prepare(
        "SELECT \"organizationId\" FROM team_members WHERE \"userId\" = ? AND \"status\" = 'active' "
        "AND \"isArchive\" = false ORDER BY \"updatedAt\" DESC LIMIT 1");
    st.bind(1, user_id);
    std::optional<std::string> org;
    if (!st.step()) return org;
    // A value that cannot be read fails with the reading error's own text.
    try {
      org = read_text_column(st, "organizationId");
    } catch (const core::db::DbError& e) {
      throw core::db::DataError(e.what());
    }
    return org;
  });
  if (!found) throw core::db::DataError("User has no active organization membership");
  TLOG_DEBUG(core::log::kMain, "Resolved fallback organizationId: {} for user {}", *found, user_id);
  return *found;
}

Member resolve_member(core::db::Pool& pool, const std::string& user_id, const std::string& organization_id) {
  return with_connection(pool, "Failed to fetch team member", [&](core::db::Connection& conn) {
    auto st = conn.prepare("SELECT * FROM team_members WHERE \"userId\" = ? AND \"organizationId\" = ?");
    st.bind(1, user_id).bind(2, organization_id);
    if (!st.step()) throw core::db::DataError("Team member not found");
    Member m;
    m.organization_id = organization_id;
    try {
      m.id = read_text_column(st, "id");
    } catch (const core::db::DbError& e) {
      throw core::db::DataError(fmt::format("Failed to get member id: {}", e.what()));
    }
    bool archived;
    try {
      archived = read_bool_column(st, "isArchive");
    } catch (const core::db::DbError& e) {
      throw core::db::DataError(fmt::format("Failed to get is_archive: {}", e.what()));
    }
    if (archived) throw core::db::DataError("You are archived and cannot use the timer.");
    return m;
  });
}

// The member's active or paused timer, if any; of it only the id is ever used, and that
// only when the payload brings none. Reading it is deferred to then.
struct ActiveTimer {
  bool found = false;
  int type = SQLITE_NULL;
  std::string id;
};

ActiveTimer find_active_timer(core::db::Pool& pool, const Member& member) {
  return with_connection(pool, "Failed to fetch timer", [&](core::db::Connection& conn) {
    auto st = conn.prepare(
        "SELECT \"id\", \"startTime\", \"totalSeconds\", \"note\", \"status\"\n"
        "FROM timers\n"
        "WHERE \"memberId\" = ? AND \"organizationId\" = ? AND \"status\" IN ('ACTIVE', 'PAUSED')");
    st.bind(1, member.id).bind(2, member.organization_id);
    ActiveTimer t;
    if (!st.step()) return t;
    t.found = true;
    t.type = st.column_type(0);
    if (t.type == SQLITE_TEXT) t.id = st.column_text(0);
    return t;
  });
}

constexpr std::string_view kInsertTimer =
    "INSERT INTO timers (\n"
    "\"id\", \"userId\", \"memberId\", \"organizationId\",\n"
    "\"startTime\", \"endTime\", \"totalSeconds\", \"status\", \"note\"\n"
    ")\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The capture cycle and the remap create rows that hold nothing but an id. An insert for
// such an id fills that row instead; a row with any detail of its own stays a conflict.
constexpr std::string_view kFillBareTimer =
    "UPDATE timers SET \"userId\" = ?, \"memberId\" = ?, \"organizationId\" = ?, \"startTime\" = ?,\n"
    "\"endTime\" = ?, \"totalSeconds\" = ?, \"status\" = ?, \"note\" = ?\n"
    "WHERE \"id\" = ? AND \"userId\" IS NULL AND \"memberId\" IS NULL AND \"organizationId\" IS NULL\n"
    "AND \"startTime\" IS NULL AND \"endTime\" IS NULL AND \"totalSeconds\" IS NULL AND \"status\" IS NULL\n"
    "AND \"note\" IS NULL AND \"taskId\" IS NULL AND \"updatedAt\" IS NULL";

constexpr std::string_view kUpdateTimer =
    "UPDATE timers\n"
    "SET \"startTime\" = COALESCE(?, \"startTime\"),\n"
    "\"endTime\" = ?,\n"
    "\"totalSeconds\" = ?,\n"
    "\"status\" = ?,\n"
    "\"note\" = COALESCE(?, \"note\"),\n"
    "\"updatedAt\" = ?\n"
    "WHERE \"id\" = ?";

void insert_timer(core::db::Pool& pool, const TimerPayload& p, const Member& member, common::UtcTime start,
                  common::UtcTime now) {
  std::string timer_id;
  if (id_is_missing(p.id)) {
    timer_id = common::new_uuid_v4();
    TLOG_DEBUG(core::log::kMain, "Generated new timer ID: {} for INSERT", timer_id);
  } else {
    if (!common::parse_uuid(p.id))
      throw core::db::DataError(fmt::format("Invalid timer ID format: {}", common::uuid_error(p.id)));
    timer_id = p.id;  // kept exactly as sent, upper-case digits included
  }
  const std::string start_text = common::format_utc(start), now_text = common::format_utc(now);
  const std::int64_t total = p.total_seconds.value_or(0);
  with_connection(pool, "Failed to start timer", [&](core::db::Connection& conn) {
    try {
      auto st = conn.prepare(kInsertTimer);
      st.bind(1, timer_id).bind(2, p.user_id).bind(3, member.id).bind(4, member.organization_id);
      st.bind(5, start_text).bind(6, now_text).bind(7, total).bind(8, "ACTIVE").bind(9, p.note);
      st.step();
    } catch (const core::db::DbError& conflict) {
      if (conflict.code() != SQLITE_CONSTRAINT_PRIMARYKEY) throw;
      auto fill = conn.prepare(kFillBareTimer);
      fill.bind(1, p.user_id).bind(2, member.id).bind(3, member.organization_id).bind(4, start_text);
      fill.bind(5, now_text).bind(6, total).bind(7, "ACTIVE").bind(8, p.note).bind(9, timer_id);
      fill.step();
      if (conn.changes() != 1) throw;  // a real duplicate
    }
  });
}

void update_timer(core::db::Pool& pool, const TimerPayload& p, const ActiveTimer& active, common::UtcTime start,
                  common::UtcTime now) {
  const bool restarts = p.action == TimerAction::RESUME || p.action == TimerAction::ACTIVE;
  std::optional<std::string> start_value;
  if (restarts) start_value = common::format_utc(start);

  std::string timer_id;
  if (!id_is_missing(p.id)) {
    timer_id = p.id;
  } else {
    if (!active.found)
      throw core::db::DataError(fmt::format("Timer ID is missing for update action {}", timer_action_name(p.action)));
    if (active.type != SQLITE_TEXT)
      throw core::db::DataError(
          fmt::format("mismatched types: column `id` holds {} where text was expected", storage_class(active.type)));
    timer_id = active.id;
    TLOG_DEBUG(core::log::kMain, "Using active timer ID {} for update action {}", timer_id,
               timer_action_name(p.action));
  }

  const std::string now_text = common::format_utc(now);
  const std::string_view status = timer_action_status(p.action);
  auto changed = with_connection(pool, fmt::format("Failed to update timer ({})", timer_action_name(p.action)),
                                 [&](core::db::Connection& conn) {
                                   auto st = conn.prepare(kUpdateTimer);
                                   st.bind(1, start_value).bind(2, now_text).bind(3, p.total_seconds.value_or(0));
                                   st.bind(4, status).bind(5, p.note).bind(6, now_text).bind(7, timer_id);
                                   st.step();
                                   return conn.changes();
                                 });
  if (changed == 0)
    throw core::db::DataError(fmt::format("No timer found with ID {} to update status to {}", timer_id, status));
}

}  // namespace

// ---- handle_timer_action ----

TimerPayload read_timer_payload(const core::Args& args) {
  auto r = args.record("payload", {"id", "userId", "action", "note", "taskId", "startTime", "totalSeconds", "isResume"},
                       "TimerPayload");
  TimerPayload p;
  p.id = r.text("id");
  p.user_id = r.text("userId");
  auto action_text = r.text("action");
  auto action = parse_timer_action(action_text);
  if (!action)
    invalid(
        "payload", args.command(),
        fmt::format("unknown variant `{}`, expected one of `ACTIVE`, `STOPPED`, `PAUSED`, `RESUME` in field `action`",
                    action_text));
  p.action = *action;
  p.note = r.opt_text("note");
  p.task_id = r.opt_text("taskId");
  p.start_time = r.opt_text("startTime");
  p.total_seconds = r.opt_i64("totalSeconds");
  p.is_resume = r.opt_bool("isResume");
  return p;
}

std::string handle_timer_action(core::db::Pool& pool, const TimerPayload& p, common::UtcTime now) {
  const common::UtcTime start = parse_start_time(p.start_time);
  const std::string organization_id = resolve_organization(pool, p.user_id);
  const Member member = resolve_member(pool, p.user_id, organization_id);
  const ActiveTimer active = find_active_timer(pool, member);

  TLOG_DEBUG(core::log::kMain, "Processing timer action: {} for user: {}", timer_action_name(p.action), p.user_id);
  if (p.action == TimerAction::ACTIVE && p.is_resume != true) {
    // A member may hold several active timers: the new one does not end the others.
    insert_timer(pool, p, member, start, now);
  } else {
    update_timer(pool, p, active, start, now);
  }
  return std::string(kTimerActionDone);
}

// ---- the signed-in user ----

SignedInUser read_signed_in_user(const core::Args& args) {
  auto r = args.record("user", {"id", "email", "name", "activeOrganizationId", "organizations"}, "SignedInUser");
  SignedInUser u;
  u.id = r.text("id");
  u.email = r.opt_text("email");
  u.name = r.opt_text("name");
  u.active_organization_id = r.opt_text("activeOrganizationId");
  json orgs = r.any("organizations");
  if (orgs.is_null()) return u;
  if (!orgs.is_array())
    invalid(
        "user", args.command(),
        fmt::format("invalid type: {}, expected a sequence in field `organizations`", core::describe_json_value(orgs)));
  u.organizations.emplace();
  for (const auto& o : orgs) {
    const json* id = o.is_object() && o.contains("id") ? &o["id"] : nullptr;
    if (!id || !id->is_string()) invalid("user", args.command(), "every entry of `organizations` needs an `id` text");
    MirroredOrganization org{id->get<std::string>(), std::nullopt};
    if (auto n = o.find("name"); n != o.end() && n->is_string()) org.name = n->get<std::string>();
    u.organizations->push_back(std::move(org));
  }
  return u;
}

void mirror_signed_in_user(core::db::Pool& pool, const SignedInUser& user, common::UtcTime now) {
  if (common::is_blank_text(user.id)) throw core::db::DataError("A signed-in user needs an id");
  const std::string now_text = common::format_utc(now);
  std::optional<std::string> active;
  if (user.active_organization_id && !user.active_organization_id->empty()) active = user.active_organization_id;

  // Every organization the user belongs to, the active one included even when the list
  // leaves it out (it is the one the mirror will ask for first).
  std::vector<std::string> orgs;
  std::set<std::string> listed;
  auto add = [&](const std::string& id) {
    if (!id.empty() && listed.insert(id).second) orgs.push_back(id);
  };
  if (active) add(*active);
  if (user.organizations)
    for (const auto& o : *user.organizations) add(o.id);

  try {
    auto lease = pool.acquire();
    core::db::Connection& conn = *lease;
    core::db::Transaction tx(conn, core::db::Begin::Immediate);

    auto up = conn.prepare(
        "INSERT INTO users (id, email, name, \"activeOrganizationId\") VALUES (?, ?, ?, ?)\n"
        "ON CONFLICT(id) DO UPDATE SET email = COALESCE(excluded.email, email),\n"
        "name = COALESCE(excluded.name, name), \"activeOrganizationId\" = excluded.\"activeOrganizationId\"");
    up.bind(1, user.id).bind(2, user.email).bind(3, user.name).bind(4, active);
    up.step();

    for (const auto& org : orgs) {
      auto find = conn.prepare("SELECT count(*) FROM team_members WHERE \"userId\" = ? AND \"organizationId\" = ?");
      find.bind(1, user.id).bind(2, org);
      find.step();
      const bool is_active_org = active && *active == org;
      if (find.column_int64(0) == 0) {
        // The backend does not give the client its membership ids; the local id only has to
        // be stable, since timers name their member by it.
        auto ins = conn.prepare(
            "INSERT INTO team_members (id, \"userId\", \"organizationId\", \"status\", \"isArchive\", \"updatedAt\")\n"
            "VALUES (?, ?, ?, 'active', false, ?)");
        ins.bind(1, common::new_uuid_v4()).bind(2, user.id).bind(3, org).bind(4, now_text);
        ins.step();
      } else {
        // `updatedAt` orders the memberships for the fallback when no organization is
        // active: the one active last, or else the one joined (or rejoined) last, comes first.
        auto upd = conn.prepare(
            "UPDATE team_members SET \"isArchive\" = COALESCE(\"isArchive\", false),\n"
            "\"updatedAt\" = CASE WHEN ? OR \"status\" IS NOT 'active' OR \"updatedAt\" IS NULL\n"
            "THEN ? ELSE \"updatedAt\" END,\n"
            "\"status\" = 'active'\n"
            "WHERE \"userId\" = ? AND \"organizationId\" = ?");
        upd.bind(1, is_active_org).bind(2, now_text).bind(3, user.id).bind(4, org);
        upd.step();
      }
    }

    if (user.organizations) {
      // Memberships the backend no longer lists stay (timers may name them) but are no
      // longer offered by the fallback.
      auto mine = conn.prepare(
          "SELECT id, \"organizationId\" FROM team_members WHERE \"userId\" = ? AND \"status\" = 'active'");
      mine.bind(1, user.id);
      std::vector<std::string> retired;
      while (mine.step()) {
        auto org = mine.column_opt_text(1);
        if (!org || !listed.count(*org)) retired.push_back(mine.column_text(0));
      }
      for (const auto& id : retired) {
        auto ret = conn.prepare("UPDATE team_members SET \"status\" = 'inactive', \"updatedAt\" = ? WHERE id = ?");
        ret.bind(1, now_text).bind(2, id);
        ret.step();
      }
    }
    tx.commit();
  } catch (const core::db::DbError& e) {
    throw core::db::DataError(fmt::format("Failed to store the signed-in user: {}", e.what()));
  }
  TLOG_INFO(core::log::kMain, "Signed-in user {} mirrored locally with {} membership(s)", user.id, orgs.size());
}

// ---- registration ----

namespace {

core::db::Pool& pool_of(core::CommandContext& ctx) {
  if (!ctx.state.db) throw core::CommandError("The local database is not available");
  return *ctx.state.db;
}

}  // namespace

void register_mirror_commands(core::CommandTable& table) {
  table.add(std::string(kMirrorCommand), core::Mode::Async,
            [](const core::Args& args, core::CommandContext& ctx) -> json {
              auto payload = read_timer_payload(args);
              const common::UtcTime now = common::utc_now();
              return handle_timer_action(pool_of(ctx), payload, now);
            });
  table.add(std::string(kUserCommand), core::Mode::Async,
            [](const core::Args& args, core::CommandContext& ctx) -> json {
              auto user = read_signed_in_user(args);
              mirror_signed_in_user(pool_of(ctx), user, common::utc_now());
              return nullptr;
            });
  table.add(std::string(kRemapCommand), core::Mode::Async,
            [](const core::Args& args, core::CommandContext& ctx) -> json {
              auto client_id = args.text("clientTimerId");
              auto server_id = args.text("serverTimerId");
              auto user_id = args.opt_text("userId");
              if (user_id && user_id->empty()) throw core::CommandError("A user id must not be empty");
              std::optional<common::UtcTime> before;
              if (auto text = args.opt_text("capturedBefore")) {
                before = common::parse_rfc3339(*text);
                if (!before) throw core::CommandError("capturedBefore must be an RFC 3339 time");
              }
              return remap_screenshot_timer_id(pool_of(ctx), client_id, server_id, user_id, before);
            });
}

}  // namespace tarnu::timer
