#pragma once
// The local SQLite database, for a reader who needs all of it. Each part has a header of its
// own, for one who needs less:
//   core/db_settings.hpp     DbError, DataError, the URL's connect options, the pool settings
//   core/db_connection.hpp   Connection and Statement
//   core/db_transaction.hpp  the RAII Transaction
//   core/db_pool.hpp         Pool and Lease
#include "core/db_connection.hpp"
#include "core/db_pool.hpp"
#include "core/db_settings.hpp"
#include "core/db_transaction.hpp"
