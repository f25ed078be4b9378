// One conversation with a client about users: the base of the login kinds.
//
// For each user request the request handler builds a base LoginConnection on the
// request connection's socket and the vault named in the request, runs the key exchange
// on it (mvInitSecurityServer), receives the login record (mvRecvLoginStruct) and any
// further request data (mvRecvData), chooses the login kind from the vault's connect
// type (gpoChooseLoginKind for the log-in with user name and password), hands the
// conversation to the chosen kind (mvCopyFrom) and calls one virtual operation on it.
// The answer is the record sent back whole (mvSendLoginStruct), for some requests
// followed by a list or a blob. Every object lives for the one request.
//
// A kind answers only the operations it supports; every other operation keeps the base
// answer: either one int32 0 on the socket (an empty text or list to the client) or
// E_NOTIMPL in the record's result, with nothing sent.
//
// Failures of the socket arrive as CWinSocketExceptions (see
// CWinSocketException.h); each wire operation puts its own name in front of the chain
// and throws on. The operations of the login kinds throw the same way for their own
// failures; the request handler catches them, and the record is not sent back then.
//
// Every password check for a peer on the network first takes its turn (mbTakeCheckTurn,
// see LoginThrottle.h), waiting for it outside the request lock; a try that would wait
// too long is refused unchecked. After a log-in the answer names the outcome for the
// delay after repeated failures: the request handler calls mvThrottleLogin once it has
// released its lock. A handler whose conversation may pause waits for neither on its
// thread: see mvPauseForTurns and mdwTakeLoginDelay.
//
// Passwords in the record, in secrets and in the SQL account are never logged and never
// put into an exception text.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AccountLists.h"
#include "CryptSocket.h"
#include "LoginStruct.h"
#include "login/LoginThrottle.h"
#include "platform/RegKey.h"
#include "platform/Types.h"

class Blob;
class WinGroupObject;

// Receives each member of a group listing: account name, full name, e-mail address.
using WinMemberSink =
    std::function<HRESULT(const std::string& account, const std::string& fullName, const std::string& mail)>;

// Largest data block taken from a client: far above any name list or filter, and a
// bound on what one request can make the server hold.
inline constexpr int32_t kMaxLoginDataBlock = 1 << 20;

class LoginConnection {
 public:
  static constexpr int kDefaultTimeout = 60;

  // Unbound: no socket handle, no vault. The login kinds are built this way.
  LoginConnection();
  // Bound to the request connection's socket handle (which stays the connection's: this
  // object never closes it) and to the request's vault.
  LoginConnection(SOCKET handle, const std::string& vaultName);
  // On a control connection's encrypting socket: the same conversation with its keys,
  // shared, not copied.
  LoginConnection(std::shared_ptr<CryptSocket> socket, const std::string& vaultName);
  virtual ~LoginConnection();
  LoginConnection(const LoginConnection&) = delete;
  LoginConnection& operator=(const LoginConnection&) = delete;

  // Carries on the other's conversation: its record, user list text, vault name and
  // socket with its keys. The socket object is shared, not duplicated: both objects
  // encrypt and decrypt the same conversation, and each releases only its reference.
  // The collected names and the two flags are not copied.
  void mvCopyFrom(const LoginConnection& other);

  // The server side of the key exchange; afterwards every read and write of this
  // conversation is encrypted.
  void mvInitSecurityServer();
  // The same in two steps (CryptSocket::mbSendServerKey, mvReceiveClientKey), for a
  // conversation that waits for the client's key without a thread between them: false,
  // nothing sent, when the scheme does not split (mvInitSecurityServer then).
  bool mbSendServerKey();
  void mvReceiveClientKey();

  // Offers the client this computer's security packages one by one (a list entry each,
  // the client's int32 0 accepts), then ends the offer with an int32 0. The accepted
  // package, empty when none was.
  std::string mzNegotiatePackage(bool onlyKerberos);
  // An int32 from the client and one to it (60 s each).
  int32_t miRecvWord();
  void mvSendWord(int32_t value);

  // ---- wire operations ----
  void zvSendEncrypted(const void* bytes, int count);
  // Exactly count bytes; a time-out of 0 means 60 seconds.
  void mvRecvEncrypted(void* buffer, int count, int timeoutSeconds);
  // int32 length of the blob's content, then the content.
  void mvSendData(const Blob& blob);
  // int32 length n (0..kMaxLoginDataBlock, else the request fails), then n bytes into
  // the blob, whose length becomes n.
  void mvRecvData(Blob& blob);
  // One list entry: int32 byte count (characters x 2 + 2), then the text, or the text,
  // "\n" and the second text, in UTF-16LE with its terminating zero.
  void mvSendListEntry(const std::string& text, const std::optional<std::string>& second = std::nullopt);
  // The end of a list, and the base's empty answer: one int32 0.
  void mvSendZero();

  // ---- virtual operations, in slot order ----
  virtual void mvSendLoginStruct();
  // Time-out in seconds, 0 meaning 60.
  virtual void mvRecvLoginStruct(int timeoutSeconds = 0);
  virtual void mvGetUserFullNameServerSide();
  virtual void mvAuthSimple();
  virtual void mvAuthServerSide();
  virtual void mvGetGroupsServerSide(Blob& requestData);
  virtual void mvGetWinUsersExServerSide(Blob& requestData);
  virtual void mvGetWinUsersEx2ServerSide(Blob& requestData);
  virtual void mvGenerateUsersThumbnails(Blob& requestData);
  virtual void mvGetUserGroupsServerSide(Blob& requestData);
  virtual void mvGetGroupDomainServerSide(Blob& requestData);
  virtual void mvGetUsers(bool withSecondLine);
  virtual void mvAddUser();
  virtual void mvRemoveUser();
  virtual void mvUserExists();
  // Keeps in the list only the names that are not users of this kind, in their order.
  virtual void mvUsersExist(std::vector<std::string>& names);
  virtual void mvGetWindowsUserServerSide(Blob& requestData);

  // ---- what the request layer asks of a kind (not part of the conversation) ----
  // False for the base object, which stands for no kind: its operations answer E_NOTIMPL.
  virtual bool isUserStore() const { return false; }
  // True for a kind that keeps no state of this server and whose calls may wait on a
  // directory: its requests run without the process-wide request lock.
  virtual bool runsWithoutRequestLock() const { return false; }
  // True for a kind whose group listing streams to the client while it waits on the
  // directory: that listing runs without the request lock.
  virtual bool listsGroupsWithoutRequestLock() const { return false; }

  // ---- record access ----
  LoginStruct& mrGetLoginStruct() { return record_; }
  const LoginStruct& mrGetLoginStruct() const { return record_; }
  void mvSetResult(HRESULT result) { record_.mvSetResult(result); }
  void mvSetConnectType(int32_t type) { record_.mvSetConnectType(type); }
  void mvSetUserType(int32_t type) { record_.mvSetUserType(type); }
  void mvSetSqlUserName(const std::string& text) { record_.mvSetText(LoginStruct::Field::Domain, text); }
  void mvSetSqlPassword(const std::string& text) { record_.mvSetText(LoginStruct::Field::SqlPassword, text); }
  // Empties the password the caller's record brought, before the record goes back.
  void mvClearCallerPassword() { record_.mvSetText(LoginStruct::Field::Password, std::string()); }

  const std::string& mzGetVaultName() const { return vaultName_; }
  const std::string& mzGetUserListText() const { return userListText_; }
  CryptSocket& mrGetSocket() { return *socket_; }

  // The vault's SQL account into the record's SQL user name and SQL password fields:
  // 0, or the failure (E_ZLC_VAULT_DOESNT_EXIST, E_ZLC_CANT_READ_REGISTRY,
  // E_ZLC_BAD_SQL_ACCOUNT) with the record unchanged.
  HRESULT mhGetSqlCredentials();
  // True when the record's SQL user name and password are the vault's. Both fields are
  // empty afterwards, whatever the answer. For a peer on the network the check takes a
  // turn of the vault's SQL login first, without waiting: a try whose turn is not due
  // now is answered false unchecked.
  bool mhVerifySqlCredentials();

  // Stores a secret; a failure becomes CWinSocketException "Could not store private
  // data in the LSA." with the store's result code.
  void mvStorePrivateData(const std::string& name, const std::string& secret);

  // The peer's address as the throttle and the per-host bound key it (the IPv4 address,
  // or the /64 of an IPv6 one); empty without a peer on the network.
  std::string mzPeerKey() const;

  // The delay after repeated failed log-ins, for the password check this conversation
  // ran last (none: nothing happens), or the system's delay after that check's failure
  // when it is longer (mvNoteSystemFailDelay). May sleep: call it outside every lock.
  void mvThrottleLogin();
  // The same delay counted but not waited: the caller waits it (0: none), for a
  // conversation that waits without a thread.
  DWORD mdwTakeLoginDelay();
  // The longest system delay after a failed check that is waited (a PAM stack may ask
  // for more: each such wait holds the conversation's place for its time).
  static constexpr DWORD kLongestSystemFailDelayMs = 2 * LoginThrottle::kDelayMs;
  // A conversation that waits for its turn without a thread: with it on, a check whose
  // turn lies ahead takes the turn and throws TurnAhead with the wait instead of waiting
  // (mbTakeCheckTurn); the same check run again on this object once the wait is over
  // uses that turn. Off by default; not copied by mvCopyFrom.
  struct TurnAhead {
    DWORD waitMs;
  };
  void mvPauseForTurns(bool on) { pauseForTurns_ = on; }
  // The lock that a wait for a password check's turn (mbTakeCheckTurn) lets go while it
  // waits and takes again afterwards: a handler that runs a kind's operation under its
  // lock names it here, so that no try waits for its turn under it. None by default;
  // not copied by mvCopyFrom.
  void mvReleaseWhileWaiting(std::unique_lock<std::mutex>* lock) { releasedWhileWaiting_ = lock; }

  // The user accounts of a domain group "DOMAIN\group" (a text without a backslash is
  // group\group), nested groups included, each to the sink, or with an empty sink into
  // the collected names and the user list text (WinGroupMembers.cpp). The sink is
  // taken over and gone when this returns. Fails with CWinSocketException.
  void mvGetWinGroupUsers(const std::string& groupText, WinMemberSink sink, const std::vector<std::string>* accounts,
                          const std::string* userName, const std::string* password, bool domainPrefix);
  // The names a group listing collected, the most recent first.
  const std::deque<std::string>& mvGetCollectedNames() const { return collectedNames_; }
  // A listed member: `name` at the head of the collected names, `listText` and a line
  // feed at the end of the user list text.
  void mvCollectMember(const std::string& name, const std::string& listText) {
    collectedNames_.push_front(name);
    userListText_ += listText;
    userListText_ += '\n';
  }

  // Set by the users-exist request before its filter runs.
  bool mbIncludeGroups = false;
  // Stop request of a users-exist filter; set from another thread while it runs.
  std::atomic<bool> mbCancel{false};

 protected:
  // Before the check of a password of `userName` for this conversation's peer: takes the
  // try's turn (LoginThrottle), waiting for it on the platform clock, with the lock named
  // by mvReleaseWhileWaiting let go meanwhile. False: the try is refused and its password
  // must not be checked (the kind answers E_KESH_LOGIN_FAILED and notes nothing). A
  // conversation without a peer on the network (no socket, or a peer without a host
  // address) is not held. `longestWaitMs` 0: a try is admitted only when its turn is due
  // now (for checks that run under a lock that cannot be let go).
  bool mbTakeCheckTurn(const std::string& userName, DWORD longestWaitMs = LoginThrottle::kDelayMs);
  // Ends the turn taken for the last check with its outcome (none: nothing happens).
  void mvEndCheckTurn(HRESULT result);
  // Remembers the outcome of a password check for mvThrottleLogin, and ends the turn
  // taken for it (a success gives the turn back).
  void mvNoteLoginAttempt(const std::string& userName, HRESULT result);
  // The system's own delay after the failed check just made (PAM's fail delay), which
  // the check did not sleep: waited as the delay after failures is (the longer of the
  // two), paused without a thread where the conversation may pause.
  void mvNoteSystemFailDelay(DWORD ms) { systemFailDelayMs_ = std::min(ms, kLongestSystemFailDelayMs); }

  std::shared_ptr<CryptSocket> socket_;
  std::string userListText_;
  LoginStruct record_;
  std::string vaultName_;
  std::deque<std::string> collectedNames_;

 private:
  std::optional<std::pair<std::string, HRESULT>> lastAttempt_;
  DWORD systemFailDelayMs_ = 0;
  std::optional<LoginThrottle::Turn> turn_;
  bool pauseForTurns_ = false;
  // The turn taken before a TurnAhead, and when it is due (plat::clock's monotonic ms).
  std::optional<LoginThrottle::Turn> aheadTurn_;
  uint64_t aheadDue_ = 0;
  std::unique_lock<std::mutex>* releasedWhileWaiting_ = nullptr;
};

// Walks a group's members for mvGetWinGroupUsers (WinGroupMembers.cpp): every user
// member to the sink (disabled ones left out) or, with an empty sink, into the
// connection's collected names (disabled ones too); member groups are walked the same
// way. With an account list, each of its accounts that is a direct member is reported
// first. The walk visits no group twice and is bounded in depth and member count.
void gvExpandWinGroupMembers(LoginConnection& connection, WinGroupObject& group, const WinMemberSink& sink,
                             const std::vector<std::string>* accounts, bool domainPrefix);

// The login kind that answers a log-in with user name and password, by the record's
// user name and the vault's connect type: kOwnUsers for "admin" (in any letter case)
// and for connect types with the own-user bit (kOwnUsersOrWindows when the Windows bit
// is set too: the Windows kind when the user is one of its accounts), kWindows,
// kLdap, or kBase when no kind is configured; kEmptyName for an empty user name
// (the request answers E_KESH_LOGIN_FAILED without asking a kind).
// Tests: runs after each log-in attempt that a kind notes (each password check, and the
// refusals of a kind that need none), on the checking thread, with the name as given and
// the outcome. Empty: nothing runs.
void gvSetLoginAttemptHook(std::function<void(const std::string& userName, HRESULT result)> hook);

enum class LoginKind { kEmptyName, kOwnUsers, kOwnUsersOrWindows, kWindows, kLdap, kBase };
LoginKind geChooseLoginKind(const std::string& userName, int32_t connectType);
