/*
 * Runs the client side of a control connection: one encrypted socket on which commands follow each
 * other, each a header, an accept word, an argument blob, a result word and usually a reply blob.
 * mhOpen has to succeed first; after that the public calls pass through mhGuarded, which turns
 * exceptions into an HRESULT with a text and drops the socket when the place in the stream is
 * lost. mbStart and mhFinishCommand are the two halves of a plain command, while log-in, analysis,
 * checks and the replicated users' update hold longer conversations built from the same word and
 * blob helpers. The parsing functions work on bytes already received and do not touch the socket.
 */
#include "ControlClient.h"
#include "TokenExchange.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <new>
#include <stdexcept>

#include "Blob.h"
#include "BlobBytes.h"
#include "CHeader.h"
#include "CWinSocketException.h"
#include "ControlArguments.h"
#include "ControlCommandTable.h"
#include "CryptSocket.h"
#include "LoginClient.h"
#include "LoginStruct.h"
#include "Operations.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace cvclient {

// A failure of the client's own. `close`: the stream may have lost its framing.
struct ControlClient::Failure {
  // Returned to the caller unchanged by mhGuarded, so it has to be negative to read as a failure.
  HRESULT hr;
  // May be empty; mhGuarded then falls back on the general text for hr.
  std::string text;
  bool close;
};

namespace {

// The result for replies that arrived but break the protocol, as opposed to socket errors and to
// refusals by the server.
constexpr HRESULT kBadData = NTE_BAD_DATA;
// The fixed part of an entry: 4 bytes of size, 16 of time, 4 of code, 4 of level and three text
// sizes of 4 bytes, 40 in all.
constexpr size_t kEventHeadSize = 40;
// Keeps the low 31 bits of a text size; the top bit is not part of the byte count.
constexpr uint32_t kTextSizeMask = 0x7fffffffu;
// Five 32-bit numbers, as gParseAnalyzeResult reads them.
constexpr int kAnalyzeRecordSize = 20;

// The pieces of a list joined by a separator; empty pieces are dropped.
std::vector<std::string> splitList(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  // With equality allowed, a text that ends in the separator gets one last round, whose empty
  // piece is dropped. For "a|b|" and '|' the pieces are "a" and "b"; the empty text gives no
  // pieces.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Names and values of the install and property calls: two newline-joined texts.
bool joinPairs(const std::vector<std::pair<std::string, std::string>>& pairs, std::string& names, std::string& values) {
  // Both lists grow together, so line i of the names belongs to line i of the values. An empty
  // value is kept as an empty line: {A,1},{B,} becomes "A\nB" and "1\n". An empty name is refused.
  std::vector<std::string> n, v;
  for (const auto& [name, value] : pairs) {
    if (name.empty()) return false;
    n.push_back(name);
    v.push_back(value);
  }
  // On false the two outputs may be partly filled, so callers must not send them.
  return gbJoinList(n, '\n', names) && gbJoinList(v, '\n', values);
}

}  // namespace

// Clears the password's characters before the string gives its memory back.
SqlInfo::~SqlInfo() { gvWipeText(password); }

// ---- reply layouts ----

bool gbParseEventLog(const uint8_t* data, size_t size, std::vector<EventLogEntry>& entries, std::string& problem) {
  // The reply is a 32-bit byte count followed by entries laid end to end. When a later entry is
  // bad, the ones before it stay in the vector, so the return value must be looked at first.
  entries.clear();
  if (size < 4) {
    problem = "The event log reply has no size.";
    return false;
  }
  const uint32_t total = plat::loadLittleEndian<uint32_t>(data);
  // The count leaves out its own 4 bytes: a reply of 100 bytes must announce 96. The subtraction
  // cannot wrap, as sizes below 4 were turned away above.
  if (total != size - 4) {
    problem = "The event log reply announces " + std::to_string(total) + " bytes of entries but holds " +
              std::to_string(size - 4) + ".";
    return false;
  }
  size_t at = 4;
  while (at < size) {
    const size_t left = size - at;
    const uint8_t* e = data + at;
    // Has to come before the loads below, which reach up to 40 bytes into the entry while as
    // little as one byte may be left.
    if (left < kEventHeadSize) {
      problem = "An event log entry is cut short.";
      return false;
    }
    const uint32_t entrySize = plat::loadLittleEndian<uint32_t>(e);
    // Held in 64 bits so that the sum below cannot wrap: three sizes of up to 2^31-1 would
    // overflow 32 bits and could then match a small entry size by chance.
    const uint64_t sizes[3] = {plat::loadLittleEndian<uint32_t>(e + 28) & kTextSizeMask,
                               plat::loadLittleEndian<uint32_t>(e + 32) & kTextSizeMask,
                               plat::loadLittleEndian<uint32_t>(e + 36) & kTextSizeMask};
    // The lower bound makes the loop advance on each round, the upper one keeps the texts inside
    // the buffer, and the sum ties the two together. Texts of 10, 0 and 6 bytes need an entry size
    // of exactly 56.
    if (entrySize < kEventHeadSize || entrySize > left ||
        kEventHeadSize + sizes[0] + sizes[1] + sizes[2] != entrySize) {
      problem = "An event log entry's size (" + std::to_string(entrySize) + ") does not match its texts.";
      return false;
    }
    // The texts are UTF-16, two bytes to a unit.
    if (sizes[0] % 2 != 0 || sizes[1] % 2 != 0 || sizes[2] % 2 != 0) {
      problem = "An event log entry's text has an odd byte count.";
      return false;
    }
    EventLogEntry entry;
    // The wire order is that of SYSTEMTIME, with the day of the week ahead of the day of the
    // month. Loading field by field fixes the byte order and asks no alignment of the buffer.
    WORD* fields[8] = {&entry.time.wYear, &entry.time.wMonth,  &entry.time.wDayOfWeek, &entry.time.wDay,
                       &entry.time.wHour, &entry.time.wMinute, &entry.time.wSecond,    &entry.time.wMilliseconds};
    for (int i = 0; i < 8; ++i) *fields[i] = plat::loadLittleEndian<uint16_t>(e + 4 + 2 * i);
    entry.code = plat::loadLittleEndian<int32_t>(e + 20);
    entry.level = plat::loadLittleEndian<uint32_t>(e + 24);
    const uint8_t* text = e + kEventHeadSize;
    // The three texts follow the head without gaps or terminators; only their byte sizes tell
    // where one ends and the next begins.
    entry.source = plat::fromUtf16le(text, sizes[0]);
    text += sizes[0];
    entry.routine = plat::fromUtf16le(text, sizes[1]);
    text += sizes[1];
    entry.message = plat::fromUtf16le(text, sizes[2]);
    entries.push_back(std::move(entry));
    at += entrySize;
  }
  return true;
}

// The chain of reads below is the wire layout, so its order must not change. A read past the end
// throws, which becomes false with a problem text; w may then be partly filled.
bool gbParseWorkData(const uint8_t* data, size_t size, WorkData& w, std::string& problem) {
  try {
    Blob b = blobOf(std::vector<uint8_t>(data, data + size));
    b >> w.title >> w.secondText >> w.state >> w.flags >> w.reserved >> w.status >> w.progress >> w.message >>
        w.number >> w.ownText;
    return true;
  } catch (const std::exception&) {
    problem = "The work data reply is cut short.";
    return false;
  }
}

bool gbParseWorkIds(const uint8_t* data, size_t size, std::vector<int32_t>& ids, std::string& problem) {
  ids.clear();
  // An empty reply is valid and means no works; 12 bytes give three ids.
  if (size % 4 != 0) {
    problem = "The work list has " + std::to_string(size) + " bytes, not a multiple of 4.";
    return false;
  }
  for (size_t i = 0; i < size; i += 4) ids.push_back(plat::loadLittleEndian<int32_t>(data + i));
  return true;
}

// The text is read in the blob's own string form here, whereas gbParseTestReplication reads its
// text through asBstr; the two forms must not be swapped.
bool gbParseMsgBoxQuestion(const uint8_t* data, size_t size, std::string& text, int32_t& type, std::string& problem) {
  try {
    Blob b = blobOf(std::vector<uint8_t>(data, data + size));
    b >> text >> type;
    return true;
  } catch (const std::exception&) {
    problem = "The question of the work is cut short.";
    return false;
  }
}

// The test's outcome is stored only once both fields have been read, so a short reply leaves the
// caller's value of test as it was.
bool gbParseTestReplication(const uint8_t* data, size_t size, HRESULT& test, std::string& text, std::string& problem) {
  try {
    Blob b = blobOf(std::vector<uint8_t>(data, data + size));
    int32_t result = 0;
    b >> result >> asBstr(text);
    test = result;
    return true;
  } catch (const std::exception&) {
    problem = "The replication test's reply is cut short.";
    return false;
  }
}

// Does no size check: the caller must pass at least 20 readable bytes, as mhAnalyze does with its
// fixed buffer.
ZLAnalyzeResult gParseAnalyzeResult(const uint8_t* d) {
  return ZLAnalyzeResult{plat::loadLittleEndian<int32_t>(d), plat::loadLittleEndian<int32_t>(d + 4),
                         plat::loadLittleEndian<int32_t>(d + 8), plat::loadLittleEndian<int32_t>(d + 12),
                         plat::loadLittleEndian<int32_t>(d + 16)};
}

// Layout: done, total, text size n, n bytes of UTF-16 text, status. The fixed parts take 16 bytes,
// so a text of 10 bytes makes a record of 26 with its status at offset 22.
bool gbParseCheckRecord(const uint8_t* d, size_t size, CheckRecord& record, std::string& problem) {
  if (size < 16) {
    problem = "The status record is cut short.";
    return false;
  }
  record.done = plat::loadLittleEndian<int32_t>(d);
  record.total = plat::loadLittleEndian<int32_t>(d + 4);
  const int32_t n = plat::loadLittleEndian<int32_t>(d + 8);
  // The sign is tested before the cast to size_t, which would turn a negative n into a huge
  // number. The exact size match is what makes the two reads below stay inside the record.
  if (n < 0 || n > kMaxCheckText || n % 2 != 0 || static_cast<size_t>(n) + 16 != size) {
    problem =
        "The status record announced a text of " + std::to_string(n) + " bytes in " + std::to_string(size) + " bytes.";
    return false;
  }
  record.text = plat::utf16ToUtf8(plat::utf16leUnits(d + 12, static_cast<size_t>(n)));
  record.status = plat::loadLittleEndian<int32_t>(d + 12 + n);
  return true;
}

std::vector<uint8_t> gaTextsBlob(const std::vector<std::string>& texts) { return controlargs::gaEncodeTexts(texts); }

namespace {
std::vector<uint8_t> moveArchiveBlob(const std::string& vault, int32_t archive, const std::string& destination) {
  return controlargs::gaEncode(controlargs::MoveArchive{vault, archive, destination});
}
}  // namespace

// The reply's bytes are dropped; the result word alone tells how the move went. Through mhCommand
// it also sits out the server's wait words.
HRESULT ControlClient::mhMoveArchive(const std::string& vault, int32_t archive, const std::string& destination) {
  std::vector<uint8_t> reply;
  return mhCommand(Op_SCMoveArchive, moveArchiveBlob(vault, archive, destination), reply);
}

// Entries are not escaped, so one that contains the separator or a NUL is refused, since the
// receiver could not split it back. An empty list and a list of one empty entry both give the
// empty text. On false, joined holds the entries before the bad one.
bool gbJoinList(const std::vector<std::string>& entries, char separator, std::string& joined) {
  joined.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(separator) != std::string::npos || entries[i].find('\0') != std::string::npos) return false;
    if (i > 0) joined += separator;
    joined += entries[i];
  }
  return true;
}

// ---- the connection ----

ControlClient::ControlClient(ClientOptions options) : options_(std::move(options)) {}

// Drops the connection without telling the server; mhClose is the call that sends the close
// command first.
ControlClient::~ControlClient() { mvDrop(); }

bool ControlClient::mbIsOpen() const { return socket_ && socket_->mbIsOpen(); }

// May be called at any time and repeatedly, also with no socket. Afterwards mbIsOpen is false and
// mbStart refuses until mhOpen makes a new socket.
void ControlClient::mvDrop() {
  if (socket_) socket_->mvCloseQuiet();
  socket_.reset();
}

// The frame around a conversation. A negative result returned by the body is the server's own
// answer and keeps the connection; a broken conversation is thrown instead, and the handler
// decides whether the connection can go on. lastResult_ and lastText_ are set on both ways out.
HRESULT ControlClient::mhGuarded(const std::function<HRESULT()>& body) {
  lastText_.clear();
  HRESULT hr = S_OK;
  std::string text;
  bool close = false;
  try {
    hr = body();
    lastResult_ = hr;
    if (hr < 0) lastText_ = gzResultText(hr);
    return hr;
  } catch (const Failure& f) {
    hr = f.hr;
    text = f.text;
    close = f.close;
  } catch (const CWinSocketException& e) {
    // Callers test for hr < 0, so an error code of 0 or above would read as success; E_FAIL takes
    // its place.
    hr = e.mhGetCode() < 0 ? e.mhGetCode() : E_FAIL;
    text = e.mzGetErrorText();
    // After a socket error nobody knows how much of the current message has passed, so the next
    // word read could be the middle of an old one.
    close = true;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is a std::exception too, so this handler must stay ahead of the general one.
    hr = E_OUTOFMEMORY;
    text = "Out of memory.";
    // maRecvBlob allocates after it has read the length, so the announced bytes may still be
    // waiting in the stream.
    close = true;
  } catch (const std::exception& e) {
    // A blob that does not hold its fields; the reply was read whole.
    hr = kBadData;
    text = std::string("The server's reply does not hold its fields: ") + e.what() + ".";
  }
  if (close) mvDrop();
  lastResult_ = hr;
  // An empty text is allowed: mhUpdateReplicatedUsers throws one when the server's cause cannot be
  // read.
  lastText_ = text.empty() ? gzResultText(hr) : text;
  return hr;
}

// Uses socket_ without a check; mbStart or mhOpen has to have run first in the same conversation.
void ControlClient::mvReadExact(uint8_t* buffer, int n, int timeoutSeconds) {
  socket_->mvRead(buffer, n, timeoutSeconds);
}

// With skipWaits set, E_ZLC_WAIT words are swallowed and each one starts the time-out afresh. The
// limit is therefore on the silence between words and not on the whole wait.
int32_t ControlClient::miReadWord(int timeoutSeconds, bool skipWaits) {
  for (;;) {
    uint8_t b[4];
    mvReadExact(b, 4, timeoutSeconds);
    const int32_t w = plat::loadLittleEndian<int32_t>(b);
    if (!skipWaits || w != E_ZLC_WAIT) return w;
  }
}

void ControlClient::mvWriteWord(int32_t word) {
  uint8_t b[4];
  plat::storeLittleEndian<int32_t>(b, word);
  socket_->miWrite(b, 4, options_.timeoutSeconds);
}

void ControlClient::mvSendBlob(const std::vector<uint8_t>& bytes) {
  // The length goes out as a signed 32-bit word and miWrite takes an int, so a larger size could
  // not be expressed.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw Failure{E_INVALIDARG, "The argument is too large.", false};
  mvWriteWord(static_cast<int32_t>(bytes.size()));
  // An empty blob is the length word 0 alone; five bytes go out as the word 5 followed by the
  // bytes.
  if (!bytes.empty()) socket_->miWrite(bytes.data(), static_cast<int>(bytes.size()), options_.timeoutSeconds);
}

std::vector<uint8_t> ControlClient::maRecvBlob(int timeoutSeconds) {
  const int32_t n = miReadWord(timeoutSeconds, false);
  // Checked before the allocation, so that a bad length cannot ask for a huge buffer. The
  // connection is dropped as well, because without a valid length the start of the next message is
  // unknown.
  if (n < 0 || n > kMaxControlReply)
    throw Failure{kBadData, "The server announced a reply of " + std::to_string(n) + " bytes.", true};
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (n > 0) mvReadExact(bytes.data(), n, timeoutSeconds);
  return bytes;
}

// Order matters: connect, send the first header, read one word ahead of the key set-up, set up the
// keys, read a second word. A 0 in both places means the connection is ready for commands.
HRESULT ControlClient::mhOpen() {
  return mhGuarded([&]() -> HRESULT {
    // Calling this on an open client replaces the old connection, which is gone even if the new
    // one fails.
    mvDrop();
    socket_ = std::make_unique<CryptSocket>(options_.useOldCrypt, options_.aesKeyBits);
    gvConnectTo(*socket_, options_);
    CHeader h;
    h.mvSetOperation(Op_SCOpen);
    h.mvSetFlags(2);
    h.mvSetTransferGuid(plat::newGuid());
    gvSendFirstHeader(h, *socket_, options_.timeoutSeconds);
    // Plain: the server has no keys yet. A peer that answers text is not a server.
    uint8_t opening[4];
    mvReadExact(opening, 4, options_.timeoutSeconds);
    gvRefuseForeignPeer(*socket_, opening);
    const int32_t first = plat::loadLittleEndian<int32_t>(opening);
    if (first != 0) {
      // The plain return below counts as an ordinary answer for mhGuarded, which would keep the
      // socket; a half-opened connection has to be dropped here.
      mvDrop();
      if (first > 0) throw Failure{kBadData, "The server opened with the word " + std::to_string(first) + ".", true};
      // A negative word is the server's refusal and becomes the result; a positive one has no
      // meaning at this point and is treated as broken protocol.
      return first;
    }
    // Belongs between the two words: the first is sent before the server has keys, and the second
    // is read after the set-up.
    socket_->mvInitClient();
    const int32_t second = miReadWord(options_.timeoutSeconds, false);
    if (second != 0) {
      mvDrop();
      if (second > 0) throw Failure{kBadData, "The server opened with the word " + std::to_string(second) + ".", true};
      return second;
    }
    return S_OK;
  });
}

// Sends the header and reads the accept word. True means 0, and the arguments must follow; false
// means a negative refusal, left in hr for the caller to return, and nothing more may be sent for
// this command. A positive word throws.
bool ControlClient::mbStart(int32_t code, HRESULT& hr) {
  if (!mbIsOpen()) throw Failure{E_ZLC_SOCKET_CLOSED, "The control connection is not open.", false};
  CHeader h;
  h.mvSetOperation(code);
  h.mvSetFlags(2);
  h.mvSetTransferGuid(plat::newGuid());
  h.mvSendHeader(*socket_, options_.timeoutSeconds);
  const int32_t status = miReadWord(options_.timeoutSeconds, false);
  if (status > 0) throw Failure{kBadData, "The server accepted with the word " + std::to_string(status) + ".", true};
  hr = status;
  return status == 0;
}

// Second half of a plain command, to be called only after mbStart gave true. waitTimeout covers
// the wait for the result word, while the reply behind it comes under the ordinary time-out.
HRESULT ControlClient::mhFinishCommand(const std::vector<uint8_t>& args, std::vector<uint8_t>& reply, int waitTimeout,
                                       bool skipWaits) {
  reply.clear();
  mvSendBlob(args);
  const int32_t result = miReadWord(waitTimeout, skipWaits);
  // A negative result ends the conversation, so trying to read a blob here would wait for bytes
  // that do not come.
  if (result >= 0) reply = maRecvBlob(options_.timeoutSeconds);
  return result;
}

int ControlClient::miBridgeTimeout() const {
  // The server says E_ZLC_WAIT once a minute while it waits; two missed words are a dead peer.
  return options_.timeoutSeconds < 0 ? -1 : options_.timeoutSeconds + 120;
}

// The general call for commands with one argument blob and one reply, with wait words skipped.
// reply stays empty when the result is negative.
HRESULT ControlClient::mhCommand(int32_t code, const std::vector<uint8_t>& args, std::vector<uint8_t>& reply) {
  reply.clear();
  const ControlCommand* row = ControlCommandTable::find(code);
  // Such commands exchange further words in between, which the plain pattern below would misread
  // as result or reply. The refusal comes before anything is sent; a code without a row in the
  // table goes through.
  if (row && row->ownConversation) {
    lastText_ = "Command " + std::to_string(code) + " has a conversation of its own.";
    return E_INVALIDARG;
  }
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(code, hr)) return hr;
    return mhFinishCommand(args, reply, miBridgeTimeout(), true);
  });
}

// For commands whose arguments and answer are texts. Unlike mhCommand it keeps the ordinary
// time-out and does not skip wait words, so it suits commands that the server answers promptly.
HRESULT ControlClient::mhTextCommand(int32_t code, const std::vector<std::string>& args, std::string& text) {
  text.clear();
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(code, hr)) return hr;
    std::vector<uint8_t> reply;
    hr = mhFinishCommand(gaTextsBlob(args), reply, options_.timeoutSeconds, false);
    // An empty reply is a valid answer and leaves text empty; reading a text from it would throw.
    if (hr >= 0 && !reply.empty()) {
      Blob b = blobOf(reply);
      b >> asBstr(text);
    }
    return hr;
  });
}

// The socket is dropped whatever the server answers, so the result only tells how the farewell
// went. Without an open connection it is S_OK and nothing is sent.
HRESULT ControlClient::mhClose() {
  if (!mbIsOpen()) return S_OK;
  const HRESULT hr = mhGuarded([&]() -> HRESULT {
    HRESULT refused = S_OK;
    if (!mbStart(Op_SCClose, refused)) return refused;
    std::vector<uint8_t> reply;
    return mhFinishCommand({}, reply, options_.timeoutSeconds, false);
  });
  mvDrop();
  return hr;
}

// ---- log-in ----

HRESULT ControlClient::mhLogin(const std::string& user, const std::string& password, const std::string& domain,
                               bool ignoreRights, uint32_t& rights) {
  // Cleared first, so that a failed log-in leaves no rights behind. The conversation is: empty
  // argument blob, log-in record, two token exchanges if the user name is empty, result word, and
  // a reply that starts with the rights mask.
  rights = 0;
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(ignoreRights ? Op_SCLoginIgnoreRights : Op_SCLogin, hr)) return hr;
    // The command's argument blob is empty; the record goes out behind it without a length word,
    // as its size is fixed.
    mvSendBlob({});
    {
      LoginStruct record;
      record.mvSetText(LoginStruct::Field::UserName, user);
      record.mvSetText(LoginStruct::Field::Password, password);
      record.mvSetText(LoginStruct::Field::Domain, domain);
      socket_->miWrite(record.mpGetData(), static_cast<int>(LoginStruct::kSize), options_.timeoutSeconds);
      // Clears the copy of the password held in the record once it is sent. The caller's own
      // string is left for the caller to wipe.
      record.mvWipe();
    }
    if (user.empty()) {
      // The caller's own Kerberos ticket: one exchange for the right to attach vaults,
      // a 0 between, one for the right to create them.
      for (int right = 0; right < 2; ++right) {
        // The word 8 announces each exchange. The full run of words is 8, exchange, 0, 8,
        // exchange, and then the result read below.
        if (miReadWord(options_.timeoutSeconds, false) != 8)
          throw Failure{kBadData, "The server did not start the token exchange.", false};
        try {
          const TokenExchangeOutcome outcome = gRunTokenExchange(*socket_, "Negotiate", true, options_.timeoutSeconds);
          if (!outcome.error.empty()) lastText_ = outcome.error;
        } catch (const std::runtime_error& e) {
          // Rethrown as a Failure to keep the exchange's own message; the general handler in
          // mhGuarded would word it as a reply that does not hold its fields.
          throw Failure{kBadData, e.what(), false};
        }
        if (right == 0 && miReadWord(options_.timeoutSeconds, false) != 0)
          throw Failure{kBadData, "The server's answer between the two exchanges is not 0.", false};
      }
    }
    const int32_t result = miReadWord(options_.timeoutSeconds, false);
    if (result < 0) return result;
    const std::vector<uint8_t> reply = maRecvBlob(options_.timeoutSeconds);
    if (reply.size() < 4) throw Failure{kBadData, "The log-in's reply holds no rights mask.", false};
    rights = plat::loadLittleEndian<uint32_t>(reply.data());
    return result;
  });
}

// ---- vault commands ----

HRESULT ControlClient::mhTestReplication(const std::string& vault, int32_t sourceServer, HRESULT& test,
                                         std::string& text) {
  // There are two results: the returned one tells whether the test could be carried out, and test
  // holds its outcome. A successful return can therefore come with a negative test.
  test = S_OK;
  text.clear();
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(Op_SCTestReplication, hr)) return hr;
    std::vector<uint8_t> reply;
    // The test gets at least kTestReplicationWaitSeconds; a longer setting is kept, and a negative
    // one still means no limit. The larger wait applies to the result word only.
    const int wait = options_.timeoutSeconds < 0 ? -1 : std::max(options_.timeoutSeconds, kTestReplicationWaitSeconds);
    hr = mhFinishCommand(controlargs::gaEncode(controlargs::TestReplication{sourceServer, vault}), reply, wait, false);
    if (hr < 0) return hr;
    std::string problem;
    if (!gbParseTestReplication(reply.data(), reply.size(), test, text, problem))
      throw Failure{kBadData, problem, false};
    return hr;
  });
}

HRESULT ControlClient::mhGetServerName(std::string& name) { return mhTextCommand(Op_SCGetServerName, {}, name); }

// The answer is the result itself; the reply's text is not used.
HRESULT ControlClient::mhDoesVaultExist(const std::string& vault) {
  std::string unused;
  return mhTextCommand(Op_SCDoesVaultExist, {vault}, unused);
}

HRESULT ControlClient::mhGetVaultsInFolder(const std::string& folder, std::vector<std::string>& vaults) {
  std::string text;
  const HRESULT hr = mhTextCommand(Op_SCGetVaultsInFolder, {folder}, text);
  // Runs after a failure too: text is empty then, so an old list in vaults does not survive.
  vaults = splitList(text, '\\');
  return hr;
}

HRESULT ControlClient::mhGetSubFolders(const std::string& folder, std::vector<std::string>& folders) {
  std::string text;
  const HRESULT hr = mhTextCommand(Op_SCGetSubFolders, {folder}, text);
  folders = splitList(text, '\\');
  return hr;
}

HRESULT ControlClient::mhGetVaultInfo(const std::string& vault, const std::vector<std::string>& names,
                                      std::vector<std::string>& values) {
  values.clear();
  std::string joined, text;
  // The names travel as lines of one text, so a line feed inside a name would shift the ones after
  // it. The refusal comes before anything is sent and leaves the connection as it was.
  if (!gbJoinList(names, '\n', joined)) {
    lastText_ = "A value name holds a line feed.";
    return E_INVALIDARG;
  }
  const HRESULT hr = mhTextCommand(Op_SCGetVaultInfo, {vault, joined}, text);
  // The reply's lines are handed on as they came; their number is not compared with that of the
  // names.
  if (hr >= 0) values = plat::splitLines(text);
  return hr;
}

HRESULT ControlClient::mhInstallVault(const std::string& vault,
                                      const std::vector<std::pair<std::string, std::string>>& values) {
  std::string names, texts, unused;
  if (!joinPairs(values, names, texts)) {
    lastText_ = "A value name is empty, or a name or value holds a line feed.";
    return E_INVALIDARG;
  }
  // Names and values go as two separate texts of equal line count, matched by position.
  return mhTextCommand(Op_SCInstallVault, {vault, names, texts}, unused);
}

HRESULT ControlClient::mhGetProperties(const std::string& vault, const std::vector<std::string>& keys,
                                       std::vector<std::string>& values) {
  values.clear();
  std::string joined, text;
  // Same line format as in mhGetVaultInfo, with the same refusal before sending.
  if (!gbJoinList(keys, '\n', joined)) {
    lastText_ = "A key holds a line feed.";
    return E_INVALIDARG;
  }
  const HRESULT hr = mhTextCommand(Op_SCGetProperties, {vault, joined}, text);
  if (hr >= 0) values = plat::splitLines(text);
  return hr;
}

HRESULT ControlClient::mhSetProperties(const std::string& vault,
                                       const std::vector<std::pair<std::string, std::string>>& values) {
  std::string keys, texts, unused;
  if (!joinPairs(values, keys, texts)) {
    lastText_ = "A key is empty, or a key or value holds a line feed.";
    return E_INVALIDARG;
  }
  return mhTextCommand(Op_SCSetProperties, {vault, keys, texts}, unused);
}

HRESULT ControlClient::mhRemoveVault(const std::string& vault) {
  std::string unused;
  return mhTextCommand(Op_SCRemoveVault, {vault}, unused);
}

HRESULT ControlClient::mhSetupReplicatedUsers(const std::string& vault) {
  std::string unused;
  return mhTextCommand(Op_SCSetupReplicatedUsers, {vault}, unused);
}

// Does not use mhFinishCommand, because here a blob follows a negative result as well.
HRESULT ControlClient::mhUpdateReplicatedUsers(const std::string& vault) {
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(Op_SCUpdateReplicatedUsers, hr)) return hr;
    // The server's fetch from the vault's other servers ends by its own transfer
    // time-outs: its answer is waited for past this connection's, so that a failure names
    // the server that did not deliver rather than this one. A failure's cause follows it.
    mvSendBlob(gaTextsBlob({vault, controlargs::kAskForCause}));
    const int32_t result = miReadWord(miBridgeTimeout(), true);
    // Read before the result is looked at; returning early would leave the blob in the stream to
    // be taken for the next command's accept word.
    const std::vector<uint8_t> reply = maRecvBlob(options_.timeoutSeconds);
    if (result >= 0) return result;
    std::string cause;
    try {
      Blob b = blobOf(reply);
      b >> asBstr(cause);
    } catch (const std::exception&) {
      cause.clear();  // the code's own text then
    }
    // The whole reply has been read, so the connection stays usable. An empty cause makes
    // mhGuarded use the text of the code.
    throw Failure{result, cause, false};
  });
}

HRESULT ControlClient::mhRemoveReplicatedUsers(const std::string& vault, bool serverUsers) {
  std::vector<uint8_t> args = gaTextsBlob({vault}), reply;
  // The flag follows the encoded text as a bare 32-bit word: a blob of 20 bytes grows to 24, with
  // the flag at offset 20.
  args.resize(args.size() + 4);
  plat::storeLittleEndian<uint32_t>(args.data() + args.size() - 4, serverUsers ? 1u : 0u);
  return mhCommand(Op_SCRemoveReplicatedUsers, args, reply);
}

HRESULT ControlClient::mhSetSqlCredentials(const std::string& vault, const std::string& user,
                                           const std::string& password) {
  std::vector<uint8_t> args = gaTextsBlob({vault, user, password}), reply;
  const HRESULT hr = mhCommand(Op_SCSetSQLCredentials, args, reply);
  // The encoded arguments contain the password. mhCommand reports a failed send by its result, so
  // this line is reached in that case too.
  plat::wipeSecret(args);
  return hr;
}

HRESULT ControlClient::mhGetVaultFolder(const std::string& vault, std::string& folder) {
  return mhTextCommand(Op_SCGetVaultFolder, {vault}, folder);
}

HRESULT ControlClient::mhGetSqlInfo(const std::string& vault, SqlInfo& info) {
  info.server.clear();
  info.database.clear();
  info.user.clear();
  // Wiped and not just cleared, as the structure may still hold the password from an earlier call.
  gvWipeText(info.password);
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(Op_SCGetSqlInfo, hr)) return hr;
    std::vector<uint8_t> reply;
    hr = mhFinishCommand(gaTextsBlob({vault}), reply, options_.timeoutSeconds, false);
    if (hr < 0) return hr;
    Blob b = blobOf(reply);
    // Wiped as soon as the blob has been made, since the reply holds the password as well.
    plat::wipeSecret(reply);
    // Wipes the blob's buffer on leaving the scope, also when one of the reads below throws. It is
    // declared after b and so is destroyed before it, while the buffer still exists.
    struct WipeBlob {
      Blob& b;
      ~WipeBlob() {
        // Covers the capacity and not just the bytes in use. explicit_bzero is used because the
        // compiler may drop a plain memset on memory that is about to be freed.
        if (b.mpGetData()) ::explicit_bzero(b.mpGetData(), b.miGetCapacity());
      }
    } wipe{b};
    b >> asBstr(info.server) >> asBstr(info.database) >> asBstr(info.user) >> asBstr(info.password);
    return hr;
  });
}

HRESULT ControlClient::mhGetLogFile(std::vector<EventLogEntry>& entries) {
  entries.clear();
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(Op_SCGetLogFile, hr)) return hr;
    std::vector<uint8_t> reply;
    hr = mhFinishCommand({}, reply, options_.timeoutSeconds, false);
    if (hr < 0) return hr;
    std::string problem;
    // The connection is kept: the blob was received in full, so the stream stands at a message
    // boundary even though the content is unusable. The other parsed replies follow the same rule.
    if (!gbParseEventLog(reply.data(), reply.size(), entries, problem)) throw Failure{kBadData, problem, false};
    return hr;
  });
}

// ---- analysis ----

HRESULT ControlClient::mhAnalyze(const std::string& vault, const AnalyzeProgress& progress,
                                 const RepairDecision& repair, ZLAnalyzeResult& found, ZLAnalyzeResult& afterRepair,
                                 bool& haveRepair) {
  // The conversation is: vault name, ready word, progress up to a first record, the client's
  // decision, then for a repair a start word and progress up to a second record, and at last the
  // result. afterRepair has a meaning only when haveRepair is true.
  found = ZLAnalyzeResult{};
  afterRepair = ZLAnalyzeResult{};
  haveRepair = false;
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(Op_SCAnalyze, hr)) return hr;
    mvSendBlob(gaTextsBlob({vault}));
    // Makes sure that at most one cancel word goes out; a second one would be left over and read
    // as something else.
    bool cancelled = false;
    // Progress messages up to the next record; a negative word is the command's result
    // (the analysis failed or stopped) and nothing follows it.
    auto untilRecord = [&](ZLAnalyzeResult& record) -> HRESULT {
      for (;;) {
        const int32_t w = miReadWord(analysisTimeout_, false);
        if (w < 0) return w;
        if (w == kProgressWord) {
          uint8_t m[8];
          // The two numbers must be taken off the stream even without a callback, or they would be
          // read as the next words.
          mvReadExact(m, 8, analysisTimeout_);
          const int32_t step = plat::loadLittleEndian<int32_t>(m);
          const int32_t max = plat::loadLittleEndian<int32_t>(m + 4);
          // A callback that returns false asks to stop. It is not called again after that, but
          // reading goes on, since the server may have sent more before it sees the word.
          if (!cancelled && progress && !progress(step, max)) {
            // Read by the analysis's next check, or else taken as the decision below.
            mvWriteWord(E_KESH_CANCELLED_BY_USER);
            cancelled = true;
          }
          continue;
        }
        // A 0 announces the record of 20 bytes; other words from 1 up mean that the two sides have
        // lost step.
        if (w != 0) throw Failure{kBadData, "Unexpected word " + std::to_string(w) + " in the analysis.", true};
        uint8_t r[kAnalyzeRecordSize];
        mvReadExact(r, kAnalyzeRecordSize, analysisTimeout_);
        record = gParseAnalyzeResult(r);
        return S_OK;
      }
    };
    // The analyser is ready (or could not be made).
    const int32_t ready = miReadWord(analysisTimeout_, false);
    if (ready < 0) return ready;
    if (ready != 0) throw Failure{kBadData, "Unexpected word " + std::to_string(ready) + " in the analysis.", true};
    hr = untilRecord(found);
    if (hr < 0) return hr;
    // Without a repair callback, or after a cancel, nothing is repaired. The callback sees the
    // findings before it decides.
    const bool fix = !cancelled && repair && repair(found);
    // A cancel word already sent and not yet read is the server's decision.
    if (!cancelled) mvWriteWord(fix ? 0 : E_KESH_CANCELLED_BY_USER);
    if (fix) {
      const int32_t start = miReadWord(analysisTimeout_, false);
      if (start < 0) return start;
      if (start != 0) throw Failure{kBadData, "Unexpected word " + std::to_string(start) + " in the repair.", true};
      hr = untilRecord(afterRepair);
      if (hr < 0) return hr;
      // Set only after the second record has arrived, so a repair that fails midway leaves it
      // false.
      haveRepair = true;
    }
    const int32_t result = miReadWord(analysisTimeout_, false);
    // The reply's content is not needed, but it must be read so that the next command starts at
    // its own accept word.
    if (result >= 0) (void)maRecvBlob(options_.timeoutSeconds);
    return result;
  });
}

// Runs one of the table checks and hands each record to the sink as it arrives. The sink returns
// false to ask for a stop.
HRESULT ControlClient::mhRunCheck(int32_t code, const std::string& vault, bool skipMissing,
                                  const CheckRecordSink& record) {
  // Codes outside this range do not use the conversation below and are refused before anything is
  // sent.
  if (code < Op_SCArchiveTable1 || code > Op_SCArchiveTable6) return lastResult_ = E_INVALIDARG;
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(code, hr)) return hr;
    mvSendBlob(controlargs::gaEncode(controlargs::CheckJob{skipMissing ? 1 : 0, vault}));
    // The early answer: a refusal alone, or 0 and an empty reply before the records.
    const int32_t first = miReadWord(analysisTimeout_, false);
    if (first < 0) return first;
    if (first != 0) throw Failure{kBadData, "Unexpected word " + std::to_string(first) + " before the check.", true};
    (void)maRecvBlob(options_.timeoutSeconds);
    bool cancelled = false;
    for (;;) {
      const int32_t marker = miReadWord(analysisTimeout_, false);
      if (marker != kCheckRecordMarker)
        throw Failure{kBadData, "Unexpected word " + std::to_string(marker) + " in the check's records.", true};
      // The text's length is known only from the third number, so a record comes in three reads:
      // 12 bytes, the text, 4 bytes of status. With a text of 10 bytes the buffer ends at 26, the
      // size gbParseCheckRecord expects.
      std::vector<uint8_t> bytes(12);
      mvReadExact(bytes.data(), 12, analysisTimeout_);
      const int32_t n = plat::loadLittleEndian<int32_t>(bytes.data() + 8);
      // Has to precede the resize, as a negative or huge length would ask for an absurd buffer. An
      // odd length passes here and is turned down by the parser.
      if (n < 0 || n > kMaxCheckText)
        throw Failure{kBadData, "The server announced a status text of " + std::to_string(n) + " bytes.", true};
      bytes.resize(12 + static_cast<size_t>(n) + 4);
      if (n > 0) mvReadExact(bytes.data() + 12, n, analysisTimeout_);
      mvReadExact(bytes.data() + 12 + n, 4, analysisTimeout_);
      CheckRecord r;
      std::string problem;
      if (!gbParseCheckRecord(bytes.data(), bytes.size(), r, problem)) throw Failure{kBadData, problem, true};
      // The sink goes on receiving records after it has asked to stop; only the cancel word is
      // held to one.
      if (record && !record(r) && !cancelled) {
        mvWriteWord(E_KESH_CANCELLED_BY_USER);
        cancelled = true;
      }
      // S_FALSE marks the last record, which the sink has already been given. Any other status, a
      // failure included, lets the loop go on.
      if (r.status == S_FALSE) break;
    }
    const int32_t result = miReadWord(analysisTimeout_, false);
    if (result >= 0) (void)maRecvBlob(options_.timeoutSeconds);
    return result;
  });
}

// ---- bridge ----

HRESULT ControlClient::mhCallDbServer(const GUID& vault, const std::vector<uint8_t>& command,
                                      std::vector<uint8_t>& reply, bool ignoreRights) {
  // Goes through mhCommand, so a long call stays alive as long as the server's wait words keep
  // coming.
  return mhCommand(ignoreRights ? Op_SCCallDbServerIgnoreRights : Op_SCCallDbServer,
                   controlargs::gaEncode(controlargs::DbServerCall{vault, command}), reply);
}

HRESULT ControlClient::mhAddVaultListeners(const std::vector<GUID>& vaults) {
  std::vector<uint8_t> reply;
  return mhCommand(Op_SCAddVaultListeners, controlargs::gaEncode(controlargs::VaultListeners{vaults}), reply);
}

HRESULT ControlClient::mhGetDbServerCmd(std::vector<uint8_t>& command) {
  return mhCommand(Op_SCGetDbServerCmd, {}, command);
}

// Counterpart of mhGetDbServerCmd: that call fetches a command's bytes, this one sends back the
// answer. The bytes go out as the argument blob without further encoding.
HRESULT ControlClient::mhReturnDbServerCmd(const std::vector<uint8_t>& reply) {
  std::vector<uint8_t> unused;
  return mhCommand(Op_SCReturnDbServerCmd, reply, unused);
}

// ---- works ----

HRESULT ControlClient::mhGetWorkIDs(int32_t stateMask, std::vector<int32_t>& ids) {
  ids.clear();
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(Op_SCGetWorkIDs, hr)) return hr;
    std::vector<uint8_t> reply;
    // Parsed inside the guard, so a malformed list sets lastResult_ and lastText_ together through
    // the thrown Failure.
    hr = mhFinishCommand(controlargs::gaEncode(controlargs::WorkStates{stateMask}), reply, options_.timeoutSeconds,
                         false);
    if (hr < 0) return hr;
    std::string problem;
    if (!gbParseWorkIds(reply.data(), reply.size(), ids, problem)) throw Failure{kBadData, problem, false};
    return hr;
  });
}

HRESULT ControlClient::mhGetWorkData(int32_t id, WorkData& work) {
  // Reset first, so that fields of an earlier work do not remain when the call fails.
  work = WorkData{};
  return mhGuarded([&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (!mbStart(Op_SCGetWorkData, hr)) return hr;
    std::vector<uint8_t> reply;
    hr = mhFinishCommand(controlargs::gaEncode(controlargs::WorkId{id}), reply, options_.timeoutSeconds, false);
    if (hr < 0) return hr;
    std::string problem;
    if (!gbParseWorkData(reply.data(), reply.size(), work, problem)) throw Failure{kBadData, problem, false};
    return hr;
  });
}

HRESULT ControlClient::mhCancelWork(int32_t id) {
  std::vector<uint8_t> reply;
  return mhCommand(Op_SCCancelWork, controlargs::gaEncode(controlargs::WorkId{id}), reply);
}

HRESULT ControlClient::mhUpgradeVault(const GUID& vault, int32_t& id) {
  id = 0;
  std::vector<uint8_t> reply;
  HRESULT hr = mhCommand(Op_SCUpgradeVault, controlargs::gaEncode(controlargs::UpgradeVault{vault}), reply);
  if (hr < 0) return hr;
  // The reply must be one 32-bit id and nothing else; id stays 0 on every failure.
  if (reply.size() != 4) {
    lastText_ = "The reply to the upgrade has " + std::to_string(reply.size()) + " bytes, not 4.";
    return kBadData;
  }
  id = plat::loadLittleEndian<int32_t>(reply.data());
  return hr;
}

HRESULT ControlClient::mhRunDirectorySync(int32_t requesterId, int32_t syncNumber, const std::string& vault,
                                          int32_t& id) {
  id = 0;
  std::vector<uint8_t> reply;
  HRESULT hr = mhCommand(Op_SCDoADSync,
                         controlargs::gaEncode(controlargs::DirectorySync{requesterId, syncNumber, vault}), reply);
  if (hr < 0) return hr;
  // Same rule as in mhUpgradeVault: exactly 4 bytes, otherwise id stays 0.
  if (reply.size() != 4) {
    lastText_ = "The reply to the directory synchronisation has " + std::to_string(reply.size()) + " bytes, not 4.";
    return kBadData;
  }
  id = plat::loadLittleEndian<int32_t>(reply.data());
  return hr;
}

HRESULT ControlClient::mhDeleteWork(int32_t id) {
  std::vector<uint8_t> reply;
  return mhCommand(Op_SCDeleteWork, controlargs::gaEncode(controlargs::WorkId{id}), reply);
}

HRESULT ControlClient::mhGetResolveData(int32_t id, int32_t& kind, std::vector<uint8_t>& question) {
  kind = 0;
  question.clear();
  std::vector<uint8_t> reply;
  HRESULT hr = mhCommand(Op_SCGetResolveData, controlargs::gaEncode(controlargs::WorkId{id}), reply);
  if (hr < 0) return hr;
  // The kind takes the first 4 bytes and the rest is the question, passed on undecoded: 10 bytes
  // give a kind and a question of 6. Exactly 4 bytes are valid and give an empty question.
  if (reply.size() < 4) {
    lastText_ = "The question of the work is cut short.";
    return kBadData;
  }
  kind = plat::loadLittleEndian<int32_t>(reply.data());
  question.assign(reply.begin() + 4, reply.end());
  return hr;
}

// Sends the answer together with the work's id and a kind, the same two-part form of kind and raw
// bytes that mhGetResolveData hands out.
HRESULT ControlClient::mhSetResolveData(int32_t id, int32_t kind, const std::vector<uint8_t>& answer) {
  std::vector<uint8_t> reply;
  return mhCommand(Op_SCSetResolveData, controlargs::gaEncode(controlargs::ResolveAnswer{id, kind, answer}), reply);
}

}  // namespace cvclient
