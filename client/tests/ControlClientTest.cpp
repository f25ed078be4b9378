// The control connection's client: reply layouts against bytes made by python3's struct,
// and each conversation against a scripted peer that plays the server's half with the
// protocol classes only (CHeader on the encrypting socket, CryptSocket::mvInitServer,
// encrypted int32 words and blobs). An encrypted message is read with the exact size it
// was sent with, so a unit of the wrong size or in the wrong place fails the script; a
// script that ends with a Close proves that no stray bytes came before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CHeader.h"
#include "ControlClient.h"
#include "CryptSocket.h"
#include "LoginStruct.h"
#include "Operations.h"
#include "ScriptedListener.h"
#include "TestSupport.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"

using namespace cvclient;
using testsupport::Bytes;
using testsupport::hex;
using testsupport::pythonBytes;
using testsupport::readWord;
using testsupport::writeWord;

namespace {

// Checks the control client from three sides: its reply parsers on fixed bytes, ControlClient in
// conversation with a scripted peer, and the cvctl program run as a separate process. A
// conversation test hands ControlPeer two lambdas, the server's script and the client's calls, and
// the two must agree step for step. A command passes as header, status word, argument blob, result
// word and reply blob, and a negative status or result ends it early. ControlPeer::run plays the
// opening itself, so a script starts at the first command and the client's side must open the
// connection first.
constexpr HRESULT kBadData = NTE_BAD_DATA;

// Python: an automation text (int32 character count, UTF-16LE).
const std::string kPyA = "(lambda s: struct.pack('<i', len(s.encode('utf-16-le')) // 2) + s.encode('utf-16-le'))";
// Python: one event-log entry (SYSTEMTIME tuple, code, level, three texts), bit 31 set in
// the text sizes.
const std::string kPyEntry =
    "(lambda t, code, lvl, a, b, c: (lambda x, y, z: struct.pack('<I8HiI3I', 40 + len(x) + len(y) + len(z), *t, "
    "code, lvl, len(x) | 0x80000000, len(y) | 0x80000000, len(z) | 0x80000000) + x + y + z)"
    "(a.encode('utf-16-le'), b.encode('utf-16-le'), c.encode('utf-16-le')))";

// The reply is a uint32 body length and then the entries, each a 40-byte head followed by three
// UTF-16 texts. The first entry takes 40 + 28 + 38 + 68 = 174 bytes and the second 40 + 10 + 0 +
// 14 = 64, so the body is 238 bytes and the reply 242. The code is packed as a signed int32, which
// is why 2**32 is subtracted from it.
Bytes eventLogReply() {
  return pythonBytes(
      "(lambda E: (lambda body: struct.pack('<I', len(body)) + body)("
      "E((2026, 12, 0, 13, 23, 5, 9, 0), 0x80040423 - 2**32, 0x2000, 'CorvaneService', "
      "'SCConnection::mvRun', 'Failed to create ZLControl object.') + "
      "E((2025, 1, 5, 3, 2, 0, 0, 0), 0, 0, 'Other', '', 'Gr\\u00fc\\u00dfe \\u20ac')))(" +
      kPyEntry + ")");
}

// The server's half of one control connection on a listener of its own.
class ControlPeer : public testsupport::ScriptedListener {
 public:
  explicit ControlPeer(bool oldScheme = false) : ScriptedListener(oldScheme) {}

  // Gives the script the accepted connection before anything is exchanged, for a test that has to
  // fail inside the opening.
  void runRaw(const std::function<void(CWinSocket& control)>& script, const std::function<void()>& client) {
    runOnAccepted(script, client);
  }

  // The opening (header 116, plain 0, key exchange, encrypted 0), then `script` on the
  // encrypting socket, then the check that the client closed and sent nothing more.
  void run(const std::function<void(CryptSocket& s)>& script, const std::function<void()>& client) {
    runRaw(
        [&](CWinSocket& control) {
          CHeader h;
          h.mvReceiveHeader(control, 10);
          EXPECT_EQ(h.miGetOperation(), Op_SCOpen);
          // This word goes out on the plain socket, because the keys are exchanged after it; the
          // next 0 is already encrypted.
          writeWord(control, 0);
          CryptSocket crypt(oldScheme_);
          // The encrypting socket works on the handle that `control` holds, so both names refer to
          // one connection until the handle is taken out again below.
          crypt.mvSetHandle(control.miGetHandle());
          crypt.mvInitServer();
          writeWord(crypt, 0);
          script(crypt);
          crypt.mvSetHandle(INVALID_SOCKET);
          uint8_t b = 0;
          // Reads from the plain socket, so a leftover encrypted message counts too. A result of 0
          // means that the peer closed in order; one byte is enough to show that something was
          // left.
          EXPECT_EQ(control.miReceive(&b, 1, 10), 0) << "the client sent more or did not close";
        },
        client);
  }

  // A command header of `code`, answered with `status`.
  static void acceptCommand(CryptSocket& s, int32_t code, int32_t status = 0) {
    CHeader h;
    h.mvReceiveHeader(s, 10);
    EXPECT_EQ(h.miGetOperation(), code);
    // After a negative status the script must go straight on to the next header, because the
    // client then sends no argument blob.
    writeWord(s, status);
  }
  static Bytes readBlob(CryptSocket& s) {
    const int32_t n = readWord(s);
    EXPECT_GE(n, 0);
    // A negative length has already failed the check above; the clamp keeps it from turning into a
    // huge size_t.
    Bytes b(static_cast<size_t>(std::max(n, 0)));
    // A blob of length 0 is its length word alone. No empty message follows it, so a read here
    // would wait for one that does not come.
    if (n > 0) s.mvRead(b.data(), n, 10);
    return b;
  }
  static void sendBlob(CryptSocket& s, const Bytes& b) {
    writeWord(s, static_cast<int32_t>(b.size()));
    if (!b.empty()) s.miWrite(b.data(), static_cast<int>(b.size()), 10);
  }
  // The result word, and the reply blob when it is not negative.
  static void answer(CryptSocket& s, int32_t result, const Bytes& reply = {}) {
    writeWord(s, result);
    if (result >= 0) sendBlob(s, reply);
  }
  // Close follows the common pattern: an empty argument blob, then result 0 with an empty reply.
  // Scripts put it last, since the client closes the connection afterwards.
  static void serveClose(CryptSocket& s) {
    acceptCommand(s, Op_SCClose);
    EXPECT_TRUE(readBlob(s).empty());
    answer(s, 0);
  }
  // The progress word stands where the client otherwise finds a result, and announces one 8-byte
  // message with step and maximum. Both numbers must go out in a single write, because the message
  // is read at its full size.
  static void sendProgress(CryptSocket& s, int32_t step, int32_t max) {
    writeWord(s, kProgressWord);
    uint8_t m[8];
    plat::storeLittleEndian<int32_t>(m, step);
    plat::storeLittleEndian<int32_t>(m + 4, max);
    s.miWrite(m, 8, 10);
  }
  // The word 0 tells the client that a record follows and not more progress. The record is five
  // int32 in one 20-byte message, so `v` must hold at least five values.
  static void sendRecord(CryptSocket& s, const std::vector<int32_t>& v) {
    writeWord(s, 0);
    uint8_t r[20];
    for (int i = 0; i < 5; ++i) plat::storeLittleEndian<int32_t>(r + 4 * i, v[i]);
    s.miWrite(r, 20, 10);
  }
};

std::string runCommand(const std::string& line, int& status) {
  std::string out;
  status = plat::testing::run(line, &out);
  return out;
}

}  // namespace

// ---- reply layouts (python3 bytes) ----

TEST(ControlLayout, EventLogReplyFromPython) {
  const Bytes reply = eventLogReply();
  std::vector<EventLogEntry> entries;
  std::string problem;
  ASSERT_TRUE(gbParseEventLog(reply.data(), reply.size(), entries, problem)) << problem;
  ASSERT_EQ(entries.size(), 2u);
  const EventLogEntry& a = entries[0];
  EXPECT_EQ(a.time.wYear, 2026);
  EXPECT_EQ(a.time.wMonth, 12);
  EXPECT_EQ(a.time.wDay, 13);
  EXPECT_EQ(a.time.wHour, 23);
  EXPECT_EQ(a.time.wMinute, 5);
  EXPECT_EQ(a.time.wSecond, 9);
  // The parsed code is a signed HRESULT, so 0x80040423 has to come back as the same negative
  // number as the constant.
  EXPECT_EQ(a.code, E_ZLC_UNKNOWN_ERROR);
  EXPECT_EQ(a.level, kEventLevelError);
  EXPECT_EQ(a.source, "CorvaneService");
  EXPECT_EQ(a.routine, "SCConnection::mvRun");
  EXPECT_EQ(a.message, "Failed to create ZLControl object.");
  const EventLogEntry& b = entries[1];
  // SYSTEMTIME puts the day of the week before the day: in (2025, 1, 5, 3, ...) the 5 is the
  // weekday and the 3 the day.
  EXPECT_EQ(b.time.wDayOfWeek, 5);
  EXPECT_EQ(b.code, 0);
  EXPECT_EQ(b.level, 0u);
  EXPECT_EQ(b.source, "Other");
  EXPECT_EQ(b.routine, "");
  // The literal is split because a hex escape takes in every hex digit after it: "\x9F" directly
  // before "e" would be read as one longer escape.
  EXPECT_EQ(b.message,
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC");
  // A log that could not be opened: one uint32 0.
  const Bytes empty = pythonBytes("struct.pack('<I', 0)");
  // `entries` still holds the two entries from above, so this also shows that the parser clears
  // its output.
  EXPECT_TRUE(gbParseEventLog(empty.data(), empty.size(), entries, problem));
  EXPECT_TRUE(entries.empty());
}

TEST(ControlLayout, DamagedEventLogRepliesAreRefused) {
  const Bytes good = eventLogReply();
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The patches below reach up to byte 36. On a shorter reply `changed` would return the bytes
  // unpatched and the cases would test nothing.
  ASSERT_GT(good.size(), 100u);
  auto changed = [&](size_t at, uint32_t v) {
    Bytes b = good;
    if (b.size() >= at + 4) plat::storeLittleEndian<uint32_t>(b.data() + at, v);
    return b;
  };
  // Claims 242 bytes, the size of the whole reply, where 238 follow the length word.
  const Bytes wrongTotal = changed(0, static_cast<uint32_t>(good.size()));
  // The first entry really takes 174 bytes; 42 covers its head but not its texts.
  const Bytes wrongEntrySize = changed(4, 42);
  // The first text size lies 28 bytes into the entry, after size, time, code and level. Without
  // bit 31 the value is still 0x7FFFFFF0, far past the end of the reply.
  const Bytes hugeText = changed(4 + 28, 0xFFFFFFF0u);
  // In the last two cases the total is right, so the entry itself must be refused: 20 bytes cannot
  // hold a 40-byte head, and a text of 1 byte is not a whole UTF-16 unit even though 40 + 1
  // matches the entry size.
  const Case cases[] = {
      {"no size", Bytes{1, 0}},
      {"total larger than the entries", wrongTotal},
      {"entry size that disagrees with its texts", wrongEntrySize},
      {"text size past the end", hugeText},
      {"cut head", pythonBytes("struct.pack('<I', 20) + bytes(20)")},
      {"odd text size", pythonBytes("(lambda b: struct.pack('<I', len(b)) + b)(struct.pack('<I8HiI3I', 41, "
                                    "*range(8), 0, 0, 0x80000001, 0x80000000, 0x80000000) + b'x')")},
  };
  for (const Case& c : cases) {
    std::vector<EventLogEntry> entries;
    // Declared anew for each case, so that a message left by an earlier one cannot satisfy the
    // check below.
    std::string problem;
    EXPECT_FALSE(gbParseEventLog(c.bytes.data(), c.bytes.size(), entries, problem)) << c.what;
    EXPECT_FALSE(problem.empty()) << c.what;
  }
}

TEST(ControlLayout, WorkDataAndIdsFromPython) {
  // The order on the wire is two texts, three int32, a text, a double, a text, a double and a last
  // text. The numbers differ from one another, so a swapped pair of fields is noticed.
  const Bytes data = pythonBytes(
      "T('Upgrading') + T('Vault \\u00c4') + struct.pack('<iii', 16, 2, 0) + T('Waiting for an answer') + "
      "struct.pack('<d', 0.25) + T('Step 3') + struct.pack('<d', 7.0) + T('')");
  WorkData w;
  std::string problem;
  ASSERT_TRUE(gbParseWorkData(data.data(), data.size(), w, problem)) << problem;
  EXPECT_EQ(w.title, "Upgrading");
  EXPECT_EQ(w.secondText, "Vault \xC3\x84");
  EXPECT_EQ(w.state, 16);
  EXPECT_EQ(w.flags, 2);
  EXPECT_EQ(w.status, "Waiting for an answer");
  EXPECT_DOUBLE_EQ(w.progress, 0.25);
  EXPECT_EQ(w.message, "Step 3");
  EXPECT_DOUBLE_EQ(w.number, 7.0);
  EXPECT_EQ(w.ownText, "");
  // Even with an empty last text, its field has to be complete: one byte less refuses the whole
  // reply.
  EXPECT_FALSE(gbParseWorkData(data.data(), data.size() - 1, w, problem));

  const Bytes ids = pythonBytes("struct.pack('<3i', 7, -1, 40000)");
  std::vector<int32_t> out;
  // The ids come without a count; their number follows from the length, here 12 / 4 = 3. The 5
  // bytes tried below are not a multiple of 4 and are refused.
  ASSERT_TRUE(gbParseWorkIds(ids.data(), ids.size(), out, problem));
  EXPECT_EQ(out, (std::vector<int32_t>{7, -1, 40000}));
  EXPECT_FALSE(gbParseWorkIds(ids.data(), 5, out, problem));
}

TEST(ControlLayout, ArgumentTextsAreAutomationTexts) {
  // The count is in UTF-16 units, not in characters: the last text has two characters, but the
  // second needs a surrogate pair, so its count is 3.
  EXPECT_EQ(hex(gaTextsBlob({"<local>\\Vaults", "", "\xC3\x9C\xF0\x9F\x98\x80"})),
            hex(pythonBytes(kPyA + "('<local>\\\\Vaults') + " + kPyA + "('') + " + kPyA + "('\\u00dc\\U0001F600')")));
  std::string joined;
  EXPECT_TRUE(gbJoinList({"a", "b"}, '\n', joined));
  EXPECT_EQ(joined, "a\nb");
  // An item that contains the separator is refused, because the receiver would split it into two.
  EXPECT_FALSE(gbJoinList({"a\nb"}, '\n', joined));
}

// ---- conversations ----

class ControlConversationSchemes : public ::testing::TestWithParam<bool> {};

TEST_P(ControlConversationSchemes, OpensRunsTextCommandsAndCloses) {
  ControlPeer peer(GetParam());
  ControlClient client(peer.options());
  peer.run(
      [&](CryptSocket& s) {
        ControlPeer::acceptCommand(s, Op_SCGetServerName);
        EXPECT_TRUE(ControlPeer::readBlob(s).empty());
        ControlPeer::answer(s, 0, pythonBytes(kPyA + "('SRV-\\u00dc')"));
        ControlPeer::acceptCommand(s, Op_SCGetVaultsInFolder);
        EXPECT_EQ(hex(ControlPeer::readBlob(s)), hex(pythonBytes(kPyA + "('<local>')")));
        // Vault names come back in one text separated by a backslash, while the values below are
        // separated by line feeds.
        ControlPeer::answer(s, 0, pythonBytes(kPyA + "('Alpha\\\\Beta')"));
        ControlPeer::acceptCommand(s, Op_SCGetVaultInfo);
        EXPECT_EQ(hex(ControlPeer::readBlob(s)),
                  hex(pythonBytes(kPyA + "('Alpha') + " + kPyA + "('Path\\nFileVersion')")));
        // The line feed after the last value ends it and does not start another: the client must
        // return two values, not three.
        ControlPeer::answer(s, 0, pythonBytes(kPyA + "('/srv/a\\n9.1\\n')"));
        ControlPeer::serveClose(s);
      },
      [&] {
        ASSERT_EQ(client.mhOpen(), S_OK) << client.mzLastText();
        std::string name;
        EXPECT_EQ(client.mhGetServerName(name), S_OK);
        EXPECT_EQ(name, "SRV-\xC3\x9C");
        std::vector<std::string> vaults;
        EXPECT_EQ(client.mhGetVaultsInFolder("<local>", vaults), S_OK);
        EXPECT_EQ(vaults, (std::vector<std::string>{"Alpha", "Beta"}));
        std::vector<std::string> values;
        EXPECT_EQ(client.mhGetVaultInfo("Alpha", {"Path", "FileVersion"}, values), S_OK);
        EXPECT_EQ(values, (std::vector<std::string>{"/srv/a", "9.1"}));
        EXPECT_EQ(client.mhClose(), S_OK);
        EXPECT_FALSE(client.mbIsOpen());
      });
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, ControlConversationSchemes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Old" : "Current"; });

TEST(ControlConversation, RefusedCommandsSendNothingMore) {
  ControlPeer peer;
  ControlClient client(peer.options());
  peer.run(
      [&](CryptSocket& s) {
        // The next header follows the refusal directly: an argument blob in between
        // would fail its marker.
        ControlPeer::acceptCommand(s, Op_SCGetVaultInfo, E_KESH_NOT_LOGGED_IN);
        // This header can be read only if the client sent nothing after the first refusal. The two
        // failures differ, so the client cannot pass by repeating the first.
        ControlPeer::acceptCommand(s, Op_SCRemoveVault, E_KESH_PERMISSION_DENIED);
        ControlPeer::acceptCommand(s, Op_SCDoesVaultExist);
        ControlPeer::readBlob(s);
        ControlPeer::answer(s, E_KESH_FOLDER_NOT_FOUND);  // a failure: no reply blob
        ControlPeer::serveClose(s);
      },
      [&] {
        ASSERT_EQ(client.mhOpen(), S_OK);
        std::vector<std::string> values;
        EXPECT_EQ(client.mhGetVaultInfo("V", {"Path"}, values), E_KESH_NOT_LOGGED_IN);
        EXPECT_FALSE(client.mzLastText().empty());
        EXPECT_EQ(client.mhRemoveVault("V"), E_KESH_PERMISSION_DENIED);
        EXPECT_EQ(client.mhDoesVaultExist("V"), E_KESH_FOLDER_NOT_FOUND);
        // A refusal leaves both sides at the start of the next command, so the connection stays
        // usable.
        EXPECT_TRUE(client.mbIsOpen());
        EXPECT_EQ(client.mhClose(), S_OK);
      });
}

TEST(ControlConversation, LoginSendsTheRecordAfterAnEmptyArgumentBlob) {
  ControlPeer peer;
  ControlClient client(peer.options());
  // The lambda pads each text with zeros to a fixed number of UTF-16 units: 257 + 128 + 257 + 128
  // = 770 units, or 1540 bytes. Three int32 follow, which makes 1552 bytes in all.
  const Bytes expected = pythonBytes(
      "(lambda f: f('adm\\u00efn', 257) + f('p\\u00e4ss w0rd', 128) + f('CORP', 257) + f('', 128) + "
      "struct.pack('<iii', 0, 0, 0))(lambda s, n: s.encode('utf-16-le').ljust(2 * n, b'\\0'))");
  peer.run(
      [&](CryptSocket& s) {
        for (int32_t code : {Op_SCLogin, Op_SCLoginIgnoreRights}) {
          ControlPeer::acceptCommand(s, code);
          EXPECT_TRUE(ControlPeer::readBlob(s).empty());
          LoginStruct r;
          // The record is a message of its own after the empty blob, so it is read at its fixed
          // size without a length word.
          s.mvRead(r.mpGetData(), static_cast<int>(LoginStruct::kSize), 10);
          EXPECT_EQ(hex(Bytes(r.mpGetData(), r.mpGetData() + LoginStruct::kSize)), hex(expected));
          if (code == Op_SCLogin) {
            ControlPeer::answer(s, E_KESH_LOGIN_FAILED);
          } else {
            ControlPeer::answer(s, 0, pythonBytes("struct.pack('<I', 3)"));
          }
        }
        ControlPeer::serveClose(s);
      },
      [&] {
        ASSERT_EQ(client.mhOpen(), S_OK);
        // Starts at a value that no answer gives, so the 0 after the failed login shows that the
        // client resets it.
        uint32_t rights = 99;
        EXPECT_EQ(client.mhLogin("adm\xC3\xAFn", "p\xC3\xA4ss w0rd", "CORP", false, rights), E_KESH_LOGIN_FAILED);
        EXPECT_EQ(rights, 0u);
        // The error text may be printed or logged, so it must not carry the password.
        EXPECT_EQ(client.mzLastText().find("w0rd"), std::string::npos);
        // The fourth argument selects Op_SCLoginIgnoreRights. This login runs on the same
        // connection, so a failed one does not end it.
        EXPECT_EQ(client.mhLogin("adm\xC3\xAFn", "p\xC3\xA4ss w0rd", "CORP", true, rights), S_OK);
        EXPECT_EQ(rights, kAttachRight | kCreateRight);
        EXPECT_EQ(client.mhClose(), S_OK);
      });
}

TEST(ControlConversation, AnalysisWithProgressAndRepair) {
  ControlPeer peer;
  ControlClient client(peer.options());
  std::vector<std::pair<int32_t, int32_t>> seen;
  peer.run(
      [&](CryptSocket& s) {
        ControlPeer::acceptCommand(s, Op_SCAnalyze);
        EXPECT_EQ(hex(ControlPeer::readBlob(s)), hex(pythonBytes(kPyA + "('Vault A')")));
        writeWord(s, 0);  // the analyser is ready
        ControlPeer::sendProgress(s, 1, 16);
        ControlPeer::sendProgress(s, 16, 16);
        ControlPeer::sendRecord(s, {2, 1, 4, 0, 0});
        // The client's answer to the record: 0 asks for the repair, and the decision callback
        // below returns true because 2 + 1 is above 0. The repair then runs like the analysis,
        // with a ready word, progress and a second record, before the final result.
        EXPECT_EQ(readWord(s), 0);  // repair
        writeWord(s, 0);
        ControlPeer::sendProgress(s, 1, 3);
        ControlPeer::sendRecord(s, {0, 0, 4, 1, 0});
        ControlPeer::answer(s, 0);
        ControlPeer::serveClose(s);
      },
      [&] {
        ASSERT_EQ(client.mhOpen(), S_OK);
        ZLAnalyzeResult found{}, after{};
        bool repaired = false;
        const HRESULT hr = client.mhAnalyze(
            "Vault A",
            [&](int32_t step, int32_t max) {
              seen.emplace_back(step, max);
              return true;
            },
            [](const ZLAnalyzeResult& r) { return r.lLockCount + r.lRplCount > 0; }, found, after, repaired);
        EXPECT_EQ(hr, S_OK) << client.mzLastText();
        EXPECT_EQ(found.lLockCount, 2);
        EXPECT_EQ(found.lRplCount, 1);
        EXPECT_EQ(found.lMismatchCount, 4);
        EXPECT_TRUE(repaired);
        EXPECT_EQ(after.lMismatchCount, 4);
        EXPECT_EQ(after.lDeleteFailCount, 1);
        EXPECT_EQ(client.mhClose(), S_OK);
      });
  // Analysis and repair report through the same callback: two calls from the first and one from
  // the second, in the order sent.
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{1, 16}, {16, 16}, {1, 3}}));
}

TEST(ControlConversation, AnalysisCancelledByTheProgressCallback) {
  // Both orders: the analysis reads the cancel word and fails; or it ends first and
  // takes the cancel word as the answer to its record, and the client sends no second.
  for (bool serverReadsCancelEarly : {true, false}) {
    ControlPeer peer;
    ControlClient client(peer.options());
    peer.run(
        [&](CryptSocket& s) {
          ControlPeer::acceptCommand(s, Op_SCAnalyze);
          ControlPeer::readBlob(s);
          writeWord(s, 0);
          ControlPeer::sendProgress(s, 1, 16);
          if (serverReadsCancelEarly) {
            EXPECT_EQ(readWord(s), E_KESH_CANCELLED_BY_USER);
            ControlPeer::answer(s, E_KESH_CANCELLED_BY_USER);
          } else {
            // The client has already cancelled on the first progress message, but the analysis
            // goes on. The client must read this message and the record too, or it would take them
            // for the result.
            ControlPeer::sendProgress(s, 2, 16);
            ControlPeer::sendRecord(s, {1, 0, 0, 0, 0});
            // One word serves both as the cancel and as the answer to the record. A second word
            // from the client would stand in front of the Close header and fail the script.
            EXPECT_EQ(readWord(s), E_KESH_CANCELLED_BY_USER);
            ControlPeer::answer(s, 0);
          }
          ControlPeer::serveClose(s);
        },
        [&] {
          ASSERT_EQ(client.mhOpen(), S_OK);
          ZLAnalyzeResult found{}, after{};
          // Set to true so that the check below proves that the call writes it.
          bool repaired = true;
          int calls = 0;
          // The first progress call returns false, which cancels, and later ones return true. The
          // decision callback would agree to a repair, so `repaired` staying false shows that the
          // cancel outweighs it.
          const HRESULT hr = client.mhAnalyze(
              "V", [&](int32_t, int32_t) { return ++calls > 1; }, [](const ZLAnalyzeResult&) { return true; }, found,
              after, repaired);
          // The server's final result decides: a cancel that arrives after the work is done still
          // ends in S_OK.
          EXPECT_EQ(hr, serverReadsCancelEarly ? E_KESH_CANCELLED_BY_USER : S_OK);
          EXPECT_FALSE(repaired);
          EXPECT_EQ(client.mhClose(), S_OK);
        });
  }
}

TEST(ControlConversation, EventLogWorksAndSqlInfo) {
  ControlPeer peer;
  ControlClient client(peer.options());
  peer.run(
      [&](CryptSocket& s) {
        ControlPeer::acceptCommand(s, Op_SCGetLogFile);
        ControlPeer::readBlob(s);
        ControlPeer::answer(s, 0, eventLogReply());
        ControlPeer::acceptCommand(s, Op_SCGetWorkIDs);
        EXPECT_EQ(hex(ControlPeer::readBlob(s)), hex(pythonBytes("struct.pack('<i', 18)")));
        ControlPeer::answer(s, 0, pythonBytes("struct.pack('<2i', 4, 9)"));
        ControlPeer::acceptCommand(s, Op_SCCancelWork);
        EXPECT_EQ(hex(ControlPeer::readBlob(s)), hex(pythonBytes("struct.pack('<i', 9)")));
        // The refusal comes as the result, after the argument blob was read, so no reply blob
        // follows and the next command can start.
        ControlPeer::answer(s, E_INVALIDARG);
        ControlPeer::acceptCommand(s, Op_SCGetSqlInfo);
        EXPECT_EQ(hex(ControlPeer::readBlob(s)), hex(pythonBytes(kPyA + "('V')")));
        // The four texts are told apart by their order alone: server, database, user, password.
        ControlPeer::answer(
            s, 0, pythonBytes(kPyA + "('db1') + " + kPyA + "('Vdb') + " + kPyA + "('sa') + " + kPyA + "('s3cr')"));
        ControlPeer::serveClose(s);
      },
      [&] {
        ASSERT_EQ(client.mhOpen(), S_OK);
        std::vector<EventLogEntry> entries;
        EXPECT_EQ(client.mhGetLogFile(entries), S_OK);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].routine, "SCConnection::mvRun");
        std::vector<int32_t> ids;
        EXPECT_EQ(client.mhGetWorkIDs(18, ids), S_OK);
        EXPECT_EQ(ids, (std::vector<int32_t>{4, 9}));
        EXPECT_EQ(client.mhCancelWork(9), E_INVALIDARG);
        SqlInfo info;
        EXPECT_EQ(client.mhGetSqlInfo("V", info), S_OK);
        EXPECT_EQ(info.server, "db1");
        EXPECT_EQ(info.database, "Vdb");
        EXPECT_EQ(info.user, "sa");
        EXPECT_EQ(info.password, "s3cr");
        EXPECT_EQ(client.mhClose(), S_OK);
      });
}

TEST(ControlConversation, BridgeCommandsSkipTheServersWaits) {
  ControlPeer peer;
  ControlClient client(peer.options());
  GUID vault{};
  ASSERT_TRUE(plat::guidFromString("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", vault));
  // bytes_le stores the first three fields of the GUID in little-endian order, as a GUID lies in
  // memory on a little-endian machine.
  const std::string pyGuid = "uuid.UUID('0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9').bytes_le";
  peer.run(
      [&](CryptSocket& s) {
        ControlPeer::acceptCommand(s, Op_SCAddVaultListeners);
        // Two ids are sent as 32 bytes without a count, so the server gets their number from the
        // blob's length.
        EXPECT_EQ(hex(ControlPeer::readBlob(s)), hex(pythonBytes(pyGuid + " * 2")));
        ControlPeer::answer(s, 0);
        ControlPeer::acceptCommand(s, Op_SCGetDbServerCmd);
        ControlPeer::readBlob(s);
        // A wait word stands in the place of the result but does not end the command: the client
        // reads on until another word comes, here after three of them.
        for (int i = 0; i < 3; ++i) writeWord(s, E_ZLC_WAIT);
        ControlPeer::answer(s, 0, Bytes{'c', 'm', 'd'});
        ControlPeer::acceptCommand(s, Op_SCReturnDbServerCmd);
        EXPECT_EQ(ControlPeer::readBlob(s), (Bytes{'o', 'k'}));
        ControlPeer::answer(s, 0);
        ControlPeer::acceptCommand(s, Op_SCCallDbServerIgnoreRights);
        // The vault's 16 bytes come first and the request follows without a length of its own: 16
        // + 3 = 19 bytes.
        EXPECT_EQ(hex(ControlPeer::readBlob(s)), hex(pythonBytes(pyGuid + " + b'ask'")));
        writeWord(s, E_ZLC_WAIT);
        ControlPeer::answer(s, E_KESH_SERVER_NOT_FOUND);
        ControlPeer::serveClose(s);
      },
      [&] {
        ASSERT_EQ(client.mhOpen(), S_OK);
        EXPECT_EQ(client.mhAddVaultListeners({vault, vault}), S_OK);
        std::vector<uint8_t> command;
        EXPECT_EQ(client.mhGetDbServerCmd(command), S_OK);
        EXPECT_EQ(command, (Bytes{'c', 'm', 'd'}));
        EXPECT_EQ(client.mhReturnDbServerCmd({'o', 'k'}), S_OK);
        // Holds a byte beforehand, so that the check for an empty reply shows that a failure
        // clears it.
        std::vector<uint8_t> reply{1};
        EXPECT_EQ(client.mhCallDbServer(vault, {'a', 's', 'k'}, reply, true), E_KESH_SERVER_NOT_FOUND);
        EXPECT_TRUE(reply.empty());
        EXPECT_EQ(client.mhClose(), S_OK);
      });
}

TEST(ControlConversation, OversizedReplyEndsTheConnection) {
  ControlPeer peer;
  ControlClient client(peer.options());
  peer.run(
      [&](CryptSocket& s) {
        ControlPeer::acceptCommand(s, Op_SCGetServerName);
        ControlPeer::readBlob(s);
        writeWord(s, 0);
        // One more than the limit, with no data behind it: the client has to refuse on the length
        // word alone instead of allocating and waiting. The script then ends without a Close, and
        // run() checks that the client dropped the connection.
        writeWord(s, kMaxControlReply + 1);
      },
      [&] {
        ASSERT_EQ(client.mhOpen(), S_OK);
        std::string name;
        EXPECT_EQ(client.mhGetServerName(name), kBadData);
        EXPECT_FALSE(client.mbIsOpen());
        // The unread reply leaves no known place to continue from, so the connection is gone and
        // later calls fail at once with this code.
        EXPECT_EQ(client.mhGetServerName(name), E_ZLC_SOCKET_CLOSED);
      });
}

TEST(ControlConversation, PlainFailureWordAtOpening) {
  ControlPeer peer;
  ControlClient client(peer.options());
  peer.runRaw(
      [&](CWinSocket& control) {
        CHeader h;
        h.mvReceiveHeader(control, 10);
        EXPECT_EQ(h.miGetOperation(), Op_SCOpen);
        // Sent in place of the first plain 0. The client must return this code as it stands and
        // not begin the key exchange.
        writeWord(control, E_ZLC_UNKNOWN_ERROR);
      },
      [&] {
        EXPECT_EQ(client.mhOpen(), E_ZLC_UNKNOWN_ERROR);
        EXPECT_FALSE(client.mbIsOpen());
      });
}

// ---- the command ----

TEST(ControlConversation, CommandLogsInAndHidesTheSqlPassword) {
  // Runs the command without and with the option, against a new peer each time.
  for (bool show : {false, true}) {
    ControlPeer peer;
    int status = -1;
    std::string output;
    peer.run(
        [&](CryptSocket& s) {
          ControlPeer::acceptCommand(s, Op_SCLogin);
          ControlPeer::readBlob(s);
          LoginStruct r;
          s.mvRead(r.mpGetData(), static_cast<int>(LoginStruct::kSize), 10);
          EXPECT_EQ(r.mzGetUserName(), "root");
          // The password is piped in with a line feed behind it, which must not become part of the
          // record.
          EXPECT_EQ(r.mzGetPassword(), "Pw of root 42");
          EXPECT_EQ(r.mzGetDomain(), "HQ");
          ControlPeer::answer(s, 0, pythonBytes("struct.pack('<I', 3)"));
          ControlPeer::acceptCommand(s, Op_SCGetSqlInfo);
          ControlPeer::readBlob(s);
          ControlPeer::answer(
              s, 0,
              pythonBytes(kPyA + "('db1') + " + kPyA + "('Vdb') + " + kPyA + "('sa') + " + kPyA + "('Sql-secret-7')"));
          ControlPeer::serveClose(s);
        },
        [&] {
          output =
              runCommand("printf 'Pw of root 42\\n' | " + plat::testing::binPath("cvctl") +
                             " --host 127.0.0.1 --port " + std::to_string(peer.port) +
                             " --user root --domain HQ --password-fd 0 sqlinfo V" + (show ? " --show-password" : ""),
                         status);
          peer.mvStopAccepting();
        });
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("server: db1\ndatabase: Vdb\nuser: sa\n"), std::string::npos) << output;
    // Compares two booleans, so it fails both when the password is missing with the option and
    // when it appears without it.
    EXPECT_EQ(output.find("Sql-secret-7") != std::string::npos, show) << output;
    // The login password must stay out of the output in both rounds; --show-password concerns the
    // SQL password alone.
    EXPECT_EQ(output.find("Pw of root"), std::string::npos) << output;
  }
}

TEST(ControlConversation, CommandPrintsTheEventLog) {
  ControlPeer peer;
  int status = -1;
  std::string output;
  peer.run(
      [&](CryptSocket& s) {
        // The event log needs the create right: the command logs in first.
        ControlPeer::acceptCommand(s, Op_SCLogin);
        ControlPeer::readBlob(s);
        LoginStruct r;
        s.mvRead(r.mpGetData(), static_cast<int>(LoginStruct::kSize), 10);
        EXPECT_EQ(r.mzGetUserName(), "ops");
        ControlPeer::answer(s, 0, pythonBytes("struct.pack('<I', 1)"));
        ControlPeer::acceptCommand(s, Op_SCGetLogFile);
        ControlPeer::readBlob(s);
        ControlPeer::answer(s, 0, eventLogReply());
        ControlPeer::serveClose(s);
      },
      [&] {
        // No --host is given here, so the command has to reach the peer through its default host.
        output = runCommand("printf 'Ops pw\\n' | " + plat::testing::binPath("cvctl") + " --port " +
                                std::to_string(peer.port) + " --user ops --password-fd 0 eventlog",
                            status);
        peer.mvStopAccepting();
      });
  EXPECT_EQ(status, 0) << output;
  // One line per entry with tabs between the fields: level 0x2000 is printed as "error", and the
  // negative code as the unsigned hex number 0x80040423.
  EXPECT_NE(output.find("2026-12-13 23:05:09\terror\t0x80040423\tCorvaneService\tSCConnection::mvRun\t"
                        "Failed to create ZLControl object.\n"),
            std::string::npos)
      << output;
  // The empty routine keeps its column, hence two tabs in a row. The comparison stops at "Gr",
  // before the first character outside ASCII.
  EXPECT_NE(output.find("2025-01-03 02:00:00\tinfo\t0x00000000\tOther\t\tGr"), std::string::npos) << output;
}

TEST(ControlConversation, CommandRefusesPasswordsOnItsCommandLine) {
  // Covers the separate and the joined form, two shortened spellings, and the real option with a
  // text where a descriptor number belongs.
  for (const char* option : {"--password Hunter2-pw", "--password=Hunter2-pw", "--pass Hunter2-pw",
                             "--password-f Hunter2-pw", "--password-fd Hunter2-pw"}) {
    int status = -1;
    const std::string output =
        runCommand(plat::testing::binPath("cvctl") + " --port 1 --user u " + option + " login", status);
    EXPECT_EQ(status, 2) << option << output;
    // Searches for the start of the password, so that a message quoting part of the argument fails
    // as well.
    EXPECT_EQ(output.find("Hunter2"), std::string::npos) << output;
  }
}
