// Blob: byte layouts against Python's struct module, growth, bounds, and refusal of
// counts from the data that exceed what is there.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "Blob.h"
#include "BlobBytes.h"
#include "platform/testing/AllocationWatch.h"
#include "platform/testing/PythonBytes.h"

using plat::testing::Bytes;
using plat::testing::hex;
using plat::testing::pythonBytes;

namespace {

// Only std::runtime_error is caught, so an exception of another kind leaves f and fails the test
// by itself. When nothing is thrown the result is a marker text, which makes a missing failure
// show up as a mismatch against "End of blob".
std::string failureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no failure>";
}

}  // namespace

TEST(Blob, ScalarsMatchPythonStructLittleEndian) {
  Blob b;
  // Under "<" struct packs without padding, so these six values take 2+4+4+8+8+1 = 27 bytes, and
  // the GUID brings the blob to 43. A padded layout would differ right after the first two bytes.
  b << int16_t(-2) << int32_t(-5) << uint32_t(0xDEADBEEF) << int64_t(-1234567890123LL) << 3.25 << uint8_t(0xAB);
  GUID g{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
  b << g;
  // bytes_le turns round the first three GUID fields and leaves the last eight bytes in order:
  // 33221100 5544 7766, then 8899 up to eeff.
  const Bytes golden = pythonBytes(
      "struct.pack(\"<hiIqdB\", -2, -5, 0xDEADBEEF, -1234567890123, 3.25, 0xAB)"
      " + uuid.UUID(\"00112233-4455-6677-8899-aabbccddeeff\").bytes_le");
  EXPECT_EQ(hex(bytesOf(b)), hex(golden));

  // Reading starts from Python's bytes, not from the blob written above, so a writer and a reader
  // that are wrong in the same way cannot cancel out.
  Blob r = blobOf(golden);
  int16_t a;
  int32_t c;
  uint32_t d;
  int64_t e;
  double f;
  uint8_t h;
  GUID g2;
  r >> a >> c >> d >> e >> f >> h >> g2;
  EXPECT_EQ(a, -2);
  EXPECT_EQ(c, -5);
  EXPECT_EQ(d, 0xDEADBEEFu);
  EXPECT_EQ(e, -1234567890123LL);
  EXPECT_EQ(f, 3.25);
  EXPECT_EQ(h, 0xAB);
  EXPECT_TRUE(g2 == g);
  EXPECT_EQ(r.miGetRemaining(), 0u);
}

struct TextCase {
  const char* utf8;
  const char* python;  // the same text as a Python literal
};

class BlobTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(BlobTexts, BothKindsMatchPythonAndRoundTrip) {
  const TextCase& c = GetParam();
  const std::string py = std::string("(") + c.python + ")";
  // This kind carries the number of bytes that follow. "abc" gives 6, and the text with the emoji
  // gives 16, because the emoji is a surrogate pair.
  const Bytes counted =
      pythonBytes("struct.pack(\"<i\", len(" + py + ".encode(\"utf-16-le\"))) + " + py + ".encode(\"utf-16-le\")");
  // The count here is in UTF-16 units, half the byte count: 3 for "abc" and 8 for the emoji text.
  // The characters after the count are the same in both kinds.
  const Bytes automation =
      pythonBytes("struct.pack(\"<i\", len(" + py + ".encode(\"utf-16-le\")) // 2) + " + py + ".encode(\"utf-16-le\")");
  const std::string text = c.utf8;

  Blob w1, w2;
  w1 << text;
  w2 << asBstr(text);
  EXPECT_EQ(hex(bytesOf(w1)), hex(counted));
  EXPECT_EQ(hex(bytesOf(w2)), hex(automation));

  // Both targets start filled, so the empty text passes only if reading replaces the old content.
  std::string back1 = "junk", back2 = "junk";
  Blob r1 = blobOf(counted), r2 = blobOf(automation);
  r1 >> back1;
  r2 >> asBstr(back2);
  EXPECT_EQ(back1, text);
  EXPECT_EQ(back2, text);
  EXPECT_EQ(r1.miGetRemaining(), 0u);
  EXPECT_EQ(r2.miGetRemaining(), 0u);
}

// The literal is split before the "e" because a hex escape takes as many hex digits as follow it;
// unsplit, \x9F would swallow the "e".
INSTANTIATE_TEST_SUITE_P(Texts, BlobTexts,
                         ::testing::Values(TextCase{"abc", "\"abc\""}, TextCase{"", "\"\""},
                                           TextCase{"Gr\xC3\xBC\xC3\x9F"
                                                    "e \xF0\x9F\x98\x80",
                                                    "\"Gr\\u00fc\\u00dfe \\U0001F600\""}));

TEST(Blob, AbcGivesTheDocumentedBytes) {
  Blob counted, automation;
  counted << std::string("abc");
  automation << asBstr(std::string("abc"));
  EXPECT_EQ(hex(bytesOf(counted)), "06000000610062006300");
  EXPECT_EQ(hex(bytesOf(automation)), "03000000610062006300");
}

TEST(Blob, AutomationTextEndsAtItsFirstNul) {
  Blob b;
  // The length 5 is passed explicitly because a std::string made from the bare literal would stop
  // at the NUL, and the writer's own cut would go untested.
  b << asBstr(std::string("ab\0cd", 5));
  EXPECT_EQ(hex(bytesOf(b)), "0200000061006200");
  Blob null;
  // A null pointer is written as a zero count with no characters, the same bytes as an empty text.
  null << BstrOut{nullptr};
  EXPECT_EQ(hex(bytesOf(null)), "00000000");
}

TEST(Blob, CountedTextKeepsEmbeddedNul) {
  Blob b;
  // Three units, the NUL among them, make a byte count of 6.
  b << std::string("a\0b", 3);
  EXPECT_EQ(hex(bytesOf(b)), "06000000610000006200");
}

TEST(Blob, OddCountedTextConsumesAllBytesAndKeepsWholeCharacters) {
  // count 5: "ab" plus one stray byte, then an int32 that must still be readable.
  Blob r = blobOf(
      pythonBytes("struct.pack(\"<I\", 5) + \"ab\".encode(\"utf-16-le\") + b\"\\x7f\" + struct.pack(\"<i\", 42)"));
  std::string text;
  int32_t after = 0;
  r >> text >> after;
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(after, 42);
}

TEST(Blob, ZeroCountEmptiesTheTarget) {
  Blob r = blobOf(pythonBytes("struct.pack(\"<Ii\", 0, 0)"));
  std::string a = "old", b = "old";
  r >> a >> asBstr(b);
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "");
}

struct BadCount {
  const char* name;
  const char* python;  // the blob's bytes
  bool automation;
};

class BlobBadCounts : public ::testing::TestWithParam<BadCount> {};

// A count that exceeds the data fails with "End of blob" before anything is allocated,
// and the position stays where the text began.
TEST_P(BlobBadCounts, RefusedWithoutAllocating) {
  const BadCount& c = GetParam();
  Blob r = blobOf(pythonBytes(c.python));
  std::string target = "keep";
  // Reset only after the blob is built, so that allocations made while fetching Python's bytes do
  // not count towards the limit checked below.
  plat::testing::resetLargestAllocation();
  std::string failure = failureText([&] {
    if (c.automation)
      r >> asBstr(target);
    else
      r >> target;
  });
  EXPECT_EQ(failure, "End of blob");
  EXPECT_LT(plat::testing::largestAllocation(), 1u << 20);
  // The count itself takes four bytes to read, so position 0 shows that a refused text also gives
  // those bytes back.
  EXPECT_EQ(r.miGetPosition(), 0u);
  EXPECT_EQ(target, "keep");
}

// With four data bytes, a byte count of 5 is one too many, and an automation count of 3 needs six
// bytes. CountCutOff has only two bytes in total, so the count cannot be read at all. The names
// become parts of the test names, where GoogleTest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Counts, BlobBadCounts,
    ::testing::Values(BadCount{"CountedHuge", "struct.pack(\"<I\", 0x7FFFFFFF) + b\"abcd\"", false},
                      BadCount{"CountedAllOnes", "struct.pack(\"<I\", 0xFFFFFFFF) + b\"abcd\"", false},
                      BadCount{"CountedOneShort", "struct.pack(\"<I\", 5) + b\"abcd\"", false},
                      BadCount{"AutomationHuge", "struct.pack(\"<i\", 0x7FFFFFFF) + b\"abcd\"", true},
                      BadCount{"AutomationNegative", "struct.pack(\"<i\", -1) + b\"abcd\"", true},
                      BadCount{"AutomationOneShort", "struct.pack(\"<i\", 3) + b\"abcd\"", true},
                      BadCount{"CountCutOff", "b\"\\x01\\x00\"", false}),
    [](const ::testing::TestParamInfo<BadCount>& i) { return std::string(i.param.name); });

TEST(Blob, ShortReadFailsAndKeepsThePosition) {
  Blob r = blobOf({1, 2, 3});
  int32_t v = 7;
  EXPECT_EQ(failureText([&] { r >> v; }), "End of blob");
  EXPECT_EQ(r.miGetPosition(), 0u);
  EXPECT_EQ(v, 7);
  // A read whose size would wrap the 32-bit position arithmetic is refused too.
  r.mvSetPosition(2);
  uint8_t sink[4];
  // In 32 bits 2 + 0xFFFFFFFF wraps to 1, which would pass a plain comparison with the length 3.
  EXPECT_EQ(failureText([&] { r.mvRead(sink, 0xFFFFFFFFu); }), "End of blob");
  EXPECT_EQ(r.miGetPosition(), 2u);
}

TEST(Blob, GrowthSequence) {
  Blob b;
  EXPECT_EQ(b.mpReserve(0), nullptr);
  EXPECT_EQ(b.miGetCapacity(), 0u);
  std::vector<uint32_t> capacities;
  for (int i = 0; i < 11; ++i) {  // 44 bytes
    b << int32_t(i);
    if (capacities.empty() || capacities.back() != b.miGetCapacity()) capacities.push_back(b.miGetCapacity());
  }
  // The sequence fits a growth to the larger of the request and twice the old capacity plus 2: 4,
  // 2*4+2 = 10, 2*10+2 = 22, 2*22+2 = 46. The last step holds the remaining writes up to 44 bytes.
  EXPECT_EQ(capacities, (std::vector<uint32_t>{4, 10, 22, 46}));

  Blob c;
  c.mpReserve(60);
  c.mpReserve(100);
  // Twice 60 plus 2 is 122, more than the 100 asked for. The 130 asked of d below exceeds 122 and
  // is granted exactly, and the later, smaller request does not shrink it.
  EXPECT_EQ(c.miGetCapacity(), 122u);
  Blob d;
  d.mpReserve(60);
  d.mpReserve(130);
  EXPECT_EQ(d.miGetCapacity(), 130u);
  d.mpReserve(50);
  EXPECT_EQ(d.miGetCapacity(), 130u);
}

TEST(Blob, GrowthKeepsContents) {
  Blob b;
  for (int32_t i = 0; i < 1000; ++i) b << i;
  // Writing leaves the position behind the last value, so it must go back to 0 before the values
  // can be read.
  b.mvSetPosition(0);
  for (int32_t i = 0; i < 1000; ++i) {
    int32_t v;
    b >> v;
    ASSERT_EQ(v, i);
  }
}

TEST(Blob, WritingAfterReadingFromTheMiddleOverwritesInPlace) {
  Blob b = blobOf({1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t skip;
  b >> skip >> skip;
  // Reads and writes share one position. After two skipped bytes the value lands on bytes 3 and 4,
  // and the length stays 8.
  b << int16_t(0x7777);
  EXPECT_EQ(hex(bytesOf(b)), "0102777705060708");
  EXPECT_EQ(b.miGetLength(), 8u);
  b.mvSetPosition(7);
  // Written at position 7 of 8, the first byte replaces the last one and the second extends the
  // blob to nine.
  b << int16_t(0x0909);
  EXPECT_EQ(hex(bytesOf(b)), "010277770506070909");
}

TEST(Blob, SocketReaderPattern) {
  // Reserve, fill the buffer directly, set the length, parse from 0.
  const Bytes wire = pythonBytes("struct.pack(\"<iq\", 7, -9)");
  Blob b;
  uint8_t* p = b.mpReserve(static_cast<uint32_t>(wire.size()));
  std::memcpy(p, wire.data(), wire.size());
  // Filling the buffer through the pointer does not tell the blob how much is valid; the length
  // set here is what lets the reads below succeed. It may not exceed the capacity, as the last
  // check shows.
  b.mvSetLength(static_cast<uint32_t>(wire.size()));
  int32_t a;
  int64_t c;
  b >> a >> c;
  EXPECT_EQ(a, 7);
  EXPECT_EQ(c, -9);
  EXPECT_EQ(failureText([&] { b.mvSetLength(b.miGetCapacity() + 1); }), "End of blob");
}

TEST(Blob, CopiesAndMovesAreIndependent) {
  Blob a;
  a << int32_t(1) << int32_t(2);
  Blob copy(a);
  copy.mvSetPosition(0);
  copy << int32_t(9);
  EXPECT_EQ(hex(bytesOf(a)), "0100000002000000");
  EXPECT_EQ(hex(bytesOf(copy)), "0900000002000000");
  Blob moved(std::move(copy));
  // A moved-from blob is expected to be empty with no buffer, so the data has one owner.
  EXPECT_EQ(copy.miGetLength(), 0u);
  EXPECT_EQ(copy.mpGetData(), nullptr);
  EXPECT_EQ(hex(bytesOf(moved)), "0900000002000000");
  moved.mvClear();
  EXPECT_EQ(moved.miGetCapacity(), 0u);
  EXPECT_EQ(moved.mpGetData(), nullptr);
}
