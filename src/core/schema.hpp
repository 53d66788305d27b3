#pragma once
// Creating and migrating the local database, and opening the pool at start. The foundation
// holds the database as a whole (its journal mode, the order of the set-up, what to do when it
// fails); each table is created and migrated by the layer that owns it, as a part of the schema
// the program hands in.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_pool.hpp"
#include "core/db_settings.hpp"

namespace tarnu::core::db {

extern const std::string_view kJournalMode;

// A failure at start that ends the program with exit code 101.
class FatalStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Executor = std::function<void(std::string_view sql)>;

// One owner's tables: creates and migrates them through `exec`, and throws the DbError of a
// statement whose failure must stop the set-up. `announce`: log the info lines of a
// successful set-up.
using SchemaPart = std::function<void(const Executor& exec, bool announce)>;

// True when a failed ALTER TABLE ... ADD COLUMN failed only because the column is there.
bool is_duplicate_column(std::string_view error);

// The journal mode, then each part in order; throws the DbError of the first part that fails.
void create_schema(const Executor& exec, const std::vector<SchemaPart>& parts, bool announce = true);

// Opens the pool whose every new connection makes sure of the schema made of `parts`; never
// fails on the database itself: a database that cannot be opened gives a lazily connecting pool.
// Throws FatalStartupError only when the URL cannot be parsed.
std::shared_ptr<Pool> setup_database(const PoolSettings& settings, std::string_view url, std::vector<SchemaPart> parts);

}  // namespace tarnu::core::db
