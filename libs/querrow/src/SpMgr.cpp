#include "querrow/SpMgr.h"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ConnectionString.h"
#include "RowValues.h"
#include "Schema.h"
#include "platform/Com.h"
#include "platform/ForeignStack.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "querrow/SpArchive.h"

namespace {

// What a refused connection reports: server, database and user, never the password.
std::string refusal(const std::string& server, const std::string& database, const std::string& user,
                    const std::string& password, const std::string& reason) {
  std::string text = "Could not connect to the vault database.\nServer: " + server + "\nDatabase name: " + database +
                     "\nUser name: " + user;
  // A driver that echoed part of its connection text must not carry the password out.
  if (!reason.empty()) {
    bool leaks = !password.empty() && reason.find(password) != std::string::npos;
    text += "\n" + (leaks ? std::string("(the driver's message is withheld: it quoted the connection data)") : reason);
  }
  return text;
}

// Why the SQLite file `file` cannot be opened for writing, from its folder and itself;
// empty when nothing stands in the way. A missing file in a folder that exists is a new
// vault's (the driver makes it).
std::string sqliteFileProblem(const std::string& file) {
  const std::string folder = file.substr(0, file.find_last_of('/'));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT)
      return "The vault's database file " + file + " is missing: its folder " + folder +
             " does not exist (is the disk that holds the vault mounted?).";
    return "The vault's database file " + file + " cannot be reached: its folder " + folder + ": " +
           std::strerror(err) + ".";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "The vault's database file " + file + " cannot be opened for writing: its folder " + folder +
           " is not writable for this account (" + std::strerror(errno) +
           "); SQLite keeps the database's journal in that folder.";
  if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK | W_OK) != 0)
    return "The vault's database file " + file + " cannot be opened for writing: " + std::strerror(errno) + ".";
  return {};
}

}  // namespace

SpMgr::Backend SpMgr::geBackendFor(const std::string& server) {
  return querrow::detail::isLocalServer(server) ? Backend::Sqlite : Backend::Postgres;
}

SpMgr::SpMgr() = default;
SpMgr::~SpMgr() = default;

ULONG SpMgr::AddRef() { return ++refs_; }

ULONG SpMgr::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

void SpMgr::mvSetLocalFolder(const std::string& folder) {
  std::lock_guard g(lock_);
  localFolder_ = folder;
}

HRESULT SpMgr::mhCreate(int kind, const std::string& server, const std::string& databaseName,
                        const std::string& userName, const std::string& password, const std::string& vaultName,
                        const std::string& further, int last) {
  std::lock_guard g(lock_);
  if (session_) {
    fail("The session is already connected.");
    return E_UNEXPECTED;
  }
  if (kind != 1) {
    fail("Unknown database kind " + std::to_string(kind) + ".");
    return E_INVALIDARG;
  }
  querrow::detail::ConnectionString target;
  std::string error;
  if (!querrow::detail::makeConnectionString(server, databaseName, userName, password, localFolder_, target, error)) {
    fail(refusal(server, databaseName, userName, password, error));
    return E_INVALIDARG;
  }
  try {
    std::unique_ptr<soci::session> s;
    if (target.backend == Backend::Sqlite) {
      if (const std::string problem = sqliteFileProblem(target.file); !problem.empty()) {
        fail(problem);
        return E_KESH_CANT_OPEN_DATABASE;
      }
      // A new vault file is made private and the service's (also by a tool run as
      // root) before SQLite opens it; its WAL files follow it. A failure is the
      // driver's to report.
      plat::makeServiceFile(target.file);
      s = std::make_unique<soci::session>(*soci::factory_sqlite3(), target.text);
      // Several processes may open one vault file; readers then never wait for a writer.
      std::string mode;
      *s << "PRAGMA journal_mode=WAL", soci::into(mode);
    } else {
      // Connecting runs libpq's name look-ups, Kerberos (GSSAPI encryption) and TLS on a
      // stack of the size those libraries are written for (platform/ForeignStack.h).
      s = plat::onForeignStack(
          [&] { return std::make_unique<soci::session>(*soci::factory_postgresql(), target.text); });
      // The schema runner's "IF NOT EXISTS" would otherwise print a notice each time.
      *s << "SET client_min_messages = warning";
    }
    querrow::detail::migrate(*s);
    session_ = std::move(s);
  } catch (const std::exception& e) {
    fail(refusal(server, databaseName, userName, password, e.what()));
    return E_KESH_CANT_OPEN_DATABASE;
  }
  backend_ = target.backend;
  databaseName_ = databaseName;
  vaultName_ = vaultName;
  archive_ = std::make_unique<SpArchive>(*this);
  lastError_.clear();
  return S_OK;
}

HRESULT SpMgr::mhExecute(const std::string& statement, SpResultPtr& result, bool flag1, bool flag2) {
  return mhExecuteDirect(statement, result, flag1, flag2);
}

HRESULT SpMgr::mhExecuteDirect(const std::string& statement, SpResultPtr& result, bool, bool) {
  std::lock_guard g(lock_);
  if (!session_) {
    fail("The session is not connected.");
    return E_KESH_DATABASE_ACCESS;
  }
  try {
    soci::row row;
    soci::statement st = (session_->prepare << statement, soci::into(row));
    std::vector<std::string> columns;
    std::vector<std::vector<SpResult::Value>> rows;
    for (bool more = st.execute(true); more; more = st.fetch()) {
      if (columns.empty())
        for (size_t i = 0; i < row.size(); ++i) columns.push_back(row.get_properties(i).get_name());
      std::vector<SpResult::Value> values;
      for (size_t i = 0; i < row.size(); ++i) values.push_back(querrow::detail::rowValue(row, i));
      rows.push_back(std::move(values));
    }
    result = SpResultPtr(new SpResult(std::move(columns), std::move(rows)), false);
    lastError_.clear();
    return S_OK;
  } catch (const std::exception& e) {
    fail(e.what());
    return E_KESH_DATABASE_ACCESS;
  }
}

void SpMgr::mvLock() { lock_.lock(); }
bool SpMgr::mbTryLock() { return lock_.try_lock(); }
void SpMgr::mvUnlock() { lock_.unlock(); }

std::string SpMgr::moGetDatabaseName() const {
  std::lock_guard g(lock_);
  return databaseName_;
}

SpArchive* SpMgr::mpoGetArchive() {
  std::lock_guard g(lock_);
  return archive_.get();
}

std::string SpMgr::moGetLastError() const {
  std::lock_guard g(lock_);
  return lastError_;
}

soci::session& SpMgr::session() {
  if (!session_) throw std::runtime_error("The session is not connected.");
  return *session_;
}

void SpMgr::mvSetLastError(std::string text) {
  if (text.empty()) {
    std::lock_guard g(lock_);
    lastError_.clear();
    return;
  }
  fail(std::move(text));
}

void SpMgr::fail(std::string text) {
  // The calling thread's error information carries the text to the caller's COM
  // error; the session keeps it too, for callers that ask the session.
  plat::ComPtr<ICreateErrorInfo> create;
  if (SUCCEEDED(CreateErrorInfo(create.put())) && create) {
    create->SetSource("Querrow");
    create->SetDescription(text);
    plat::ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create->QueryInterface(IID_OF(IErrorInfo), info.putVoid()))) SetErrorInfo(0, info.get());
  }
  std::lock_guard g(lock_);
  lastError_ = std::move(text);
}
