// The settings sheet's rules, without a window: its pages (SettingsTab), what a page
// may ask of the sheet (SettingsParent), Apply and OK. The server-wide sheet has three
// pages, Login, Security and Notifications; a vault's settings use the same two
// interfaces for their own pages.
//
// Rules:
//   - A page marks itself modified when its values change; Apply is enabled while any
//     page is modified.
//   - Apply (and OK while Apply is enabled) saves each modified page inside one registry
//     transaction of its own: a page's values are all written or none are. A page whose
//     save fails has told why; its transaction is rolled back, the other pages are still
//     saved, and OK keeps the sheet open.
//   - When anything was written, the service gets the settings-changed notice once per
//     Apply or OK, after the last page.
//   - OK without changes writes nothing and sends nothing; Cancel writes nothing (what a
//     page's own dialogs wrote when they were confirmed stays written).
// QtCore only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kit/Prompter.h"

namespace gui::accounts {

class SettingsParent {
 public:
  virtual ~SettingsParent() = default;
  // A page's modified mark changed.
  virtual void mvEnableApply(bool enable) = 0;
};

class SettingsTab {
 public:
  virtual ~SettingsTab() = default;
  // Writes the page's values (inside the transaction the sheet holds); false keeps the
  // sheet open, the page having told why.
  virtual bool mbSave() = 0;
  // Checks what the user typed before the sheet opens the page's transaction (a message
  // shown here holds no lock on the registry); false keeps the sheet open, the page
  // having told why.
  virtual bool mbCheck() { return true; }
  // Sets the modified mark and tells the parent.
  void mvSetModified(bool modified) {
    modified_ = modified;
    if (parent_) parent_->mvEnableApply(modified);
  }
  bool mbModified() const { return modified_; }
  void mvSetParent(SettingsParent* parent) { parent_ = parent; }

 private:
  SettingsParent* parent_ = nullptr;
  bool modified_ = false;
};

class SettingsSheet : public SettingsParent {
 public:
  // `notify`: sends the settings-changed notice (kit/ServiceControl's, in the program);
  // may be empty.
  explicit SettingsSheet(std::function<void()> notify);

  // Adds a page in tab order; the sheet becomes its parent.
  void mvAddPage(SettingsTab& page);
  bool mbApplyEnabled() const { return applyEnabled_; }
  // Called whenever Apply's state changes (the widget's button follows it).
  std::function<void(bool)> onApplyEnabled;

  // Apply: saves the modified pages (see above). True when every save succeeded.
  bool mbApply();
  // OK: Apply when enabled. True when the sheet may close.
  bool mbOk();

  void mvEnableApply(bool enable) override;

 private:
  std::function<void()> notify_;
  std::vector<SettingsTab*> pages_;
  bool applyEnabled_ = false;
};

// The Notifications page: the interval, in seconds, at which the server sends pending
// notifications (SendInterval of the key Notifications under the server key; 5 when it
// is missing or cannot be read). The page accepts whole numbers from 1 to 100.
class NotificationsPage : public SettingsTab {
 public:
  explicit NotificationsPage(Prompter& prompter);
  // Reads the interval into `interval`.
  void mvLoad();
  // The edit's text; a change to another value marks the page modified.
  std::string interval = "5";
  void mvSetInterval(const std::string& text);
  // The text is a whole number from 1 to 100; else "Please enter an integer between 1
  // and 100." and false.
  bool mbCheck() override;
  // Writes SendInterval as a REG_DWORD (the key created when missing), checked again.
  bool mbSave() override;

 private:
  Prompter& prompter_;
  std::string loaded_ = "5";
};

// A test hook: makes every page save of the next Apply fail after its writes (the
// transaction rolls them back); false restores.
void gvSetSheetSaveFaultForTests(bool fail);

}  // namespace gui::accounts
