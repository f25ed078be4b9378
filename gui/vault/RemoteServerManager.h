#pragma once
// One connection of the configuration program to a server's control connection, with
// the log-in it needs (VaultLogin.h), for the vault dialogs: the vault settings dialog
// connects to the server of this computer and has it replicate the vault's settings
// before they are edited.
//
// connect(): an empty computer name stands for this computer. A connection to the same
// computer and port (names compared without regard to case) that is held already is
// kept, with no new log-in; any other is dropped first. A new connection is made through
// the factory, opened, and logged in: the silent check of VaultLogin, then, when that
// is refused (E_KESH_LOGIN_FAILED or E_KESH_PERMISSION_DENIED) and a dialog is allowed,
// the log-in dialog. A failed open or log-in leaves nothing held, so the next connect
// starts afresh. The user name of the accepted log-in is kept; no password is kept.
//
// replicateVault() asks the held connection to replicate the settings of vault():
// E_FAIL when nothing is held, E_INVALIDARG when no vault is set.
//
// Every call holds the object's lock for its whole run.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/Prompter.h"
#include "platform/Types.h"
#include "vault/RemoteServer.h"
#include "vault/VaultLogin.h"

namespace gui::vault {

class RemoteServerManager {
 public:
  using Factory = std::function<std::unique_ptr<RemoteServer>()>;
  static constexpr int kDefaultPort = 3030;

  // `rightsKind` is the right the log-in must give (kRightsCreate for the vault
  // settings). `dialog` and `prompter` may be null: no dialog, no message.
  RemoteServerManager(Factory factory, int rightsKind, VaultLoginDialogRunner* dialog, Prompter* prompter);

  void setVault(const std::string& vault);
  const std::string& vault() const { return vault_; }

  HRESULT connect(const std::string& computer, int port, bool noDialog = false);
  HRESULT replicateVault();

  bool connected() const;
  const std::string& connectedComputer() const { return computer_; }
  const std::string& userName() const { return user_; }
  // How many remote objects connect() made (tests: a second connect to the same
  // computer makes none).
  int connectionsMade() const { return made_; }

 private:
  HRESULT login(bool noDialog);

  Factory factory_;
  int rightsKind_;
  VaultLoginDialogRunner* dialog_;
  Prompter* prompter_;
  mutable std::mutex lock_;
  std::unique_ptr<RemoteServer> remote_;
  std::string vault_, computer_, user_;
  int port_ = 0;
  int made_ = 0;
};

}  // namespace gui::vault
