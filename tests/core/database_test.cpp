// Opening, creating and migrating the local database on real SQLite files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include <sys/stat.h>

#include <sqlite3.h>

#include "app/database_schema.hpp"
#include "core/db_connection.hpp"
#include "core/db_pool.hpp"
#include "core/db_settings.hpp"
#include "core/db_transaction.hpp"
#include "core/logging.hpp"
#include "core/schema.hpp"
#include "core/telemetry.hpp"
#include "records/records_schema.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "timer/timer_schema.hpp"

namespace tarnu::core::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
// The program's whole database, each table made by its owner.
using app::setup_database;
using records::kCreateScreenshots;
using records::kCreateSessions;
using timer::kCreateTeamMembers;
using timer::kCreateTimers;
using timer::kCreateUsers;

std::string url_for(const std::filesystem::path& p) { return "sqlite:" + p.string() + "?mode=rwc"; }

std::vector<std::string> column_names(Pool& pool, const std::string& table) {
  auto lease = pool.acquire();
  auto st = lease->prepare("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

// A file of tests/fixtures, byte for byte.
std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(TARNU_TEST_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string stored_sql(Pool& pool, const std::string& table) {
  auto lease = pool.acquire();
  auto st = lease->prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name=?");
  st.bind(1, table);
  return st.step() ? st.column_text(0) : "";
}

// Records what the set-up logs, so each path can be told apart.
class RecordingLog {
 public:
  RecordingLog() {
    log::install({std::make_shared<log::CallbackSink>([this](const std::string& line, log::Level) {
      std::lock_guard lk(m_);
      lines_.push_back(line);
    })});
  }
  ~RecordingLog() { log::uninstall(); }
  bool has(const std::string& part) {
    std::lock_guard lk(m_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

const std::vector<std::string> kScreenshotColumns = {"id",
                                                     "session_id",
                                                     "capture_time",
                                                     "file_path",
                                                     "image_url",
                                                     "monitor_count",
                                                     "capture_group_id",
                                                     "monitor_index",
                                                     "monitor_name",
                                                     "open_windows",
                                                     "timer_id",
                                                     "key_presses",
                                                     "mouse_clicks",
                                                     "mouse_scrolls",
                                                     "synced",
                                                     "retry_count",
                                                     "last_retry_at",
                                                     "remote_id",
                                                     "next_attempt_at",
                                                     "user_id"};

TEST(DatabaseSetup, FreshFileGetsWalTheFiveTablesAndExactStatements) {
  TempDir dir;
  RecordingLog log;
  auto pool = setup_database(PoolSettings{}, url_for(dir / "tarnu.db"));
  ASSERT_FALSE(pool->is_lazy());
  EXPECT_TRUE(std::filesystem::exists(dir / "tarnu.db"));
  {
    auto lease = pool->acquire();
    auto st = lease->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "wal");
    auto fk = lease->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.column_int64(0), 1);
  }
  // The statements are those of tests/fixtures/schema, blanks included; SQLite keeps each from
  // the table name on, as written.
  struct Table {
    const char* name;
    std::string_view create;
  } tables[] = {{"users", kCreateUsers},
                {"team_members", kCreateTeamMembers},
                {"timers", kCreateTimers},
                {"sessions", kCreateSessions},
                {"screenshots", kCreateScreenshots}};
  for (const auto& t : tables) {
    EXPECT_EQ(std::string(t.create), fixture_text(std::string("schema/") + t.name + ".sql")) << t.name;
    auto from = t.create.find("CREATE TABLE");
    auto to = t.create.rfind(')');
    std::string expected(t.create.substr(from, to - from + 1));
    expected.replace(0, std::string("CREATE TABLE IF NOT EXISTS ").size(), "CREATE TABLE ");
    // The columns migrations add on a new file are appended by SQLite after the last column
    // of the creating statement.
    if (t.name == std::string("screenshots")) {
      auto at = expected.find("last_retry_at TEXT") + std::string("last_retry_at TEXT").size();
      expected.insert(at, ", remote_id TEXT, next_attempt_at INTEGER, user_id TEXT");
    }
    if (t.name == std::string("sessions")) expected.insert(expected.size() - 1, ", last_alive_at TEXT");
    EXPECT_EQ(stored_sql(*pool, t.name), expected) << t.name;
  }
  EXPECT_EQ(column_names(*pool, "screenshots"), kScreenshotColumns);
  EXPECT_EQ(column_names(*pool, "timers").size(), 11u);
  EXPECT_TRUE(log.has("[INFO] Table 'sessions' ensured."));
  EXPECT_TRUE(log.has("[INFO] ✅ SQLite database setup complete."));
  EXPECT_TRUE(log.has("[INFO] ✅ Database setup successfully!"));
  EXPECT_FALSE(log.has("Failed screenshots schema migration"));
}

// A database an earlier version left readable by others becomes private when the program opens it,
// and the log files SQLite creates beside it follow its mode.
TEST(DatabaseSetup, AnOpenedDatabaseAndItsLogFilesAreMadePrivate) {
  TempDir dir;
  auto file = dir / "tarnu.db";
  auto url = url_for(file);
  setup_database(PoolSettings{}, url);
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  for (const char* suffix : {"", "-wal", "-shm"})
    if (std::filesystem::exists(file.string() + suffix)) ::chmod((file.string() + suffix).c_str(), 0644);
  ASSERT_EQ(mode(file), 0644u);
  auto pool = setup_database(PoolSettings{}, url);
  pool->execute("INSERT INTO sessions (id, start_time) VALUES ('s1', '2025-01-01T00:00:00+00:00')");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = file.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_EQ(mode(p), 0600u) << p;
  }
}

TEST(DatabaseSetup, SecondStartChangesNothing) {
  TempDir dir;
  auto url = url_for(dir / "tarnu.db");
  {
    auto pool = setup_database(PoolSettings{}, url);
    pool->execute("INSERT INTO sessions (id, start_time) VALUES ('s1', '2025-01-01T00:00:00+00:00')");
  }
  RecordingLog log;
  auto pool = setup_database(PoolSettings{}, url);
  EXPECT_TRUE(log.has("✅ Database setup successfully!"));
  EXPECT_EQ(column_names(*pool, "screenshots"), kScreenshotColumns);
  auto lease = pool->acquire();
  auto st = lease->prepare("SELECT count(*) FROM sessions");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 1);
}

TEST(DatabaseSetup, OldScreenshotsTableGainsTheMigratedColumnsAtItsEnd) {
  TempDir dir;
  auto path = dir / "tarnu.db";
  {
    Connection old(parse_database_url(url_for(path)));
    old.execute(
        "CREATE TABLE screenshots (id TEXT PRIMARY KEY, session_id TEXT, capture_time TEXT NOT NULL, "
        "file_path TEXT NOT NULL, image_url TEXT, monitor_count INTEGER, open_windows TEXT, timer_id TEXT, "
        "synced BOOLEAN DEFAULT FALSE);"
        "INSERT INTO screenshots (id, capture_time, file_path) VALUES ('a', 't', '/f');");
  }
  auto pool = setup_database(PoolSettings{}, url_for(path));
  EXPECT_EQ(column_names(*pool, "screenshots"), (std::vector<std::string>{"id",
                                                                          "session_id",
                                                                          "capture_time",
                                                                          "file_path",
                                                                          "image_url",
                                                                          "monitor_count",
                                                                          "open_windows",
                                                                          "timer_id",
                                                                          "synced",
                                                                          "key_presses",
                                                                          "mouse_clicks",
                                                                          "mouse_scrolls",
                                                                          "remote_id",
                                                                          "retry_count",
                                                                          "last_retry_at",
                                                                          "capture_group_id",
                                                                          "monitor_index",
                                                                          "monitor_name",
                                                                          "next_attempt_at",
                                                                          "user_id"}));
  auto lease = pool->acquire();
  auto st = lease->prepare(
      "SELECT key_presses, mouse_clicks, mouse_scrolls, retry_count, remote_id, last_retry_at, monitor_index "
      "FROM screenshots WHERE id = 'a'");
  ASSERT_TRUE(st.step());
  for (int c = 0; c < 4; ++c) EXPECT_EQ(st.column_opt_int64(c), 0) << c;
  for (int c = 4; c < 7; ++c) EXPECT_TRUE(st.is_null(c)) << c;
}

TEST(DatabaseSetup, MigrationFailingOtherwiseStopsTheRestButReturnsThePool) {
  TempDir dir;
  auto path = dir / "tarnu.db";
  {
    // A view by that name: the conditional CREATE passes over it, and ALTER cannot add a column.
    Connection old(parse_database_url(url_for(path)));
    old.execute("CREATE TABLE shots_old (id TEXT); CREATE VIEW screenshots AS SELECT id FROM shots_old;");
  }
  RecordingLog log;
  auto pool = setup_database(PoolSettings{}, url_for(path));
  ASSERT_NE(pool, nullptr);
  EXPECT_FALSE(pool->is_lazy());
  EXPECT_TRUE(
      log.has("[ERROR] Failed screenshots schema migration (ALTER TABLE screenshots ADD COLUMN "
              "key_presses INTEGER DEFAULT 0): "));
  EXPECT_FALSE(log.has("mouse_clicks INTEGER DEFAULT 0)"));  // later migrations not attempted
  EXPECT_TRUE(log.has("⚠️  Database setup failed: "));
  EXPECT_FALSE(log.has("SQLite database setup complete"));
  // The earlier tables stand.
  EXPECT_EQ(column_names(*pool, "sessions").size(), 6u);
}

// The upload queue's index only speeds up the batch: a file where it cannot be made (a table
// already holds its name) is still a good set-up.
TEST(DatabaseSetup, FailingUploadQueueIndexIsLoggedAndTheSetUpStands) {
  TempDir dir;
  auto path = dir / "tarnu.db";
  {
    Connection old(parse_database_url(url_for(path)));
    old.execute("CREATE TABLE idx_screenshots_upload_queue (x INTEGER);");
  }
  RecordingLog log;
  auto pool = setup_database(PoolSettings{}, url_for(path));
  EXPECT_FALSE(pool->is_lazy());
  EXPECT_TRUE(log.has("[WARN] Failed to create the upload queue index: "));
  EXPECT_TRUE(log.has("[INFO] ✅ SQLite database setup complete."));
  EXPECT_TRUE(log.has("[INFO] ✅ Database setup successfully!"));
  EXPECT_FALSE(log.has("Database setup failed"));
  EXPECT_EQ(column_names(*pool, "screenshots"), kScreenshotColumns);
}

TEST(DatabaseSetup, FileThatIsNotADatabaseGivesTheLazyPool) {
  TempDir dir;
  auto path = dir / "tarnu.db";
  std::ofstream(path) << std::string(4096, 'x');
  RecordingLog log;
  auto pool = setup_database(PoolSettings{}, url_for(path));
  EXPECT_TRUE(pool->is_lazy());
  EXPECT_TRUE(log.has("[ERROR] ⚠️  Database connection failed: "));
  EXPECT_TRUE(log.has("[ERROR] Attempting to use a lazy connection..."));
  EXPECT_THROW(pool->execute("SELECT 1"), DbError);
  // The file is left as it was.
  EXPECT_EQ(std::filesystem::file_size(path), 4096u);
}

TEST(DatabaseSetup, LazyPoolCreatesTheSchemaOnItsFirstConnection) {
  TempDir dir;
  auto folder = dir / "later";
  auto url = url_for(folder / "tarnu.db");
  auto pool = setup_database(PoolSettings{}, url);
  ASSERT_TRUE(pool->is_lazy());
  EXPECT_THROW(pool->execute("SELECT 1"), DbError);  // folder still missing
  std::filesystem::create_directories(folder);
  // Now it connects, and what a session writes has its table.
  pool->execute("INSERT INTO sessions (id, start_time) VALUES ('s1', '2025-01-01T00:00:00+00:00')");
  EXPECT_EQ(column_names(*pool, "screenshots"), kScreenshotColumns);
}

TEST(DatabaseSetup, UnparsableUrlIsFatal) {
  TempDir dir;
  EXPECT_THROW(setup_database(PoolSettings{}, "sqlite:" + (dir / "x.db").string() + "?mode=bogus"), FatalStartupError);
  try {
    setup_database(PoolSettings{}, "postgres://localhost/db");
    FAIL();
  } catch (const FatalStartupError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create lazy pool: ", 0), 0u) << e.what();
  }
}

TEST(DatabaseSetup, UrlWithoutCreationModeForAMissingFileIsLazy) {
  TempDir dir;
  auto pool = setup_database(PoolSettings{}, "sqlite:" + (dir / "missing.db").string());
  EXPECT_TRUE(pool->is_lazy());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(DatabaseUrl, ParsesTheAcceptedForms) {
  auto o = parse_database_url("sqlite:/tmp/a b/tarnu.db?mode=rwc");
  EXPECT_EQ(o.filename, "/tmp/a b/tarnu.db");
  EXPECT_TRUE(o.create_if_missing);
  o = parse_database_url("sqlite:///tmp/x%3Fy.db");
  EXPECT_EQ(o.filename, "/tmp/x?y.db");
  EXPECT_FALSE(o.create_if_missing);
  EXPECT_TRUE(parse_database_url("sqlite::memory:").in_memory);
  EXPECT_TRUE(parse_database_url("sqlite:/tmp/a.db?mode=ro").read_only);
  EXPECT_THROW(parse_database_url("sqlite:/tmp/a.db?color=blue"), DbError);
}

TEST(Pool, WaitersAreServedInArrivalOrderAndTimeOut) {
  TempDir dir;
  PoolSettings settings;
  settings.acquire_timeout = 2s;
  auto pool = Pool::connect(settings, url_for(dir / "p.db"));
  std::vector<int> order;
  std::mutex m;
  std::vector<std::thread> threads;
  {
    auto held = pool->acquire();
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&, i] {
        auto lease = pool->acquire();
        std::lock_guard lk(m);
        order.push_back(i);
      });
      // The next caller comes only once this one is in line.
      ASSERT_TRUE(testing::wait_until([&] { return pool->waiting() == static_cast<std::size_t>(i + 1); }));
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  settings.acquire_timeout = 100ms;
  auto short_pool = Pool::connect(settings, url_for(dir / "q.db"));
  auto held = short_pool->acquire();
  try {
    short_pool->acquire();
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), "pool timed out while waiting for an open connection");
  }
}

// A caller that gives the connection back and asks again at once goes behind those waiting.
TEST(Pool, ReleasingCallerDoesNotCutInFrontOfAWaiter) {
  TempDir dir;
  auto pool = Pool::connect(PoolSettings{}, url_for(dir / "p.db"));
  std::vector<std::string> order;
  std::mutex m;
  auto record = [&](const char* who) {
    std::lock_guard lk(m);
    order.push_back(who);
  };
  std::optional<Lease> held(pool->acquire());
  std::thread waiter([&] {
    auto lease = pool->acquire();
    record("waiter");
  });
  ASSERT_TRUE(testing::wait_until([&] { return pool->waiting() == 1; }));
  held.reset();
  {
    auto again = pool->acquire();
    record("releaser");
  }
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "releaser"}));
  EXPECT_EQ(pool->waiting(), 0u);
}

// All at once, with the ordinary 30 s wait: every caller gets the connection in its turn.
TEST(Pool, TwoThousandConcurrentCallersAllGetTheConnection) {
  TempDir dir;
  auto pool = setup_database(PoolSettings{}, url_for(dir / "many.db"));
  constexpr int kCallers = 2000;
  std::latch go(1);
  std::atomic<int> served{0};
  std::mutex m;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  threads.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      go.wait();
      try {
        auto lease = pool->acquire();
        auto st = lease->prepare("SELECT count(*) FROM sessions");
        if (st.step()) ++served;
      } catch (const DbError& e) {
        std::lock_guard lk(m);
        failures.push_back(e.what());
      }
    });
  }
  go.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), kCallers);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_EQ(pool->waiting(), 0u);
}

TEST(Pool, ReleasedConnectionIsBackInAutocommit) {
  TempDir dir;
  auto pool = setup_database(PoolSettings{}, url_for(dir / "t.db"));
  {
    auto lease = pool->acquire();
    lease->execute("BEGIN IMMEDIATE; INSERT INTO sessions (id, start_time) VALUES ('x', 't');");
    ASSERT_TRUE(lease->in_transaction());
  }  // released without COMMIT
  auto lease = pool->acquire();
  EXPECT_FALSE(lease->in_transaction());
  auto st = lease->prepare("SELECT count(*) FROM sessions");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 0);
}

// Kept statements: the same one for the same text, handed out clean (no old bindings, not
// left mid-way holding a read snapshot), a second one for a nested use, and still right after
// the schema changed under them.
TEST(Connection, CachedStatementsAreReusedCleanAndFollowTheSchema) {
  TempDir dir;
  Connection conn(ConnectOptions{(dir / "c.db").string(), false, true, false});
  constexpr std::string_view kMissing = "SELECT v FROM t WHERE k = ?";
  EXPECT_THROW(conn.cached(kMissing), DbError);  // no table yet: nothing kept
  conn.execute("CREATE TABLE t (k INTEGER, v TEXT); INSERT INTO t VALUES (1, 'a'), (1, 'b'), (2, 'c');");
  auto any_running = [&] {
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s; s = sqlite3_next_stmt(conn.raw(), s))
      if (sqlite3_stmt_busy(s)) return true;
    return false;
  };
  sqlite3_stmt* first = nullptr;
  {
    auto st = conn.cached(kMissing);
    first = st.raw();
    ASSERT_TRUE(st.bind(1, 1).step());  // one of two rows read, then the handle ends
    EXPECT_EQ(st.column_text(0), "a");
    // The same text while it is lent out: a statement of its own, which works alongside.
    auto nested = conn.cached(kMissing);
    EXPECT_NE(nested.raw(), first);
    ASSERT_TRUE(nested.bind(1, 2).step());
    EXPECT_EQ(nested.column_text(0), "c");
  }
  EXPECT_FALSE(any_running());
  {
    auto st = conn.cached(kMissing);
    EXPECT_EQ(st.raw(), first);
    EXPECT_FALSE(st.step());  // the earlier binding is gone: k = NULL matches nothing
  }
  conn.execute("DROP TABLE t; CREATE TABLE t (x INTEGER, k INTEGER, v TEXT); INSERT INTO t VALUES (0, 3, 'd');");
  auto st = conn.cached(kMissing);
  ASSERT_TRUE(st.bind(1, 3).step());
  EXPECT_EQ(st.column_text(0), "d");
}

TEST(Pool, IdleConnectionIsRetiredAndReplacedTransparently) {
  TempDir dir;
  PoolSettings settings;
  settings.idle_timeout = 50ms;
  auto pool = Pool::connect(settings, url_for(dir / "i.db"));
  int opened = 0;
  pool->add_connect_hook([&](Connection&) { ++opened; });
  EXPECT_EQ(opened, 1);  // applied to the open connection
  std::this_thread::sleep_for(200ms);
  pool->execute("SELECT 1");
  EXPECT_EQ(opened, 2);  // a new connection, hooks run again
}

TEST(Pool, ForeignKeysAreEnforcedOnEveryConnection) {
  TempDir dir;
  auto pool = setup_database(PoolSettings{}, url_for(dir / "fk.db"));
  EXPECT_THROW(pool->execute("INSERT INTO screenshots (id, session_id, capture_time, file_path) "
                             "VALUES ('a', 'no-such-session', 't', '/f')"),
               DbError);
}

// ---- transactions ----

// Two connections on one file: the writer under test and an onlooker that sees only what
// was committed. The onlooker does not wait for locks, so a held lock shows at once.
class TransactionOnFile : public ::testing::Test {
 protected:
  TransactionOnFile() {
    writer.execute(
        "CREATE TABLE t (v INTEGER);"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    sqlite3_busy_timeout(onlooker.raw(), 0);
  }
  std::int64_t committed_rows(const char* table = "t") {
    auto st = onlooker.prepare(std::string("SELECT count(*) FROM ") + table);
    st.step();
    return st.column_int64(0);
  }
  void insert(Connection& conn) { conn.execute("INSERT INTO t VALUES (1);"); }

  TempDir dir;
  ConnectOptions options{(dir / "tx.db").string(), false, true, false};
  Connection writer{options};
  Connection onlooker{options};
};

TEST_F(TransactionOnFile, KeepsOnlyWhatIsCommittedAndAlwaysEndsInAutocommit) {
  enum class End { Commit, Leave, Throw };
  const struct {
    const char* name;
    End end;
    std::int64_t kept;
  } cases[] = {{"commit", End::Commit, 1}, {"left without commit", End::Leave, 0}, {"exception", End::Throw, 0}};
  std::int64_t expected = 0;
  for (const auto& c : cases) {
    try {
      Transaction tx(writer, Begin::Deferred);
      insert(writer);
      EXPECT_TRUE(tx.open()) << c.name;
      if (c.end == End::Throw) throw std::runtime_error("between the writes");
      insert(writer);
      if (c.end == End::Commit) tx.commit();
      EXPECT_EQ(tx.open(), c.end != End::Commit) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.end, End::Throw) << c.name << ": " << e.what();
    }
    expected += 2 * c.kept;
    EXPECT_FALSE(writer.in_transaction()) << c.name;
    EXPECT_EQ(committed_rows(), expected) << c.name;
  }
}

TEST_F(TransactionOnFile, ImmediateTakesTheWriteLockAtOnceDeferredAtTheFirstWrite) {
  {
    Transaction tx(writer, Begin::Immediate);
    EXPECT_THROW(insert(onlooker), DbError);  // locked out before the writer wrote anything
  }
  {
    Transaction tx(writer, Begin::Deferred);
    insert(onlooker);  // nothing written yet: no lock held
    insert(writer);
    EXPECT_THROW(insert(onlooker), DbError);
  }
  EXPECT_EQ(committed_rows(), 1);
}

TEST_F(TransactionOnFile, SecondTransactionOnTheConnectionIsRefusedAndTheFirstGoesOn) {
  Transaction outer(writer, Begin::Immediate);
  insert(writer);
  EXPECT_THROW(Transaction(writer, Begin::Deferred), DbError);
  EXPECT_THROW(Transaction(writer, Begin::Immediate), DbError);
  ASSERT_TRUE(outer.open());
  insert(writer);
  outer.commit();
  EXPECT_EQ(committed_rows(), 2);
}

// A refused COMMIT can leave SQLite inside the transaction; the type still ends it.
TEST_F(TransactionOnFile, RefusedCommitIsReportedAndRolledBack) {
  {
    Transaction tx(writer, Begin::Immediate);
    writer.execute("INSERT INTO parent VALUES (1); INSERT INTO child VALUES (2);");  // checked at COMMIT
    EXPECT_THROW(tx.commit(), DbError);
    EXPECT_TRUE(tx.open());
  }
  EXPECT_FALSE(writer.in_transaction());
  EXPECT_EQ(committed_rows("parent"), 0);
  EXPECT_EQ(committed_rows("child"), 0);
}

TEST_F(TransactionOnFile, ReopenBeginsAgainOnlyAfterTheTransactionEnded) {
  Transaction tx(writer, Begin::Immediate);
  insert(writer);
  EXPECT_THROW(writer.execute("INSERT INTO nowhere VALUES (1);"), DbError);  // the transaction survives
  tx.reopen();
  ASSERT_TRUE(tx.open());
  writer.execute("ROLLBACK;");  // as SQLite does itself on some errors (a full disk, say)
  EXPECT_FALSE(tx.open());
  tx.reopen();
  ASSERT_TRUE(tx.open());
  EXPECT_THROW(insert(onlooker), DbError);  // in the same mode: the write lock is held again
  insert(writer);
  tx.commit();
  tx.reopen();  // once committed, nothing begins
  EXPECT_FALSE(writer.in_transaction());
  EXPECT_EQ(committed_rows(), 1);
}

// ---- the database file taken away while the program runs ----

class MovedDatabaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    init_error_reporting(
        {"http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(reports_.port()) + "/42",
         tarnu::core::release_name(), "production"});
  }
  void TearDown() override {
    flush_error_reporting(5s);
    init_error_reporting({"", tarnu::core::release_name(), "production"});
  }
  // Whether an error report carrying `text` reached the reporting service.
  bool reported(const std::string& text) {
    flush_error_reporting(5s);
    for (const auto& r : reports_.requests())
      if (r.body.find(text) != std::string::npos) return true;
    return false;
  }

  testing::HttpServer reports_{{}};
};

std::vector<std::string> session_ids(Connection& conn) {
  auto st = conn.prepare("SELECT id FROM sessions ORDER BY id");
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.column_text(0));
  return ids;
}

// Whatever happened to the file, the pool notices at its next use, logs and reports it, and
// goes on with the file now at the path, which has every table: nothing more is written into
// a file nobody will open again.
TEST_F(MovedDatabaseFile, IsNoticedReportedAndOpenedAgainWithItsSchema) {
  namespace fs = std::filesystem;
  auto insert = [](Pool& pool, const char* id) {
    auto lease = pool.acquire();
    lease->prepare("INSERT INTO sessions (id, start_time) VALUES (?, '2026-01-01T00:00:00+00:00')").bind(1, id).step();
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> ids_at_path;  // after the pool wrote "after"
    std::vector<std::string> ids_moved;    // in the file moved away, when there is one
  } cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, {"after"}, {}},
      {"deleted with its log files",
       [](const fs::path& p) {
         for (auto suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
       },
       {"after"},
       {}},
      {"moved away", [](const fs::path& p) { fs::rename(p, p.string() + ".moved"); }, {"after"}, {"before"}},
      {"replaced by another database",
       [](const fs::path& p) {
         auto other = p.string() + ".other";
         {
           Connection conn(parse_database_url(url_for(other)));
           conn.execute(
               "CREATE TABLE sessions (id TEXT PRIMARY KEY, start_time TEXT NOT NULL);"
               "INSERT INTO sessions VALUES ('restored', 't');");
         }
         fs::rename(other, p);
       },
       {"after", "restored"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "tarnu.db";
    RecordingLog log;
    auto pool = setup_database(PoolSettings{}, url_for(path));
    insert(*pool, "before");
    c.change(path);
    insert(*pool, "after");

    Connection at_path(parse_database_url("sqlite:" + path.string()));
    EXPECT_EQ(session_ids(at_path), c.ids_at_path);
    auto check = at_path.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
    EXPECT_EQ(column_names(*pool, "screenshots"), kScreenshotColumns);
    if (!c.ids_moved.empty()) {
      // The file moved away holds everything written before, without the log left at the path.
      Connection moved(parse_database_url("sqlite:" + path.string() + ".moved?mode=ro"));
      EXPECT_EQ(session_ids(moved), c.ids_moved);
    }
    const std::string text = "The database file " + path.string() +
                             " was moved, deleted or replaced while open; opening it again";
    EXPECT_TRUE(log.has("[ERROR] " + text));
    EXPECT_TRUE(reported("was moved, deleted or replaced while open"));
  }
}

// Left alone, the file is never taken for moved: no reopening, no report.
TEST_F(MovedDatabaseFile, FileLeftInPlaceIsKept) {
  TempDir dir;
  RecordingLog log;
  auto pool = setup_database(PoolSettings{}, url_for(dir / "tarnu.db"));
  int opened = 0;
  pool->add_connect_hook([&](Connection&) { ++opened; });
  for (int i = 0; i < 20; ++i) pool->execute("SELECT 1");
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(log.has("was moved, deleted or replaced"));
  EXPECT_FALSE(reported("was moved, deleted or replaced"));
}

}  // namespace
}  // namespace tarnu::core::db
