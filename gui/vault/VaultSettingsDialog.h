#pragma once
// A vault's settings dialog (thin: VaultSettings.h and VaultLoginSettings.h decide): the
// tabs "Common" (the vault's information and its archive locations) and "Login" (how
// its users log in), with OK, Cancel and Apply. prepare() runs the replication step of
// a replicated vault before the dialog is shown; false means it is not to be shown.
#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "IZLControl.h"
#include "kit/Prompter.h"
#include "locations/ArchiveLocation.h"
#include "locations/ArchiveLocationPage.h"
#include "locations/Relocation.h"
#include "vault/RemoteServerManager.h"
#include "vault/VaultLoginSettings.h"
#include "vault/VaultSettings.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTabBar;
class QTabWidget;

namespace gui::vault {

struct VaultSettingsContext {
  std::string vault;
  int vaultType = 0;              // 1 a standard vault, 0 or 2 otherwise
  IZLControl* control = nullptr;  // the vault-control component (may be null)
  std::function<bool()> notify;   // the settings-changed notice
  // Gives Relocate's presenter the service control, network names and share log-ins
  // of the program (may be empty).
  std::function<void(locations::RelocationPresenter&)> prepareRelocation;
};

// The "Common" tab: the vault's name, database and description (never written), and its
// archive locations: one tab per location over the archive location page, whose edited
// accounts the page stores when it saves (ArchiveLocation.h), and Relocate..., after
// which the tabs are made again.
class VaultPropertiesPage final : public QWidget, public VaultSettingsPage {
 public:
  VaultPropertiesPage(const VaultSettingsContext& context, Prompter& prompter, QWidget* parent = nullptr);
  ~VaultPropertiesPage() override;
  bool modified() const override { return modified_; }
  bool save() override;
  QTabBar* locationTabs() const { return tabs_; }
  locations::ArchiveLocationPage* locationPage() const { return page_; }
  QPushButton* relocateButton() const { return relocate_; }
  // Called when an account was edited (the dialog enables Apply).
  std::function<void()> onModified;

 private:
  void rebuildTabs();
  void relocate();

  std::string vault_;
  IZLControl* control_;
  std::function<void(locations::RelocationPresenter&)> prepareRelocation_;
  Prompter& prompter_;
  std::unique_ptr<locations::ArchiveLocationPresenter> locations_;
  QTabBar* tabs_;
  locations::ArchiveLocationPage* page_;
  QPushButton* relocate_;
  bool modified_ = false;
};

// The "Login" tab over VaultLoginSettings.
class VaultLoginSettingsPage final : public QWidget, public VaultSettingsPage {
 public:
  VaultLoginSettingsPage(VaultLoginSettings& settings, QWidget* parent = nullptr);
  bool modified() const override { return settings_.modified(); }
  bool save() override { return settings_.save(); }
  void showState();

  QRadioButton* typeButton(VaultLoginType type) const;
  QCheckBox* useDefaultTypeBox() const { return useDefaultType_; }
  QCheckBox* useDefaultAdminBox() const { return useDefaultAdmin_; }
  QCheckBox* useDefaultSqlBox() const { return useDefaultSql_; }

 private:
  VaultLoginSettings& settings_;
  QRadioButton *own_, *system_, *directory_;
  QCheckBox *useDefaultType_, *automatic_, *allowOwn_, *useDefaultAdmin_, *useDefaultSql_;
  QPushButton *settingsButton_, *passwordButton_, *changeButton_;
  QLabel* standard_;
};

class VaultSettingsDialog final : public QDialog {
 public:
  VaultSettingsDialog(VaultSettingsContext context, Prompter& prompter, VaultLoginEditors& editors,
                      QWidget* parent = nullptr);
  ~VaultSettingsDialog() override;

  // The replication step (VaultSettings::replicateSettings), then the log-in page read
  // again; false: do not show.
  bool prepare(RemoteServerManager& manager);

  VaultSettings& presenter() { return presenter_; }
  QTabWidget* tabs() const { return tabs_; }
  VaultPropertiesPage* propertiesPage() const { return properties_; }
  VaultLoginSettingsPage* loginPage() const { return login_; }
  QPushButton* applyButton() const { return apply_; }

  void accept() override;

 private:
  VaultSettingsContext context_;
  VaultSettings presenter_;
  std::unique_ptr<VaultLoginSettings> loginSettings_;
  QTabWidget* tabs_;
  VaultPropertiesPage* properties_;
  VaultLoginSettingsPage* login_;
  QPushButton* apply_;
};

}  // namespace gui::vault
