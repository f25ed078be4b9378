/*
 * Checks that a password stored under a name comes back unchanged, and fixes the byte form in
 * which it is kept. Text goes through gvStorePrivateData, which writes UTF-16LE to the secret
 * store, and returns through gzRetrievePrivateData, which stops at the first zero character. Some
 * cases use the wrappers on one side and the raw secret store on the other, so an error that
 * cancels out in a round trip still shows. Each case has its own state root, and the machine key
 * variable is taken out of the environment while it runs.
 */
#include "LsaPasswordStore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/testing/ComResult.h"
#include "platform/testing/TempStateRoot.h"

namespace {

const std::string kName = "6b29fc40-ca47-1067-b31d-00dd010662da";

class LsaPasswordStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(state_.path().empty());
    root_ = state_.path();
    // The environment belongs to the whole process, so the value is saved before it is removed and
    // put back in TearDown.
    if (const char* k = ::getenv("CORVANE_MACHINE_KEY")) savedKeyEnv_ = k;
    ::unsetenv("CORVANE_MACHINE_KEY");
  }
  void TearDown() override {
    if (savedKeyEnv_) ::setenv("CORVANE_MACHINE_KEY", savedKeyEnv_->c_str(), 1);
  }

  plat::testing::TempStateRoot state_;
  std::string root_;
  // Empty means the variable was not set, which differs from being set to an empty string; the
  // latter is restored as such.
  std::optional<std::string> savedKeyEnv_;
};

TEST_F(LsaPasswordStore, PasswordsRoundTrip) {
  const std::vector<std::string> passwords = {
      "", "p", "pässwörd€𝄞", "with spaces and \"quotes\" and \\backslashes\\", std::string(5000, 'x'),
  };
  for (const auto& pw : passwords) {
    SCOPED_TRACE(pw.substr(0, 40));
    gvStorePrivateData(kName, pw);
    EXPECT_EQ(gzRetrievePrivateData(kName), pw);
  }
}

// Other programs read the same entries: the value is UTF-16LE without a terminator.
TEST_F(LsaPasswordStore, StoredBytesAreUtf16LittleEndianWithoutTerminator) {
  gvStorePrivateData(kName, "A€𝄞");
  std::vector<uint8_t> raw;
  ASSERT_EQ(plat::secretRetrieve(kName, raw), S_OK);
  // U+20AC is stored as AC 20; U+1D11E lies above U+FFFF and becomes the surrogate pair D834 DD1E,
  // stored as 34 D8 1E DD.
  EXPECT_EQ(raw, (std::vector<uint8_t>{0x41, 0x00, 0xAC, 0x20, 0x34, 0xD8, 0x1E, 0xDD}));

  gvStorePrivateData(kName, "");
  // An empty password is an entry of zero bytes that can be read, not a missing entry.
  ASSERT_EQ(plat::secretRetrieve(kName, raw), S_OK);
  EXPECT_TRUE(raw.empty());
}

TEST_F(LsaPasswordStore, TextEndsAtTheFirstZeroCharacter) {
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
    std::string expected;
  };
  // The end is sought in 16-bit units, not bytes: 00 01 is the single character U+0100, so its
  // zero byte ends nothing.
  const std::vector<Case> cases = {
      {"empty secret", {}, ""},
      {"zero in the middle", {'a', 0, 'b', 0, 0, 0, 'c', 0}, "ab"},
      {"zero first", {0, 0, 'x', 0}, ""},
      {"terminated by the writer", {'p', 0, 'w', 0, 0, 0}, "pw"},
      {"zero byte that is half of a character", {0x00, 0x01, 'z', 0}, "\xC4\x80z"},  // U+0100
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(plat::secretStore(kName, c.stored), S_OK);
    EXPECT_EQ(gzRetrievePrivateData(kName), c.expected);
  }

  // The length is given because the constructor from a plain literal would already stop at the
  // zero.
  gvStorePrivateData(kName, std::string("abc\0def", 7));
  EXPECT_EQ(gzRetrievePrivateData(kName), "abc");
}

TEST_F(LsaPasswordStore, StoringReplaces) {
  // Longer than its replacement, so any bytes left from it would show in the result.
  gvStorePrivateData(kName, "the old and longer password");
  gvStorePrivateData(kName, "new");
  EXPECT_EQ(gzRetrievePrivateData(kName), "new");
}

TEST_F(LsaPasswordStore, FailuresThrowTheirResultCode) {
  // 0x80070002 is the HRESULT for "file not found", the answer for a name never stored.
  EXPECT_EQ(plat::testing::codeOf([] { gzRetrievePrivateData(kName); }), static_cast<HRESULT>(0x80070002u));
  // The bare name is the accepted form: the same name in braces is refused as invalid, as is one
  // shaped like a path.
  EXPECT_EQ(plat::testing::codeOf([] { gzRetrievePrivateData("{" + kName + "}"); }),
            HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  EXPECT_EQ(plat::testing::codeOf([] { gvStorePrivateData("../passwords", "pw"); }),
            HRESULT_FROM_WIN32(ERROR_INVALID_NAME));

  gvStorePrivateData(kName, "pw");
  // Without the key file an existing entry can no longer be read, and this is reported as invalid
  // data rather than as a missing entry.
  std::filesystem::remove(root_ + "/machine.key");
  EXPECT_EQ(plat::testing::codeOf([] { gzRetrievePrivateData(kName); }), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

}  // namespace
