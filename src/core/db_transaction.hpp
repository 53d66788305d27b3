#pragma once
// The RAII transaction on a connection.
#include "core/db_connection.hpp"

namespace tarnu::core::db {

// How a transaction takes its lock: DEFERRED at its first read or write, IMMEDIATE at once
// (the write lock up front, so a writer never fails half-way on another writer's lock).
enum class Begin { Deferred, Immediate };

// One transaction on a connection: begun by the constructor, rolled back by the destructor
// unless commit() ran. A connection already in a transaction refuses a second one (the
// constructor throws SQLite's own error and the outer transaction goes on untouched).
class Transaction {
 public:
  explicit Transaction(Connection& conn, Begin mode = Begin::Deferred);  // throws DbError
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Throws DbError when SQLite refuses; the transaction is then rolled back by the
  // destructor (a refused COMMIT can leave it open).
  void commit();
  // Still inside the transaction: some errors (a full disk, say) make SQLite end it.
  bool open() const;
  // Begins again, in the same mode, when an error has ended the transaction; nothing while
  // it is still open or once committed. Throws DbError.
  void reopen();

 private:
  Connection& conn_;
  Begin mode_;
  bool committed_ = false;
};

}  // namespace tarnu::core::db
