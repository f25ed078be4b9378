/*
 * Holds at most one logged-in connection and reuses it while computer and port stay the same.
 * connect() drops a differing connection, makes and opens a new one through the factory, then runs
 * the log-in with a VaultLogin that lives only for that step. The private login() takes no lock
 * itself: it relies on connect() holding the non-recursive mutex, and locking again there would
 * deadlock.
 */
#include "vault/RemoteServerManager.h"

#include <strings.h>

#include "ComputerName.h"
#include "platform/ResultCodes.h"

namespace gui::vault {

RemoteServerManager::RemoteServerManager(Factory factory, int rightsKind, VaultLoginDialogRunner* dialog,
                                         Prompter* prompter)
    : factory_(std::move(factory)), rightsKind_(rightsKind), dialog_(dialog), prompter_(prompter) {}

void RemoteServerManager::setVault(const std::string& vault) {
  std::lock_guard<std::mutex> hold(lock_);
  vault_ = vault;
}

bool RemoteServerManager::connected() const {
  std::lock_guard<std::mutex> hold(lock_);
  return remote_ != nullptr;
}

HRESULT RemoteServerManager::connect(const std::string& computer, int port, bool noDialog) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::string name = computer.empty() ? ComputerName::gzGetName() : computer;
  if (remote_) {
    if (port == port_ && ::strcasecmp(name.c_str(), computer_.c_str()) == 0) return S_OK;
    remote_.reset();
    computer_.clear();
  }
  user_.clear();
  std::unique_ptr<RemoteServer> remote = factory_ ? factory_() : nullptr;
  if (!remote) return E_FAIL;
  ++made_;
  // This computer is reached on its loopback address, whatever its name resolves to.
  const bool local = ::strcasecmp(name.c_str(), ComputerName::gzGetName().c_str()) == 0;
  HRESULT hr = remote->connect(local ? std::string("127.0.0.1") : name, port);
  if (FAILED(hr)) return hr;
  // login() works on remote_, so the opened connection is stored before the log-in and taken out
  // again if that fails.
  remote_ = std::move(remote);
  hr = login(noDialog);
  if (FAILED(hr)) {
    remote_.reset();
    user_.clear();
    return hr;
  }
  // Computer and port are recorded only after an accepted log-in, as they decide whether the next
  // connect() may reuse the connection.
  computer_ = name;
  port_ = port;
  return hr;
}

HRESULT RemoteServerManager::login(bool noDialog) {
  VaultLogin login(*remote_, rightsKind_, vault_, prompter_);
  HRESULT hr = login.verify(false);
  if ((hr == E_KESH_LOGIN_FAILED || hr == E_KESH_PERMISSION_DENIED) && !noDialog && dialog_)
    hr = login.runDialog(*dialog_);
  if (SUCCEEDED(hr)) user_ = login.user();
  return hr;
}

HRESULT RemoteServerManager::replicateVault() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!remote_) return E_FAIL;
  if (vault_.empty()) return E_INVALIDARG;
  return remote_->replicateVault(vault_);
}

}  // namespace gui::vault
