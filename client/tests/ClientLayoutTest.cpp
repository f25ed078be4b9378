// The byte layouts the client writes, against python3's struct.
#include <gtest/gtest.h>

#include "FileClient.h"
#include "Operations.h"
#include "TestSupport.h"
#include "platform/Bytes.h"
#include "platform/Text.h"

using namespace cvclient;
using testsupport::hex;
using testsupport::pythonBytes;

namespace {
// Compares bulk replacements, version payloads and operation headers with bytes that python3 packs
// or unpacks, so that a wrong width, order or padding shows. readAll drains a bulk's pull reader:
// it asks for up to `piece` bytes, appends however many come back and stops at a count of 0. The
// header test writes its frame to a memory socket first, and the last test checks which operation
// codes keep the data socket or the conversation.
std::vector<uint8_t> readAll(const ReplaceBulk& bulk, size_t piece) {
  auto reader = bulk.mfReader();
  std::vector<uint8_t> out, buf(piece);
  for (;;) {
    size_t n = reader(buf.data(), buf.size());
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  }
  return out;
}
}  // namespace

TEST(ClientLayout, ReplaceBulkMatchesPythonStruct) {
  // The bulk opens with a count and the first and last id: 3 to 5 gives 3 entries. An entry is a
  // 4-byte id and an 8-byte size, then its bytes, so the total is 12 + 15 + 12 + 1012 = 1051.
  ReplaceBulk bulk(3, 5);
  bulk.mvAddBytes(3, {'a', 'b', 'c'});
  bulk.mvAddBytes(4, {});
  bulk.mvAddBytes(5, std::vector<uint8_t>(1000, 0x5a));
  const auto expected = pythonBytes(
      "struct.pack('<III', 3, 3, 5) + struct.pack('<IQ', 3, 3) + b'abc' + struct.pack('<IQ', 4, 0)"
      " + struct.pack('<IQ', 5, 1000) + b'\\x5a' * 1000");
  EXPECT_EQ(bulk.mlTotalSize(), static_cast<int64_t>(expected.size()));
  // Pieces of 1, 7 and 13 bytes end inside the 12-byte entry heads, and 4096 exceeds the whole
  // 1051. Every round takes a new reader from the same bulk, which has to start again at byte 0.
  for (size_t piece : {1u, 7u, 13u, 4096u}) EXPECT_EQ(hex(readAll(bulk, piece)), hex(expected)) << piece;
}

TEST(ClientLayout, ReplaceBulkStreamsAFile) {
  // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
  char name[] = "/tmp/cvclient-bulk-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  ReplaceBulk bulk(7, 7);
  std::string problem;
  ASSERT_TRUE(bulk.mbAddFile(7, name, problem)) << problem;
  const auto expected = pythonBytes("struct.pack('<IIIIQ', 1, 7, 7, 7, 10) + b'0123456789'");
  EXPECT_EQ(hex(readAll(bulk, 5)), hex(expected));
  ::unlink(name);
}

TEST(ClientLayout, UpdateVersionsUidsPayload) {
  // The distinct bytes of the first int64 expose a wrong byte order; -1 and -2 expose a lost sign.
  auto p = gaUpdateVersionsUidsPayload({{12, 3, 0x1122334455667788LL}, {-1, 0, -2}});
  EXPECT_EQ(hex(p),
            hex(pythonBytes("struct.pack('<iiq', 12, 3, 0x1122334455667788) + struct.pack('<iiq', -1, 0, -2)")));
  auto s = gaVersionStampPayload({{0x0102030405060708ULL, 9}});
  EXPECT_EQ(hex(s), hex(pythonBytes("struct.pack('<QI', 0x0102030405060708, 9)")));
}

// The header each operation builds, as python3 reads it from the plain frame's bytes:
// operation, flags (transfer mode) and archive type at offsets 20, 24, 28 of the body.
TEST(ClientHeader, EachOperationAsPythonDecodesIt) {
  struct Row {
    int32_t op;
    int32_t mode;
    int32_t type;  // expected archive type with the request's type 2
  };
  // The request asks for type 2 in all rows, so a 0 or 7 here means that the operation overrides
  // it.
  const Row rows[] = {{Op_AddFile, 0, 2},         {Op_PutFile, 1, 2},
                      {Op_Rollback, 2, 2},        {Op_Delete, 2, 2},
                      {Op_Nothing, 2, 0},         {Op_ReplaceArch, 0, 2},
                      {Op_ReplaceVersion, 2, 2},  {Op_PutFileCopyTopVer, 2, 0},
                      {Op_GetFile, 0, 2},         {Op_RenameArchive, 2, 0},
                      {Op_ReplaceVersion2, 1, 2}, {Op_ReplaceVersion3, 1, 2},
                      {Op_MoveFile, 2, 7},        {Op_UpdateVersionsUIDs, 2, 0},
                      {Op_PutFileBackup, 0, 2},   {Op_GetFileBackup, 0, 2}};
  for (const Row& row : rows) {
    FileRequest r;
    r.vault = "Demo";
    r.fileId = 42;
    r.revision = 3;
    r.archiveType = 2;
    r.fileName = "a.txt";
    CHeader h = gBuildHeader(row.op, r, 1234);
    GUID g = plat::newGuid();
    h.mvSetTransferGuid(g);
    testsupport::MemorySocket s;
    h.mvSendHeader(s, 60);
    const std::string frame = hex(s.written);
    // Frame: GUID 16, marker, length, then the body (version, GUID, op, flags, type, id).
    const std::string expr =
        "(lambda b: ('%d %d %d %d %d %d' % (struct.unpack_from('<i', b, 16)[0],"
        " *struct.unpack_from('<iiiii', b, 24 + 16 + 4))).encode()"
        " + (b'=' if b[0:16] == b[28:44] else b'!'))(bytes.fromhex('" +
        frame + "'))";
    // The body starts at byte 24, after GUID, marker and length. Its version and GUID take 20
    // bytes, so the five words from byte 44 are operation, flags, type, id and revision; '='
    // reports that the GUID in front equals the one in the body.
    const auto decoded = pythonBytes(expr);
    const std::string got(decoded.begin(), decoded.end());
    const int32_t id = (row.op == Op_Nothing || row.op == Op_UpdateVersionsUIDs) ? 0 : 42;
    const std::string want = "-1 " + std::to_string(row.op) + " " + std::to_string(row.mode) + " " +
                             std::to_string(row.type) + " " + std::to_string(id) + " " +
                             std::string(row.op == Op_Nothing || row.op == Op_UpdateVersionsUIDs ? "0" : "3") + "=";
    // Revision is carried by the ops that name a version; the rest leave it 0.
    const bool revisionCarried = !(row.op == Op_Delete || row.op == Op_RenameArchive || row.op == Op_MoveFile ||
                                   row.op == Op_Nothing || row.op == Op_UpdateVersionsUIDs);
    std::string want2 = want;
    // Cuts the revision digit and the '=', so "42 3=" becomes "42 0="; this relies on a one-digit
    // revision.
    if (!revisionCarried) want2 = want.substr(0, want.size() - 2) + "0=";
    EXPECT_EQ(got, want2) << "op " << row.op;
  }
}

TEST(ClientHeader, RulesOfTheConversation) {
  EXPECT_TRUE(gbKeepsDataSocket(Op_GetFile, 0));
  EXPECT_TRUE(gbKeepsDataSocket(Op_GetFile, 4));
  EXPECT_FALSE(gbKeepsDataSocket(Op_GetFile, 5));
  EXPECT_FALSE(gbKeepsDataSocket(Op_GetFileBackup, 0));
  EXPECT_FALSE(gbKeepsDataSocket(Op_PutFile, 0));
  for (int32_t op : {0, 7, 14, 15, 18}) EXPECT_TRUE(gbKeepsDataSocket(op, 0)) << op;
  // The two rules are separate: 18 keeps the data socket above but not the conversation.
  for (int32_t op : {0, 7, 12, 13, 14, 15}) EXPECT_TRUE(gbKeepsConversation(op)) << op;
  for (int32_t op : {1, 3, 4, 5, 11, 16, 17, 18, 19}) EXPECT_FALSE(gbKeepsConversation(op)) << op;
}
