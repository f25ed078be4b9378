// CHeader and InfoHeader: body and frame bytes against layouts built in Python, one
// socket call per frame field, and refusal of bad markers, versions and lengths.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "Blob.h"
#include "CHeader.h"
#include "HeaderBudget.h"
#include "InfoHeader.h"
#include "TestSupport.h"
#include "platform/ResultCodes.h"
#include "platform/testing/AllocationWatch.h"

using testsupport::Bytes;
using testsupport::catchSocketError;
using testsupport::hex;
using testsupport::MemorySocket;
using testsupport::pythonBytes;

namespace {

// The same identifier as kGuid below, spelled for Python's uuid module. Both must change together,
// because golden bytes are built from this text while headers are filled from the struct.
const char* const kGuidText = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// Python's bytes_le gives this struct's little-endian memory layout: the first three fields are
// byte-reversed (ff 19 96 6f, 86 8b, 11 d0) and the last eight bytes stay in order.
const GUID kGuid{0x6f9619ff, 0x8b86, 0xd011, {0xb4, 0x2d, 0x00, 0xc0, 0x4f, 0xc9, 0x64, 0xff}};

// The body in Python, field by field from the layout table.
std::string pyBody(int op, const std::string& tail = "") {
  // The result is Python source, not bytes, so a tail has to begin with " + " to extend the
  // expression. Callers may also wrap it in parentheses and slice it to cut a body short. The
  // leading 2 is the body's version, and the "<" formats pack without padding.
  return std::string("struct.pack(\"<I\", 2) + uuid.UUID(\"") + kGuidText +
         "\").bytes_le"
         " + struct.pack(\"<iiiiiqiBqd\", " +
         std::to_string(op) +
         ", 1, 4, 0x1F, 7, 123456789012345, 3, 1, 5000000000, 45000.5)"
         " + T(\"Vault \\u00c5\") + T(\"doc.txt\") + struct.pack(\"<i\", 1)"
         " + T(\"log1\") + T(\"log2\") + T(\"log3\") + struct.pack(\"<ii\", 77, 2)" +
         tail;
}

CHeader filledHeader(int op) {
  CHeader h;
  h.mvSetTransferGuid(kGuid);
  h.mvSetOperation(op);
  h.mvSetFlags(1);
  h.mvSetArchiveType(4);
  h.mvSetFileID(0x1F);
  h.mvSetRevision(7);
  h.mvSetVersionUID(123456789012345LL);
  h.mvSetRollbackSteps(3);
  h.mvSetFixMismatch(true);
  h.mvSetFileSize(5000000000LL);
  h.mvSetDateStamp(45000.5);
  h.mvSetVault("Vault \xC3\x85");
  h.mvSetFileName("doc.txt");
  h.mvSetFileInfo(true);
  h.mvSetLogTexts("log1", "log2", "log3");
  h.mvSetLogNumber(77);
  h.mvSetLogKind(2);
  return h;
}

// Returns a copy of the written bytes, since the blob that owns them ends with this call.
Bytes bodyOf(const CHeader& h) {
  Blob b;
  h.mvWriteBody(b);
  return Bytes(b.mpGetData(), b.mpGetData() + b.miGetLength());
}

// Puts the 24-byte prefix in front of a body: 16 bytes of GUID, the marker -1, and the body's
// length as a 32-bit integer. The prefix's GUID is the one from kGuidText whatever the body holds,
// and the length is the true one, so tests of false lengths build their frames themselves.
Bytes plainFrame(const Bytes& body) {
  Bytes f = pythonBytes(std::string("uuid.UUID(\"") + kGuidText + "\").bytes_le + struct.pack(\"<ii\", -1, " +
                        std::to_string(body.size()) + ")");
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Returns null when the header was accepted, otherwise the exception that refused it. The socket
// handed out through `used` belongs to the static pointer, so the next call destroys it and a
// pointer kept from an earlier call must not be used after that.
std::unique_ptr<CWinSocketException> receive(const Bytes& frame, CHeader& h, MemorySocket** used = nullptr) {
  // Kept until the next call so that a test can look at the calls made.
  static std::unique_ptr<MemorySocket> last;
  last = std::make_unique<MemorySocket>(frame);
  if (used) *used = last.get();
  return catchSocketError([&] { h.mvReceiveHeader(*last, 5); });
}

}  // namespace

// A fresh header has operation -1, which the validity table below refuses, so it does not pass as
// a request until an operation is set.
TEST(CHeaderBody, ConstructionValues) {
  CHeader h;
  EXPECT_EQ(h.miGetOperation(), -1);
  EXPECT_EQ(h.miGetFlags(), 2);
  EXPECT_EQ(h.miGetTransferMode(), 2);
  EXPECT_EQ(h.meGetArchiveType(), 0);
  EXPECT_FALSE(h.mbGetFixMismatch());
  // Starts at -1 so that a call which left the length unwritten would be told apart from one that
  // reports 0.
  int32_t len = -1;
  EXPECT_EQ(h.mpGetPayload(len), nullptr);
  EXPECT_EQ(len, 0);
}

// Writer and parser are each held against the Python bytes rather than against each other, so an
// error made the same way in both still fails.
TEST(CHeaderBody, MatchesPythonLayoutWithoutPayload) {
  const Bytes golden = pythonBytes(pyBody(Op_GetFile));
  EXPECT_EQ(hex(bodyOf(filledHeader(Op_GetFile))), hex(golden));

  CHeader h;
  Blob b;
  b.mvWrite(golden.data(), static_cast<uint32_t>(golden.size()));
  // Rewinds the blob so that parsing begins at the version number.
  b.mvSetPosition(0);
  ASSERT_TRUE(h.mbParseBody(b));
  EXPECT_TRUE(*h.mpGetTransferGuid() == kGuid);
  EXPECT_EQ(h.miGetOperation(), Op_GetFile);
  EXPECT_EQ(h.miGetFlags(), 1);
  EXPECT_EQ(h.meGetArchiveType(), 4);
  EXPECT_EQ(h.mlGetFileID(), 0x1F);
  EXPECT_EQ(h.mlGetRevision(), 7);
  EXPECT_EQ(h.mllGetVersionUID(), 123456789012345LL);
  EXPECT_EQ(h.miGetRollbackSteps(), 3);
  EXPECT_TRUE(h.mbGetFixMismatch());
  EXPECT_EQ(h.mllGetFileSize(), 5000000000LL);
  EXPECT_EQ(h.mdGetDateStamp(), 45000.5);
  EXPECT_EQ(h.mzGetVault(), "Vault \xC3\x85");
  EXPECT_EQ(h.mzGetFileName(), "doc.txt");
  EXPECT_TRUE(h.mbGetFileInfo());
  EXPECT_EQ(h.mzGetLogText1(), "log1");
  EXPECT_EQ(h.mzGetLogText2(), "log2");
  EXPECT_EQ(h.mzGetLogText3(), "log3");
  EXPECT_EQ(h.mlGetLogNumber(), 77);
  EXPECT_EQ(h.mlGetLogKind(), 2);
  // Nothing left over shows that the parser consumed exactly the fields that the layout has, not
  // just that the values it read were right.
  EXPECT_EQ(b.miGetRemaining(), 0u);
}

// The 69 comes from the layout in pyBody: version 4 and GUID 16 make 20, five integers reach 40,
// the version UID 48, the rollback steps 52, the one-byte mismatch flag 53, the file size 61 and
// the date stamp 69. The bad-frame cases cut bodies at this offset, so a change to the fixed part
// moves them too.
TEST(CHeaderBody, FixedPartIs69Bytes) {
  // The vault's count starts at offset 69.
  const Bytes body = bodyOf(filledHeader(Op_GetFile));
  const Bytes vault = pythonBytes("T(\"Vault \\u00c5\")");
  // Guards the read at offset 69 below, which would run past a body that came out too short.
  ASSERT_GT(body.size(), 69 + vault.size());
  EXPECT_EQ(hex(body.data() + 69, vault.size()), hex(vault));
}

// One operation and the payload to try with it. hasFields tells whether the body of that operation
// ends with the payload fields: a 32-bit tag, a 32-bit length, a date and then the payload's own
// bytes.
struct PayloadCase {
  int op;
  const char* payload;  // Python bytes
  bool hasFields;
};

class CHeaderPayload : public ::testing::TestWithParam<PayloadCase> {};

// Checks both directions for one operation: the written body against the Python bytes, then those
// bytes parsed into a fresh header.
TEST_P(CHeaderPayload, FieldsOnlyFor14_15_17) {
  const PayloadCase& c = GetParam();
  // The payload fields take 16 bytes before the payload itself, so the first case, with 24 bytes
  // of payload, makes the body 40 bytes longer than the plain one. An operation without the fields
  // gets an empty tail, and its body ends at the log kind.
  const std::string tail =
      c.hasFields ? std::string(" + struct.pack(\"<Iid\", 0xA5A5A5A5, len(") + c.payload + "), 44000.25) + " + c.payload
                  : "";
  const Bytes golden = pythonBytes(pyBody(c.op, tail));
  const Bytes payload = pythonBytes(c.payload);

  CHeader h = filledHeader(c.op);
  if (c.hasFields) {
    h.mvSetPayloadTag(0xA5A5A5A5u);
    h.mvSetSecondDate(44000.25);
    h.mvSetPayload(payload.data(), static_cast<int32_t>(payload.size()));
  }
  EXPECT_EQ(hex(bodyOf(h)), hex(golden));

  CHeader back;
  Blob b;
  b.mvWrite(golden.data(), static_cast<uint32_t>(golden.size()));
  b.mvSetPosition(0);
  ASSERT_TRUE(back.mbParseBody(b));
  EXPECT_EQ(b.miGetRemaining(), 0u);
  int32_t len = -1;
  const BYTE* p = back.mpGetPayload(len);
  EXPECT_EQ(len, static_cast<int32_t>(payload.size()));
  // The pointer may be null when there is no payload, so an empty byte list stands in for it and
  // the comparison works for the empty cases too.
  EXPECT_EQ(hex(p ? Bytes(p, p + len) : Bytes{}), hex(payload));
  if (c.hasFields) {
    EXPECT_EQ(back.muGetPayloadTag(), 0xA5A5A5A5u);
    EXPECT_EQ(back.mdGetSecondDate(), 44000.25);
  }
}

// Operations 13 and 16 lie just outside and in the middle of the ones with payload fields, so a
// plain range test from 14 to 17 would fail here.
INSTANTIATE_TEST_SUITE_P(Ops, CHeaderPayload,
                         ::testing::Values(PayloadCase{14, "bytes(range(24))", true},
                                           PayloadCase{15, "bytes(range(12))", true},
                                           PayloadCase{17, "b\"\"", true},  // length 0: fields, no bytes
                                           PayloadCase{17, "bytes(range(32))", true},
                                           PayloadCase{16, "b\"\"", false},  // between 14 and 17, no fields
                                           PayloadCase{13, "b\"\"", false}));

// Taking the payload hands its bytes to the caller's vector and leaves the header as if none had
// been set: a null pointer and length 0.
TEST(CHeaderBody, TakenPayloadLeavesTheHeader) {
  CHeader h = filledHeader(Op_ReplaceVersion2);
  const uint8_t data[3] = {1, 2, 3};
  h.mvSetPayload(data, 3);
  std::vector<BYTE> taken;
  h.mvTakePayload(taken);
  EXPECT_EQ(taken.size(), 3u);
  int32_t len = -1;
  EXPECT_EQ(h.mpGetPayload(len), nullptr);
  EXPECT_EQ(len, 0);
}

// The calls are GUID, marker, length and body. The timeout given by the caller, 7, applies from
// the marker on, while the GUID goes out with 60 whatever was asked for.
TEST(CHeaderFrame, SendWritesEachFieldWithItsOwnCall) {
  CHeader h = filledHeader(Op_GetFile);
  MemorySocket s;
  h.mvSendHeader(s, 7);
  const Bytes body = pythonBytes(pyBody(Op_GetFile));
  EXPECT_EQ(hex(s.written), hex(plainFrame(body)));
  // Stops the test on a wrong count, because the loop below indexes four entries.
  ASSERT_EQ(s.writes.size(), 4u);
  const int n = static_cast<int>(body.size());
  const std::vector<std::pair<int, int>> expected{{16, 60}, {4, 7}, {4, 7}, {n, 7}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.writes[i].size, expected[i].first) << i;
    EXPECT_EQ(s.writes[i].timeout, expected[i].second) << i;
  }
}

// A timeout of 0 asks for the default, which shows as 60 on all four reads.
TEST(CHeaderFrame, ReceiveReadsEachFieldWithItsOwnCallAndDefaultTimeout) {
  const Bytes body = pythonBytes(pyBody(Op_GetFile));
  MemorySocket s(plainFrame(body));
  CHeader h;
  h.mvReceiveHeader(s, 0);
  ASSERT_EQ(s.reads.size(), 4u);
  const std::vector<int> sizes{16, 4, 4, static_cast<int>(body.size())};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.reads[i].size, sizes[i]) << i;
    EXPECT_EQ(s.reads[i].timeout, 60) << i;
  }
  EXPECT_EQ(h.mzGetFileName(), "doc.txt");
  EXPECT_TRUE(*h.mpGetTransferGuid() == kGuid);
}

// The size of a plain frame from its first bytes (Python's frame of a real header):
// unknown before 24 bytes, the whole frame's size from there on, and -1 for a prefix
// that the header read refuses.
TEST(CHeaderFrame, FrameSizeFromItsPrefix) {
  // The size can be told from 24 bytes on because that is where the length field ends (16 + 4 +
  // 4); the result is then 24 plus the length. 23 bytes still miss the length's last byte.
  const Bytes frame = plainFrame(pythonBytes(pyBody(Op_GetFile)));
  for (size_t n : {size_t{0}, size_t{16}, size_t{23}}) EXPECT_EQ(CHeader::gllFrameSize(frame.data(), n), 0) << n;
  for (size_t n : {size_t{24}, size_t{40}, frame.size()})
    EXPECT_EQ(CHeader::gllFrameSize(frame.data(), n), static_cast<int64_t>(frame.size())) << n;
  struct Bad {
    const char* name;
    std::string prefix;  // Python bytes after the GUID
  };
  const Bad bad[] = {
      {"wrong marker", "struct.pack(\"<ii\", 1, 10)"},
      {"negative length", "struct.pack(\"<ii\", -1, -1)"},
      {"length above the bound", "struct.pack(\"<ii\", -1, " + std::to_string(CHeader::kMaxBodyLength + 1) + ")"}};
  for (const Bad& b : bad) {
    // Sixteen zero bytes stand where the GUID goes, which leaves the marker or the length as the
    // reason for the refusal.
    Bytes p = pythonBytes("bytes(16) + " + b.prefix);
    EXPECT_EQ(CHeader::gllFrameSize(p.data(), p.size()), -1) << b.name;
    CHeader h;
    // Ties the two routines together: a prefix for which gllFrameSize answers -1 must also be
    // refused by the header read, or callers of the two would disagree about the same frame.
    EXPECT_NE(receive(p, h), nullptr) << b.name << ": the header read takes it";
  }
  // The bound is inclusive: exactly kMaxBodyLength is still a size, one more is -1. These 24 bytes
  // do not reach the operation yet, so the smaller bound of operations without a payload cannot
  // apply.
  Bytes largest = pythonBytes("bytes(16) + struct.pack(\"<ii\", -1, " + std::to_string(CHeader::kMaxBodyLength) + ")");
  EXPECT_EQ(CHeader::gllFrameSize(largest.data(), largest.size()), 24 + CHeader::kMaxBodyLength);
}

// Comparing the rewritten bodies covers all the fields that go on the wire in one step, including
// those this test leaves at their construction values, such as the payload tag.
TEST(CHeaderFrame, RoundTrip) {
  CHeader h = filledHeader(Op_ReplaceVersion3);
  const uint8_t data[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  h.mvSetPayload(data, 12);
  MemorySocket out;
  h.mvSendHeader(out, 3);
  CHeader back;
  MemorySocket in(out.written);
  back.mvReceiveHeader(in, 3);
  EXPECT_EQ(hex(bodyOf(back)), hex(bodyOf(h)));
}

// The declared length includes the 8 extra bytes, so they are read from the socket with the body.
// The log kind is the last field before them and must still be right.
TEST(CHeaderFrame, TrailingBytesInTheBodyAreIgnored) {
  const Bytes body = pythonBytes(pyBody(Op_GetFile, " + b\"trailing\""));
  CHeader h;
  EXPECT_EQ(receive(plainFrame(body), h), nullptr);
  EXPECT_EQ(h.mlGetLogKind(), 2);
}

// Two reads, the GUID and the marker, show that the length was not even asked for. The length of
// 10 in the frame would be an acceptable number, so the marker alone decides.
TEST(CHeaderFrame, WrongMarkerIsRefusedBeforeTheLength) {
  const Bytes frame =
      pythonBytes(std::string("uuid.UUID(\"") + kGuidText + "\").bytes_le + struct.pack(\"<ii\", 0, 10)");
  CHeader h;
  MemorySocket* s = nullptr;
  auto e = receive(frame, h, &s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_KESH_PROGRAM_VERSION_MISMATCH);
  EXPECT_EQ(e->mzGetErrorText(), "Invalid version of header received from client.");
  EXPECT_EQ(e->mzGetFunction(), "CHeader::mvReceiveHeader");
  EXPECT_EQ(s->reads.size(), 2u);
}

// One frame that must be refused. A count of 3 reads means that the length alone was enough (GUID,
// marker, length), and 4 means that the body was read and found bad.
struct BadFrame {
  const char* name;
  std::string body;  // Python bytes of what follows the marker (length and body)
  HRESULT code;
  size_t reads;  // socket calls made before the refusal
};

class CHeaderBadFrames : public ::testing::TestWithParam<BadFrame> {};

// Checks the code, the text, the number of reads and that no single allocation reaches 1 MiB, so a
// count or length claimed by the peer cannot make the reader reserve that much memory.
TEST_P(CHeaderBadFrames, RefusedWithoutLargeAllocations) {
  const BadFrame& c = GetParam();
  const Bytes frame =
      pythonBytes(std::string("uuid.UUID(\"") + kGuidText + "\").bytes_le + struct.pack(\"<i\", -1) + " + c.body);
  CHeader h;
  MemorySocket* s = nullptr;
  // Reset after the frame is built, so that the work of getting the bytes from Python is not
  // measured.
  plat::testing::resetLargestAllocation();
  auto e = receive(frame, h, &s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), c.code) << e->mzGetErrorText();
  EXPECT_EQ(e->mzGetFunction(), "CHeader::mvReceiveHeader");
  // No socket error code goes with these refusals, because the socket worked and the content was
  // at fault.
  EXPECT_EQ(e->miGetWsaError(), 0);
  EXPECT_EQ(e->mzGetErrorText(), c.code == E_INVALIDARG ? "Invalid header received from client."
                                                        : "Invalid version of header received from client.");
  EXPECT_LT(plat::testing::largestAllocation(), 1u << 20);
  EXPECT_EQ(s->reads.size(), c.reads);
}

namespace {
// A length-prefixed body.
std::string framed(const std::string& body) { return "(lambda b: struct.pack(\"<i\", len(b)) + b)(" + body + ")"; }
}  // namespace

// Byte 40 falls inside the 69-byte fixed part. Byte 75 is two bytes past the vault's count, which
// takes 69 to 72. The 200 zero bytes after a wrong version are longer than the fixed part, so the
// version is what gets refused. PayloadLengthPastTheEnd claims 9 bytes where 8 follow, and
// PayloadFieldsMissing stops where the tag should begin. The names become parts of test names, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, CHeaderBadFrames,
    ::testing::Values(
        BadFrame{"HugeLength", "struct.pack(\"<i\", 0x7FFFFFFF)", E_INVALIDARG, 3},
        BadFrame{"NegativeLength", "struct.pack(\"<i\", -4)", E_INVALIDARG, 3},
        BadFrame{"LengthAboveTheLimit", "struct.pack(\"<i\", " + std::to_string(CHeader::kMaxBodyLength + 1) + ")",
                 E_INVALIDARG, 3},
        BadFrame{"SixteenMebibytes", "struct.pack(\"<i\", 16 * 1024 * 1024)", E_INVALIDARG, 3},
        BadFrame{"EmptyBody", framed("b\"\""), E_INVALIDARG, 4},
        BadFrame{"Version1", framed("struct.pack(\"<I\", 1) + bytes(200)"), E_KESH_PROGRAM_VERSION_MISMATCH, 4},
        BadFrame{"Version3", framed("struct.pack(\"<I\", 3) + bytes(200)"), E_KESH_PROGRAM_VERSION_MISMATCH, 4},
        BadFrame{"CutInsideFixedPart", framed("(" + pyBody(12) + ")[:40]"), E_INVALIDARG, 4},
        BadFrame{"CutInsideAText", framed("(" + pyBody(12) + ")[:75]"), E_INVALIDARG, 4},
        BadFrame{"VaultCountHuge", framed("(" + pyBody(12) + ")[:69] + struct.pack(\"<I\", 0x7FFFFFFF) + bytes(100)"),
                 E_INVALIDARG, 4},
        BadFrame{"PayloadLengthHuge", framed(pyBody(14, " + struct.pack(\"<Iid\", 0, 0x7FFFFFFF, 0.0) + bytes(8)")),
                 E_INVALIDARG, 4},
        BadFrame{"PayloadLengthNegative", framed(pyBody(14, " + struct.pack(\"<Iid\", 0, -1, 0.0)")), E_INVALIDARG, 4},
        BadFrame{"PayloadLengthPastTheEnd", framed(pyBody(17, " + struct.pack(\"<Iid\", 0, 9, 0.0) + bytes(8)")),
                 E_INVALIDARG, 4},
        BadFrame{"PayloadFieldsMissing", framed(pyBody(15)), E_INVALIDARG, 4}),
    [](const ::testing::TestParamInfo<BadFrame>& i) { return std::string(i.param.name); });

namespace {

// The frame's bytes through a real connected pair, read by mvReceiveHeaderPlain (the
// server's way): the writer sends them, in two pieces split at `split` when it is
// inside the frame, and shuts its side; null when the header was read.
std::unique_ptr<CWinSocketException> receivePlain(const Bytes& frame, CHeader& h, size_t split = 0) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
  // Sending from a second thread lets the reader run at the same time, so a frame larger than the
  // socket's buffer cannot block both sides. Shutting the sending side gives a cut frame an end of
  // stream, so the reader need not wait out its timeout.
  std::thread writer([&] {
    // A split of 0, or one at or past the end, sends the whole frame in one piece.
    const size_t first = split > 0 && split < frame.size() ? split : frame.size();
    (void)!::send(fds[1], frame.data(), first, MSG_NOSIGNAL);
    if (first < frame.size()) {
      // The pause makes it likely that the first piece is read on its own. A stream socket keeps
      // no message borders, so without it the two pieces could arrive as one.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)!::send(fds[1], frame.data() + first, frame.size() - first, MSG_NOSIGNAL);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  CWinSocket socket(fds[0]);
  std::unique_ptr<CWinSocketException> failure;
  try {
    h.mvReceiveHeaderPlain(socket, 5);
  } catch (const CWinSocketException& e) {
    // Copied because the caught exception ends with the handler, while the caller looks at it
    // later.
    failure = std::make_unique<CWinSocketException>(e);
  }
  // Must come before the descriptors are closed: the thread still uses fds[1], and it refers to
  // this function's locals. A thread that is still joinable when destroyed would also end the
  // program.
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return failure;
}

}  // namespace

// The same bad frames from a real socket: refused with the same code and text.
TEST_P(CHeaderBadFrames, PlainSocketRefusesThemAlike) {
  // A real socket keeps no list of calls, so the read count of the case is not checked here.
  const BadFrame& c = GetParam();
  const Bytes frame =
      pythonBytes(std::string("uuid.UUID(\"") + kGuidText + "\").bytes_le + struct.pack(\"<i\", -1) + " + c.body);
  CHeader h;
  plat::testing::resetLargestAllocation();
  auto e = receivePlain(frame, h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), c.code) << e->mzGetErrorText();
  // The routine named in the error is that of the field-by-field read, although
  // mvReceiveHeaderPlain was called, so both ways report alike.
  EXPECT_EQ(e->mzGetFunction(), "CHeader::mvReceiveHeader");
  EXPECT_EQ(e->mzGetErrorText(), c.code == E_INVALIDARG ? "Invalid header received from client."
                                                        : "Invalid version of header received from client.");
  EXPECT_LT(plat::testing::largestAllocation(), 1u << 20);
}

// A frame read from a real socket gives the header that the field-by-field read gives,
// whether it came at once or split anywhere in its fixed part or body.
TEST(CHeaderFrame, PlainSocketReadsWhatTheFieldReadReads) {
  CHeader h = filledHeader(Op_ReplaceVersion3);
  const uint8_t data[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  h.mvSetPayload(data, 12);
  MemorySocket out;
  h.mvSendHeader(out, 3);
  // The splits fall inside and right after each part of the prefix: 1 in the GUID, 16 after it, 19
  // in the marker, 20 after it, 23 in the length, 24 after it, and 30 in the body. The split of 0
  // sends the frame whole.
  for (size_t split : {size_t{0}, size_t{1}, size_t{16}, size_t{19}, size_t{20}, size_t{23}, size_t{24}, size_t{30}}) {
    CHeader back;
    auto e = receivePlain(out.written, back, split);
    // The text after the check is evaluated only when the check fails, that is, when e is not
    // null, so reading the error from it is valid.
    ASSERT_EQ(e, nullptr) << "split at " << split << ": " << e->mzGetErrorText();
    EXPECT_EQ(hex(bodyOf(back)), hex(bodyOf(h))) << "split at " << split;
    EXPECT_TRUE(*back.mpGetTransferGuid() == *h.mpGetTransferGuid());
  }
}

// A wrong marker is refused as soon as it has come, the length never waited for; a
// peer that closes inside the fixed part is a closed socket, as for the field read.
TEST(CHeaderFrame, PlainSocketRefusesAWrongMarkerAndAShortPrefix) {
  // Both frames stop after 20 bytes and differ only in the marker. With 0 the answer is a version
  // mismatch, and with -1 the reader goes on to the length and meets the closed stream. A reader
  // that waited for all 24 bytes before looking would report the closed socket twice.
  CHeader h;
  auto wrong =
      receivePlain(pythonBytes(std::string("uuid.UUID(\"") + kGuidText + "\").bytes_le + struct.pack(\"<i\", 0)"), h);
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(wrong->mhGetCode(), E_KESH_PROGRAM_VERSION_MISMATCH);
  auto shortPrefix =
      receivePlain(pythonBytes(std::string("uuid.UUID(\"") + kGuidText + "\").bytes_le + struct.pack(\"<i\", -1)"), h);
  ASSERT_NE(shortPrefix, nullptr);
  EXPECT_EQ(shortPrefix->mhGetCode(), E_ZLC_SOCKET_CLOSED);
  EXPECT_EQ(shortPrefix->mzGetFunction(), "CHeader::mvReceiveHeader<-CWinSocket::mvRead");
}

// An error from the socket keeps its own code and gets the header's routine put before the
// socket's, joined by "<-". Refusals that the header read makes itself carry its name alone.
TEST(CHeaderFrame, SocketFailurePassesOnWithTheRoutineInFront) {
  // The frame ends after the marker: the length read fails in the socket.
  const Bytes frame = pythonBytes(std::string("uuid.UUID(\"") + kGuidText + "\").bytes_le + struct.pack(\"<i\", -1)");
  CHeader h;
  auto e = receive(frame, h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_CLOSED);
  EXPECT_EQ(e->mzGetFunction(), "CHeader::mvReceiveHeader<-CWinSocket::mvRead");
}

TEST(CHeaderFrame, OddTextCountKeepsWholeCharacters) {
  // File name with byte count 7: "abc" and one stray byte.
  const std::string body = "(" + pyBody(12) +
                           ")[:69] + T(\"V\") + struct.pack(\"<I\", 7) + \"abc\".encode(\"utf-16-le\") + b\"\\x00\""
                           " + struct.pack(\"<i\", 0) + T(\"\") + T(\"\") + T(\"\") + struct.pack(\"<ii\", 5, 6)";
  // Three characters take 6 of the 7 bytes. The odd byte must be dropped from the text yet still
  // be consumed: if it were left, the fields after it would be read one byte early, and the log
  // values 5 and 6 would come out wrong.
  CHeader h;
  EXPECT_EQ(receive(plainFrame(pythonBytes(body)), h), nullptr);
  EXPECT_EQ(h.mzGetFileName(), "abc");
  EXPECT_EQ(h.mlGetLogNumber(), 5);
  EXPECT_EQ(h.mlGetLogKind(), 6);
}

// ---- validity ----

struct ValidityCase {
  // The three values that decide validity here, and the answer expected for them together.
  int op, flags, type;
  bool valid;
};

class CHeaderValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(CHeaderValidity, Table) {
  const ValidityCase& c = GetParam();
  CHeader h;
  h.mvSetOperation(c.op);
  h.mvSetFlags(c.flags);
  h.mvSetArchiveType(c.type);
  EXPECT_EQ(h.mbIsValid(), c.valid) << c.op << " " << c.flags << " " << c.type;
}

// The rows sit at the edges: operations 19 and 20, 99 and 100, 260 and 261. A refused row has one
// bad value beside two accepted ones, so it shows which check refused it. Flags 1 and 2 pass with
// 0x20 added, but 3, which has both bits, does not. Type 5 is refused although 4 and 6 pass.
INSTANTIATE_TEST_SUITE_P(Cases, CHeaderValidity,
                         ::testing::Values(ValidityCase{0, 0, 0, true}, ValidityCase{19, 2, 6, true},
                                           ValidityCase{20, 2, 0, false}, ValidityCase{99, 2, 0, false},
                                           ValidityCase{100, 2, 0, true}, ValidityCase{260, 2, 0, true},
                                           ValidityCase{261, 2, 0, false}, ValidityCase{-1, 2, 0, false},
                                           ValidityCase{12, 3, 0, false}, ValidityCase{12, 0x22, 0, true},
                                           ValidityCase{12, 0x21, 0, true}, ValidityCase{12, 0x0f, 0, false},
                                           ValidityCase{12, 0x10, 0, false}, ValidityCase{12, 0x40, 0, false},
                                           ValidityCase{12, 2, 4, true}, ValidityCase{12, 2, 5, false},
                                           ValidityCase{12, 2, 7, false}, ValidityCase{12, 2, -1, false}));

// ---- text form ----

namespace {
std::string dump(const CHeader& h) {
  std::ostringstream out;
  h.mvDump(out);
  return out.str();
}
}  // namespace

// Only part of the header is printed. The file name, file size and log texts are set here too, yet
// they have no line for this operation.
TEST(CHeaderDump, PutFile) {
  CHeader h = filledHeader(Op_PutFile);
  EXPECT_EQ(dump(h),
            "Operation type:\tOp_PutFile\n"
            "GUID:\t6f9619ff-8b86-d011-b42d-00c04fc964ff\n"
            "File ID:\t0x1f\n"
            "Vault:\tVault \xC3\x85\n"
            "Revision:\t7\n"
            "Fix mismatch:\tYes\n");
}

// Lines depend on the operation and on the values: a null GUID and an empty vault are left out,
// and a file ID of -1 is printed as unsigned hexadecimal. The mismatch flag is set in all these
// headers, but no line of it appears for these operations.
TEST(CHeaderDump, AddFileRollbackAndGetFile) {
  CHeader add = filledHeader(Op_AddFile);
  add.mvSetTransferGuid(GUID_NULL);
  add.mvSetVault("");
  add.mvSetFileID(-1);
  EXPECT_EQ(dump(add), "Operation type:\tOp_AddFile\nFile ID:\t0xffffffff\nFile size:\t5000000000\n");

  CHeader rollback = filledHeader(Op_Rollback);
  rollback.mvSetTransferGuid(GUID_NULL);
  EXPECT_EQ(dump(rollback),
            "Operation type:\tOp_Rollback\nFile ID:\t0x1f\nVault:\tVault \xC3\x85\nRevision:\t7\nRollback:\t3 steps\n");

  CHeader get = filledHeader(Op_GetFile);
  get.mvSetTransferGuid(GUID_NULL);
  // filledHeader sets type 4, so it is cleared first to get the form with a revision. Type 4 is
  // put back below, and the date stamp then takes the place of the revision line.
  get.mvSetArchiveType(0);
  EXPECT_EQ(dump(get), "Operation type:\tOp_GetFile\nFile ID:\t0x1f\nVault:\tVault \xC3\x85\nRevision:\t7\n");
  // Thumbnail: the date stamp in the locale's form ("C": 45000.5 is 2023-03-15 12:00).
  get.mvSetArchiveType(4);
  EXPECT_EQ(dump(get),
            "Operation type:\tOp_GetFile\nFile ID:\t0x1f\nVault:\tVault \xC3\x85\n"
            "Datestamp:\tWed Mar 15 12:00:00 2023\n");
}

// The first line expected for an operation, and whether a file ID line is to follow somewhere in
// the text.
struct DumpFirstLine {
  int op;
  const char* line;
  bool fileIdLine;
};

class CHeaderDumpLines : public ::testing::TestWithParam<DumpFirstLine> {};

// The file ID is set for all the cases, so a missing line comes from the operation and not from an
// empty value. The GUID is left as constructed, and no line may appear for it.
TEST_P(CHeaderDumpLines, NameOrNumberAndFileIdLine) {
  const DumpFirstLine& c = GetParam();
  CHeader h;
  h.mvSetOperation(c.op);
  h.mvSetFileID(0xabc);
  const std::string text = dump(h);
  EXPECT_EQ(text.substr(0, text.find('\n')), c.line);
  EXPECT_EQ(text.find("File ID:\t0xabc\n") != std::string::npos, c.fileIdLine) << text;
  EXPECT_EQ(text.find("GUID:"), std::string::npos);
}

// Having a name and having a file ID line are independent: 13, 16 and -1 have no name but print
// the ID, while 5 and 6 have a name and do not.
INSTANTIATE_TEST_SUITE_P(Ops, CHeaderDumpLines,
                         ::testing::Values(DumpFirstLine{255, "Operation type:\t255 <no description>", false},
                                           DumpFirstLine{16, "Operation type:\t16 <no description>", true},
                                           DumpFirstLine{13, "Operation type:\t13 <no description>", true},
                                           DumpFirstLine{119, "Operation type:\t119 <no description>", false},
                                           DumpFirstLine{161, "Operation type:\t161 <no description>", false},
                                           DumpFirstLine{5, "Operation type:\tOp_Nothing", false},
                                           DumpFirstLine{6, "Operation type:\tOp_Data", false},
                                           DumpFirstLine{7, "Operation type:\tOp_ReplaceArch", true},
                                           DumpFirstLine{118, "Operation type:\tOp_SCGetOldVaultsInFolder", false},
                                           DumpFirstLine{168, "Operation type:\tOp_SCDoADSync", false},
                                           DumpFirstLine{251, "Operation type:\tOp_GetWinUsersEx", false},
                                           DumpFirstLine{-1, "Operation type:\t-1 <no description>", true}));

// ---- info frames ----

TEST(InfoHeader, FrameMatchesPythonAndRoundTrips) {
  // An info frame has no GUID: it starts with the marker and the length. In the Python layout the
  // first 1 is the version and the second is the state, followed by the four counters and the
  // item's name.
  InfoHeader info;
  info.state = 1;
  info.toFetch = 1000;
  info.fetched = 250;
  info.currentItem = 2;
  info.itemCount = 5;
  info.itemName = "part.dat";
  MemorySocket out;
  info.mvSendHeader(out);
  const Bytes golden = pythonBytes(
      "(lambda b: struct.pack(\"<ii\", -1, len(b)) + b)(struct.pack(\"<iiiiii\", 1, 1, 1000, 250, 2, 5) + "
      "T(\"part.dat\"))");
  EXPECT_EQ(hex(out.written), hex(golden));
  // Marker, length and body go out in three calls. The sender takes no timeout and uses 60, the
  // same value that the receiver takes for 0.
  ASSERT_EQ(out.writes.size(), 3u);
  for (const auto& w : out.writes) EXPECT_EQ(w.timeout, 60);

  InfoHeader back;
  MemorySocket in(golden);
  back.mvReceiveHeader(in, 0);
  EXPECT_EQ(back.toFetch, 1000);
  EXPECT_EQ(back.fetched, 250);
  EXPECT_EQ(back.itemName, "part.dat");
  for (const auto& r : in.reads) EXPECT_EQ(r.timeout, 60);
}

// Here the Python text is the entire frame, marker included, unlike BadFrame, which holds only
// what follows the marker.
struct BadInfo {
  const char* name;
  const char* python;
  HRESULT code;
};

class InfoHeaderBad : public ::testing::TestWithParam<BadInfo> {};

// The frame is built before the allocation reset, so only the reading counts against the 1 MiB
// limit.
TEST_P(InfoHeaderBad, Refused) {
  const BadInfo& c = GetParam();
  InfoHeader info;
  MemorySocket in(pythonBytes(c.python));
  plat::testing::resetLargestAllocation();
  auto e = catchSocketError([&] { info.mvReceiveHeader(in, 1); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), c.code);
  EXPECT_EQ(e->mzGetFunction(), "InfoHeader::mvReceiveHeader");
  EXPECT_LT(plat::testing::largestAllocation(), 1u << 20);
}

// The shortest possible body is 28 bytes: six integers make 24 and the name's count adds 4.
// Version2 has that full length, so only its version is wrong. HugeText has it as well, but claims
// a name for which no bytes follow. Short ends after 8 bytes, inside the integers.
INSTANTIATE_TEST_SUITE_P(
    Frames, InfoHeaderBad,
    ::testing::Values(
        BadInfo{"Marker", "struct.pack(\"<ii\", 0, 4) + bytes(4)", E_KESH_PROGRAM_VERSION_MISMATCH},
        BadInfo{"Version2", "struct.pack(\"<iii\", -1, 28, 2) + bytes(24)", E_KESH_PROGRAM_VERSION_MISMATCH},
        BadInfo{"HugeLength", "struct.pack(\"<ii\", -1, 0x7FFFFFFF)", E_INVALIDARG},
        BadInfo{"HugeText", "struct.pack(\"<iiiiiiiiI\", -1, 28, 1, 0, 0, 0, 0, 0, 0x7FFFFFFF)", E_INVALIDARG},
        BadInfo{"Short", "struct.pack(\"<iii\", -1, 8, 1) + bytes(4)", E_INVALIDARG}),
    [](const ::testing::TestParamInfo<BadInfo>& i) { return std::string(i.param.name); });

// The bounds of a body, at their edges: the longest texts a header may carry, with and
// without the largest payload, pass; one byte more is refused before the body is
// reserved (a long body of an operation without a payload once its first 24 bytes have
// named the operation), and the frame's size from its first bytes says the same.
TEST(CHeaderBounds, TheLongestLegitimateBodiesPassAndLongerOnesAreRefusedUnreserved) {
  // An ASCII letter is one UTF-16 unit, so this string has exactly the greatest number of units
  // that a text may carry.
  const std::string longest(CHeader::kMaxTextUnits, 'x');
  // Fills all five texts to the limit. The body then has 69 fixed bytes, five texts of a 4-byte
  // count plus two bytes per unit, and 12 bytes for the file info, log number and log kind. An
  // operation with payload fields adds 16 bytes and the payload.
  const auto longestHeader = [&](int32_t op, int32_t payload) {
    CHeader h = filledHeader(op);
    h.mvSetVault(longest);
    h.mvSetFileName(longest);
    h.mvSetLogTexts(longest, longest, longest);
    if (payload > 0) h.mvSetPayload(std::vector<BYTE>(static_cast<size_t>(payload), 7));
    return bodyOf(h);
  };
  struct Case {
    const char* name;
    Bytes body;
    bool accepted;
    size_t reads;  // socket calls made before a refusal
  };
  // The extra byte is a trailing one, which the parser would ignore, so a refusal can come only
  // from the bound on the length.
  Bytes plainPlusOne = longestHeader(Op_GetFile, 0);
  plainPlusOne.push_back(0);
  Bytes payloadPlusOne = longestHeader(Op_UpdateVersionsUIDs, CHeader::kMaxPayloadLength);
  payloadPlusOne.push_back(0);
  // Padded with zeros to 100 bytes past the plain bound. The length alone does not condemn it,
  // since an operation with a payload may be longer, so the reader needs a fourth call to learn
  // the operation.
  Bytes renameLong = bodyOf(filledHeader(Op_RenameArchive));
  renameLong.resize(static_cast<size_t>(CHeader::kMaxPlainBodyLength) + 100, 0);
  const Case cases[] = {
      {"the longest texts (12)", longestHeader(Op_GetFile, 0), true, 0},
      {"the longest texts and payload (17)", longestHeader(Op_UpdateVersionsUIDs, CHeader::kMaxPayloadLength), true, 0},
      {"the longest texts and payload (14)", longestHeader(Op_ReplaceVersion2, CHeader::kMaxPayloadLength), true, 0},
      {"one byte past the longest texts (12)", plainPlusOne, false, 4},
      {"a long text past the bound of one without a payload (13)", renameLong, false, 4},
      {"one byte past the largest payload (17)", payloadPlusOne, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      // The expected size is picked by looking for "payload" in the case's name, so renaming an
      // accepted case can change what is checked.
      EXPECT_EQ(c.body.size(), static_cast<size_t>(std::string(c.name).find("payload") != std::string::npos
                                                       ? CHeader::kMaxBodyLength
                                                       : CHeader::kMaxPlainBodyLength));
    }
    const Bytes frame = plainFrame(c.body);
    // 48 bytes are the 24-byte prefix and the first 24 of the body. The operation lies at body
    // offset 20 to 23, so this is the shortest prefix from which the bound for the operation can
    // be told.
    EXPECT_EQ(CHeader::gllFrameSize(frame.data(), 48), c.accepted ? static_cast<int64_t>(frame.size()) : -1);
    CHeader h;
    // Built before the reset below, so that the memory taken to set up the socket is not counted
    // as the reader's.
    MemorySocket socket(frame);
    MemorySocket* s = &socket;
    plat::testing::resetLargestAllocation();
    auto e = catchSocketError([&] { h.mvReceiveHeader(socket, 5); });
    if (c.accepted) {
      EXPECT_EQ(e, nullptr) << e->mzGetErrorText();
      // The third log text is the last of the five, so its full length shows that the ones before
      // it were consumed properly.
      EXPECT_EQ(h.mzGetLogText3().size(), static_cast<size_t>(CHeader::kMaxTextUnits));
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mhGetCode(), E_INVALIDARG);
    EXPECT_EQ(e->mzGetErrorText(), "Invalid header received from client.");
    EXPECT_LT(plat::testing::largestAllocation(), 64u * 1024);
    EXPECT_EQ(s->reads.size(), c.reads);
  }
}

// The budget of one address: the largest bodies fit three at a time, a fourth is
// refused while the others hold theirs, other addresses are untouched, small bodies are
// never charged, and what a charge gives back (shrunk, or ended) can be taken again.
TEST(HeaderBudget, OneAddressIsBoundedAndOthersAreNot) {
  // The budget is shared by the whole process, so the test uses addresses of its own and has to
  // bring them back to 0 at the end.
  HeaderBudget& budget = HeaderBudget::instance();
  const std::string a = "4-test-a", b = "4-test-b";
  // A null charge has two meanings, and only this flag tells them apart: false means the body is
  // small enough to go uncharged, true means the address is over its bound. It starts as true so
  // that the first call must clear it.
  bool refused = true;
  EXPECT_EQ(budget.mpTake(a, HeaderBudget::kFreeBodyLength, refused), nullptr);
  EXPECT_FALSE(refused);
  EXPECT_EQ(budget.mllHeld(a), 0);
  std::vector<HeaderBudget::ChargePtr> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(budget.mpTake(a, CHeader::kMaxBodyLength, refused));
    ASSERT_NE(held.back(), nullptr) << i;
    EXPECT_FALSE(refused);
  }
  EXPECT_EQ(budget.mllHeld(a), 3LL * CHeader::kMaxBodyLength);
  EXPECT_EQ(budget.mpTake(a, CHeader::kMaxBodyLength, refused), nullptr);
  EXPECT_TRUE(refused);
  // A refused request must leave the amount held as it was; otherwise repeated attempts would use
  // up the address's budget.
  EXPECT_EQ(budget.mllHeld(a), 3LL * CHeader::kMaxBodyLength);
  HeaderBudget::ChargePtr other = budget.mpTake(b, CHeader::kMaxBodyLength, refused);
  EXPECT_NE(other, nullptr);
  EXPECT_FALSE(refused);
  // Shrinking one charge to 1000 leaves two full bodies and 1000 bytes. The next full body brings
  // the total to three bodies and 1000 bytes, which fits, so the limit lies above three bodies and
  // below four.
  held[0]->mvShrink(1000);
  EXPECT_EQ(budget.mllHeld(a), 2LL * CHeader::kMaxBodyLength + 1000);
  EXPECT_NE(budget.mpTake(a, CHeader::kMaxBodyLength, refused), nullptr);  // ended at once
  // A charge ends with its pointer, so clearing the vector gives back what the first address still
  // holds, the shrunken charge included.
  held.clear();
  other.reset();
  EXPECT_EQ(budget.mllHeld(a), 0);
  EXPECT_EQ(budget.mllHeld(b), 0);
}

// A received header's payload stays charged to its peer while the header holds it; its
// body's other bytes are given back at once, and all of it when the payload is taken.
TEST(HeaderBudget, AReceivedPayloadStaysChargedWhileTheHeaderHoldsIt) {
  CHeader sent = filledHeader(Op_UpdateVersionsUIDs);
  sent.mvSetPayload(std::vector<BYTE>(100000, 3));
  const Bytes frame = plainFrame(bodyOf(sent));
  HeaderBudget& budget = HeaderBudget::instance();
  // Measured after the sending header is built and before the receiving one, so the checks see
  // only what the received header adds, whatever other tests hold under the same empty address.
  const int64_t before = budget.mllHeld("");  // a peer without an address: the memory socket's
  {
    CHeader h;
    ASSERT_EQ(receive(frame, h), nullptr);
    EXPECT_EQ(budget.mllHeld(""), before + 100000);
    // The copy shares the charge instead of adding one: the total stays at 100000 and does not
    // rise to 200000. It falls only when the last header holding the payload lets go, here when
    // the copy ends with the block.
    CHeader copy = h;
    std::vector<BYTE> taken;
    h.mvTakePayload(taken);
    EXPECT_EQ(budget.mllHeld(""), before + 100000);  // the copy still holds it
  }
  EXPECT_EQ(budget.mllHeld(""), before);
}
