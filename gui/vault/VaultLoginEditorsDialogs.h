#pragma once
// The dialogs the vault log-in page opens, on screen: the Admin password (typed twice)
// and the SQL account (name, password typed twice). The system-accounts editor and the
// directory settings are handed to the functions given (the log-in settings' editors);
// without one, the page says that the editor is not available here.
#include <QWidget>

#include <functional>

#include "kit/Prompter.h"
#include "vault/VaultLoginSettings.h"

namespace gui::vault {

class VaultLoginEditorsDialogs final : public VaultLoginEditors {
 public:
  VaultLoginEditorsDialogs(Prompter& prompter, QWidget* parent = nullptr) : prompter_(prompter), parent_(parent) {}

  std::function<bool(const std::string& vault)> systemAccountsEditor;
  std::function<bool(const std::string& vault)> directoryEditor;

  bool editSystemAccounts(const std::string& vault) override;
  bool editDirectorySettings(const std::string& vault) override;
  bool askAdminPassword(const std::string& vault, std::string& password) override;
  bool askSqlAccount(const std::string& vault, std::string& user, std::string& password) override;

 private:
  Prompter& prompter_;
  QWidget* parent_;
};

}  // namespace gui::vault
