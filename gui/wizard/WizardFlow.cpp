/*
 * Turns the page flags of a set of answers into a page list and then routes through that list.
 * gvChoosePages comes first, because it also leaves in the answers the two targets giNextPage
 * reads on leaving the log-in type page; list and answers must therefore belong together. The
 * button and picture functions keep no state and depend on their arguments alone.
 */
#include "wizard/WizardFlow.h"

#include <algorithm>

#include "wizard/WizardData.h"

namespace gui::wizard {

std::vector<int> gvChoosePages(WizardData& data) {
  data.windowsNextPage = kPageFinish;
  data.ldapNextPage = kPageFinish;
  std::vector<int> pages;
  bool any = false;
  for (int i = 0; i < kWizardPageCount; ++i) any = any || data.mbPageNeeded(static_cast<WizardPage>(i));
  // With no flag set, not even Welcome and Finish are listed, though both targets already hold
  // Finish.
  if (!any) return pages;
  auto need = [&](WizardPage p) { return data.mbPageNeeded(p); };
  pages.push_back(kPageWelcome);
  if (need(WizardPage::RootFolder)) pages.push_back(kPageRootFolder);
  if (need(WizardPage::AdminPwd)) pages.push_back(kPageAdminPwd);
  if (need(WizardPage::SqlUser)) pages.push_back(kPageSqlUser);
  if (need(WizardPage::CVAccess)) pages.push_back(kPageCVAccess);
  if (need(WizardPage::LoginType)) pages.push_back(kPageLoginType);
  if (need(WizardPage::WinSettings)) {
    pages.push_back(kPageWinSettings);
    data.windowsNextPage = kPageWinSettings;
  }
  const struct {
    WizardPage flag;
    int page;
  } ldap[] = {{WizardPage::LdapServer, kPageLdapServer},
              {WizardPage::LdapUser, kPageLdapUser},
              {WizardPage::LdapContexts, kPageLdapContexts}};
  for (const auto& l : ldap) {
    if (!need(l.flag)) continue;
    pages.push_back(l.page);
    // Finish doubles as "not set yet", so the first LDAP page listed wins: with LdapUser and
    // LdapContexts needed the target becomes 1006, and 1007 leaves it alone.
    if (data.ldapNextPage == kPageFinish) data.ldapNextPage = l.page;
  }
  pages.push_back(kPageFinish);
  return pages;
}

int giNextPage(int current, const std::vector<int>& pages, const WizardData& data) {
  auto shown = [&](int page) { return std::find(pages.begin(), pages.end(), page) != pages.end(); };
  // A target that is not in the list would strand the sheet, so Finish takes its place.
  auto orFinish = [&](int page) { return shown(page) ? page : kPageFinish; };
  if (current == kPageLoginType) {
    if (data.loginType == 1) return orFinish(data.windowsNextPage);
    if (data.loginType == 2) return orFinish(data.ldapNextPage);
    return kPageFinish;
  }
  // The list may continue with LDAP pages here, which system accounts must skip, so its order is
  // not followed.
  if (current == kPageWinSettings) return kPageFinish;
  auto it = std::find(pages.begin(), pages.end(), current);
  // A page that is not in the list also gives -1, as the last one does.
  if (it == pages.end() || it + 1 == pages.end()) return -1;
  return *(it + 1);
}

int giPositionButtons(bool first, bool last, bool complete) {
  if (first && last) return complete ? kButtonFinish : kButtonDisabledFinish;
  if (first) return complete ? kButtonNext : 0;
  if (last) return kButtonBack | (complete ? kButtonFinish : kButtonDisabledFinish);
  return complete ? (kButtonBack | kButtonNext) : kButtonBack;
}

int giSetupPageButtons(int page) {
  if (page == kPageWelcome) return kButtonNext;
  if (page == kPageFinish) return kButtonBack | kButtonFinish;
  return kButtonBack | kButtonNext;
}

int giSideBitmap(int smallIconWidth) {
  // Tested from the widest down, so the first match decides: 30 fails 40 and 32 and gets 219.
  if (smallIconWidth >= 40) return 221;
  if (smallIconWidth >= 32) return 220;
  if (smallIconWidth >= 24) return 219;
  if (smallIconWidth >= 20) return 218;
  return 214;
}

}  // namespace gui::wizard
