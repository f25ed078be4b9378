#pragma once
// The rules of a vault's settings dialog (VaultSettingsDialog.h shows them): two pages,
// the vault's properties and its log-in settings (VaultLoginSettings.h), each of which
// saves its own values.
//
// Before the dialog shows, a replicated vault (the vault key's Replicate, a REG_SZ or a
// REG_EXPAND_SZ expanded from the environment, exactly "1") has its settings brought up
// to date: the dialog connects to the server of this computer (its name and port from
// the vault-control component) through a RemoteServerManager, which logs in with the
// right to create vaults (a log-in dialog may show), and asks it to replicate the
// vault's settings. When any step fails, text 113 asks whether to go on editing; No
// closes the dialog. Any other vault opens without a connection.
//
// Apply saves every page that is marked modified; when each one saved, the
// settings-changed notice goes to the service once and Apply is disabled. OK does the
// same when Apply is enabled and closes only when every page saved; when Apply is
// disabled OK writes nothing and sends nothing. Cancel writes nothing.
//
// The properties page's information (database name, database server, description) and
// the vault's archive locations come from the vault-control component; they are never
// written here.
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "IZLControl.h"
#include "kit/Prompter.h"
#include "platform/Com.h"
#include "vault/RemoteServer.h"
#include "vault/RemoteServerManager.h"

namespace gui::vault {

// A page of the dialog.
class VaultSettingsPage {
 public:
  virtual ~VaultSettingsPage() = default;
  virtual bool modified() const = 0;
  // Writes the page's values when it is marked modified, all of them or none, and
  // clears the mark; true when written or when there was nothing to write. A failure
  // has been told through the prompter.
  virtual bool save() = 0;
};

class VaultSettings {
 public:
  // `notify` sends the settings-changed notice (kit/ServiceControl).
  VaultSettings(std::string vault, int vaultType, Prompter& prompter, std::function<bool()> notify);

  const std::string& vault() const { return vault_; }
  int vaultType() const { return vaultType_; }

  // Whether the vault key's Replicate says the vault is replicated.
  static bool isReplicated(const std::string& vault);

  // The replication step; false when the dialog is to close. `server` gives the name
  // and port of the server of this computer (serverOf() asks the component).
  using ServerAddress = std::function<HRESULT(std::string& name, int& port)>;
  bool replicateSettings(const ServerAddress& server, RemoteServerManager& manager);
  // The server's name and port from the vault-control component (null: E_FAIL).
  static ServerAddress serverOf(IZLControl* control);

  // The pages in tab order (not owned).
  void addPage(VaultSettingsPage* page) { pages_.push_back(page); }

  // A page marked itself modified: Apply is enabled.
  void pageModified() { setApplyEnabled(true); }
  bool applyEnabled() const { return applyEnabled_; }
  std::function<void(bool)> onApplyEnabled;

  // Apply; true when every page saved.
  bool apply();
  // OK; true when the dialog may close.
  bool ok();

  // Notices sent since construction (tests).
  int noticesSent() const { return notices_; }

 private:
  void setApplyEnabled(bool on);
  bool saveAll();

  std::string vault_;
  int vaultType_;
  Prompter& prompter_;
  std::function<bool()> notify_;
  std::vector<VaultSettingsPage*> pages_;
  bool applyEnabled_ = false;
  int notices_ = 0;
};

// What the properties page shows.
struct VaultProperties {
  QString databaseName, databaseServer, description;
  // The archive locations: the base folder of each run of sub-archives, with its
  // first and last sub-archive.
  ArchiveRuns locations;
};
// Reads them through the component (SQLDbName, Server, Description; GetArchivePaths).
// A failure leaves the texts or the locations empty; `problem` says why (not shown).
VaultProperties readVaultProperties(IZLControl* control, const std::string& vault, std::string& problem);

// The text of the replication failure (113) for a result code.
QString replicationFailureText(HRESULT hr);

}  // namespace gui::vault
