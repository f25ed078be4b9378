// The settings sheet's Apply and OK, and the Notifications page.
#include "accounts/SettingsSheet.h"

#include <algorithm>
#include <atomic>

#include "Registry.h"
#include "SettingsCatalogue.h"
#include "platform/Registry.h"

namespace gui::accounts {

namespace {
// Saves the modified pages of a settings sheet one after another and keeps the Apply state in step
// with their marks. A page reports a changed mark to the sheet, which recounts all pages; mbApply
// then checks, saves and commits each modified page separately. The notifications page holds its
// interval as typed text and turns it into a number when it is checked or saved.
std::atomic<bool> gSaveFault{false};
}

void gvSetSheetSaveFaultForTests(bool fail) { gSaveFault = fail; }

SettingsSheet::SettingsSheet(std::function<void()> notify) : notify_(std::move(notify)) {}

void SettingsSheet::mvAddPage(SettingsTab& page) {
  pages_.push_back(&page);
  page.mvSetParent(this);
}

// The argument is ignored: one page clearing its mark must not disable Apply while another is
// still modified. The callback runs only when the state flips.
void SettingsSheet::mvEnableApply(bool) {
  const bool any = std::any_of(pages_.begin(), pages_.end(), [](SettingsTab* p) { return p->mbModified(); });
  if (any == applyEnabled_) return;
  applyEnabled_ = any;
  if (onApplyEnabled) onApplyEnabled(any);
}

bool SettingsSheet::mbApply() {
  bool all = true, wrote = false;
  for (SettingsTab* page : pages_) {
    if (!page->mbModified()) continue;
    if (!page->mbCheck()) {
      all = false;
      continue;
    }
    // The transaction lives for one pass of the loop, so a failing page cannot undo the pages
    // committed before it.
    plat::RegistryTransaction transaction;
    // The test fault is looked at after mbSave, so the page's writes have happened and the
    // rollback has something to undo.
    bool ok = transaction.result() == ERROR_SUCCESS && page->mbSave() && !gSaveFault;
    if (ok) ok = transaction.commit() == ERROR_SUCCESS;
    if (!ok) {
      transaction.rollback();
      page->mvSetModified(true);  // saved again by the next Apply or OK
      all = false;
      continue;
    }
    // The mark is cleared only after the commit, when the values are really stored.
    page->mvSetModified(false);
    wrote = true;
  }
  if (wrote && notify_) notify_();
  mvEnableApply(false);
  return all;
}

bool SettingsSheet::mbOk() { return !applyEnabled_ || mbApply(); }

// ---- Notifications ----

namespace {
const std::string kNotificationsKey = settings::gzSettingKey(settings::kSendInterval);
}

NotificationsPage::NotificationsPage(Prompter& prompter) : prompter_(prompter) {}

void NotificationsPage::mvLoad() {
  Registry key;
  const DWORD seconds = key.mbOpen(HKEY_LOCAL_MACHINE, kNotificationsKey.c_str(), KEY_READ)
                            ? settings::guiReadDwordOr(key.hKey, settings::kSendInterval)
                            : settings::kSendInterval.defaultValue;
  interval = loaded_ = std::to_string(seconds);
  mvSetModified(false);
}

void NotificationsPage::mvSetInterval(const std::string& text) {
  const bool differs = text != interval;
  interval = text;
  // The comparison is with the previous text, so typing the old number back leaves the page
  // modified.
  if (differs) mvSetModified(true);
}

namespace {
// The limit of three digits keeps stoul from throwing or overflowing. "007" gives 7 and "250"
// gives 250, which is out of range; an empty text, "+5" or "1000" becomes 0, which is refused as
// well.
bool intervalValue(const std::string& interval, DWORD& seconds) {
  const bool digits = !interval.empty() && interval.size() <= 3 &&
                      std::all_of(interval.begin(), interval.end(), [](char c) { return c >= '0' && c <= '9'; });
  seconds = digits ? static_cast<DWORD>(std::stoul(interval)) : 0;
  return settings::gbSettingAllows(settings::kSendInterval, seconds);
}
}  // namespace

bool NotificationsPage::mbCheck() {
  DWORD seconds = 0;
  if (intervalValue(interval, seconds)) return true;
  prompter_.error(QStringLiteral("Please enter an integer between %1 and %2.")
                      .arg(settings::kSendInterval.min)
                      .arg(settings::kSendInterval.max));
  return false;
}

bool NotificationsPage::mbSave() {
  DWORD seconds = 0;
  if (!intervalValue(interval, seconds) && !mbCheck()) return false;
  Registry key;
  if (!key.mbCreate(HKEY_LOCAL_MACHINE, kNotificationsKey.c_str(), KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) ||
      settings::glWriteDword(key.hKey, settings::kSendInterval, seconds) != ERROR_SUCCESS) {
    prompter_.error(QStringLiteral("Failed accessing registry!"));
    return false;
  }
  // The text is rewritten from the number, so "007" is kept as "7".
  loaded_ = interval = std::to_string(seconds);
  return true;
}

}  // namespace gui::accounts
