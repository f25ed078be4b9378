// The client of the log-in conversations: the requests that carry no file (log-in,
// connect type, user lists, adding users and changing passwords, the users-exist check,
// the vault's SQL login, the identification answer), as the server speaks them.
//
// Every request is one conversation: the plain request header on a new control socket
// (transfer mode 2, the vault in the header's vault field), the server's plain status
// word 0, then the request's units. The server ends the conversation after each of
// these requests, and so does the client.
//
// Units after the key exchange (CryptSocket client side on the control socket, current
// scheme unless options.useOldCrypt) are encrypted messages:
//   login record   the 1552-byte LoginStruct as one message;
//   data blob      int32 byte count as one message, then the bytes as one message
//                  (nothing when the count is 0); a text inside is an automation text;
//   list entry     int32 byte count as one message, then UTF-16LE text with its NUL as
//                  one message; a count of 0 ends the list.
// Status words stay plain on the control socket. Before the status word 0 that follows
// the client's record, a replicated vault first says S_ZLC_STARTED and an int32
// estimate in seconds while it fetches its users file; keep-waiting words are skipped.
//
//   100 GetConnectType   record plain out, record plain back (result, connect type)
//   102/107 SimpleConnect  exchange, record out, [replication], 0, record back;
//                        107: a data blob of three uint32 (format version, 2, server id)
//   103/200 GetUsers     exchange, record out, [replication], 0, record back, user list
//   104 AddUser          exchange, record out, [replication], 0, record back
//   106 UserExists       exchange, record out, [replication], 0, names blob out, record
//                        back, then (result not negative) a blob of the unknown names
//   259 GetSqlCredentials  exchange, record out (the caller's log-in), the handler's
//                        status word (E_ACCESSDENIED when the log-in fails), then (not
//                        negative) the record back with the SQL login
//   260 Identify         0, then the int32 identification value
//
// Each method returns the request's HRESULT: the client's own failure (socket, bad
// data), a negative status word, or else the result field of the server's record (0
// for Identify). last() holds what came back. Passwords are never put into last().text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <functional>

#include "CWinSocket.h"
#include "FileClient.h"
#include "LoginStruct.h"
#include "platform/Types.h"

namespace cvclient {

class LoginCipher;

inline constexpr int32_t kReplicationStartedWord = 0x00040001;  // S_ZLC_STARTED
// The largest list entry or data blob the client takes.
inline constexpr int32_t kMaxLoginUnit = 1 << 20;

struct LoginOutcome {
  HRESULT hr = 0;
  std::string text;                       // the failure's text; empty after success
  bool haveRecord = false;                // the server's record arrived
  LoginStruct record;                     // the server's record (a log-in's answer holds the SQL login)
  std::vector<std::string> users;         // GetUsers: the names
  std::vector<std::string> userDetails;   // GetUsers (200): each entry's second line
  std::vector<std::string> groups;        // GetUsers: the group records (system-account vaults)
  std::vector<std::string> unknownNames;  // UserExists: the names that are no user
  bool haveVaultInfo = false;             // SimpleConnect2: the blob had its three values
  uint32_t vaultFormatVersion = 0, vaultInfoTag = 0, serverId = 0;
  uint32_t identification = 0;  // Identify
  int32_t clientId = 0;         // RegisterForNotices: the id the server gave
  // WaitForNotice: the notice (vault, event, its two arguments, the poster's id)
  std::string noticeVault;
  int32_t noticeEvent = 0, noticeArgument1 = 0, noticeArgument2 = 0;
  int replicationNotices = 0;  // S_ZLC_STARTED seen before the status word
  int32_t replicationEstimate = 0;
  int statusWords = 0;          // UserExists2, GetWinUsersEx2: the E_ZLC_WAIT words before the 0
  int keepAlives = 0;           // GetGroups: the keep-alive records between the groups
  int32_t listingStatus = 0;    // the status the listing wrote (GetGroups: the first one)
  std::string answer;           // the listings' answer text
  std::string acceptedPackage;  // SinglePointConnect: the package of the exchange
  std::string serviceName;      // SinglePointConnect: the principal the server named
};

// A record for a user request: the user name and the vault's SQL login taken from a
// log-in's answer (SQL user name in the domain field, SQL password), nothing else.
LoginStruct gSqlLoginRecord(const std::string& userName, const LoginStruct& loginAnswer);
// Overwrites a text that held a password, then empties it.
void gvWipeText(std::string& text);
// The text of a names blob (UserExists): the names joined by line feeds, as an
// automation text.
std::vector<uint8_t> gaNamesBlob(const std::vector<std::string>& names);
// The names of an answer text: split at line feeds, empty pieces dropped.
std::vector<std::string> gaSplitNames(const std::string& text);

class LoginClient {
 public:
  explicit LoginClient(ClientOptions options) : options_(std::move(options)) {}
  LoginClient(const LoginClient&) = delete;
  LoginClient& operator=(const LoginClient&) = delete;

  const ClientOptions& options() const { return options_; }
  const LoginOutcome& last() const { return last_; }

  HRESULT Identify(const std::string& vault);        // 260
  HRESULT GetConnectType(const std::string& vault);  // 100
  // 102, or 107 with the vault information after the record.
  HRESULT SimpleConnect(const std::string& vault, const std::string& user, const std::string& password,
                        bool withVaultInfo);
  // 103, or 200 (entries with a second line); the record carries the SQL login.
  HRESULT GetUsers(const std::string& vault, const LoginStruct& request, bool extended);
  // 104: adds `user` or sets its password. The acting user ("Admin", or the user itself
  // with its current password) goes into the record's domain and SQL password fields.
  HRESULT AddUser(const std::string& vault, const std::string& user, const std::string& password,
                  const std::string& actingUser, const std::string& actingPassword);
  // 106: which of `names` are no user; the record carries the SQL login.
  HRESULT UserExists(const std::string& vault, const LoginStruct& request, const std::vector<std::string>& names);
  // 256 (system-account vaults): the same in parallel on the server, which sends
  // E_ZLC_WAIT while it checks
  // (counted in last().statusWords); allowed groups come back as "*" and the group.
  // `transfer` names the request for a cancel (258); `whileWaiting` runs once the first
  // E_ZLC_WAIT arrived.
  HRESULT UserExists2(const std::string& vault, const LoginStruct& request, const std::vector<std::string>& names,
                      const GUID& transfer, const std::function<void()>& whileWaiting = {});
  // 258: stops the users-exist check of the request `transfer`.
  HRESULT CancelOperation(const std::string& vault, const GUID& transfer);
  // The system-account listings with a token exchange (the caller's Kerberos
  // credentials, `package` accepted): 251 (texts: search), 252 (account), 253 (group),
  // 254 (search, extra). The listing's status in last().listingStatus, its answer text
  // in last().answer; the record's result is returned.
  HRESULT WindowsListing(int32_t operation, const std::string& vault, const LoginStruct& request,
                         const std::vector<std::string>& texts, const std::string& package);
  // 255 (texts: first, names) and 257 (account, property mapping): no token exchange;
  // the record's user name and password must log in to the vault.
  HRESULT WindowsRecord(int32_t operation, const std::string& vault, const LoginStruct& request,
                        const std::vector<std::string>& texts);
  // 250: the groups of the directory (last().groups) named like `group` (empty: all),
  // after a token exchange.
  HRESULT GetGroups(const std::string& vault, const std::string& group, const std::string& package);
  // 201: the full name of the record's user (last().answer; empty when none).
  HRESULT GetUserFullName(const std::string& vault, const LoginStruct& request);
  // 259: the vault's SQL login in last().record, for a user that logs in to the vault
  // with the password.
  HRESULT GetSqlCredentials(const std::string& vault, const std::string& user, const std::string& password);

  // 101, or 108 with the vault information: a log-in by a token exchange with the
  // caller's own Kerberos credentials ($KRB5CCNAME). The server offers its packages and
  // `package` ("Kerberos", "Negotiate") is accepted; with `expectServiceName` the server
  // names its principal first (its EnableKerberosSupport setting). The record carries
  // `user` as the name the server sees first.
  HRESULT SinglePointConnect(const std::string& vault, const std::string& user, const std::string& package,
                             bool withVaultInfo, bool expectServiceName = true);

  // Notices (plain 536-byte messages, no key exchange). 109: registers this client's
  // connection, which stays open, for the event of the vault (-1 in an argument:
  // any); the id in last().clientId. WaitForNotice then reads the next
  // notice on it (S_FALSE when none came in time). 115: posts an event for the vault's
  // registered clients (poster 0: none; else the poster's own id, which is not told).
  HRESULT RegisterForNotices(const std::string& vault, int32_t event, int32_t argument1, int32_t argument2);
  HRESULT WaitForNotice(int timeoutSeconds);
  HRESULT PostNotice(const std::string& vault, int32_t event, int32_t argument1, int32_t argument2, int32_t poster = 0);

  // Tests: after a successful request its control socket stays open (until the next
  // request or the client's end), so that a caller sees when the server ends the
  // conversation; its handle (INVALID_SOCKET when closed).
  void mvSetKeepSockets(bool keep) { keepSockets_ = keep; }
  SOCKET mhControlHandle() const { return control_.miGetHandle(); }

 private:
  void mvOpen(int32_t operation, const std::string& vault, const GUID* transfer = nullptr);
  // Opens a user request: its status word, the key exchange on `cipher`, the `texts` as
  // data blobs, the record, and the status word that follows the record. Failures are
  // thrown. `transfer` names the request (a new identifier when null).
  void mvStartUserRequest(int32_t operation, const std::string& vault, LoginCipher& cipher, const LoginStruct& request,
                          const std::vector<std::string>& texts = {}, const GUID* transfer = nullptr);
  int32_t miReadWord();
  // The status word after the client's record, past the replication notices.
  int32_t miReadAfterRecord();
  void mvSendRecord(CWinSocket& socket, const LoginStruct& record);
  void mvRecvRecord(CWinSocket& socket);
  std::vector<uint8_t> maRecvBlob(CWinSocket& socket);
  void mvSendBlob(CWinSocket& socket, const std::vector<uint8_t>& bytes);
  HRESULT mhFinish(HRESULT hr, const std::string& text);
  // The token exchange after the server's int32 8 (see SinglePointConnect); true when
  // the server completed its side.
  bool mvRunTokenExchange(CWinSocket& cipher, const std::string& package, bool expectServiceName);
  // After a listing failed in the first exchange the server starts a second one with
  // NTLM; this client has no NTLM credentials and declines it.
  void mvDeclineSecondExchange(CWinSocket& cipher);
  std::string mzReadAnswerText(CWinSocket& cipher);
  void mvReadVaultInfo(CWinSocket& cipher);

  ClientOptions options_;
  LoginOutcome last_;
  CWinSocket control_;
  bool keepSockets_ = false;
};

}  // namespace cvclient
