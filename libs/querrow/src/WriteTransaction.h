// A transaction on a vault database, rolled back unless committed.
//
// On SQLite it takes the write lock at its start (BEGIN IMMEDIATE): a deferred
// transaction that reads and then writes fails at once when another connection wrote
// in between (the busy time-out does not cover that case), so every procedure and
// migration runs as a writer and waits its turn instead. On PostgreSQL it is a plain
// transaction; its statements are written so that READ COMMITTED gives the right
// answer when several servers of a vault race.
#pragma once

#include <soci/soci.h>

namespace querrow::detail {

class WriteTransaction {
 public:
  explicit WriteTransaction(soci::session& s) : s_(s) {
    if (s_.get_backend_name() == "sqlite3")
      s_ << "BEGIN IMMEDIATE";
    else
      s_.begin();
  }
  ~WriteTransaction() {
    if (open_) {
      try {
        s_.rollback();
      } catch (...) {
        // The connection is gone; the server rolled the transaction back itself.
      }
    }
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit() {
    s_.commit();
    open_ = false;
  }

 private:
  soci::session& s_;
  bool open_ = true;
};

}  // namespace querrow::detail
