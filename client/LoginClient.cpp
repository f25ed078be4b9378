/*
 * Runs the client side of log-in, user-listing and notification requests, each as one conversation
 * on a single control socket. A request connects and sends its header through mvOpen, reads a
 * plain status word, and in most cases then attaches an encrypting socket to the same handle for
 * the records that follow. Plain words and encrypted units share that one byte stream, so reads
 * and writes must keep their order, or both ends lose step. Answers collect in last_, which the
 * requests reset at their start; WaitForNotice alone adds to what is there. Helpers throw on
 * failure, and the request turns that into a result through mhFinish, which also decides whether
 * the socket closes.
 */
#include "LoginClient.h"
#include "TokenExchange.h"

#include <string.h>  // explicit_bzero

#include <memory>
#include <stdexcept>

#include <sys/socket.h>
#include "Blob.h"

#include "CHeader.h"
#include "CWinSocketException.h"
#include "CryptSocket.h"
#include "FrameHelpers.h"
#include "NotificationConnection.h"
#include "Operations.h"
#include "SecMech.h"
#include "platform/Bytes.h"
#include "platform/Com.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace cvclient {

// The encrypting socket of a log-in conversation on the control socket's handle, which
// it borrows and never closes.
class LoginCipher {
 public:
  explicit LoginCipher(const ClientOptions& o) : socket_(o.useOldCrypt, o.aesKeyBits) {}
  // This body runs before the destructor of socket_, which therefore no longer holds the handle
  // that control_ owns. When a request throws, this happens before mhFinish closes the socket; on
  // a normal return it happens after mhFinish.
  ~LoginCipher() { socket_.mvSetHandle(INVALID_SOCKET); }
  LoginCipher(const LoginCipher&) = delete;
  LoginCipher& operator=(const LoginCipher&) = delete;
  // Attaching is separate from construction because each request gets its handle from mvOpen,
  // which can come after the cipher object has been made.
  void mvAttach(SOCKET handle) { socket_.mvSetHandle(handle); }
  CryptSocket& operator*() { return socket_; }

 private:
  CryptSocket socket_;
};

namespace {

// A negative status word: ends the request and the conversation.
struct ServerFailure {
  // Throw it with a negative value only: the guard passes hr on unchanged, and mhFinish closes the
  // socket and sets a text on the strength of the sign.
  HRESULT hr;
};
// Data from the server that does not fit its unit.
struct BadAnswer {
  // The guard reports it as kBadData together with this text.
  std::string text;
};

constexpr HRESULT kBadData = NTE_BAD_DATA;

// The encrypting socket of one log-in conversation, on the control socket's handle
// (which it borrows, never closes).
int32_t readInt(CWinSocket& s, int timeout) { return frames::readInt32(s, timeout, "LoginClient"); }
void writeInt(CWinSocket& s, int32_t v, int timeout) { frames::writeInt32(s, v, timeout, "LoginClient"); }

// UTF-16LE bytes to text, without the terminating NULs.
std::string fromUnits(const std::vector<uint8_t>& bytes) {
  // An odd last byte is dropped, so 5 bytes count as 4. The loop then removes whole zero units
  // from the end: 41 00 00 00 becomes 41 00. It steps by two bytes so that the zero high byte of a
  // real character is not cut off.
  size_t n = bytes.size() & ~size_t{1};
  while (n >= 2 && bytes[n - 1] == 0 && bytes[n - 2] == 0) n -= 2;
  return plat::fromUtf16le(bytes.data(), n);
}

}  // namespace

void gvWipeText(std::string& text) { plat::wipeSecret(text); }

// Builds a follow-up record from a log-in answer: the answer's Domain and SqlPassword texts go
// into the same fields of a fresh record under the given user name. Nothing else of the answer is
// carried over. The local copy of the password is wiped, while the returned record still holds it.
LoginStruct gSqlLoginRecord(const std::string& userName, const LoginStruct& loginAnswer) {
  LoginStruct r;
  r.mvSetText(LoginStruct::Field::UserName, userName);
  std::string user = loginAnswer.mzGetDomain();
  std::string password = loginAnswer.mzGetSqlPassword();
  r.mvSetText(LoginStruct::Field::Domain, user);
  r.mvSetText(LoginStruct::Field::SqlPassword, password);
  gvWipeText(password);
  return r;
}

// Joins the names with line feeds and writes them as one BSTR, so {"a", "b"} travels as "a\nb"
// with no separator at the end. A name must not contain a line feed itself, since it could not be
// told from two names. An empty list still produces a blob, holding an empty text.
std::vector<uint8_t> gaNamesBlob(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += '\n';
    text += names[i];
  }
  Blob b;
  b << asBstr(text);
  return std::vector<uint8_t>(b.mpGetData(), b.mpGetData() + b.miGetLength());
}

// Splits at line feeds and skips empty pieces, so "a\n\nb" gives "a" and "b", and an empty text
// gives an empty list. After the last piece, end equals the text size and start becomes one more,
// which ends the loop.
std::vector<std::string> gaSplitNames(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// ---- units ----

void LoginClient::mvOpen(int32_t operation, const std::string& vault, const GUID* transfer) {
  // A connection kept from an earlier request is dropped here, so a request never continues on
  // another's stream. This also ends a connection held open by RegisterForNotices.
  control_.mvCloseQuiet();
  gvConnectTo(control_, options_);
  CHeader h;
  h.mvSetOperation(operation);
  h.mvSetFlags(2);
  h.mvSetVault(vault);
  // Without a GUID from the caller the conversation gets a new one. UserExists2 and
  // CancelOperation pass the caller's, so that a cancel can name the check it is meant for.
  h.mvSetTransferGuid(transfer ? *transfer : plat::newGuid());
  gvSendFirstHeader(h, control_, options_.timeoutSeconds);
}

int32_t LoginClient::miReadWord() { return giReadStatusWord(control_, options_.timeoutSeconds); }

// Reads plain words until one is not a replication notice. Each notice is followed by an integer
// that must be consumed, or it would be taken for the next word: notice, 30, 0 returns 0 with one
// notice counted and an estimate of 30. Negative words are returned, not thrown, so the caller
// must test the result.
int32_t LoginClient::miReadAfterRecord() {
  for (;;) {
    const int32_t w = miReadWord();
    if (w != kReplicationStartedWord) return w;
    ++last_.replicationNotices;
    last_.replicationEstimate = readInt(control_, options_.timeoutSeconds);
  }
}

// The record has a fixed size and goes without a length prefix. The socket passed in decides
// whether it is encrypted: GetConnectType passes control_, the other requests their cipher.
void LoginClient::mvSendRecord(CWinSocket& socket, const LoginStruct& record) {
  socket.miWrite(record.mpGetData(), static_cast<int>(LoginStruct::kSize), options_.timeoutSeconds);
}

void LoginClient::mvRecvRecord(CWinSocket& socket) {
  socket.mvRead(last_.record.mpGetData(), static_cast<int>(LoginStruct::kSize), options_.timeoutSeconds);
  // Set after the read, so it stays false if the read throws.
  last_.haveRecord = true;
}

std::vector<uint8_t> LoginClient::maRecvBlob(CWinSocket& socket) {
  const int32_t n = readInt(socket, options_.timeoutSeconds);
  // The length is checked before it is used as a size, because a negative value cast to size_t
  // would ask for a huge allocation. Zero is valid and gives an empty block with no further read.
  if (n < 0 || n > kMaxLoginUnit) throw BadAnswer{"Invalid data block length received."};
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (n > 0) socket.mvRead(bytes.data(), n, options_.timeoutSeconds);
  return bytes;
}

// Counterpart of maRecvBlob: length first, then the bytes. An empty block still sends its zero
// length, which the receiver needs to stay in step.
void LoginClient::mvSendBlob(CWinSocket& socket, const std::vector<uint8_t>& bytes) {
  writeInt(socket, static_cast<int32_t>(bytes.size()), options_.timeoutSeconds);
  if (!bytes.empty()) socket.miWrite(bytes.data(), static_cast<int>(bytes.size()), options_.timeoutSeconds);
}

HRESULT LoginClient::mhFinish(HRESULT hr, const std::string& text) {
  if (!keepSockets_ || hr < 0) control_.mvCloseQuiet();
  last_.hr = hr;
  if (hr < 0) last_.text = text.empty() ? gzResultText(hr) : text;
  return hr;
}

// Runs a request body; every failure becomes the request's result.
#define CV_LOGIN_GUARD(...)                                                          \
  last_ = LoginOutcome{};                                                            \
  try {                                                                              \
    __VA_ARGS__                                                                      \
  } catch (const ServerFailure& f) {                                                 \
    return mhFinish(f.hr, {});                                                       \
  } catch (const BadAnswer& f) {                                                     \
    return mhFinish(kBadData, f.text);                                               \
  } catch (const CWinSocketException& e) {                                           \
    return mhFinish(e.mhGetCode() < 0 ? e.mhGetCode() : E_FAIL, e.mzGetErrorText()); \
  } catch (const std::bad_alloc&) {                                                  \
    return mhFinish(E_OUTOFMEMORY, "Out of memory.");                                \
  } catch (const std::runtime_error& e) {                                            \
    return mhFinish(kBadData, e.what());                                             \
  }

// ---- the requests ----

HRESULT LoginClient::Identify(const std::string& vault){CV_LOGIN_GUARD({
  mvOpen(Op_Identify, vault);
  const int32_t status = miReadWord();
  if (status < 0) throw ServerFailure{status};
  last_.identification = static_cast<uint32_t>(readInt(control_, options_.timeoutSeconds));
  return mhFinish(S_OK, {});
})}

// The status word only admits the request; the value returned is the result inside the record that
// comes back.
HRESULT LoginClient::GetConnectType(const std::string& vault){CV_LOGIN_GUARD({
  mvOpen(Op_GetConnectType, vault);
  const int32_t status = miReadWord();
  if (status < 0) throw ServerFailure{status};
  // No key exchange: the record goes and comes back plain.
  LoginStruct request;
  mvSendRecord(control_, request);
  mvRecvRecord(control_);
  return mhFinish(last_.record.mhGetResult(), {});
})}

// withVaultInfo selects the operation and also the extra read after the record, so the two must
// change together. The vault block is read before the record's result is looked at, even if that
// result is negative.
HRESULT LoginClient::SimpleConnect(const std::string& vault, const std::string& user, const std::string& password,
                                   bool withVaultInfo){CV_LOGIN_GUARD({
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::UserName, user);
  request.mvSetText(LoginStruct::Field::Password, password);
  LoginCipher cipher(options_);
  mvStartUserRequest(withVaultInfo ? Op_SimpleConnect2 : Op_SimpleConnect, vault, cipher, request);
  mvRecvRecord(*cipher);
  if (withVaultInfo) mvReadVaultInfo(*cipher);
  return mhFinish(last_.record.mhGetResult(), {});
})}

// Reads the result record, then length-prefixed UTF-16 entries until a length of 0. Groups go to
// last_.groups, other entries to last_.users.
HRESULT LoginClient::GetUsers(const std::string& vault, const LoginStruct& request, bool extended){CV_LOGIN_GUARD({
  LoginCipher cipher(options_);
  mvStartUserRequest(extended ? Op_GetUsersEx : Op_GetUsers, vault, cipher, request);
  mvRecvRecord(*cipher);
  const HRESULT result = last_.record.mhGetResult();
  // A refused request ends with the record.
  if (result < 0) return mhFinish(result, {});
  for (;;) {
    const int32_t n = readInt(*cipher, options_.timeoutSeconds);
    if (n == 0) break;
    // Lengths must be whole 16-bit units, and at least one unit is needed because bytes[0] and
    // bytes[1] are examined below.
    if (n < 2 || n > kMaxLoginUnit || n % 2 != 0)
      throw BadAnswer{"Invalid list entry length " + std::to_string(n) + " received."};
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    (*cipher).mvRead(bytes.data(), n, options_.timeoutSeconds);
    // A record that starts with a zero unit names a group (system-account vaults).
    if (bytes[0] == 0 && bytes[1] == 0) {
      // The marker unit is cut off before conversion: 00 00 41 00 gives the group "A".
      last_.groups.push_back(fromUnits(std::vector<uint8_t>(bytes.begin() + 2, bytes.end())));
      continue;
    }
    const std::string entry = fromUnits(bytes);
    const size_t lf = entry.find('\n');
    last_.users.push_back(entry.substr(0, lf));
    // Extended entries hold the name, a line feed and the details: "ab\ncd" gives user "ab" with
    // details "cd". An entry without a line feed still adds an empty string, which keeps
    // userDetails at the same indexes as users.
    if (extended) last_.userDetails.push_back(lf == std::string::npos ? std::string() : entry.substr(lf + 1));
  }
  return mhFinish(result, {});
})}

// One record carries two identities: UserName and Password describe the user to add, while Domain
// and SqlPassword hold the acting user's name and password.
HRESULT LoginClient::AddUser(const std::string& vault, const std::string& user, const std::string& password,
                             const std::string& actingUser, const std::string& actingPassword){CV_LOGIN_GUARD({
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::UserName, user);
  request.mvSetText(LoginStruct::Field::Password, password);
  request.mvSetText(LoginStruct::Field::Domain, actingUser);
  request.mvSetText(LoginStruct::Field::SqlPassword, actingPassword);
  LoginCipher cipher(options_);
  mvStartUserRequest(Op_AddUser, vault, cipher, request);
  mvRecvRecord(*cipher);
  return mhFinish(last_.record.mhGetResult(), {});
})}

// The names follow the record as a separate block, sent once the ready word has arrived. The
// answer text is read only when the record's result is not negative, and is split back into single
// names.
HRESULT LoginClient::UserExists(const std::string& vault, const LoginStruct& request,
                                const std::vector<std::string>& names) {
  CV_LOGIN_GUARD({
    LoginCipher cipher(options_);
    mvStartUserRequest(Op_UserExists, vault, cipher, request);
    mvSendBlob(*cipher, gaNamesBlob(names));
    mvRecvRecord(*cipher);
    const HRESULT result = last_.record.mhGetResult();
    if (result < 0) return mhFinish(result, {});
    last_.unknownNames = gaSplitNames(mzReadAnswerText(*cipher));
    return mhFinish(result, {});
  })
}

// Shared opening of the requests that send a log-in record: header, plain status word, cipher
// set-up, optional texts, record, plain ready word. On return the cipher is attached and the next
// unit belongs to the caller. The cipher is passed in because it must outlive this call. A
// negative word in either place is thrown, so callers need the guard.
void LoginClient::mvStartUserRequest(int32_t operation, const std::string& vault, LoginCipher& cipher,
                                     const LoginStruct& request, const std::vector<std::string>& texts,
                                     const GUID* transfer) {
  mvOpen(operation, vault, transfer);
  const int32_t status = miReadWord();
  if (status < 0) throw ServerFailure{status};
  // The handle must be in place before mvInitClient, which works over it. Doing this after the
  // status word keeps that word out of the cipher's input.
  cipher.mvAttach(control_.miGetHandle());
  (*cipher).mvInitClient();
  // Each text is a block of its own and goes ahead of the record, in the order given.
  for (const std::string& text : texts) {
    Blob b;
    b << asBstr(text);
    mvSendBlob(*cipher, std::vector<uint8_t>(b.mpGetData(), b.mpGetData() + b.miGetLength()));
  }
  mvSendRecord(*cipher, request);
  // This word comes over control_, not through the cipher, although the conversation is already
  // encrypted.
  const int32_t ready = miReadAfterRecord();
  if (ready < 0) throw ServerFailure{ready};
}

// The result is the word read after the record, not the one inside the received record as in
// SimpleConnect. If that word is negative, no record is read.
HRESULT LoginClient::GetSqlCredentials(const std::string& vault, const std::string& user, const std::string& password) {
  CV_LOGIN_GUARD({
    mvOpen(Op_GetSqlCredentials, vault);
    const int32_t status = miReadWord();
    if (status < 0) throw ServerFailure{status};
    LoginCipher cipher(options_);
    cipher.mvAttach(control_.miGetHandle());
    (*cipher).mvInitClient();
    LoginStruct request;
    request.mvSetText(LoginStruct::Field::UserName, user);
    request.mvSetText(LoginStruct::Field::Password, password);
    mvSendRecord(*cipher, request);
    const int32_t result = miReadAfterRecord();
    if (result < 0) return mhFinish(result, {});
    mvRecvRecord(*cipher);
    return mhFinish(result, {});
  })
}

}  // namespace cvclient

namespace cvclient {

namespace {

// One request message of the notification requests, and the server's answer back in it.
HRESULT exchangeNotice(CWinSocket& socket, NotificationConnection& message, int timeoutSeconds) {
  message.mvSend(timeoutSeconds);
  message.mhRecv(timeoutSeconds);
  return message.mhGetResult();
}

}  // namespace

// A successful registration returns without mhFinish, so control_ stays open whatever keepSockets_
// says, ready for WaitForNotice. Failures do go through mhFinish and close it.
HRESULT LoginClient::RegisterForNotices(const std::string& vault, int32_t event, int32_t argument1, int32_t argument2) {
  last_ = LoginOutcome{};
  try {
    mvOpen(Op_BNAddClient, vault);
    const int32_t status = miReadWord();
    if (status < 0) return mhFinish(status, {});
    NotificationConnection message(&control_);
    message.mvSetVaultName(plat::utf8ToUtf16(vault));
    message.mvSetEvent(event);
    message.mvSetArgument1(argument1);
    message.mvSetArgument2(argument2);
    const HRESULT result = exchangeNotice(control_, message, options_.timeoutSeconds);
    last_.clientId = message.mlGetClientId();
    // A client id of 0 counts as failure even when the server's result is not negative; it is then
    // reported as E_FAIL.
    if (result < 0 || last_.clientId == 0) return mhFinish(result < 0 ? result : E_FAIL, {});
    last_.hr = S_OK;  // the connection stays open for the notices
    return S_OK;
  } catch (const CWinSocketException& e) {
    return mhFinish(e.mhGetCode() < 0 ? e.mhGetCode() : E_FAIL, e.mzGetErrorText());
  }
}

// Needs the connection left open by RegisterForNotices. last_ is not reset, so the client id from
// the registration stays available. S_FALSE means nothing arrived in time; the socket stays open
// and the call can be repeated.
HRESULT LoginClient::WaitForNotice(int timeoutSeconds) {
  try {
    const HRESULT waiting = control_.mhIsDataAvailable(timeoutSeconds);
    if (waiting == S_FALSE) return S_FALSE;
    if (waiting != S_OK) return mhFinish(waiting, {});
    NotificationConnection message(&control_);
    // The caller's timeout covers just the wait for a notice to begin; reading the message uses
    // the configured one.
    message.mhRecv(options_.timeoutSeconds);
    last_.noticeVault = plat::utf16ToUtf8(message.mzGetVaultName());
    last_.noticeEvent = message.mlGetEvent();
    last_.noticeArgument1 = message.mlGetArgument1();
    last_.noticeArgument2 = message.mlGetArgument2();
    return S_OK;
  } catch (const CWinSocketException& e) {
    return mhFinish(e.mhGetCode() < 0 ? e.mhGetCode() : E_FAIL, e.mzGetErrorText());
  }
}

// Uses a conversation of its own, with the poster's id in the client id field. Since mvOpen closes
// control_, posting through an object that is registered for notices ends that registration's
// connection.
HRESULT LoginClient::PostNotice(const std::string& vault, int32_t event, int32_t argument1, int32_t argument2,
                                int32_t poster) {
  last_ = LoginOutcome{};
  try {
    mvOpen(Op_BNAddEvent, vault);
    const int32_t status = miReadWord();
    if (status < 0) return mhFinish(status, {});
    NotificationConnection message(&control_);
    message.mvSetClientId(poster);
    message.mvSetVaultName(plat::utf8ToUtf16(vault));
    message.mvSetEvent(event);
    message.mvSetArgument1(argument1);
    message.mvSetArgument2(argument2);
    return mhFinish(exchangeNotice(control_, message, options_.timeoutSeconds), {});
  } catch (const CWinSocketException& e) {
    return mhFinish(e.mhGetCode() < 0 ? e.mhGetCode() : E_FAIL, e.mzGetErrorText());
  }
}

}  // namespace cvclient

namespace cvclient {

void LoginClient::mvReadVaultInfo(CWinSocket& cipher) {
  const std::vector<uint8_t> info = maRecvBlob(cipher);
  // The block is three little-endian 32-bit values at offsets 0, 4 and 8; leading bytes 02 01 00
  // 00 read as 258. An empty block is accepted and leaves haveVaultInfo false, while any other
  // size is refused.
  if (info.size() == 12) {
    last_.haveVaultInfo = true;
    last_.vaultFormatVersion = plat::loadLittleEndian<uint32_t>(info.data());
    last_.vaultInfoTag = plat::loadLittleEndian<uint32_t>(info.data() + 4);
    last_.serverId = plat::loadLittleEndian<uint32_t>(info.data() + 8);
  } else if (!info.empty()) {
    throw BadAnswer{"The vault information has " + std::to_string(info.size()) + " bytes instead of 12."};
  }
}

// There are two ways to fail: a runtime error from the exchange ends the request as bad data,
// whereas an exchange that merely does not complete returns false, with its message, if there is
// one, in last_.text. The caller decides what false means.
bool LoginClient::mvRunTokenExchange(CWinSocket& cipher, const std::string& package, bool expectServiceName) {
  TokenExchangeOutcome outcome;
  try {
    outcome = gRunTokenExchange(cipher, package, expectServiceName, options_.timeoutSeconds);
  } catch (const std::runtime_error& e) {
    throw BadAnswer{e.what()};
  }
  last_.acceptedPackage = outcome.acceptedPackage;
  last_.serviceName = outcome.serviceName;
  if (!outcome.error.empty()) last_.text = outcome.error;
  return outcome.complete;
}

HRESULT LoginClient::SinglePointConnect(const std::string& vault, const std::string& user, const std::string& package,
                                        bool withVaultInfo, bool expectServiceName) {
  CV_LOGIN_GUARD({
    LoginStruct request;
    request.mvSetText(LoginStruct::Field::UserName, user);
    LoginCipher cipher(options_);
    mvOpen(withVaultInfo ? Op_SinglePointConnect2 : Op_SinglePointConnect, vault);
    const int32_t status = miReadWord();
    if (status < 0) throw ServerFailure{status};
    cipher.mvAttach(control_.miGetHandle());
    (*cipher).mvInitClient();
    mvSendRecord(*cipher, request);
    // Next comes either the plain status word 0 (the server runs no exchange) or an
    // encrypted message: 8 starts the exchange, 0 is the answer of a kind without one.
    // (An encrypted message starting with four zero bytes would be taken for the word:
    // one chance in 2^32, and the request then fails with bad data.)
    uint8_t peek[4] = {};
    if ((*cipher).mhIsDataAvailable(options_.timeoutSeconds) != S_OK ||
        ::recv(control_.miGetHandle(), peek, 4, MSG_PEEK | MSG_WAITALL) != 4)
      throw BadAnswer{"The server ended the conversation after the record."};
    if (plat::loadLittleEndian<int32_t>(peek) != 0) {
      // The peek left its four bytes in the socket, so this read gets the encrypted message from
      // its start. When they were the plain 0, this branch is skipped and miReadAfterRecord below
      // reads them as the ready word.
      const int32_t start = readInt(*cipher, options_.timeoutSeconds);
      // The return value is not used: whether or not the exchange completed, the server's ready
      // word and record decide the result.
      if (start == 8) mvRunTokenExchange(*cipher, package, expectServiceName);
    }
    const int32_t ready = miReadAfterRecord();
    if (ready < 0) throw ServerFailure{ready};
    mvRecvRecord(*cipher);
    if (withVaultInfo) mvReadVaultInfo(*cipher);
    return mhFinish(last_.record.mhGetResult(), {});
  })
}

// Sent in place of a second token exchange once the listing status is negative. It does not end
// the conversation: WindowsListing goes on to read the record and text.
void LoginClient::mvDeclineSecondExchange(CWinSocket& cipher) {
  writeInt(cipher, kSecLogonDenied, options_.timeoutSeconds);
}

// Unpacks a length-prefixed block holding one BSTR. A block of length 0 has no BSTR inside, so it
// gives an empty text without being parsed.
std::string LoginClient::mzReadAnswerText(CWinSocket& cipher) {
  const std::vector<uint8_t> answer = maRecvBlob(cipher);
  std::string text;
  if (!answer.empty()) {
    Blob b;
    b.mvWrite(answer.data(), static_cast<uint32_t>(answer.size()));
    // Goes back to the first byte, since the same blob was just written and is now read.
    b.mvSetPosition(0);
    b >> asBstr(text);
  }
  return text;
}

// Like UserExists, but with wait words through the cipher before the record, and under a GUID
// chosen by the caller so that the check can be named in a cancel.
HRESULT LoginClient::UserExists2(const std::string& vault, const LoginStruct& request,
                                 const std::vector<std::string>& names, const GUID& transfer,
                                 const std::function<void()>& whileWaiting){CV_LOGIN_GUARD({
  LoginCipher cipher(options_);
  mvStartUserRequest(Op_UserExists2, vault, cipher, request, {}, &transfer);
  mvSendBlob(*cipher, gaNamesBlob(names));
  // E_ZLC_WAIT while the server checks, then 0 (system-account vaults).
  for (;;) {
    const int32_t word = readInt(*cipher, options_.timeoutSeconds);
    if (word == 0) break;
    if (word != E_ZLC_WAIT) throw BadAnswer{"Unexpected status " + std::to_string(word) + " during the check."};
    // The callback runs once, at the first wait word, and not at all if 0 comes first: wait, wait,
    // 0 gives statusWords 2 and one call. It runs between two reads on this thread, so reading
    // pauses until it returns.
    if (++last_.statusWords == 1 && whileWaiting) whileWaiting();
  }
  mvRecvRecord(*cipher);
  const HRESULT result = last_.record.mhGetResult();
  if (result < 0) return mhFinish(result, {});
  last_.unknownNames = gaSplitNames(mzReadAnswerText(*cipher));
  return mhFinish(result, {});
})}

// Call this on a different LoginClient from the one running the check, because mvOpen would close
// that conversation's socket. The answer is a single plain word, and a positive one is reported as
// S_OK.
HRESULT LoginClient::CancelOperation(const std::string& vault, const GUID& transfer){CV_LOGIN_GUARD({
  mvOpen(Op_CancelOperation, vault, &transfer);
  const int32_t status = miReadWord();
  return mhFinish(status < 0 ? status : S_OK, {});
})}

// Here the token exchange is mandatory, unlike in SinglePointConnect: a start word other than 8 is
// an error. If the exchange does not complete, the listing status is skipped and the record and
// text are read directly. The return value comes from the record, while listingStatus is kept
// separately.
HRESULT LoginClient::WindowsListing(int32_t operation, const std::string& vault, const LoginStruct& request,
                                    const std::vector<std::string>& texts, const std::string& package){CV_LOGIN_GUARD({
  const int t = options_.timeoutSeconds;
  LoginCipher cipher(options_);
  mvStartUserRequest(operation, vault, cipher, request, texts);
  const int32_t start = readInt(*cipher, t);
  if (start != 8) throw BadAnswer{"The server did not start the token exchange."};
  if (mvRunTokenExchange(*cipher, package, true)) {
    // Wait words are read for this operation alone. With another one, the loop would swallow a
    // listing status of 0 or reject a different value.
    if (operation == Op_GetWinUsersEx2) {
      for (;;) {
        const int32_t word = readInt(*cipher, t);
        if (word == 0) break;
        if (word != E_ZLC_WAIT) throw BadAnswer{"Unexpected status " + std::to_string(word) + " during the search."};
        ++last_.statusWords;
      }
    }
    last_.listingStatus = readInt(*cipher, t);
    if (last_.listingStatus < 0) mvDeclineSecondExchange(*cipher);
  }
  mvRecvRecord(*cipher);
  last_.answer = mzReadAnswerText(*cipher);
  return mhFinish(last_.record.mhGetResult(), {});
})}

// The variant without a token exchange. The answer text is read only after a result that is not
// negative.
HRESULT LoginClient::WindowsRecord(int32_t operation, const std::string& vault, const LoginStruct& request,
                                   const std::vector<std::string>& texts){CV_LOGIN_GUARD({
  LoginCipher cipher(options_);
  mvStartUserRequest(operation, vault, cipher, request, texts);
  mvRecvRecord(*cipher);
  const HRESULT result = last_.record.mhGetResult();
  if (result >= 0) last_.answer = mzReadAnswerText(*cipher);
  return mhFinish(result, {});
})}

// Does not use mvStartUserRequest, because the group name goes out as a block where that helper
// would send a log-in record. No record comes back either, so the result is built from the status
// words and from reaching the end of the stream.
HRESULT LoginClient::GetGroups(const std::string& vault, const std::string& group,
                               const std::string& package){CV_LOGIN_GUARD({
  const int t = options_.timeoutSeconds;
  LoginCipher cipher(options_);
  mvOpen(Op_GetGroups, vault);
  const int32_t status = miReadWord();
  if (status < 0) throw ServerFailure{status};
  cipher.mvAttach(control_.miGetHandle());
  (*cipher).mvInitClient();
  Blob b;
  b << asBstr(group);
  mvSendBlob(*cipher, std::vector<uint8_t>(b.mpGetData(), b.mpGetData() + b.miGetLength()));
  const int32_t ready = miReadAfterRecord();
  if (ready < 0) throw ServerFailure{ready};
  const int32_t start = readInt(*cipher, t);
  if (start != 8) throw BadAnswer{"The server did not start the token exchange."};
  if (!mvRunTokenExchange(*cipher, package, true)) return mhFinish(E_FAIL, last_.text);
  last_.listingStatus = readInt(*cipher, t);
  if (last_.listingStatus < 0) {
    mvDeclineSecondExchange(*cipher);
    return mhFinish(last_.listingStatus, {});
  }
  // The stream: groups, keep-alives (-1), the end (0).
  for (;;) {
    const int32_t n = readInt(*cipher, t);
    if (n == 0) break;
    // Tested before the range check, which would reject -1 as too short.
    if (n == -1) {
      ++last_.keepAlives;
      continue;
    }
    // The minimum is one 16-bit unit of name plus the two closing bytes removed below: 41 00 00 00
    // gives "A".
    if (n < 4 || n > kMaxLoginUnit || n % 2 != 0)
      throw BadAnswer{"Invalid group record length " + std::to_string(n) + " received."};
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    (*cipher).mvRead(bytes.data(), n, t);
    last_.groups.push_back(fromUnits(std::vector<uint8_t>(bytes.begin(), bytes.end() - 2)));
  }
  return mhFinish(S_OK, {});
})}

// The name arrives as a length and bare UTF-16 bytes, not as a BSTR in a block, so
// mzReadAnswerText does not fit here. A length of 0 leaves last_.answer empty and still counts as
// success.
HRESULT LoginClient::GetUserFullName(const std::string& vault, const LoginStruct& request) {
  CV_LOGIN_GUARD({
    LoginCipher cipher(options_);
    mvStartUserRequest(Op_GetUserFullName, vault, cipher, request);
    mvRecvRecord(*cipher);
    const HRESULT result = last_.record.mhGetResult();
    if (result < 0) return mhFinish(result, {});
    const int32_t n = readInt(*cipher, options_.timeoutSeconds);
    if (n != 0) {
      if (n < 2 || n > kMaxLoginUnit || n % 2 != 0) throw BadAnswer{"Invalid text length " + std::to_string(n) + "."};
      std::vector<uint8_t> bytes(static_cast<size_t>(n));
      (*cipher).mvRead(bytes.data(), n, options_.timeoutSeconds);
      last_.answer = fromUnits(bytes);
    }
    return mhFinish(result, {});
  })
}

}  // namespace cvclient
