// The control commands' argument layouts: each encoder writes the bytes the layout
// spells out (built here byte by byte, not with Blob), each decoder reads them back, and
// every cut of them is refused.
#include "ControlArguments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace controlargs;
using Bytes = std::vector<uint8_t>;

// Shifts put the lowest byte first whatever the host's byte order, so 0x1F gives 1F 00 00 00.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// An automation text of ASCII characters: the character count, then UTF-16LE.
Bytes text(const std::string& ascii) {
  // The count is of characters, not bytes: "Vault" gives 5 and then ten bytes, and an empty text
  // is just four zero bytes.
  Bytes out = le32(static_cast<uint32_t>(ascii.size()));
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    // A zero high byte is right for ASCII only; a case with any other character would need a real
    // UTF-16 conversion here.
    out.push_back(0);
  }
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The first three fields travel with their lowest byte first and the last eight bytes in order, so
// 0x6f9619ff begins ff 19 96 6f in the bytes below.
const GUID kVaultId = {0x6f9619ff, 0x8b86, 0xd011, {0xb4, 0x2d, 0x00, 0xc0, 0x4f, 0xc9, 0x64, 0xff}};
const Bytes kVaultIdBytes = {0xff, 0x19, 0x96, 0x6f, 0x86, 0x8b, 0x11, 0xd0,
                             0xb4, 0x2d, 0x00, 0xc0, 0x4f, 0xc9, 0x64, 0xff};
// Comparing raw memory works because the fields, 4 + 2 + 2 + 8 bytes, fill the struct with no
// padding.
bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One layout with its struct type hidden behind `decode`, so that cases of different structs fit
// in one vector and share the same test loops.
struct Case {
  const char* name;
  Bytes encoded;   // what the encoder wrote
  Bytes expected;  // the layout, byte by byte
  // Decodes `bytes` into a fresh struct and compares it with the encoded one; false when
  // the decoder refused them.
  std::function<bool(const Bytes&, bool& same)> decode;
  bool restTakesAnyLength = false;  // the last field is "the rest": any cut after the head decodes
  // Bytes before "the rest"; read only when restTakesAnyLength is set.
  size_t headSize = 0;
};

// Callers name Args explicitly, since it can't be deduced from a braced list or from a lambda
// passed as a std::function. The lambda keeps copies of `args` and `equal` because the case
// outlives this call.
template <class Args>
Case makeCase(const char* name, const Args& args, Bytes expected, std::function<bool(const Args&, const Args&)> equal,
              bool rest = false, size_t head = 0) {
  return Case{name,
              gaEncode(args),
              std::move(expected),
              [args, equal](const Bytes& bytes, bool& same) {
                Args read;
                // A refusal returns before `same` is written, so the caller's value stays as it
                // was.
                if (!gbDecode(bytes, read)) return false;
                same = equal(args, read);
                return true;
              },
              rest,
              head};
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(
      makeCase<MoveArchive>("MoveArchive 120", {"Vault", 3, "/srv/b"}, cat({text("Vault"), le32(3), text("/srv/b")}),
                            [](const MoveArchive& a, const MoveArchive& b) {
                              return a.vault == b.vault && a.archive == b.archive && a.destination == b.destination;
                            }));
  out.push_back(makeCase<RemoveReplicatedUsers>(
      "RemoveReplicatedUsers 143", {"V", 1}, cat({text("V"), le32(1)}),
      [](const auto& a, const auto& b) { return a.vault == b.vault && a.useDefault == b.useDefault; }));
  out.push_back(makeCase<UpgradeVault>("UpgradeVault 146", {kVaultId}, kVaultIdBytes,
                                       [](const auto& a, const auto& b) { return sameGuid(a.vault, b.vault); }));
  out.push_back(makeCase<WorkStates>("GetWorkIDs 147", {0x1F}, le32(0x1F),
                                     [](const auto& a, const auto& b) { return a.mask == b.mask; }));
  // A negative id checks the sign: -7 travels as its two's complement, 0xFFFFFFF9.
  out.push_back(makeCase<WorkId>("work id 148-151", {-7}, le32(0xFFFFFFF9u),
                                 [](const auto& a, const auto& b) { return a.id == b.id; }));
  // No length precedes the answer's bytes, so a cut among them still decodes, to a shorter answer.
  // The head is the two 4-byte fields, 8 bytes.
  out.push_back(makeCase<ResolveAnswer>(
      "SetResolveData 152", {9, 2, {1, 2, 3}}, cat({le32(9), le32(2), Bytes{1, 2, 3}}),
      [](const auto& a, const auto& b) { return a.id == b.id && a.kind == b.kind && a.answer == b.answer; }, true, 8));
  // Here the head is the 16-byte GUID alone.
  out.push_back(makeCase<DbServerCall>(
      "CallDbServer 154", {kVaultId, {0xAA, 0xBB}}, cat({kVaultIdBytes, Bytes{0xAA, 0xBB}}),
      [](const auto& a, const auto& b) { return sameGuid(a.vault, b.vault) && a.command == b.command; }, true, 16));
  out.push_back(makeCase<TestReplication>(
      "TestReplication 158", {2, "Vault"}, cat({le32(2), text("Vault")}),
      [](const auto& a, const auto& b) { return a.sourceServer == b.sourceServer && a.vault == b.vault; }));
  out.push_back(makeCase<CheckJob>(
      "checks 161-166", {1, "Vault"}, cat({le32(1), text("Vault")}),
      [](const auto& a, const auto& b) { return a.skipMissing == b.skipMissing && a.vault == b.vault; }));
  out.push_back(makeCase<DirectorySync>(
      "DoADSync 168", {4, 11, "Vault"}, cat({le32(4), le32(11), text("Vault")}), [](const auto& a, const auto& b) {
        return a.requesterId == b.requesterId && a.syncNumber == b.syncNumber && a.vault == b.vault;
      }));
  // The names are one text, and its line breaks count as characters: ten for these two names.
  out.push_back(makeCase<NamesNotKnown>(
      "GetNonExistingGroups 169", {1, "Vault", "carl\nanna\n"}, cat({le32(1), text("Vault"), text("carl\nanna\n")}),
      [](const auto& a, const auto& b) { return a.users == b.users && a.vault == b.vault && a.names == b.names; }));
  out.push_back(makeCase<SyncStarted>(
      "ADSyncStarted 170", {3, 12, "Vault"}, cat({le32(3), le32(12), text("Vault")}), [](const auto& a, const auto& b) {
        return a.serverId == b.serverId && a.syncNumber == b.syncNumber && a.vault == b.vault;
      }));
  return out;
}

TEST(ControlArguments, EachLayoutIsWrittenAsSpelledOutAndReadBack) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, c.expected);
    bool same = false;
    // Decoding the spelled-out bytes rather than the encoder's keeps a mistake shared by encoder
    // and decoder from cancelling out.
    ASSERT_TRUE(c.decode(c.expected, same));
    EXPECT_TRUE(same);
  }
}

TEST(ControlArguments, ArgumentsCutShortAreRefused) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A fixed layout must refuse every proper prefix: MoveArchive takes 14 + 4 + 16 = 34 bytes, so
    // cuts of 0 to 33 are tried. With a rest, only cuts inside the head must fail, 0 to 7 for
    // ResolveAnswer.
    const size_t shortest = c.restTakesAnyLength ? c.headSize : c.expected.size();
    for (size_t n = 0; n < shortest; ++n) {
      bool same = false;
      EXPECT_FALSE(c.decode(Bytes(c.expected.begin(), c.expected.begin() + static_cast<long>(n)), same)) << n;
    }
  }
}

// The list carries no count, so its length comes from the bytes: 15 give no id, 16 to 31 give one,
// and 32 to 37 give two. A partial id at the end is dropped, not refused, and empty input decodes
// to an empty list.
TEST(ControlArguments, VaultListenersTakeWholeIdsOnly) {
  const Bytes two = cat({kVaultIdBytes, kVaultIdBytes});
  EXPECT_EQ(gaEncode(VaultListeners{{kVaultId, kVaultId}}), two);
  for (size_t n = 0; n <= two.size() + 5; ++n) {
    Bytes bytes = cat({two, Bytes(5, 0)});
    bytes.resize(n);
    VaultListeners read;
    ASSERT_TRUE(gbDecode(bytes, read));
    EXPECT_EQ(read.vaults.size(), n / 16) << n;
    for (const GUID& id : read.vaults) EXPECT_TRUE(sameGuid(id, kVaultId));
  }
}

TEST(ControlArguments, TextsTravelInOrder) {
  const Bytes bytes = gaEncodeTexts({"Vault", "", "a\nb"});
  EXPECT_EQ(bytes, cat({text("Vault"), text(""), text("a\nb")}));
  Blob b;
  b.mvWrite(bytes.data(), static_cast<uint32_t>(bytes.size()));
  b.mvSetPosition(0);
  EXPECT_EQ(gaDecodeTexts(b, 3), (std::vector<std::string>{"Vault", "", "a\nb"}));
  b.mvSetPosition(0);
  // Three texts use up all the bytes, so asking for a fourth must throw instead of giving an empty
  // text.
  EXPECT_THROW(gaDecodeTexts(b, 4), std::runtime_error);
}

}  // namespace
