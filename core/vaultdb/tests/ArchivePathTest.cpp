// Archive paths: the sixteen roots of a vault from the registry, the relative paths of
// the archive types, the error reports, and one cache shared by several threads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/testing/TempStateRoot.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/VaultIds.h"

namespace {

std::string vaultKey(const std::string& vault) { return std::string(kVaultsKey) + "\\" + vault; }
std::string tableKey(const std::string& vault) { return vaultKey(vault) + "\\ArchiveTable"; }

// Root 12 gives "ArchiveTablec", or "ARCHIVETABLEC" with `upper`. `root` indexes the digits
// unchecked, so it must lie in 0 to 15.
std::string valueName(int root, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  return std::string(upper ? "ARCHIVETABLE" : "ArchiveTable") + digits[root];
}

// Roots "/srv/<vault>/r<n>", every second one written with its trailing separator.
std::string defaultRoot(const std::string& vault, int root) {
  // For Vault1, root 2 gives "/srv/Vault1/r2" and root 15 gives "/srv/Vault1/r15/", so tests using
  // these roots meet both spellings.
  return "/srv/" + vault + "/r" + std::to_string(root) + (root % 2 ? "/" : "");
}

// A failed ASSERT leaves only this helper, not the test that called it: the test is marked failed
// but runs on.
void setRoot(const std::string& vault, int root, const std::string& text, DWORD type = REG_SZ) {
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, tableKey(vault), valueName(root), text, type), ERROR_SUCCESS);
}

void setRoots(const std::string& vault) {
  for (int i = 0; i < kArchiveRootCount; ++i) setRoot(vault, i, defaultRoot(vault, i));
}

void deleteValue(const std::string& key, const std::string& name) {
  CRegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(k, name), ERROR_SUCCESS);
}

// Deletes the subkeys too, so removing a vault's key also removes its ArchiveTable.
void deleteKey(const std::string& key) { ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, key), ERROR_SUCCESS); }

// Gives back the ComError that `f` throws. When nothing is thrown the result carries S_OK, so a
// comparison with an expected error code fails instead of passing by accident. Exceptions of other
// types pass through and fail the test.
template <class F>
plat::ComError failureOf(F f) {
  try {
    f();
  } catch (const plat::ComError& e) {
    return e;
  }
  return plat::ComError(S_OK);
}

// Installs a recording host for each test, so that error reports can be read back. `root_` is
// constructed before SetUp and destroyed after TearDown, so it spans all that a test does.
class ArchivePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
  }
  void TearDown() override {
    // The host is detached before the test gives up its reference, so the user interface is not
    // left pointing at a host that may be gone.
    gpoGetUserInterface()->mvSetHost(nullptr);
    host_->Release();
  }

  // The last error report, which must be the only one.
  RecordingHost::Entry onlyReport() {
    auto entries = host_->entries();
    EXPECT_EQ(entries.size(), 1u);
    // EXPECT does not stop the function, so an empty list must be handled here: back() on an empty
    // vector is undefined.
    return entries.empty() ? RecordingHost::Entry{} : entries.back();
  }

  plat::testing::TempStateRoot root_;
  RecordingHost* host_ = nullptr;
};

TEST_F(ArchivePathTest, PathsOfTheArchiveTypes) {
  setRoots("Vault1");
  // The last hexadecimal digit of the identifier picks the root for documents, thumbnails and
  // cold-stored files: 0x1F goes to r15, 0x12 and 0x22 both go to r2, and 0xABCDE goes to r14. The
  // other types stay in r0 whatever the identifier. The folder name is the identifier in eight
  // lower-case digits.
  struct Case {
    int32_t id, type;
    const char* expected;
  } cases[] = {
      {0x1F, kArchiveTypeDocument, "/srv/Vault1/r15/0000001f"},
      {0x1F, kArchiveTypeThumbnails, "/srv/Vault1/r15/0000001f/Thumb"},
      {0x1F, kArchiveTypeCardImage, "/srv/Vault1/r0/Images/0000001f"},
      {0x1F, kArchiveTypeAddIn, "/srv/Vault1/r0/Plugins/0000001f"},
      {0x1F, kArchiveTypeUsersFile, "/srv/Vault1/r0/users.dat"},
      {0x1F, kArchiveTypeConnectionTest, "/srv/Vault1/r0/Dummy"},
      {0x1F, kArchiveTypeColdStored, "/srv/Vault1/r15/0000001f"},
      {0x1F, kArchiveTypeProfilePictures, "/srv/Vault1/r0/Images/ADProfilePics"},
      {0x12, kArchiveTypeDocument, "/srv/Vault1/r2/00000012"},
      {0x22, kArchiveTypeDocument, "/srv/Vault1/r2/00000022"},
      {0xABCDE, kArchiveTypeThumbnails, "/srv/Vault1/r14/000abcde/Thumb"},
      {0, kArchiveTypeDocument, "/srv/Vault1/r0/00000000"},
      {std::numeric_limits<int32_t>::max(), kArchiveTypeColdStored, "/srv/Vault1/r15/7fffffff"},
      // Types that ignore the identifier take any.
      {-1, kArchiveTypeUsersFile, "/srv/Vault1/r0/users.dat"},
      {std::numeric_limits<int32_t>::min(), kArchiveTypeConnectionTest, "/srv/Vault1/r0/Dummy"},
      {-7, kArchiveTypeProfilePictures, "/srv/Vault1/r0/Images/ADProfilePics"},
  };
  ArchivePath paths;
  for (const auto& c : cases)
    EXPECT_EQ(paths.moGetLocalPath("Vault1", c.id, c.type), c.expected) << c.id << " type " << c.type;
  EXPECT_TRUE(host_->entries().empty());
}

TEST_F(ArchivePathTest, EveryRootEndsWithOneSeparator) {
  setRoots("Vault1");
  // Root 2 is even, so it has no trailing separator, and its name holds a non-ASCII letter that
  // must survive the trip through the registry.
  setRoot("Vault1", 2, "/srv/\xC3\x84rchiv");
  ArchivePath paths;
  for (int i = 0; i < kArchiveRootCount; ++i) {
    std::string expected = i == 2 ? "/srv/\xC3\x84rchiv/" : "/srv/Vault1/r" + std::to_string(i) + "/";
    EXPECT_EQ(paths.mzGetArchiveRoot("Vault1", i), expected);
  }
}

TEST_F(ArchivePathTest, ExpandableRootsUseTheEnvironment) {
  setRoots("Vault1");
  ::setenv("CV_ARCHIVE_PATH_TEST_BASE", "/data/base", 1);
  // The variable has to be set before the first lookup, which is when the roots are loaded.
  // Identifier 5 would pick root 5 for a document, but the users file comes from root 0, the one
  // written here.
  setRoot("Vault1", 0, "%CV_ARCHIVE_PATH_TEST_BASE%/zero", REG_EXPAND_SZ);
  ArchivePath paths;
  EXPECT_EQ(paths.moGetLocalPath("Vault1", 5, kArchiveTypeUsersFile), "/data/base/zero/users.dat");
  ::unsetenv("CV_ARCHIVE_PATH_TEST_BASE");
}

TEST_F(ArchivePathTest, UnknownTypeLoadsTheRootsReportsAndFails) {
  setRoots("Vault1");
  ArchivePath paths;
  // The known types run from 0 to 7, so 8 is the first value past the end.
  plat::ComError e = failureOf([&] { paths.moGetLocalPath("Vault1", 0x1F, 8); });
  EXPECT_EQ(e.Error(), E_INVALIDARG);
  EXPECT_EQ(e.Description(), "");
  RecordingHost::Entry report = onlyReport();
  EXPECT_EQ(report.kind, 'E');
  EXPECT_EQ(report.code, E_INVALIDARG);
  EXPECT_EQ(report.message, "Unhandled file type 0x8.\nFile ID: 0x0000001f\nVault: Vault1");
  EXPECT_EQ(report.source, "ArchivePath::moGetLocalPath");
  EXPECT_EQ(report.category, 3);

  // The roots were loaded on the way: they outlive the vault's key.
  deleteKey(vaultKey("Vault1"));
  EXPECT_EQ(paths.moGetLocalPath("Vault1", 0x1F, kArchiveTypeDocument), "/srv/Vault1/r15/0000001f");

  // The type is reported as an unsigned number, so -1 shows as 0xffffffff. The report from the
  // first call is still in the list, hence back() rather than onlyReport().
  EXPECT_EQ(failureOf([&] { paths.moGetLocalPath("Vault1", 2, -1); }).Error(), E_INVALIDARG);
  EXPECT_EQ(host_->entries().back().message, "Unhandled file type 0xffffffff.\nFile ID: 0x00000002\nVault: Vault1");
}

TEST_F(ArchivePathTest, AllSixteenRootsAreRequired) {
  for (int missing = 0; missing < kArchiveRootCount; ++missing) {
    // Each round has a vault of its own, so the value deleted in one round cannot affect the next.
    std::string vault = "Gap" + std::to_string(missing);
    setRoots(vault);
    deleteValue(tableKey(vault), valueName(missing));
    ArchivePath paths;
    // Whichever root the request needs.
    EXPECT_EQ(failureOf([&] { paths.moGetLocalPath(vault, 0, kArchiveTypeUsersFile); }).Error(),
              E_ZLC_CANT_READ_REGISTRY)
        << missing;
  }
}

TEST_F(ArchivePathTest, MissingRootFailsAndTheNextCallReadsAgain) {
  setRoots("Vault1");
  // This is root 12, while the identifier 0x1F below needs root 15: one missing value fails the
  // load of the whole table.
  deleteValue(tableKey("Vault1"), "ArchiveTablec");
  ArchivePath paths;
  plat::ComError e = failureOf([&] { paths.moGetLocalPath("Vault1", 0x1F, kArchiveTypeDocument); });
  EXPECT_EQ(e.Error(), E_ZLC_CANT_READ_REGISTRY);
  EXPECT_EQ(e.Description(), "");
  RecordingHost::Entry report = onlyReport();
  EXPECT_EQ(report.code, E_ZLC_CANT_READ_REGISTRY);
  EXPECT_EQ(report.message, "Could not read the archive path table 0xc for vault 'Vault1' from the registry.");
  EXPECT_EQ(report.source, "ArchivePath::mvInitCache");
  EXPECT_EQ(report.category, 3);

  setRoot("Vault1", 12, "/srv/twelve");
  // The same owner succeeds now, so the failed load left nothing behind in its cache. 0x1C ends in
  // c, which picks the root just restored.
  EXPECT_EQ(paths.moGetLocalPath("Vault1", 0x1C, kArchiveTypeDocument), "/srv/twelve/0000001c");
}

TEST_F(ArchivePathTest, MissingKeys) {
  setRoots("Vault1");
  // Writing an unrelated value creates the vault's key without an ArchiveTable below it. That
  // separates a vault that does not exist from one whose table is missing, and the two have
  // different codes.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey("Bare"), "ConnectType", 4), ERROR_SUCCESS);
  struct Case {
    const char* vault;
    HRESULT code;
    const char* text;
  } cases[] = {
      {"Nope", E_ZLC_VAULT_DOESNT_EXIST, "Could not open the registry key for vault 'Nope'."},
      {"Bare", E_ZLC_CANT_READ_REGISTRY, "Could not open the archive table registry key for vault 'Bare'."},
  };
  for (const auto& c : cases) {
    ArchivePath paths;
    EXPECT_EQ(failureOf([&] { paths.mzGetArchiveRoot(c.vault, 0); }).Error(), c.code) << c.vault;
    EXPECT_EQ(host_->entries().back().message, c.text);
    EXPECT_EQ(host_->entries().back().source, "ArchivePath::mvInitCache");
  }
}

// Only root 3 gets the wrong type, but root 0 is asked for: a value of another registry type
// counts as unreadable and fails the load for all roots.
TEST_F(ArchivePathTest, RootsThatAreNotStringsCannotBeRead) {
  struct Case {
    const char* what;
    std::function<LONG(const std::string& key)> write;
  } cases[] = {
      {"REG_DWORD", [](const std::string& k) { return plat::regSetDword(HKEY_LOCAL_MACHINE, k, "ArchiveTable3", 7); }},
      {"REG_BINARY",
       [](const std::string& k) {
         return plat::regSetValue(HKEY_LOCAL_MACHINE, k, "ArchiveTable3", REG_BINARY, {'/', 0, 'x', 0, 0, 0});
       }},
      {"REG_MULTI_SZ",
       [](const std::string& k) {
         return plat::regSetValue(HKEY_LOCAL_MACHINE, k, "ArchiveTable3", REG_MULTI_SZ, {'/', 0, 0, 0, 0, 0});
       }},
      {"REG_QWORD",
       [](const std::string& k) {
         return plat::regSetValue(HKEY_LOCAL_MACHINE, k, "ArchiveTable3", REG_QWORD, std::vector<uint8_t>(8, 0));
       }},
  };
  for (const auto& c : cases) {
    // Writes root 3 as a string again, so each case starts from a complete table and changes just
    // the one value.
    setRoots("Vault1");
    ASSERT_EQ(c.write(tableKey("Vault1")), ERROR_SUCCESS) << c.what;
    ArchivePath paths;
    EXPECT_EQ(failureOf([&] { paths.mzGetArchiveRoot("Vault1", 0); }).Error(), E_ZLC_CANT_READ_REGISTRY) << c.what;
  }
}

TEST_F(ArchivePathTest, AnswersOutliveTheRegistry) {
  setRoots("Vault1");
  ArchivePath paths;
  // This first call fills the cache; the second must give the same path with the key gone. 0x33
  // picks root 3, and the thumbnails type adds "/Thumb".
  std::string before = paths.moGetLocalPath("Vault1", 0x33, kArchiveTypeThumbnails);
  deleteKey(vaultKey("Vault1"));
  EXPECT_EQ(paths.moGetLocalPath("Vault1", 0x33, kArchiveTypeThumbnails), before);
  // A new owner sees the change.
  ArchivePath fresh;
  EXPECT_EQ(failureOf([&] { fresh.moGetLocalPath("Vault1", 0x33, kArchiveTypeThumbnails); }).Error(),
            E_ZLC_VAULT_DOESNT_EXIST);
}

TEST_F(ArchivePathTest, CacheKeepsVaultNamesInTheirLetterCase) {
  setRoots("Vault1");
  ArchivePath paths;
  EXPECT_EQ(paths.mzGetArchiveRoot("Vault1", 0), "/srv/Vault1/r0/");
  // The registry finds the key whatever the letter case; the cache does not.
  setRoot("Vault1", 0, "/moved/r0");
  // The new spelling has no cache entry, so the table is read again and shows the moved root,
  // while the entry for "Vault1" keeps the old one. One vault can therefore have two different
  // answers in one owner.
  EXPECT_EQ(paths.mzGetArchiveRoot("VAULT1", 0), "/moved/r0/");
  EXPECT_EQ(paths.mzGetArchiveRoot("Vault1", 0), "/srv/Vault1/r0/");
  deleteKey(vaultKey("Vault1"));
  EXPECT_EQ(paths.mzGetArchiveRoot("VAULT1", 0), "/moved/r0/");
  // A third spelling, not cached yet, has to go to the registry and finds the key deleted.
  EXPECT_EQ(failureOf([&] { paths.mzGetArchiveRoot("vault1", 0); }).Error(), E_ZLC_VAULT_DOESNT_EXIST);
}

// The key is written as "vault2" with upper-case value names and asked for as "Vault2". 0x2B picks
// root 11, whose value name ends in "B" here and in "b" elsewhere.
TEST_F(ArchivePathTest, RegistryNamesIgnoreLetterCase) {
  std::string table = std::string(kVaultsKey) + "\\vault2\\ARCHIVETABLE";
  for (int i = 0; i < kArchiveRootCount; ++i)
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, table, valueName(i, true), "/up/" + std::to_string(i)),
              ERROR_SUCCESS);
  ArchivePath paths;
  EXPECT_EQ(paths.moGetLocalPath("Vault2", 0x2B, kArchiveTypeDocument), "/up/11/0000002b");
}

TEST_F(ArchivePathTest, NegativeIdentifiersAreRefusedBeforeAnythingIsRead) {
  setRoots("Vault1");
  // Taking the low four bits would map -16 to root 0 and both -1 and -17 to root 15, all of them
  // existing roots. A lookup would then succeed, so the sign itself has to be refused.
  const int32_t ids[] = {-1, -16, -17, std::numeric_limits<int32_t>::min()};
  const int32_t types[] = {kArchiveTypeDocument, kArchiveTypeCardImage, kArchiveTypeAddIn, kArchiveTypeThumbnails,
                           kArchiveTypeColdStored};
  for (int32_t id : ids) {
    for (int32_t type : types) {
      // A new owner for each pair, so that no answer can come from roots loaded earlier.
      ArchivePath paths;
      EXPECT_EQ(failureOf([&] { paths.moGetLocalPath("Vault1", id, type); }).Error(), E_INVALIDARG)
          << id << " type " << type;
      // Also for a vault that does not exist: the registry is not asked.
      EXPECT_EQ(failureOf([&] { paths.moGetLocalPath("Nope", id, type); }).Error(), E_INVALIDARG)
          << id << " type " << type;
    }
  }
  EXPECT_EQ(host_->entries().back().source, "ArchivePath::moGetLocalPath");
}

TEST_F(ArchivePathTest, NamesThatCannotBeVaultsNeverReachTheRegistry) {
  // A key below a vault that looks like a vault of its own.
  for (int i = 0; i < kArchiveRootCount; ++i)
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, tableKey("Outer\\Inner"), valueName(i), "/nested"), ERROR_SUCCESS);
  setRoots("Outer");
  // The explicit length 7 keeps the NUL and the "x" after it; without it the string would end at
  // "Outer", a vault that exists. "\xC3(" is invalid UTF-8, since the lead byte has no
  // continuation, and 257 characters is one over the limit.
  const std::string names[] = {
      "",        ".",        "..",       "Outer\\Inner", "Outer/Inner",        "..\\Outer", std::string("Outer\0x", 7),
      "Out\ner", "Out\x1Fr", "Out\x7Fr", "Out\xC3(r",    std::string(257, 'v')};
  for (const auto& name : names) {
    ArchivePath paths;
    // All three entry points are tried, since each can be called first on a new owner and must
    // refuse the name itself.
    EXPECT_EQ(failureOf([&] { paths.moGetLocalPath(name, 1, kArchiveTypeDocument); }).Error(), E_INVALIDARG) << name;
    EXPECT_EQ(failureOf([&] { paths.mzGetArchiveRoot(name, 1); }).Error(), E_INVALIDARG) << name;
    EXPECT_EQ(failureOf([&] { paths.mvInitCache(name); }).Error(), E_INVALIDARG) << name;
  }
  // The longest name allowed is looked up.
  ArchivePath paths;
  // The code shows how far the name got: E_ZLC_VAULT_DOESNT_EXIST comes from the registry lookup,
  // E_INVALIDARG from the name check.
  EXPECT_EQ(failureOf([&] { paths.mvInitCache(std::string(256, 'v')); }).Error(), E_ZLC_VAULT_DOESNT_EXIST);
  EXPECT_EQ(paths.mzGetArchiveRoot("Outer", 1), "/srv/Outer/r1/");
}

// An unusable root is refused when it is asked for, not when the table loads. It is thus unlike a
// missing value, which fails the whole vault with E_ZLC_CANT_READ_REGISTRY. An empty text is a
// value that is present, so it belongs here.
TEST_F(ArchivePathTest, RootsThatAreNoLocalFolderAreNotUsable) {
  setRoots("Vault1");
  const std::string unusable[] = {
      "\\\\host\\share\\vault", "//host/share/vault", "\\/host/share", "relative/vault", "D:\\A", ""};
  for (const auto& text : unusable) {
    setRoot("Vault1", 3, text);
    // Made anew for each text, because an owner that has loaded the vault would go on answering
    // with the earlier root.
    ArchivePath paths;
    EXPECT_EQ(failureOf([&] { paths.moGetLocalPath("Vault1", 0x13, kArchiveTypeDocument); }).Error(), E_ACCESSDENIED)
        << text;
    EXPECT_EQ(failureOf([&] { paths.mzGetArchiveRoot("Vault1", 3); }).Error(), E_ACCESSDENIED) << text;
    // The vault's other roots stay usable.
    EXPECT_EQ(paths.moGetLocalPath("Vault1", 0x14, kArchiveTypeDocument), "/srv/Vault1/r4/00000014") << text;
  }
}

TEST_F(ArchivePathTest, LocalFolderOfARoot) {
  // A usable root starts with "/" and has neither "/" nor "\" as its second character. A backslash
  // further in is an ordinary character, so "/a\b" passes and "/\host" does not. A lone "/" stays
  // as it is instead of becoming "//".
  struct Case {
    const char* root;
    const char* local;  // null: not usable
  } cases[] = {
      {"/srv/a", "/srv/a/"},     {"/srv/a/", "/srv/a/"},       {"/", "/"},           {"/a\\b", "/a\\b/"},
      {"//host/share", nullptr}, {"\\\\host\\share", nullptr}, {"/\\host", nullptr}, {"", nullptr},
      {"a/b", nullptr},          {"C:\\x", nullptr},           {"C:/x", nullptr},    {"~/x", nullptr},
  };
  for (const auto& c : cases) {
    if (c.local)
      EXPECT_EQ(gzArchiveRootToLocalPath(c.root), c.local) << c.root;
    else
      EXPECT_EQ(failureOf([&] { gzArchiveRootToLocalPath(c.root); }).Error(), E_ACCESSDENIED) << c.root;
  }
}

TEST_F(ArchivePathTest, RootNumbersOutsideTheTableAreRefused) {
  setRoots("Vault1");
  ArchivePath paths;
  // -1 and 16 lie just outside the valid range of 0 to 15; the other two are far from it on either
  // side.
  for (int n : {-1, 16, 1000, std::numeric_limits<int>::min()})
    EXPECT_EQ(failureOf([&] { paths.mzGetArchiveRoot("Vault1", n); }).Error(), E_INVALIDARG) << n;
}

TEST_F(ArchivePathTest, OneOwnerServesEightThreads) {
  const std::string vaults[] = {"Alpha", "Beta", "Gamma"};
  for (const auto& v : vaults) setRoots(v);
  // Works out the path on its own, with literal type numbers, so a changed constant in the header
  // shows up as a wrong answer. `id % 16` equals the last hexadecimal digit because the
  // identifiers drawn below are not negative.
  auto expected = [&](const std::string& vault, int32_t id, int32_t type) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(id));
    std::string own = "/srv/" + vault + "/r" + std::to_string(id % 16) + "/";
    std::string zero = "/srv/" + vault + "/r0/";
    switch (type) {
      case 0:
      case 6:
        return own + hex;
      case 1:
        return zero + "Images/" + hex;
      case 2:
        return zero + "Plugins/" + hex;
      case 3:
        return zero + "users.dat";
      case 4:
        return own + hex + "/Thumb";
      case 5:
        return zero + "Dummy";
      default:
        return zero + "Images/ADProfilePics";
    }
  };

  ArchivePath paths;
  // A starting gate: each thread counts itself in and spins until all eight have, so the first
  // loads of the three vaults happen at about the same time.
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number, so each thread draws the same requests in every run and
      // only the interleaving varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      ++ready;
      while (ready < 8) std::this_thread::yield();
      for (int i = 0; i < 3000; ++i) {
        const std::string& vault = vaults[rng() % 3];
        int32_t id = static_cast<int32_t>(rng() % 100000);
        int32_t type = static_cast<int32_t>(rng() % 8);
        try {
          // Thread 7 reloads at rounds 0, 100 and so on up to 2900, 30 times in all. The registry
          // does not change meanwhile, so a lookup during a reload must still give the expected
          // path.
          if (t == 7 && i % 100 == 0) paths.mvInitCache(vault);  // reloads race with lookups
          if (paths.moGetLocalPath(vault, id, type) != expected(vault, id, type)) ++wrong;
        } catch (...) {
          // An exception that left the thread's function would end the whole program, so it is
          // counted as a wrong answer instead.
          ++wrong;
        }
      }
    });
  }
  // The threads use `paths`, `vaults` and the counters by reference, so they must end before the
  // results are read and those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(host_->entries().empty());
}

}  // namespace
