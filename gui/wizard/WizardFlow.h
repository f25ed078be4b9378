// The order of the setup wizard's pages and the rules of its buttons, without a window:
// which pages a set of answers needs, where the log-in type page leads, which buttons a
// page shows and which side picture the first and last pages get.
//
// Pages are named by number (the numbers the answers' windowsNextPage and ldapNextPage
// hold); the sheet routes by them.
#pragma once

#include <vector>

class WizardData;

namespace gui::wizard {

enum PageId : int {
  kPageWelcome = 1039,
  kPageRootFolder = 1003,
  kPageAdminPwd = 1001,
  kPageSqlUser = 1044,
  kPageCVAccess = 1004,
  kPageLoginType = 1002,
  kPageWinSettings = 1008,
  kPageLdapServer = 1005,
  kPageLdapUser = 1006,
  kPageLdapContexts = 1007,
  kPageFinish = 1015,
};

// The pages the answers' page flags ask for, in order: none when no flag is set,
// otherwise Welcome, the pages of the set flags, Finish. Sets windowsNextPage (the
// system-account page when it is shown, else Finish) and ldapNextPage (the first LDAP
// page shown, else Finish).
std::vector<int> gvChoosePages(WizardData& data);

// The page after `current` for the answers as they are now: the log-in type page leads
// to windowsNextPage for system accounts, to ldapNextPage for LDAP and to Finish
// otherwise; the system-account page leads to Finish; any other page to the next one
// of `pages`. -1 after the last page.
int giNextPage(int current, const std::vector<int>& pages, const WizardData& data);

// Buttons, as bits.
enum WizardButton : int { kButtonBack = 1, kButtonNext = 2, kButtonFinish = 4, kButtonDisabledFinish = 8 };

// The buttons of a page by its place in the sheet and whether it may be left forwards:
// the only page Finish (disabled when not complete), the first Next (nothing when not
// complete), the last Back and Finish (Finish disabled), any other Back and Next (Back
// alone).
int giPositionButtons(bool first, bool last, bool complete);
// The buttons of a setup page: Next alone on Welcome, Back and Finish on Finish, Back
// and Next on every other page, wherever it stands.
int giSetupPageButtons(int page);

// The side picture of Welcome and Finish for the width of a small icon: 214 below 20,
// 218 from 20, 219 from 24, 220 from 32, 221 from 40 pixels.
int giSideBitmap(int smallIconWidth);

}  // namespace gui::wizard
