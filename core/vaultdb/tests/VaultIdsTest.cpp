// Vault identifiers: GUID text parsing, the vault-id cache and its registry reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Registry.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/TempStateRoot.h"
#include "vaultdb/VaultIds.h"

namespace {

// Both texts are without braces, the form in which the registry holds a VaultID; gbGuidFromText
// wants an opening brace.
const char* kGuidA = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
const char* kGuidB = "11111111-2222-3333-4444-555555555555";

// Joins without checking the name, which lets a test create a nested key such as Outer\Inner on
// purpose.
std::string vaultKey(const std::string& vault) { return std::string(kVaultsKey) + "\\" + vault; }

// The type can be changed to store the same text as REG_EXPAND_SZ. A failed ASSERT leaves only
// this helper, not the test that called it.
void setVaultId(const std::string& vault, const std::string& text, DWORD type = REG_SZ) {
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey(vault), "VaultID", text, type), ERROR_SUCCESS);
}

// Expected values come from the platform's parser and not from gbGuidFromText, which is under
// test.
GUID parse(const char* text) {
  GUID g;
  EXPECT_TRUE(plat::guidFromString(text, g)) << text;
  return g;
}

// ---------------------------------------------------------------------------
// gbGuidFromText

TEST(VaultGuidText, LayoutOfTheGroups) {
  GUID g;
  ASSERT_TRUE(gbGuidFromText("{00112233-4455-6677-8899-AABBCCDDEEFF}", g));
  EXPECT_EQ(g.Data1, 0x00112233u);
  EXPECT_EQ(g.Data2, 0x4455u);
  EXPECT_EQ(g.Data3, 0x6677u);
  // Data4 holds the two bytes of the fourth group followed by the six of the last one, in the
  // order of the text.
  const uint8_t tail[8] = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g.Data4[i], tail[i]) << i;
}

TEST(VaultGuidText, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* guid;  // expected when ok, in the platform's braced form
  };
  // The text is read as eleven fields: one of up to 8 hex digits, two of up to 4 and eight of up
  // to 2. That is why a last group ending in E8F gives the bytes E8 and 0F, and why 82934 fails:
  // after 82 and 93 a dash is due, not a 4. Blanks, signs and a 0x prefix, which scanf would let
  // through, are refused.
  const Case cases[] = {
      {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", true, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
      {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", true, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
      // The closing brace and what follows the last group are not looked at.
      {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
      {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9xyz", true, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
      {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9A}", true, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
      // A group of the format's "%08X" kind takes up to its width of digits.
      {"{1-2-3-0405-060708090a0b}", true, "{00000001-0002-0003-0405-060708090A0B}"},
      {"{{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}}", false, nullptr},  // braces of its own
      {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false, nullptr},      // no opening brace
      {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}", true, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E80F}"},
      {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E}", false, nullptr},     // only ten groups
      {"{0A1B2C3D4-E5F-6071-8293-A4B5C6D7E8F9}", false, nullptr},  // nine digits in the first group
      {"{0A1B2C3D-4E5F-6071-82934-A4B5C6D7E8F9}", false, nullptr},
      {"{0A1B2C3D_4E5F-6071-8293-A4B5C6D7E8F9}", false, nullptr},
      {"{0A1B2C3G-4E5F-6071-8293-A4B5C6D7E8F9}", false, nullptr},
      {"{ 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", false, nullptr},
      {"{+A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", false, nullptr},
      {"{0x1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", false, nullptr},
      {"{--4E5F-6071-8293-A4B5C6D7E8F9}", false, nullptr},
      {"{}", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    GUID g;
    EXPECT_EQ(gbGuidFromText(c.text, g), c.ok) << c.text;
    if (c.ok && c.guid) {
      EXPECT_EQ(plat::guidToString(g), c.guid) << c.text;
    }
  }
}

TEST(VaultGuidText, FailureLeavesTheGuidAlone) {
  GUID g = parse(kGuidB);
  // Ten of the eleven fields can be read here before the text ends, so the result may be stored
  // only once all have been read.
  EXPECT_FALSE(gbGuidFromText("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E}", g));
  EXPECT_EQ(g, parse(kGuidB));
}

// ---------------------------------------------------------------------------
// Names

TEST(VaultName, Validation) {
  // Each one takes four bytes in UTF-8 but two UTF-16 units. 128 of them make 512 bytes and 256
  // units, which is just allowed, so the limit of 256 counts units and not bytes.
  std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string max128, over128;
  for (int i = 0; i < 128; ++i) max128 += smile;
  over128 = max128 + smile;
  struct Case {
    std::string name;
    bool ok;
  };
  // Only "." and ".." are refused as whole names; "..." passes. The name with a NUL needs its
  // length of 3 given, as a plain literal would end at the NUL and become the valid name "a".
  const Case cases[] = {
      {"Vault1", true},
      {"My Vault (old)", true},
      {"Grüße", true},
      {std::string(256, 'v'), true},
      {max128, true},  // 256 units
      {std::string(257, 'v'), false},
      {over128, false},  // 258 units in 516 bytes
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a\\b", false},
      {"a/b", false},
      {"..\\Other", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xC2\x85", false},  // U+0085, a C1 control
      {"a\xFF", false},      // not UTF-8
      {"\xC3(", false},
  };
  // PrintToString escapes control characters and bad bytes, so that a failing name can be read in
  // the output.
  for (const Case& c : cases) EXPECT_EQ(gbIsValidVaultName(c.name), c.ok) << ::testing::PrintToString(c.name);
}

// ---------------------------------------------------------------------------
// Lookups

TEST(VaultGuidLookup, MissThenHitKeepsTheFirstAnswer) {
  plat::testing::TempStateRoot root;
  VaultGuidCache cache;
  setVaultId("Alpha", kGuidA);
  GUID g;
  ASSERT_TRUE(gzGetVaultGuid(&cache, "Alpha", g));
  EXPECT_EQ(g, parse(kGuidA));
  EXPECT_EQ(cache.muSize(), 1u);
  std::string braced;
  // The entry is found under the upper-case name and holds the GUID as text with braces, although
  // the registry value has none.
  ASSERT_TRUE(cache.mbFind("ALPHA", braced));
  EXPECT_EQ(braced, std::string("{") + kGuidA + "}");

  setVaultId("Alpha", kGuidB);
  GUID again;
  // The registry now holds the other id, but the cached answer wins.
  ASSERT_TRUE(gzGetVaultGuid(&cache, "Alpha", again));
  EXPECT_EQ(again, parse(kGuidA));
  // A removed vault keeps its entry too.
  Registry vaults;
  ASSERT_TRUE(vaults.mbOpen(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_ALL_ACCESS));
  // With the key gone, the answer below can only come from the cache.
  ASSERT_TRUE(vaults.mbDeleteKeyTree("Alpha"));
  ASSERT_TRUE(gzGetVaultGuid(&cache, "alpha", again));
  EXPECT_EQ(again, parse(kGuidA));
}

// A vault removed and installed again under its name with another id: once the removal
// is told to the cache (in any letter case), the next lookup reads the new id.
TEST(VaultGuidLookup, AForgottenVaultIsReadAgain) {
  plat::testing::TempStateRoot root;
  VaultGuidCache cache;
  setVaultId("Again", kGuidA);
  setVaultId("Other", kGuidA);
  GUID g;
  ASSERT_TRUE(gzGetVaultGuid(&cache, "Again", g));
  ASSERT_TRUE(gzGetVaultGuid(&cache, "Other", g));
  setVaultId("Again", kGuidB);
  // The new id is already in the registry at this point; without this call the next lookup would
  // still return the old one.
  gvForgetVaultGuid(&cache, "aGAIN");
  EXPECT_EQ(cache.muSize(), 1u) << "only that vault's entry goes";
  ASSERT_TRUE(gzGetVaultGuid(&cache, "Again", g));
  EXPECT_EQ(g, parse(kGuidB));
  gvForgetVaultGuid(nullptr, "Again");  // no cache: nothing to do
}

TEST(VaultGuidLookup, NamesDifferingInCaseShareOneEntry) {
  plat::testing::TempStateRoot root;
  VaultGuidCache cache;
  setVaultId("Mixed Case", kGuidA);  // the key keeps its case; the lookup upper-cases
  for (const char* name : {"mixed case", "MIXED CASE", "Mixed Case", "mIxEd cAsE"}) {
    GUID g;
    ASSERT_TRUE(gzGetVaultGuid(&cache, name, g)) << name;
    EXPECT_EQ(g, parse(kGuidA)) << name;
  }
  EXPECT_EQ(cache.muSize(), 1u);
}

TEST(VaultGuidLookup, UpperCaseIsFullUnicode) {
  plat::testing::TempStateRoot root;
  VaultGuidCache cache;
  // The upper-case form of "straße" is STRASSE, one letter longer. A conversion letter by letter
  // would leave the ß and miss this key, and the two spellings would not share one cache entry.
  setVaultId("STRASSE", kGuidB);
  GUID a, b;
  ASSERT_TRUE(gzGetVaultGuid(&cache, "straße", a));
  ASSERT_TRUE(gzGetVaultGuid(&cache, "Strasse", b));
  EXPECT_EQ(a, parse(kGuidB));
  EXPECT_EQ(b, a);
  EXPECT_EQ(cache.muSize(), 1u);
}

TEST(VaultGuidLookup, FailuresAreNotCachedAndReadAgain) {
  plat::testing::TempStateRoot root;
  VaultGuidCache cache;
  // Starts with a known value, so that the check after the two failures shows whether a failed
  // lookup wrote to it.
  GUID g = parse(kGuidB);
  EXPECT_FALSE(gzGetVaultGuid(&cache, "Later", g));  // no key
  // Creates the vault's key with some other value, so that this lookup fails for the missing
  // VaultID and not for the missing key.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey("Later"), "Other", "x"), ERROR_SUCCESS);
  EXPECT_FALSE(gzGetVaultGuid(&cache, "Later", g));  // no value
  EXPECT_EQ(cache.muSize(), 0u);
  EXPECT_EQ(g, parse(kGuidB));
  // Now that the value exists, the same name must succeed, which it could not if either miss had
  // been remembered.
  setVaultId("Later", kGuidA);
  ASSERT_TRUE(gzGetVaultGuid(&cache, "Later", g));
  EXPECT_EQ(g, parse(kGuidA));
}

TEST(VaultGuidLookup, StoredValueForms) {
  plat::testing::TempStateRoot root;
  ::setenv("CV_TEST_VAULT_NODE", "A4B5C6D7E8F9", 1);
  setVaultId("Plain", kGuidA);
  setVaultId("Lower", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  // A value with its own braces is refused: braces are put round the stored text, and
  // gbGuidFromText takes no doubled ones.
  setVaultId("Braced", std::string("{") + kGuidA + "}");
  // The last group comes from the environment variable set above. It is expanded only for
  // REG_EXPAND_SZ; as REG_SZ the same text keeps its percent signs and is no GUID.
  setVaultId("Expand", "0A1B2C3D-4E5F-6071-8293-%CV_TEST_VAULT_NODE%", REG_EXPAND_SZ);
  setVaultId("NotExpanded", "0A1B2C3D-4E5F-6071-8293-%CV_TEST_VAULT_NODE%", REG_SZ);
  setVaultId("Garbage", "not a guid");
  setVaultId("Empty", "");
  // A value with no data at all, not even a terminating zero, unlike the empty string stored just
  // before.
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, vaultKey("NoBytes"), "VaultID", REG_SZ, {}), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey("Dword"), "VaultID", 7), ERROR_SUCCESS);
  // The bytes are the text of a valid id, so it is the type alone that makes this one fail.
  ASSERT_EQ(
      plat::regSetValue(HKEY_LOCAL_MACHINE, vaultKey("Binary"), "VaultID", REG_BINARY, plat::toUtf16le(kGuidA, true)),
      ERROR_SUCCESS);
  struct Case {
    const char* vault;
    bool ok;
  };
  const Case cases[] = {
      {"Plain", true},    {"Lower", true},  {"Braced", false},  {"Expand", true}, {"NotExpanded", false},
      {"Garbage", false}, {"Empty", false}, {"NoBytes", false}, {"Dword", false}, {"Binary", false},
  };
  VaultGuidCache cache;
  for (const Case& c : cases) {
    GUID g;
    EXPECT_EQ(gzGetVaultGuid(&cache, c.vault, g), c.ok) << c.vault;
    if (c.ok) {
      EXPECT_EQ(g, parse(kGuidA)) << c.vault;
    }
  }
  // Plain, Lower and Expand; the seven refused vaults leave no entry.
  EXPECT_EQ(cache.muSize(), 3u);
  ::unsetenv("CV_TEST_VAULT_NODE");
}

// Names that would leave the vault's own key never reach the registry, even when the
// key they would name exists.
TEST(VaultGuidLookup, BadNamesAreRefused) {
  plat::testing::TempStateRoot root;
  // The nested key really exists and has a valid id, so the lookup of that name can only fail
  // because the name is refused.
  setVaultId("Outer\\Inner", kGuidA);
  setVaultId("Outer", kGuidB);
  // Puts an id on the parent key itself, which an empty name would otherwise reach.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kVaultsKey, "VaultID", kGuidA), ERROR_SUCCESS);
  VaultGuidCache cache;
  // The name with a NUL is given its length of 7; cut off at the NUL it would be "Outer", a vault
  // that exists.
  const std::string bad[] = {
      "Outer\\Inner", "Outer/Inner",         "",          ".", "..", std::string("Outer\0x", 7),
      "Outer\r",      std::string(257, 'A'), "Outer\xFF",
  };
  for (const std::string& name : bad) {
    GUID g = GUID_NULL;
    EXPECT_FALSE(gzGetVaultGuid(&cache, name, g)) << ::testing::PrintToString(name);
    EXPECT_EQ(g, GUID_NULL);
  }
  EXPECT_EQ(cache.muSize(), 0u);
  GUID g;
  // A proper name still works with the same cache and registry, in another letter case.
  EXPECT_TRUE(gzGetVaultGuid(&cache, "outer", g));
  EXPECT_EQ(g, parse(kGuidB));
}

TEST(VaultGuidLookup, NullCacheGivesFalse) {
  plat::testing::TempStateRoot root;
  setVaultId("Alpha", kGuidA);
  GUID g;
  EXPECT_FALSE(gzGetVaultGuid(nullptr, "Alpha", g));
}

TEST(VaultGuidLookup, ProcessCacheIsOneObject) {
  plat::testing::TempStateRoot root;
  std::vector<VaultGuidCache*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The threads may race to be the first to ask for the cache. Each writes only its own slot of a
  // vector that does not grow, so no lock is needed, and i is captured by value because the loop
  // goes on changing it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = gpoGetVaultGuidCache(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
  // The process-wide cache outlives this test and keeps its entries, so the name is one that no
  // other test here uses.
  setVaultId("ProcessWideCacheVault", kGuidB);
  GUID g;
  ASSERT_TRUE(gzGetVaultGuid(gpoGetVaultGuidCache(), "processwidecachevault", g));
  EXPECT_EQ(g, parse(kGuidB));
}

// Eight request threads look vaults up at once, in every letter case, with misses mixed
// in; every answer is right and each vault has one entry.
TEST(VaultGuidLookup, ConcurrentLookupsFromEightThreads) {
  plat::testing::TempStateRoot root;
  const std::vector<std::string> vaults = {"Vault0", "Vault1", "Vault2", "Vault3", "Vault4", "Vault5"};
  std::vector<GUID> ids;
  for (const std::string& v : vaults) {
    GUID g = plat::newGuid();
    ids.push_back(g);
    // Stored without braces, the form that the lookup accepts.
    setVaultId(v, plat::guidToString(g, false));
  }
  VaultGuidCache cache;
  // The threads count errors here instead of using assertions, and the total is checked once after
  // the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread starts at another vault: thread 0 at Vault0, thread 5 at Vault5, thread 7 at
        // Vault1 again. So different names are looked up for the first time at the same moment.
        size_t k = static_cast<size_t>(i + t) % vaults.size();
        // The case changes with every step. As there are six vaults, one thread sees a given vault
        // in one case only, and its neighbour, shifted by one, sees it in the other: Vault0 is
        // asked for in upper case by thread 0 and in lower case by thread 1.
        std::string name = (i % 2) ? plat::toLower(vaults[k]) : plat::toUpper(vaults[k]);
        GUID g;
        if (!gzGetVaultGuid(&cache, name, g) || !(g == ids[k])) ++wrong;
        GUID none;
        // These names have no key and must fail every time, without leaving entries that would
        // raise the final size above six.
        if (gzGetVaultGuid(&cache, "Missing" + std::to_string(t), none)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache.muSize(), vaults.size());
}

}  // namespace
