// One session on a vault's database.
//
// The back end follows the database-server text of the vault's connection data:
// - empty or "(local)": SQLite, the file named by the database name inside the
//   session's local folder (mvSetLocalFolder, set before mhCreate; the vault folder).
//   The database name must then be a plain file name.
// - otherwise PostgreSQL on that server: "host", "host,port" or "host:port" (a host
//   with more than one colon is an IPv6 address without port; "[addr]:port" names
//   one with a port). Every value reaches the driver quoted by libpq's rules.
// The first connection creates the schema; every connection brings it up to the
// newest version (numbered migrations, each applied once in its own transaction).
//
// Counting: the creator holds the first reference; AddRef/Release count holders and
// the last Release closes the connection and frees the session.
//
// Threads: a session serves every thread of its vault. Each call (statement or
// procedure) holds the session's lock for its whole run, so calls on one session
// never overlap; mvLock/mvUnlock let a caller hold it across several calls (the lock
// is re-entrant for the thread that holds it).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Types.h"
#include "querrow/SpResult.h"

class SpArchive;
namespace soci {
class session;
}

class SpMgr {
 public:
  enum class Backend { None, Sqlite, Postgres };

  SpMgr();
  SpMgr(const SpMgr&) = delete;
  SpMgr& operator=(const SpMgr&) = delete;

  ULONG AddRef();
  ULONG Release();

  // The folder that holds a SQLite vault database (the vault folder).
  void mvSetLocalFolder(const std::string& folder);
  // The back end a database-server text selects (see above), before any connection.
  static Backend geBackendFor(const std::string& server);

  // Connects. `kind` must be 1 (the only kind of database there is); `further` is
  // kept but not read; `last` is the −1 the callers pass. A negative result is a
  // failure and leaves the session unconnected; moGetLastError then says why, naming
  // server, database and user but never the password. For SQLite a vault folder that
  // is missing (a disk not mounted) or that this account cannot write (SQLite keeps its
  // journal beside the file) is refused before the driver runs, with
  // E_KESH_CANT_OPEN_DATABASE and a text that names the file, the folder and the
  // system's reason.
  HRESULT mhCreate(int kind, const std::string& server, const std::string& databaseName, const std::string& userName,
                   const std::string& password, const std::string& vaultName, const std::string& further, int last);

  // Runs one statement text of the caller's (the caller's own fixed text: values are
  // never spliced into it) and gives its rows. The two flags are accepted for the
  // callers' sake and change nothing: every statement runs once, directly, and its
  // rows (none for a statement that returns none) are read in full.
  HRESULT mhExecute(const std::string& statement, SpResultPtr& result, bool flag1, bool flag2);
  HRESULT mhExecuteDirect(const std::string& statement, SpResultPtr& result, bool flag1, bool flag2);

  void mvLock();
  // mvLock when no other thread holds the lock; false at once (and nothing held) when one does.
  bool mbTryLock();
  void mvUnlock();

  // The database name the session was created with (for SQLite: the file name).
  std::string moGetDatabaseName() const;
  const std::string& moGetVaultName() const { return vaultName_; }
  Backend meGetBackend() const { return backend_; }

  // The archive procedures of the session; null while the session is not connected.
  SpArchive* mpoGetArchive();

  // The text of the last failure of a call on this session; the empty text when none.
  // A failing call also leaves the text as the calling thread's error information
  // (source "Querrow"), which callers take into the COM error they raise.
  std::string moGetLastError() const;

  // Used by the procedure groups: the connected session, for the holder of the lock.
  soci::session& session();
  void mvSetLastError(std::string text);
  // Used by the procedure groups, for the holder of the lock: a statement kept prepared
  // on the session under a name (with the values it is bound to), null when none yet;
  // kept until the session goes, before it.
  std::shared_ptr<void> mpKept(const std::string& name) const {
    auto it = kept_.find(name);
    return it == kept_.end() ? nullptr : it->second;
  }
  void mvKeep(const std::string& name, std::shared_ptr<void> statement) { kept_[name] = std::move(statement); }

 private:
  ~SpMgr();
  void fail(std::string text);

  std::atomic<ULONG> refs_{1};
  mutable std::recursive_mutex lock_;
  std::unique_ptr<soci::session> session_;
  std::unique_ptr<SpArchive> archive_;
  Backend backend_ = Backend::None;
  std::string localFolder_;
  std::string databaseName_;
  std::string vaultName_;
  std::string lastError_;
  std::map<std::string, std::shared_ptr<void>> kept_;  // after session_: destroyed before it
};

// Counted holder of a session, passed by value.
class SpMgrPtr {
 public:
  SpMgrPtr() = default;
  SpMgrPtr(SpMgr* p, bool addRef = true) : p_(p) {  // NOLINT
    if (p_ && addRef) p_->AddRef();
  }
  SpMgrPtr(const SpMgrPtr& o) : SpMgrPtr(o.p_) {}
  SpMgrPtr(SpMgrPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  SpMgrPtr& operator=(SpMgrPtr o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SpMgrPtr() {
    if (p_) p_->Release();
  }
  SpMgr* operator->() const { return p_; }
  SpMgr* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // A new, unconnected session held by this pointer alone.
  static SpMgrPtr make() { return SpMgrPtr(new SpMgr, false); }

 private:
  SpMgr* p_ = nullptr;
};
