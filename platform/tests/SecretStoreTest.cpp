/*
 * Tests the store that keeps secrets as encrypted files below a state root: the names and values
 * it takes, the errors it gives, file modes and owners, and what becomes of an entry that is
 * damaged, renamed or written by several processes. Each test runs in a fixture that points the
 * process at a new temporary root and clears the variable that picks the key file. The tests
 * store, read and remove through the plat calls and change the files directly in between. Work
 * that needs another process or account runs in a forked child, which reports back through its
 * exit status.
 */
#include <grp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"
#include "platform/testing/TestMount.h"

namespace fs = std::filesystem;

namespace {

const std::string kName = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kOther = "0c8b4e5a-1d2e-4f60-8a9b-abcdefabcdef";

// The macro packs a Win32 code into a failure HRESULT: ERROR_FILE_NOT_FOUND is 2 and becomes
// 0x80070002.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
constexpr HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
constexpr HRESULT kAccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);

// Copies by iterator, so zero bytes inside the string are kept and no terminator is added.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A failed read is reported with EXPECT because ASSERT can't be used in a function that returns a
// value; the test then goes on with whatever was read.
std::string fileBytes(const std::string& path) {
  std::string b;
  EXPECT_EQ(plat::readFile(path, b), 0) << path;
  return b;
}

// A failed ASSERT here leaves only this helper, and the calling test continues.
void writeBytes(const std::string& path, const std::string& b) {
  ASSERT_EQ(plat::writeFileAtomic(path, b, 0600, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0) << path;
}

// The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those also
// fails a comparison with 0600. If stat fails the result is 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs `body` in a child process and returns its exit status (0 = success).
int inChild(const std::function<int()>& body) {
  // Output still in the stdio buffers would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // _exit skips the destructors and exit handlers, so the child never reaches TearDown, which
  // would delete the root the parent is still using. Only the low 8 bits of the body's result
  // reach the parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128, which none of the bodies here returns (they use 0 to 3
  // and 10).
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// GoogleTest makes a new fixture object for each test, so no test sees another's entries or
// machine key.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/cvsecret.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat::setStateRoot(root_);
    // Copied at once, since the pointer from getenv need not outlive the unsetenv that follows.
    // With the variable gone, the tests start on machine.key in the root.
    if (const char* k = std::getenv("CORVANE_MACHINE_KEY")) savedKeyEnv_ = k;
    ::unsetenv("CORVANE_MACHINE_KEY");
  }
  // Runs even after a failed ASSERT in the test body, so tests may change the variable or the
  // state root and leave without restoring them.
  void TearDown() override {
    plat::setStateRoot("");
    if (savedKeyEnv_)
      ::setenv("CORVANE_MACHINE_KEY", savedKeyEnv_->c_str(), 1);
    else
      ::unsetenv("CORVANE_MACHINE_KEY");
    // With an error_code, a folder that can't be removed does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The name is used as given, so callers pass the lower-case text that the entry's file carries.
  std::string entryPath(const std::string& name) const { return root_ + "/secrets/" + name; }
  std::string keyPath() const { return root_ + "/machine.key"; }

  // Every file and folder below the root, relative to it.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.push_back(fs::relative(e.path(), root_));
    return out;
  }

  // Also overwrites `out` when the read fails. Tests that check what a failed read does to the
  // caller's buffer call secretRetrieve themselves.
  HRESULT retrieve(const std::string& name, std::string& out) {
    std::vector<uint8_t> v;
    HRESULT hr = plat::secretRetrieve(name, v);
    out.assign(v.begin(), v.end());
    return hr;
  }

  std::string root_;
  // Empty means the variable was not set, which differs from set to an empty text; TearDown unsets
  // it in the one case and sets it in the other.
  std::optional<std::string> savedKeyEnv_;
};

TEST_F(SecretStoreTest, StoreRetrieveReplaceRemove) {
  std::string got;
  // Nothing has been stored yet, so the folder and the key are missing too, and the answer is
  // still plain "not found".
  EXPECT_EQ(retrieve(kName, got), kNotFound);

  ASSERT_EQ(plat::secretStore(kName, bytes("first value, rather long")), S_OK);
  ASSERT_EQ(retrieve(kName, got), S_OK);
  EXPECT_EQ(got, "first value, rather long");

  // A shorter value replaces the longer one completely.
  ASSERT_EQ(plat::secretStore(kName, bytes("second")), S_OK);
  ASSERT_EQ(retrieve(kName, got), S_OK);
  EXPECT_EQ(got, "second");

  // Names are GUID texts in any letter case; the entry is the lower-case one.
  std::string upper = plat::toUpper(kName);
  ASSERT_EQ(retrieve(upper, got), S_OK);
  EXPECT_EQ(got, "second");
  EXPECT_TRUE(fs::exists(entryPath(kName)));

  EXPECT_EQ(plat::secretRemove(upper), S_OK);
  EXPECT_EQ(retrieve(kName, got), kNotFound);
  // Removing through the upper-case text took the one entry there was; a second removal reports
  // the missing entry instead of succeeding.
  EXPECT_EQ(plat::secretRemove(kName), kNotFound);
}

TEST_F(SecretStoreTest, ValuesRoundTripExactly) {
  std::vector<uint8_t> all(256);
  // The counter is an int because a uint8_t wraps from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const std::vector<std::vector<uint8_t>> values = {
      {},                                 // empty
      {0},                                // a single zero byte
      all,                                // every byte value
      std::vector<uint8_t>(65535, 0xA5),  // the largest value LSA private data holds
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.size());
    ASSERT_EQ(plat::secretStore(kName, v), S_OK);
    // Starts with stale bytes, so a read that appended, or left the buffer alone for the empty
    // value, would show.
    std::vector<uint8_t> got{1, 2, 3};
    ASSERT_EQ(plat::secretRetrieve(kName, got), S_OK);
    EXPECT_EQ(got, v);
  }
}

TEST_F(SecretStoreTest, FailedStoreKeepsOldValueAndLeavesNoTemporaryFile) {
  ASSERT_EQ(plat::secretStore(kName, bytes("old")), S_OK);
  // One byte more than the 65535 that the round trip test stores successfully.
  EXPECT_EQ(plat::secretStore(kName, std::vector<uint8_t>(65536, 1)), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  std::string got;
  ASSERT_EQ(retrieve(kName, got), S_OK);
  EXPECT_EQ(got, "old");
  std::vector<std::string> files;
  // The whole folder is compared, so a leftover temporary file would appear as a second name.
  for (const auto& e : fs::directory_iterator(root_ + "/secrets")) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{kName});
}

// A full disk at the entry's write: the store gives the code of a full disk, the value
// stored before is kept and no temporary file is left. The write fault hook
// (setSecretWriteFault) is held to what a real full file system does: the state root on
// a 1 MiB tmpfs filled to the last block (that case needs root to mount).
TEST_F(SecretStoreTest, AFullDiskKeepsTheOldValueAndSaysTheDiskIsFull) {
  const struct {
    const char* what;
    bool realDisk;
  } cases[] = {{"write fault hook", false}, {"real full file system", true}};
  for (const auto& c : cases) {
    // Each case has its own root below the fixture's, so the second one starts without the first
    // one's entry and key.
    const std::string root = root_ + "/" + (c.realDisk ? "real" : "hook");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    std::optional<plat::testing::TestMount> disk;  // detached at the end of the case, on every path
    if (c.realDisk) {
      disk.emplace(plat::testing::TestMount::tmpfs(root, "1m"));
      // Passes over this case alone; GTEST_SKIP would mark the whole test as skipped although the
      // hook case has already run.
      if (!disk->mounted()) {
        std::cout << "skipped: " << c.what << " (no tmpfs can be mounted here)\n";
        continue;
      }
    }
    plat::setStateRoot(root);
    // Must come before the disk is filled, because this first store also makes the folder and the
    // machine key, which need room of their own.
    ASSERT_EQ(plat::secretStore(kName, bytes("old")), S_OK) << c.what;
    const std::string filler = root + "/filler";
    if (c.realDisk) {
      std::FILE* f = std::fopen(filler.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const std::string block(4096, 'x');
      // Flushing after each block brings the kernel's error out here instead of at fclose. At most
      // 256 blocks of 4096 bytes fit in 1 MiB, so the loop ends soon.
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    } else {
      plat::setSecretWriteFault(ENOSPC);
    }
    // 8192 bytes is far below the size limit, so only the lack of space can refuse it.
    EXPECT_EQ(plat::secretStore(kName, std::vector<uint8_t>(8192, 7)), HRESULT_FROM_WIN32(ERROR_DISK_FULL)) << c.what;
    // Cleared before the ASSERT below, which could otherwise leave the test with the fault still
    // set for later stores.
    plat::setSecretWriteFault(0);
    std::string got;
    ASSERT_EQ(retrieve(kName, got), S_OK) << c.what;
    EXPECT_EQ(got, "old") << c.what;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(root + "/secrets")) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{kName}) << c.what;
    // Makes room for the last store. In the hook case there is no filler, and fs::remove then just
    // returns false.
    fs::remove(filler);
    EXPECT_EQ(plat::secretStore(kName, bytes("new")), S_OK) << c.what;
    ASSERT_EQ(retrieve(kName, got), S_OK) << c.what;
    EXPECT_EQ(got, "new") << c.what;
  }
}

TEST_F(SecretStoreTest, ModesAreOwnerOnly) {
  // A store folder made with a looser mode is tightened on the next store.
  ASSERT_EQ(::mkdir((root_ + "/secrets").c_str(), 0755), 0);
  // mkdir's mode is cut down by the umask, while chmod sets exactly 0755, so the folder starts out
  // too loose under any umask.
  ASSERT_EQ(::chmod((root_ + "/secrets").c_str(), 0755), 0);
  ASSERT_EQ(plat::secretStore(kName, bytes("x")), S_OK);
  EXPECT_EQ(modeOf(root_ + "/secrets"), 0700u);
  EXPECT_EQ(modeOf(entryPath(kName)), 0600u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);

  // The mode of a replaced entry stays 0600 even if someone widened the old file.
  ASSERT_EQ(::chmod(entryPath(kName).c_str(), 0644), 0);
  ASSERT_EQ(plat::secretStore(kName, bytes("y")), S_OK);
  EXPECT_EQ(modeOf(entryPath(kName)), 0600u);

  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  // The file is the raw 32-byte key, the size AES-256 takes, with no header or line end.
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(SecretStoreTest, NamesThatAreNotGuidTextsAreRefusedBeforeAnyFileIsMade) {
  // A name has 36 characters, with dashes at offsets 8, 13, 18 and 23 and hexadecimal digits
  // elsewhere; each text here breaks at least one of these rules. The last one passes its length
  // to the constructor, because without it the string would end at the zero byte and merely be 35
  // characters long.
  const std::vector<std::string> bad = {
      "",
      "../x",
      "{" + kName + "}",                       // braced form names registry keys, not secrets
      kName.substr(0, 35),                     // 35 characters
      kName + "0",                             // 37 characters
      "../aaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa",  // right length and dashes, not hexadecimal
      "3f2504e0-4f89-11d3-9a0c-0305e82c330g",
      "3f2504e0-4f89-11d3-9a0c+0305e82c3301",
      "3f2504e04f89-11d3-9a0c-0305e82c3301-",
      std::string("3f2504e0-4f89-11d3-9a0c-0305e82c330\0", 36),
  };
  for (const auto& name : bad) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(plat::isSecretName(name));
    std::vector<uint8_t> v;
    EXPECT_EQ(plat::secretStore(name, bytes("secret")), kInvalidName);
    EXPECT_EQ(plat::secretRetrieve(name, v), kInvalidName);
    EXPECT_EQ(plat::secretRemove(name), kInvalidName);
  }
  // The listing covers the whole root, so it shows that the refused stores made neither the
  // secrets folder nor machine.key.
  EXPECT_TRUE(listing().empty());
  EXPECT_TRUE(plat::isSecretName(kName));
  EXPECT_TRUE(plat::isSecretName(plat::toUpper(kName)));
  // The same text backwards names a vault's type, and is a name of its own.
  const std::string backwards(kName.rbegin(), kName.rend());
  ASSERT_TRUE(plat::isSecretName(backwards));
  ASSERT_EQ(plat::secretStore(backwards, bytes("type")), S_OK);
  std::vector<uint8_t> v;
  // The two spellings are not folded together the way letter case is.
  EXPECT_EQ(plat::secretRetrieve(kName, v), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(plat::secretRetrieve(backwards, v), S_OK);
  EXPECT_EQ(v, bytes("type"));
  // Its dashes are at 12, 17, 22 and 31: the first three fit the reversed layout and the last does
  // not.
  EXPECT_FALSE(plat::isSecretName("3f2504e04f89-11d3-9a0c-0305e82c-3301"));  // neither layout
}

TEST_F(SecretStoreTest, EntryDoesNotHoldThePlaintext) {
  const std::string password = "Correct-Horse-Battery-Staple";
  ASSERT_EQ(plat::secretStore(kName, plat::toUtf16le(password)), S_OK);
  const std::string onDisk = fileBytes(entryPath(kName));
  const auto utf16 = plat::toUtf16le(password);
  EXPECT_EQ(onDisk.find(password), std::string::npos);
  // Built from iterators because UTF-16LE puts a zero byte after each ASCII letter ("C" is 43 00),
  // where a C string would stop.
  EXPECT_EQ(onDisk.find(std::string(utf16.begin(), utf16.end())), std::string::npos);
  // Two writes of the same value differ (a fresh nonce each time).
  ASSERT_EQ(plat::secretStore(kName, plat::toUtf16le(password)), S_OK);
  EXPECT_NE(fileBytes(entryPath(kName)), onDisk);
}

TEST_F(SecretStoreTest, EntryCannotBeOpenedWithoutItsMachineKey) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // Each change is made between a good store and the read. All of them must give "invalid data",
  // even a missing key, because "not found" is kept for a missing entry.
  const std::vector<Case> cases = {
      {"key deleted", [this] { ::unlink(keyPath().c_str()); }},
      {"key replaced", [this] { writeBytes(keyPath(), std::string(32, 'k')); }},
      {"key one bit off",
       [this] {
         std::string k = fileBytes(keyPath());
         // Flips the lowest bit of the last key byte. The length stays 32, so only the decryption
         // itself can notice.
         k[31] = static_cast<char>(k[31] ^ 1);
         writeBytes(keyPath(), k);
       }},
      {"key too short", [this] { writeBytes(keyPath(), fileBytes(keyPath()).substr(0, 31)); }},
      {"key too long", [this] { writeBytes(keyPath(), fileBytes(keyPath()) + "x"); }},
      {"environment names a missing key", [this] { ::setenv("CORVANE_MACHINE_KEY", (root_ + "/nokey").c_str(), 1); }},
  };
  // Every round first drops the variable and the key file that the previous case altered, so its
  // store makes a new key and seals under that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unsetenv("CORVANE_MACHINE_KEY");
    ::unlink(keyPath().c_str());
    ASSERT_EQ(plat::secretStore(kName, bytes("top secret")), S_OK);
    c.change();
    // A marker byte shows both a buffer that was filled and one that was cleared.
    std::vector<uint8_t> v{9};
    EXPECT_EQ(plat::secretRetrieve(kName, v), kInvalidData);
    EXPECT_EQ(v, std::vector<uint8_t>{9}) << "a failed read must not hand out bytes";
  }
}

TEST_F(SecretStoreTest, EnvironmentChoosesTheMachineKeyFile) {
  const std::string otherKey = root_ + "/other.key";
  ::setenv("CORVANE_MACHINE_KEY", otherKey.c_str(), 1);
  ASSERT_EQ(plat::secretStore(kName, bytes("sealed under other.key")), S_OK);
  // The store makes the key at the path the variable names and leaves the default place empty.
  EXPECT_TRUE(fs::exists(otherKey));
  EXPECT_FALSE(fs::exists(keyPath()));
  EXPECT_EQ(modeOf(otherKey), 0600u);

  std::string got;
  ASSERT_EQ(retrieve(kName, got), S_OK);
  EXPECT_EQ(got, "sealed under other.key");

  // Back on the default key (made now by another store), the entry does not open.
  ::unsetenv("CORVANE_MACHINE_KEY");
  ASSERT_EQ(plat::secretStore(kOther, bytes("under machine.key")), S_OK);
  EXPECT_EQ(retrieve(kName, got), kInvalidData);
  // Shows that the default key itself works, so the failure above comes from the key not matching
  // the entry.
  ASSERT_EQ(retrieve(kOther, got), S_OK);
}

TEST_F(SecretStoreTest, RenamedOrCopiedEntryDoesNotOpen) {
  ASSERT_EQ(plat::secretStore(kName, bytes("belongs to kName")), S_OK);
  // The file's bytes do not change. It fails under the new name because the name is part of the
  // data the GCM tag covers, as the peer script in the last test spells out.
  ASSERT_EQ(::rename(entryPath(kName).c_str(), entryPath(kOther).c_str()), 0);
  std::string got;
  EXPECT_EQ(retrieve(kOther, got), kInvalidData);
  EXPECT_EQ(retrieve(kName, got), kNotFound);
  // Renamed back, it opens again: the name is all that was wrong.
  ASSERT_EQ(::rename(entryPath(kOther).c_str(), entryPath(kName).c_str()), 0);
  ASSERT_EQ(retrieve(kName, got), S_OK);
  EXPECT_EQ(got, "belongs to kName");
}

TEST_F(SecretStoreTest, DamagedEntryFailsCleanly) {
  // `damage` is given the bytes of an intact entry and returns what is written in their place.
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
  };
  // Flips one bit at `pos`; a negative position counts from the end.
  auto flip = [](long pos) {
    // Captures `pos` by value, because the returned function is called after flip has returned.
    return [pos](const std::string& s) {
      std::string d = s;
      // For the 17-byte value below an entry has 50 bytes, so -1 gives offset 49, the last byte of
      // the tag.
      size_t at = pos >= 0 ? static_cast<size_t>(pos) : d.size() - static_cast<size_t>(-pos);
      d[at] = static_cast<char>(d[at] ^ 0x01);
      return d;
    };
  };
  // An entry is 4 bytes of magic, 1 of version, 12 of nonce, the ciphertext and a 16-byte tag. The
  // ciphertext therefore starts at offset 17, and 33 bytes is the least an entry can have, which
  // makes the 32-byte case one short.
  const std::vector<Case> cases = {
      {"empty", [](const std::string&) { return std::string(); }},
      {"header only", [](const std::string& s) { return s.substr(0, 5); }},
      {"shorter than header, nonce and tag", [](const std::string& s) { return s.substr(0, 32); }},
      {"last byte cut", [](const std::string& s) { return s.substr(0, s.size() - 1); }},
      {"byte appended", [](const std::string& s) { return s + "x"; }},
      {"magic changed", flip(0)},
      {"version changed", flip(4)},
      {"nonce changed", flip(5)},
      {"ciphertext changed", flip(17)},
      {"tag changed", flip(-1)},
      {"huge", [](const std::string& s) { return s + std::string(1 << 20, 'z'); }},
      {"text", [](const std::string&) { return std::string("password=hunter2\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(plat::secretStore(kName, bytes("some secret value")), S_OK);
    writeBytes(entryPath(kName), c.damage(fileBytes(entryPath(kName))));
    std::vector<uint8_t> v;
    EXPECT_EQ(plat::secretRetrieve(kName, v), kInvalidData);
    EXPECT_TRUE(v.empty());
    // A damaged entry can be replaced.
    ASSERT_EQ(plat::secretStore(kName, bytes("fresh")), S_OK);
    ASSERT_EQ(plat::secretRetrieve(kName, v), S_OK);
    EXPECT_EQ(v, bytes("fresh"));
  }
}

TEST_F(SecretStoreTest, SymbolicLinkInPlaceOfAnEntryIsNotFollowed) {
  ASSERT_EQ(plat::secretStore(kName, bytes("v")), S_OK);
  // The entry is moved, not damaged, and is asked for under its own name. It would open if the
  // link were followed, so the error comes from the link alone.
  ASSERT_EQ(::rename(entryPath(kName).c_str(), (root_ + "/elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), entryPath(kName).c_str()), 0);
  std::string got;
  EXPECT_EQ(retrieve(kName, got), kInvalidData);
}

TEST_F(SecretStoreTest, SecretsSurviveAnotherProcess) {
  ASSERT_EQ(plat::secretStore(kName, bytes("from the parent")), S_OK);
  // The child inherits the state root through fork. Status 1 means it could not read the parent's
  // entry, 2 that it could not store its own.
  int rc = inChild([] {
    std::vector<uint8_t> v;
    if (plat::secretRetrieve(kName, v) != S_OK || v != bytes("from the parent")) return 1;
    return plat::secretStore(kOther, bytes("from the child")) == S_OK ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  std::string got;
  ASSERT_EQ(retrieve(kOther, got), S_OK);
  EXPECT_EQ(got, "from the child");
}

// Several processes making the first entry at once must agree on one machine key.
TEST_F(SecretStoreTest, ConcurrentFirstStoresShareOneMachineKey) {
  constexpr int kProcs = 6;
  // The pipe is a starting gate: each child blocks in read until every write end is closed. A
  // child must therefore close its own copy first, or it would wait for itself forever.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  std::vector<std::string> names;
  for (int i = 0; i < kProcs; ++i) {
    // Made before the fork, so parent and child hold the same name. Each child stores its name as
    // the value, so mixed-up entries would show.
    names.push_back(plat::guidToString(plat::newGuid(), false, false));
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // returns when the parent closes the pipe
      ::_exit(plat::secretStore(names.back(), bytes(names.back())) == S_OK ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t p : pids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // An entry sealed under a key that lost the race would not open with the machine.key that is
  // left.
  for (const auto& n : names) {
    std::string got;
    EXPECT_EQ(retrieve(n, got), S_OK) << n;
    EXPECT_EQ(got, n);
  }
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root_)) top.push_back(e.path().filename());
  // Directory order is unspecified. The exact list also rules out temporary key files left by the
  // processes that lost the race.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"machine.key", "secrets"}));
}

// A reader never sees a half-written entry while another process replaces it.
TEST_F(SecretStoreTest, ReplaceIsAtomicForReadersInOtherProcesses) {
  // The values differ in length and in every byte, so a cut or mixed read equals neither.
  const std::string a(300, 'a'), b(7, 'b');
  ASSERT_EQ(plat::secretStore(kName, bytes(a)), S_OK);
  std::fflush(nullptr);
  pid_t writer = ::fork();
  if (writer == 0) {
    // Even rounds write b and odd ones a, so every store changes the value.
    for (int i = 0; i < 300; ++i)
      if (plat::secretStore(kName, bytes(i % 2 ? a : b)) != S_OK) ::_exit(1);
    ::_exit(0);
  }
  int bad = 0;
  for (int i = 0; i < 600; ++i) {
    std::string got;
    HRESULT hr = retrieve(kName, got);
    // Counted instead of checked on the spot, which gives one failure rather than up to 600. A
    // moment in which the entry is missing counts as bad too.
    if (hr != S_OK || (got != a && got != b)) ++bad;
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  // A writer that stopped early would have left the reader little to race with, so its success is
  // part of the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, 0);
}

// Another account cannot read the store or the key: the folder is 0700 and the key 0600.
TEST_F(SecretStoreTest, OtherAccountsAreDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(plat::secretStore(kName, bytes("root only")), S_OK);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // the state root itself is open to all
  int rc = inChild([] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // This can't be undone, which is why it happens in a child; 10 marks a failed switch.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    std::vector<uint8_t> v;
    if (plat::secretRetrieve(kName, v) != kAccessDenied) return 1;
    return v.empty() ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  // With the folder and the entry opened up, the key still keeps the value sealed.
  ASSERT_EQ(::chmod((root_ + "/secrets").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(entryPath(kName).c_str(), 0644), 0);
  rc = inChild([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    std::vector<uint8_t> v;
    if (plat::secretRetrieve(kName, v) != kAccessDenied) return 1;
    // The folder is now 0755 and the key 0600, both root's, so this account can neither add a file
    // nor read the key.
    if (plat::secretStore(kOther, bytes("x")) != kAccessDenied) return 2;
    return v.empty() ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

// An administrator's tool run as root on the service's state root (another account owns
// it) leaves the store to that account: the folder, the machine key and the entries
// become its own, and a process of that account reads and writes them.
TEST_F(SecretStoreTest, WhatRootStoresInAnotherAccountsRootStaysThatAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  // Just a number: chown and setuid need no account entry for it.
  constexpr uid_t kService = 45678;
  ASSERT_EQ(::chown(root_.c_str(), kService, kService), 0);
  ASSERT_EQ(plat::secretStore(kName, bytes("stored by root")), S_OK);
  // The first store creates the entry and the second replaces it, so the owner is checked after a
  // replacement as well.
  ASSERT_EQ(plat::secretStore(kName, bytes("replaced by root")), S_OK);
  for (const std::string& path : {root_ + "/secrets", keyPath(), entryPath(kName)}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kService) << path;
    EXPECT_EQ(st.st_gid, kService) << path;
  }
  const int rc = inChild([] {
    // Root's supplementary groups are dropped first, while the process still may, so that access
    // through them can't hide a wrong owner.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kService) != 0 || ::setuid(kService) != 0) return 10;
    std::vector<uint8_t> v;
    if (plat::secretRetrieve(kName, v) != S_OK || v != bytes("replaced by root")) return 1;
    return plat::secretStore(kOther, bytes("by the service")) == S_OK ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  std::string got;
  ASSERT_EQ(retrieve(kOther, got), S_OK);
  EXPECT_EQ(got, "by the service");
}

// The entry format can be read and written by an independent AES-GCM implementation
// (Python's "cryptography" package; the openssl command's "enc" has no GCM).
TEST_F(SecretStoreTest, FormatMatchesAnIndependentAesGcm) {
  if (std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with the cryptography package is not installed";
  const std::string script = root_ + "/peer.py";
  // The additional data is the 5-byte header followed by the entry's name, which binds both to the
  // tag. AESGCM expects the tag at the end of the ciphertext and raises an exception if it does
  // not match. Only sealing reads a fifth argument, the value in hex.
  writeBytes(script, R"(import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, key_path, entry_path, name = sys.argv[1:5]
key = open(key_path, 'rb').read()
if mode == 'open':
    e = open(entry_path, 'rb').read()
    assert e[:5] == b'CVSS\x01'
    plain = AESGCM(key).decrypt(e[5:17], e[17:], e[:5] + name.encode())
    sys.stdout.write(plain.hex())
else:
    nonce = os.urandom(12)
    plain = bytes.fromhex(sys.argv[5])
    ct = AESGCM(key).encrypt(nonce, plain, b'CVSS\x01' + name.encode())
    open(entry_path, 'wb').write(b'CVSS\x01' + nonce + ct)
)");
  // Mixes ASCII, accented letters, the euro sign and a character beyond 16 bits, which UTF-16
  // writes as a surrogate pair. The value travels as hex, so the shell and the pipe carry only
  // ASCII.
  const auto value = plat::toUtf16le("pässwörd€𝄞");
  ASSERT_EQ(plat::secretStore(kName, value), S_OK);
  std::string hex;
  for (uint8_t b : value) {
    // Two digits and the terminator; the leading "p" becomes "7000".
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }

  std::string cmd = "python3 " + script + " open " + keyPath() + " " + entryPath(kName) + " " + kName;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Catches a script that stopped on its assert or on a tag that did not match.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, hex);

  // The other direction: Python seals an entry that the store never wrote, under the key the store
  // made, and the store must open it.
  cmd = "python3 " + script + " seal " + keyPath() + " " + entryPath(kOther) + " " + kOther + " " + hex;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(plat::secretRetrieve(kOther, got), S_OK);
  EXPECT_EQ(got, value);
}

}  // namespace
