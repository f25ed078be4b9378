// The listings of the system-account kind: full names, groups, a user's groups, a
// group's domain, the directory's user details and pictures, one user's directory
// record.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "Blob.h"
#include "CWinSocketException.h"
#include "ComputerName.h"
#include "GlobalCatalog.h"
#include "dirsync/DirectorySearch.h"
#include "login/DomainAccounts.h"
#include "login/LoginConnectionWin.h"
#include "login/WinGroupSearch.h"
#include "platform/Com.h"
#include "platform/ResultCodes.h"

namespace {

// The request's texts in order; a text that is missing or cannot be read is empty.
std::vector<std::string> readTexts(Blob& data, size_t count) {
  std::vector<std::string> texts(count);
  try {
    for (std::string& t : texts) {
      if (data.miGetRemaining() == 0) break;
      data >> asBstr(t);
    }
  } catch (const std::exception&) {
  }
  return texts;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// The directory search with the options of the user-detail listings.
HRESULT searchLines(const std::string& searchText, const std::string& extra, bool extended, std::string& answer) {
  std::vector<std::string> lines, second;
  std::string error;
  DirectorySearchOptions options;
  options.e = 1;
  if (extended) options.f = options.g = 1;
  const HRESULT value = ghSearchDirectory(searchText, lines, error, options, extra, {}, second);
  if (SUCCEEDED(value)) answer = joinLines(lines);
  return value;
}

}  // namespace

void LoginConnectionWin::mvGetUserFullNameServerSide() {
  const std::string qualified = gsGetQualifiedAccountName(record_.mzGetUserName());
  const std::string full = qualified.empty() ? std::string() : gzGetFullName(qualified, nullptr);
  if (full.empty())
    mvSendZero();
  else
    mvSendListEntry(full);
}

void LoginConnectionWin::mvGetGroupsServerSide(Blob& requestData) {
  ListingRequest request;
  request.vaultName = vaultName_;
  request.groupName = readTexts(requestData, 1)[0];
  mvAuthListingClient(
      request, "LoginConnectionWin::mvGetGroupsServerSide",
      [this](ListingRequest& r, std::string&) { return ghSendWinGroupsThreaded(*this, r.groupName); }, mzAnswer);
}

void LoginConnectionWin::mvGetWinUsersExServerSide(Blob& requestData) {
  ListingRequest request;
  request.vaultName = vaultName_;
  request.first = readTexts(requestData, 1)[0];
  mvAuthListingClient(
      request, "LoginConnectionWin::mvGetWinUsersExServerSide",
      [this](ListingRequest& r, std::string& answer) {
        const HRESULT value = searchLines(r.first, {}, false, answer);
        mvSendClientStatus(value);
        return value;
      },
      mzAnswer);
}

void LoginConnectionWin::mvGetWinUsersEx2ServerSide(Blob& requestData) {
  ListingRequest request;
  request.vaultName = vaultName_;
  const std::vector<std::string> texts = readTexts(requestData, 2);
  request.first = texts[0];
  request.extra = texts[1];
  mvAuthListingClient(
      request, "LoginConnectionWin::mvGetWinUsersEx2ServerSide",
      [this](ListingRequest& r, std::string& answer) {
        std::atomic<bool> running{true};
        HRESULT value = E_FAIL;
        {
          StatusWords status(*this, E_ZLC_WAIT, running);
          value = searchLines(r.first, r.extra, true, answer);
        }
        mvSendClientStatus(0);
        mvSendClientStatus(value);
        return value;
      },
      mzAnswer);
}

void LoginConnectionWin::mvGenerateUsersThumbnails(Blob& requestData) {
  const std::vector<std::string> texts = readTexts(requestData, 2);
  std::vector<std::string> names, lines;
  gvSplitString(texts[1], '\n', names);
  std::string error;
  DirectorySearchOptions options;
  options.e = 1;
  options.picture = 1;
  HRESULT value = ghSearchDirectory(texts[0], names, error, options, {}, vaultName_, lines);
  if (!lines.empty()) {
    mzAnswer = joinLines(lines);
    value = S_OK;
  }
  mvSetResult(value);
}

void LoginConnectionWin::mvGetUserGroupsServerSide(Blob& requestData) {
  ListingRequest request;
  request.vaultName = vaultName_;
  request.account = readTexts(requestData, 1)[0];
  mvAuthListingClient(
      request, "LoginConnectionWin::mvGetUserGroupsServerSide",
      [this](ListingRequest& r, std::string& answer) {
        // The account's groups in the account database, each as
        // COMPUTER\group; an account this computer does not know is
        // the directory's, with its directory groups, nested ones
        // included (DOMAIN\group); an account neither knows is no
        // account to list.
        HRESULT value = HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);
        const std::string qualified = gsGetQualifiedAccountName(r.account);
        LocalAccount account;
        if (!qualified.empty() && gbLookUpLocalAccount(qualified.substr(qualified.find('\\') + 1), account)) {
          const std::string domain = qualified.substr(0, qualified.find('\\'));
          for (const LocalAccount::Group& g : account.groups)
            if (!g.name.empty()) answer += domain + "\\" + g.name + "\n";
          value = S_OK;
        } else if (!r.account.empty()) {
          std::vector<std::string> groups;
          value = ghDirectoryUserGroups(r.account, groups);
          if (value == S_OK)
            for (const std::string& g : groups) answer += g + "\n";
        }
        mvSendClientStatus(value);
        return value;
      },
      mzAnswer);
}

void LoginConnectionWin::mvGetGroupDomainServerSide(Blob& requestData) {
  ListingRequest request;
  request.vaultName = vaultName_;
  request.account = readTexts(requestData, 1)[0];
  mvAuthListingClient(
      request, "LoginConnectionWin::mvGetGroupDomainServerSide",
      [this](ListingRequest& r, std::string& answer) {
        // A group of the account database is this computer's; any other name is looked
        // up as a group of the directory, whose domain the catalog's map names. A name
        // neither knows (or a directory that cannot be asked) has no domain.
        const std::string qualified = gsGetQualifiedAccountName(r.account);
        const size_t slash = qualified.find('\\');
        answer = slash == std::string::npos ? std::string() : qualified.substr(0, slash);
        if (answer.empty() && !r.account.empty()) {
          std::string domain;
          if (ghDirectoryGroupDomain(r.account, domain) == S_OK) answer = domain;
        }
        mvSendClientStatus(0);
        return S_OK;
      },
      mzAnswer);
}

void LoginConnectionWin::mvGetWindowsUserServerSide(Blob& requestData) {
  const std::vector<std::string> texts = readTexts(requestData, 2);
  ADUserInfo info;
  if (!ghReadUserAttributes(texts[0], texts[1].empty() ? nullptr : texts[1].c_str(), &info)) {
    mvSetResult(1);
    return;
  }
  std::string answer;
  for (ADUserInfo::Field f : kUserLineOrder) answer += info[f] + "\n";
  mzAnswer = answer;
  mvSetResult(0);
}
