// The frame every archive procedure runs in: the session's lock for the whole call,
// one transaction (committed only on success; a read on PostgreSQL runs without one), and database failures turned into
// E_KESH_DATABASE_ACCESS with the driver's text kept as the session's last error.
#pragma once

#include <soci/soci.h>

#include <memory>
#include <string>
#include <utility>

#include "FaultHooks.h"
#include "WriteTransaction.h"
#include "platform/ResultCodes.h"
#include "querrow/SpMgr.h"

namespace querrow::detail {

// Whether a procedure runs in a transaction of its own. ReadOnly and OneStatement run
// without one on PostgreSQL: a read, or a body that makes a single statement there,
// which is a transaction of its own (BEGIN and COMMIT would be two more round trips).
enum class Frame { Transaction, ReadOnly, OneStatement };

// Whether the session is on PostgreSQL (else SQLite).
inline bool onPostgres(soci::session& s) { return s.get_backend_name() != "sqlite3"; }

template <class Body>
HRESULT runFrame(SpMgr& mgr, const char* name, Frame frame, Body&& body) {
  mgr.mvLock();
  struct Unlock {
    SpMgr& m;
    ~Unlock() { m.mvUnlock(); }
  } unlock{mgr};
  try {
    soci::session& s = mgr.session();
    if (frame != Frame::Transaction && onPostgres(s)) {
      HRESULT hr = body(s);
      mgr.mvSetLastError({});
      return hr;
    }
    WriteTransaction tr(s);
    HRESULT hr = body(s);
    if (SUCCEEDED(hr)) {
      faultPoint(std::string("commit:") + name);
      tr.commit();
    }
    mgr.mvSetLastError({});
    return hr;
  } catch (const std::exception& e) {
    mgr.mvSetLastError(std::string(name) + ": " + e.what());
    return E_KESH_DATABASE_ACCESS;
  }
}

template <class Body>
HRESULT runProcedure(SpMgr& mgr, const char* name, Body&& body) {
  return runFrame(mgr, name, Frame::Transaction, std::forward<Body>(body));
}

// The frame of a procedure that only reads: the same, but on PostgreSQL without a
// transaction of its own. Each statement there sees the rows committed when it starts
// (READ COMMITTED), with or without BEGIN, so the transaction added two round trips to
// every read and nothing else. On SQLite the read runs as runProcedure runs it.
template <class Body>
HRESULT runReadProcedure(SpMgr& mgr, const char* name, Body&& body) {
  return runFrame(mgr, name, Frame::ReadOnly, std::forward<Body>(body));
}

// The frame of a procedure whose body makes one statement on PostgreSQL (its
// data-modifying parts and its reads together, atomic as any statement is): no
// transaction of its own there. On SQLite the body runs as runProcedure runs it.
template <class Body>
HRESULT runOneStatementProcedure(SpMgr& mgr, const char* name, Body&& body) {
  return runFrame(mgr, name, Frame::OneStatement, std::forward<Body>(body));
}

// A statement kept prepared on the session (a named statement of PostgreSQL's, parsed
// and planned there once for the connection's life) with the values it is bound to:
// `Kept` holds them and the soci::statement, made from the session (and `args`) the
// first time. For
// the statements every fetched item runs, whose parse and plan were most of the
// database's CPU for it. For the holder of the lock.
template <class Kept, class... Args>
Kept& keptStatement(SpMgr& mgr, soci::session& s, const std::string& name, Args&&... args) {
  std::shared_ptr<void> kept = mgr.mpKept(name);
  if (!kept) {
    kept = std::make_shared<Kept>(s, std::forward<Args>(args)...);
    mgr.mvKeep(name, kept);
  }
  return *static_cast<Kept*>(kept.get());
}

// The next value of a counter of cv_counters, taken inside the caller's transaction.
long long nextCounter(soci::session& s, const std::string& counter);

// Makes sure the item has a row (latest version 0 when new).
void ensureItem(soci::session& s, int itemId, int itemType);

// Records that `serverId` holds the version (or the backup file).
void addHolding(soci::session& s, int itemId, int itemType, int version, int serverId, int backup);

}  // namespace querrow::detail
