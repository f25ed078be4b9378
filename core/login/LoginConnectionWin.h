// The login kind of system accounts: accounts of this computer, checked by the system's
// own password rules through PAM (service "corvane", /etc/pam.d/corvane), and allowed
// by the account lists of the server's registry.
//
// Three keys hold account lists, each with up to three REG_MULTI_SZ values: `UsersList`
// (user accounts), `LocalGroupsList` and `GroupsList` (groups). Which key a check reads
// is its right: 0 the vault's `WinUsers` (the vault's own when its key holds
// UseDefaultUsers = 0, else the server's), 1 the server's `CanCreate`, any other value
// the server's `CanAttachTo`.
//
// An account is on a key's lists when an entry of any of the three names it or one of
// its groups (its primary group and every supplementary one); which list an entry
// stands in does not matter, so a group admits its members from `UsersList` too (the
// conversion of older lists puts the built-in groups there):
//  - "S-1-22-1-<uid>" names the user with that uid and "S-1-22-2-<gid>" the group with
//    that gid (the identifiers of Unix accounts in the security-identifier form);
//  - any other entry is a name, "name" or "DOMAIN\name", of the user or of one of its
//    groups. Names are compared without regard to letter case. The domain must say
//    "this computer": empty, ".", or this computer's name (the host name's first label
//    as ComputerName gives it, letter case aside, a longer label compared by its first
//    15 characters; a dotted name is a domain's, not this computer's); or "BUILTIN",
//    which names a group only: the local group that stands for the built-in one
//    (BuiltinGroupMap below), and so do the built-in groups' SIDs ("S-1-5-32-544" ...).
//    An entry of any other domain names a domain account and never matches a local one.
// An empty or missing list matches nothing, so a key without entries refuses everyone.
// The lists, the account look-up and these rules live in shared/AccountLists.h, which
// the directory synchronisation reads too.
//
// A password log-in names its domain as "DOMAIN\name" or "name@REALM" in the user name,
// else in the record's domain field (mzDomain: the control log-in keeps it with
// mvRecvLoginStructWithDomain, the vault log-in mvAuthSimple() takes it from the
// record); a vault log-in that names none takes the domain of its name's last
// successful log-in (UserCache). This computer's accounts are checked by PAM, a
// realm's principals by Kerberos; a NetBIOS domain of the global catalog's map names
// its realm (DomainAccounts.h). Whatever names the system's account database resolves
// (local files, or a directory that NSS and PAM are set up for) counts as an account of
// this computer and is checked by the rules above. A realm principal (password or
// ticket) that NSS does not know is the directory's account of that name, when the
// catalog holds exactly one, and is checked as DomainAccounts.h says: UsersList entries
// naming that user, GroupsList entries naming one of its directory groups, nested
// groups included; a disabled directory account is refused.
//
// The password leaves the record only for PAM, and every copy is wiped after use; it
// never reaches a log line or an exception text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "login/LoginConnection.h"
#include "platform/RegKey.h"
#include "platform/Text.h"
#include "platform/Types.h"

// The members of a local group as "DOMAIN\name" texts of this computer (users: those
// that list it as a supplementary group and those whose primary group it is), in the
// account database's order; appended to `users`. Bounded to `limit` members.
void gvLocalGroupMembers(const std::string& group, std::vector<std::string>& users, size_t limit = 100000);

// The domain of a vault's last successful password log-in by a user name (`UserCache`
// of the vault's key: one REG_SZ per name as typed, the domain it used as data, empty
// for this computer). Reading leaves `domain` alone when nothing is cached; writing ignores
// failures.
void gvReadUserCache(const std::string& vaultName, const std::string& user, std::string& domain);
void gvWriteUserCache(const std::string& vaultName, const std::string& user, const std::string& domain);

// UseDomainUser (server key), read at every call: true only for a non-zero value of
// exactly 4 bytes, REG_DWORD or REG_DWORD_BIG_ENDIAN.
bool gbUseDomainUser();
// Tests: the token log-ins' settings (EnableKerberosSupport, UseOnlyKerberos,
// DomainUserSPN, KerberosKeytab), read once per process, are read again at their next
// use.
void gvForgetTokenSettings();

// An account or group name qualified as this computer knows it: "COMPUTER\name" for a
// user or group of the account database given as "name" or "<this computer>\name";
// empty when it names none here (an account of another domain included).
std::string gsGetQualifiedAccountName(const std::string& account);

// True for the built-in Guest account: the SID of a Windows computer or domain
// (S-1-5-21-...) whose last part is 501. The identifiers of Unix accounts
// (S-1-22-1-<uid>) never are, whatever the uid.
bool gbIsGuestSid(const std::string& sid);

// What a listing works on: the request's texts.
struct ListingRequest {
  std::string vaultName;
  std::string first;      // the search text; the name list of the picture listing
  std::string account;    // the group of the domain listing, the account of the others
  std::string groupName;  // the group listing's argument
  std::string extra;      // the second text of the extended listing and the record answer
};

// Test hook: called with the name ("name", or "name@REALM") before each password check
// of a log-in, on the checking thread. Empty: none.
void gvSetPasswordCheckHook(std::function<void(const std::string&)> hook);

// Test hook: answers, in place of access("/etc/shadow", R_OK), 0 or the errno of this
// process's look at the system accounts' password file after a refused password check.
// Empty: the real look.
void gvSetShadowAccessHook(std::function<int()> hook);

// Test hook: answers, in place of the account's entry in /etc/shadow, what a refused
// password check found there: 0 the entry could not be read, 1 a usable password, 2 a
// locked or unusable one ("!", "*", "!..." or empty). Empty: the real entry.
void gvSetStoredPasswordHook(std::function<int(const std::string& account)> hook);

// The words of a PAM refusal for the log line of a log-in: which check refused the
// account `userName`, from PAM's result `rc` at `step` ("authentication" or "account
// check"), `shadowErr` (0 or the errno of this process's look at /etc/shadow) and
// `stored` (as the hook above answers). A refusal of pam_unix's authentication says
// "the password was wrong for that account" only when neither of the other causes
// applies: the server's account may not read /etc/shadow (it lacks the group shadow;
// pam_unix's helper then checks no account but the caller's own), or the account's
// stored password is locked or unusable.
std::string gzPamRefusalText(int rc, const std::string& step, int shadowErr, int stored, bool ownAccount);

// Test hook: called with each name before the users-exist filter checks it (from the
// filter's worker threads). Empty: none.
void gvSetUserCheckHook(std::function<void(const std::string&)> hook);

class LoginConnectionWin : public LoginConnection {
 public:
  LoginConnectionWin();
  ~LoginConnectionWin() override;

  // Receives the record (as mvRecvLoginStruct) and keeps its domain field in mzDomain
  // for the log-ins below. Time-out in seconds, 0 meaning 60.
  virtual void mvRecvLoginStructWithDomain(int timeoutSeconds = 0);

  // Log-in with the record's user name and password, then the check against the lists
  // of the right. The record's result: S_OK (right 1 or 2), or for the right 0 the
  // result of mhGetSqlCredentials, which also puts the vault's SQL account into the
  // record; E_KESH_LOGIN_FAILED for a wrong password, an unknown user, an account of
  // another domain or one that is not on the lists; E_ZLC_CANT_OPEN_REGISTRY (rights 1
  // and 2) or E_ZLC_CANT_READ_REGISTRY (right 0) when the key cannot be opened, in
  // which case no password is checked. A failure of the PAM service itself is logged
  // and answers E_KESH_LOGIN_FAILED. Each password check takes its turn first (one check
  // per object; a try refused for its turn answers E_KESH_LOGIN_FAILED unchecked) and is
  // noted for mvThrottleLogin.
  // The right 0 needs a vault name (else CWinSocketException E_INVALIDARG).
  void mvAuthSimple(int right);
  // Log-in by a token exchange with the client (int32 8, the package offer, the
  // service's name when EnableKerberosSupport is on, the token steps, the client's group
  // identifiers), then the check of the account the client's principal maps to against
  // the lists of the right. The record's result as for mvAuthSimple; a refused or broken
  // exchange is E_KESH_LOGIN_FAILED. The result is set before the first word is sent,
  // so a client-supplied result never stands as the outcome.
  void mvAuthServerSide(int right);
  // The account of this computer that the client's principal mapped to in the last
  // token exchange, whether or not the lists let it in; empty when no exchange
  // completed. The audit line of a control log-in names it.
  const std::string& mzTokenAccount() const { return tokenAccount_; }

  // Whether an account, by name, is on the lists of a kind (0 the vault's, 1
  // CanCreate, 2 CanAttachTo): as a user, through a local group, and with
  // `includeGroups` through the groups of GroupsList as well. "admin" always is. A name
  // of another domain, or one NSS does not know, is a directory account when the
  // directory holds exactly one user of that name and the lists allow it
  // (DomainAccounts.h: ghIsDirectoryNameListed; a directory that cannot be asked is
  // logged and answers no). Throws CWinSocketException E_ZLC_CANT_OPEN_REGISTRY
  // when the kind's key cannot be opened.
  bool mvUserExists(const std::string& name, bool includeGroups, int kind);
  // The record's user name: result 0 when it is an allowed account (groups included),
  // else 1.
  void mvUserExists() override;
  // Removes the allowed accounts from `names` (letter case aside). Without
  // mbIncludeGroups one by one; with it in parallel, while a status thread tells the
  // client E_ZLC_WAIT every 100 ms (at least once), then the status 0; mbCancel set
  // during the checks empties the answer. When names remain and mbCancel is not set,
  // the vault's GroupsList entries are added, each as "*" and the group.
  void mvUsersExist(std::vector<std::string>& names) override;

  // The listings. Those marked "token" first authenticate the client by a token
  // exchange (mvAuthListingClient); the others run on the request's checks alone. They
  // run as the service, not as the client. Answer texts go to mzAnswer.
  void mvGetUserFullNameServerSide() override;                  // 201: a text block or int32 0
  void mvGetGroupsServerSide(Blob& requestData) override;       // 250, token: the group stream
  void mvGetWinUsersExServerSide(Blob& requestData) override;   // 251, token
  void mvGetWinUsersEx2ServerSide(Blob& requestData) override;  // 254, token, with E_ZLC_WAIT
  void mvGenerateUsersThumbnails(Blob& requestData) override;   // 255
  void mvGetUserGroupsServerSide(Blob& requestData) override;   // 252, token: NSS's
                                                                // groups, else the directory's
  void mvGetGroupDomainServerSide(Blob& requestData) override;  // 253, token
  void mvGetWindowsUserServerSide(Blob& requestData) override;  // 257: 28 lines

  // Runs a listing after a token exchange with the client (int32 8, the package offer,
  // the service's name: HOST/ and this computer's full name with EnableKerberosSupport,
  // else the full name with UseDomainUser, else the DNS domain, a backslash and the host
  // name; the token steps) and stores the outcome as the record's result: a listing
  // value of 1 becomes E_KESH_LOGIN_FAILED, another non-negative one the vault's SQL
  // login (mhGetSqlCredentials) when the client's account is on the vault's lists and
  // E_KESH_LOGIN_FAILED when it is not; negative values stay. The listing writes its
  // own status on the socket.
  void mvAuthListingClient(ListingRequest& request, const char* source,
                           const std::function<HRESULT(ListingRequest&, std::string&)>& listing, std::string& answer);

  // One int32 to the client; socket failures name this function.
  void mvSendClientStatus(int32_t status);

  // The vault's own lists (right 0); the log-in takes the record's domain field.
  void mvAuthSimple() override;
  void mvAuthServerSide() override;
  // The vault's allowed accounts as list records: "Admin", the listed users, the user
  // members of the listed local groups (each name once, letter case aside), then the
  // listed groups and the groups found in the local groups (a group record: a leading
  // 16-bit zero), then the end (int32 0). With full names a user's second line is its
  // full name, or a backslash and the account when none is known.
  void mvGetUsers(bool withSecondLine) override;
  bool isUserStore() const override { return true; }
  bool listsGroupsWithoutRequestLock() const override { return true; }

  // True once this object's password check passed (whatever the lists said).
  bool mbAuthenticated() const;
  // Why the last password check refused, for a log line that never holds the password:
  // the check's turn was refused (too many failures of the account lately), this
  // computer knows no account of the name, the password was wrong for an account of this
  // computer, or a realm refused it. Empty when no check refused.
  std::string mzRefusedCheckReason() const;
  // True when the user (or one of its groups) is on the vault's lists (right 0);
  // "admin" always is. A name NSS does not know may be a directory account that the
  // lists allow (DomainAccounts.h: ghIsDirectoryNameListed); `beforeDirectory` runs
  // before the directory is asked (the caller lets go of its lock).
  static bool gbIsAllowedUser(const std::string& vaultName, const std::string& userName,
                              const std::function<void()>& beforeDirectory = {});

  // The domain of the account to log in: the record's domain field, kept by
  // mvRecvLoginStructWithDomain or by the vault log-in.
  std::string mzDomain;
  // While true, the status thread of a users-exist filter keeps sending.
  std::atomic<bool> mbStatusRunning{false};
  // The answer text of a listing, which the request handler sends after the record.
  std::string mzAnswer;

 private:
  struct CheckedPassword {
    std::string name;     // the name checked
    std::string account;  // the name PAM settled on
    HRESULT verdict;
    std::string principal = {};  // a realm check's principal, as the realm names it
    bool local = true;           // an account of this computer (PAM), else of a realm
    bool ran = false;            // the check ran (its turn was not refused)
    bool known = true;           // NSS knows the local account's name
    std::string refusal = {};    // which check refused a local account's password
  };
  std::optional<CheckedPassword> checked_;
  std::string tokenAccount_;
  // One token exchange after the package is chosen: the service's name (nameService:
  // `spn`, or the int32 0 and a retry with NTLM when it is empty), the token steps
  // (bounded in number and size), the client's group identifiers.
  struct TokenOutcome {
    int32_t status = -1;         // the last status (the client's, when it reported a failure)
    bool retryWithNtlm = false;  // start again with NTLM: asked by the client, or no name to give
    std::string principal;       // of a complete exchange: the client's principal
    std::string account;         // and the local account it maps to (empty: none)
  };
  TokenOutcome mvExchangeTokens(const std::string& package, bool firstAttempt, bool nameService, const std::string& spn,
                                const char* source);
  // S_OK when the account a complete exchange gave is on the lists of the right;
  // E_KESH_LOGIN_FAILED, or the failure to open the lists. The principal's local name,
  // when NSS knows it, is checked by this computer's rules (a Guest account is logged
  // as a warning); else the principal's directory account (DomainAccounts.h).
  // `account` gets the account checked ("name" or "DOMAIN\name"; empty: none).
  HRESULT mhCheckAccount(const TokenOutcome& token, int right, std::string& account, const char* source);
  // The directory account of an authenticated realm principal that NSS does not know,
  // checked against the lists: S_OK or E_KESH_LOGIN_FAILED (a name several directory
  // users carry, an unknown one, a directory that cannot be asked: each logged).
  HRESULT mhCheckDirectoryAccount(const std::string& principal, const AccountLists& lists, std::string& account,
                                  const char* source);
  // Logs the warning for a log-in of the Guest account; true for one.
  bool mbIsGuestAccount(const LocalAccount& account);
  // The PAM verdict on the user name and password: S_OK, E_KESH_LOGIN_FAILED, or
  // E_FAIL for a failure of the service itself (logged). `account` is the name PAM
  // settled on; `refusal` says, for any other verdict than S_OK, which check refused it
  // (pamRefusalText).
  HRESULT mhCheckPassword(const std::string& userName, std::string& account, std::string& refusal);
  // The Kerberos verdict on a realm principal's password, the ticket verified with the
  // service's keytab (so a spoofed KDC proves nothing): S_OK with the principal as the
  // realm names it (`peer`) and the local name it maps to (`account`, empty when none;
  // NSS may not know it), E_KESH_LOGIN_FAILED, or E_FAIL (logged).
  HRESULT mhCheckRealmPassword(const std::string& principal, std::string& account, std::string& peer);
};

// Tells the waiting client that the server still works: sends a status word every
// 100 ms while `running` holds, from a thread of its own, and at least once. The
// connection's own thread writes again only after mvStop (or the destructor). A send
// that fails ends the thread quietly; the request's next send reports the socket.
class StatusWords {
 public:
  static constexpr std::chrono::milliseconds kStatusInterval{100};
  StatusWords(LoginConnectionWin& connection, int32_t word, std::atomic<bool>& running);
  ~StatusWords();
  StatusWords(const StatusWords&) = delete;
  StatusWords& operator=(const StatusWords&) = delete;
  void mvStop();

 private:
  LoginConnectionWin& connection_;
  std::atomic<bool>& running_;
  std::thread thread_;
};
