// The login record's bytes against python3's struct, the base answers and the own
// users' log-in, list and add-user operations on the real registry and secret store.
// The log-in table runs on users that the vault-control module itself copied into the
// vault (and wrote to its users file); log lines are captured from the server log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Blob.h"
#include "IZLControl.h"
#include "LoginStruct.h"
#include "LsaPasswordStore.h"
#include "RecordingHost.h"
#include "RegistryKeys.h"
#include "UsersFileBytes.h"
#include "VaultDbFixture.h"
#include "base/UserInterface.h"
#include "login/LoginConnection.h"
#include "login/LoginConnectionVelloran.h"
#include "peersync/UserFileSync.h"
#include "platform/Com.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempStateRoot.h"
#include "replication/Replicator.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Bytes;
using plat::testing::pythonBytes;

// The vault's registry paths below are built from this one name, so the fixtures and the
// connections under test always meet on the same keys.
const std::string kVault = "Drawings";
std::string vaultKey() { return std::string(kVaultsKey) + "\\" + kVault; }
std::string vaultUsers() { return vaultKey() + "\\VelloranUsers"; }
std::string serverUsers() { return std::string(kServerKey) + "\\VelloranUsers"; }

// The raw image of a record, all kSize bytes with the unused tails of the text fields, so that a
// comparison also catches stray bytes behind a text.
Bytes recordBytes(const LoginStruct& r) { return Bytes(r.mpGetData(), r.mpGetData() + LoginStruct::kSize); }

// Lays received bytes over a fresh record. A wrong length is reported but does not stop the case:
// the copy is bounded by the shorter of the two sizes, so it neither reads nor writes past an end.
LoginStruct recordOf(const Bytes& b) {
  LoginStruct r;
  EXPECT_EQ(b.size(), LoginStruct::kSize);
  std::copy(b.begin(), b.begin() + std::min(b.size(), LoginStruct::kSize), r.mpGetData());
  return r;
}

// ---- the record ----

TEST(LoginStructLayout, FieldsSitWherePythonsStructPutsThem) {
  // The expected image has no padding: four text fields of 514, 256, 514 and 256 bytes make 1540,
  // and three 4-byte numbers bring the record to 1552. A field that moves or grows breaks the
  // exchange with clients.
  LoginStruct r;
  r.mvSetText(LoginStruct::Field::UserName, "alice");
  // The two UTF-8 bytes of the accented letter must become one UTF-16 unit; a byte-wise copy would
  // shift the exclamation mark.
  r.mvSetText(LoginStruct::Field::Password, "Pw\xC3\xA9!");
  r.mvSetText(LoginStruct::Field::Domain, "DOM");
  r.mvSetText(LoginStruct::Field::SqlPassword, "sq");
  r.mvSetConnectType(0x2C);
  // The result is packed as an unsigned number on python's side because 0x80040200 does not fit
  // struct's signed "i"; the bytes are the same.
  r.mvSetResult(E_KESH_LOGIN_FAILED);
  r.mvSetUserType(8);
  const Bytes expected = pythonBytes(
      "struct.pack('<514s256s514s256siIi', 'alice'.encode('utf-16-le'), 'Pw\\u00e9!'.encode('utf-16-le'), "
      "'DOM'.encode('utf-16-le'), 'sq'.encode('utf-16-le'), 0x2C, 0x80040200, 8)");
  EXPECT_EQ(recordBytes(r), expected);
  EXPECT_EQ(recordBytes(LoginStruct()), pythonBytes("bytes(1552)"));

  // The same bytes read back through the getters, so that a setter and a getter sharing one wrong
  // offset cannot hide it.
  const LoginStruct back = recordOf(expected);
  EXPECT_EQ(back.mzGetUserName(), "alice");
  EXPECT_EQ(back.mzGetPassword(), "Pw\xC3\xA9!");
  EXPECT_EQ(back.mzGetDomain(), "DOM");
  EXPECT_EQ(back.mzGetSqlPassword(), "sq");
  EXPECT_EQ(back.miGetConnectType(), 0x2C);
  EXPECT_EQ(back.mhGetResult(), E_KESH_LOGIN_FAILED);
  EXPECT_EQ(back.miGetUserType(), 8);
}

TEST(LoginStructLayout, UnterminatedFieldsEndAtTheirOwnEnd) {
  // Every text field full to its last unit, without a zero anywhere.
  const Bytes full =
      pythonBytes("('A'*257 + 'B'*128 + 'C'*257 + 'D'*128).encode('utf-16-le') + struct.pack('<iii', -1, -1, -1)");
  // The fields touch, and even the numbers behind the last one hold no zero byte. A getter that
  // looked for a terminator would run into its neighbour; the bound has to be the field's own unit
  // count, 257 or 128.
  const LoginStruct r = recordOf(full);
  EXPECT_EQ(r.mzGetUserName(), std::string(257, 'A'));
  EXPECT_EQ(r.mzGetPassword(), std::string(128, 'B'));
  EXPECT_EQ(r.mzGetDomain(), std::string(257, 'C'));
  EXPECT_EQ(r.mzGetSqlPassword(), std::string(128, 'D'));
}

TEST(LoginStructLayout, WrittenTextsAreCutToTheFieldWithTheirZero) {
  struct Case {
    LoginStruct::Field field;
    std::string text;
    std::string kept;
  };
  // With 126 units before it in a field of 128, the pair would need units 127 and 128, but the
  // last one belongs to the zero. Half a pair is not valid text, so both units are dropped and 126
  // remain.
  const std::string surrogate = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // A field keeps one unit less than it has: 256 of 257, 127 of 128. The last row holds a zero
  // inside the text, which ends it after "ab".
  const Case cases[] = {
      {LoginStruct::Field::UserName, std::string(300, 'u'), std::string(256, 'u')},
      {LoginStruct::Field::Password, std::string(200, 'p'), std::string(127, 'p')},
      {LoginStruct::Field::SqlPassword, std::string(126, 's') + surrogate, std::string(126, 's')},
      {LoginStruct::Field::Domain, std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    LoginStruct r;
    r.mvSetText(LoginStruct::Field::UserName, "x");  // a neighbour that must stay
    if (c.field == LoginStruct::Field::UserName) r.mvSetText(LoginStruct::Field::Password, "x");
    r.mvSetText(c.field, c.text);
    EXPECT_EQ(r.mzGetText(c.field), c.kept) << c.text.size();
    // The field's last unit must be zero in both bytes; for a field of 257 units at offset 0 these
    // are bytes 512 and 513.
    const auto place = LoginStruct::gsPlace(c.field);
    EXPECT_EQ(r.mpGetData()[place.offset + 2 * place.units - 2], 0);
    EXPECT_EQ(r.mpGetData()[place.offset + 2 * place.units - 1], 0);
  }
}

// ---- the base answers over a socket pair (plain, before any key exchange) ----

class LoginWire : public ::testing::Test {
 protected:
  // Index 0 is the server's end, handed to the connection under test; index 1 is the client's,
  // which the cases read and write directly. A failed ASSERT here keeps the case's body from
  // running.
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Everything the server side wrote so far.
  Bytes peerBytes() {
    ::shutdown(fds_[0], SHUT_WR);
    // The server's end is now shut for writing, so the loop below runs to the end of the stream
    // instead of blocking. Nothing can be sent from that end afterwards, which is why a case calls
    // this once, after its last answer.
    Bytes out;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[1], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  int fds_[2];
};

// The eight zero bytes expected first are the int32 zeros of the two listing calls. The log-in,
// add-user and users-exist calls add nothing to the stream; their E_NOTIMPL stands in the record
// alone.
TEST_F(LoginWire, BaseAnswersAreOneZeroOrNotImplementedInTheRecord) {
  LoginConnection c(fds_[0], kVault);
  Blob data;
  c.mvGetUsers(true);
  c.mvGetGroupsServerSide(data);
  c.mvAuthSimple();
  EXPECT_EQ(c.mrGetLoginStruct().mhGetResult(), E_NOTIMPL);
  c.mvAddUser();
  std::vector<std::string> names{"a"};
  c.mvUsersExist(names);
  EXPECT_EQ(c.mrGetLoginStruct().mhGetResult(), E_NOTIMPL);
  // The length in front of an entry counts bytes and includes the final zero: "abc" is 4 units, so
  // 8. A second text is joined with a line feed: "abc", the line feed, "x" and the zero are 6
  // units, so 12.
  c.mvSendListEntry("abc");
  c.mvSendListEntry("abc", std::string("x"));
  EXPECT_EQ(peerBytes(), pythonBytes("bytes(8) + struct.pack('<i', 8) + 'abc\\0'.encode('utf-16-le') + "
                                     "struct.pack('<i', 12) + 'abc\\nx\\0'.encode('utf-16-le')"));
}

TEST_F(LoginWire, RecordTravelsWholeAndOversizedBlocksAreRefused) {
  const Bytes sent =
      pythonBytes("struct.pack('<514s256s514s256siii', 'bob'.encode('utf-16-le'), b'', b'', b'', 0, 0, 0)");
  ASSERT_EQ(::write(fds_[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // Only the length is sent, 2097152, with no data behind it. The refusal therefore has to come
  // from the length itself, before memory is taken or data awaited.
  const Bytes block = pythonBytes("struct.pack('<i', 2**21)");
  ASSERT_EQ(::write(fds_[1], block.data(), block.size()), 4);
  LoginConnection c(fds_[0], kVault);
  c.mvRecvLoginStruct(5);
  EXPECT_EQ(c.mrGetLoginStruct().mzGetUserName(), "bob");
  Blob b;
  try {
    c.mvRecvData(b);
    FAIL() << "a block of 2 MiB was taken";
  } catch (const CWinSocketException& e) {
    EXPECT_EQ(e.mzGetFunction().rfind("LoginConnection::mvSendData", 0), 0u) << e.mzGetFunction();
  }
  // The derived connection takes over the socket, the vault name and the received record, so it
  // can answer in place of the one that read the request.
  LoginConnectionVelloran v;
  v.mvCopyFrom(c);
  EXPECT_EQ(v.mzGetVaultName(), kVault);
  v.mvSetResult(0x1234);
  v.mvSendLoginStruct();
  // The size check also shows that the refused block wrote nothing: exactly one record came back.
  // Of that record the result was changed while the user name stayed as received.
  Bytes back = peerBytes();
  ASSERT_EQ(back.size(), LoginStruct::kSize);
  EXPECT_EQ(recordOf(back).mzGetUserName(), "bob");
  EXPECT_EQ(recordOf(back).mhGetResult(), 0x1234);
}

// ---- own users on the registry and secret store ----

class OwnUsers : public ::testing::Test {
 public:
  void SetUp() override {
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    // The host collects the log lines that TearDown searches for passwords. It is
    // reference-counted: this fixture holds the reference from its creation and gives it back with
    // Release, after the last look at the entries.
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey(), "VaultID", "x"), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "UseDefaultUsers", 0), ERROR_SUCCESS);
    setUser(vaultUsers(), "Admin", "0a000000-0000-4000-8000-000000000001", "Adm1n!");
    setUser(vaultUsers(), "alice", "0a000000-0000-4000-8000-000000000002", "Alice-pw");
    setSql("sqluser", "sqlpw");
  }
  void TearDown() override {
    // The hook is static and would outlive the case, making steps fail in later ones.
    LoginConnectionVelloran::gvSetAddUserHook(nullptr);
    gpoGetUserInterface()->mvSetHost(nullptr);
    // No password of the cases reached a log line.
    for (const auto& e : host_->entries())
      for (const char* pw : {"Adm1n!", "Alice-pw", "N3w-pass", "Bob-pw", "sqlpw", "guess"})
        EXPECT_EQ(e.message.find(pw), std::string::npos) << e.message;
    host_->Release();
    plat::resetRegistryForTests();
    root_.reset();
  }
  // The registry value named after the user holds only the name of a secret; the password goes to
  // the secret store under that name. Public and static, because the fixtures built on
  // VaultDbFixture use it for the server-wide users. A failed ASSERT leaves just this function,
  // and the caller goes on.
  static void setUser(const std::string& key, const std::string& name, const std::string& secret,
                      const std::string& pw) {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, name, secret), ERROR_SUCCESS);
    gvStorePrivateData(secret, pw);
  }
  // The SQL account is split the same way: its name and the name of its secret in the vault's key,
  // the password in the secret store.
  static void setSql(const std::string& user, const std::string& pw) {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey(), "SqlUsername", user), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey(), "SqlPWGuid", "0a000000-0000-4000-8000-0000000000ff"),
              ERROR_SUCCESS);
    gvStorePrivateData("0a000000-0000-4000-8000-0000000000ff", pw);
  }
  // A log-in's result and the SQL user handed out.
  static std::pair<HRESULT, std::string> login(const std::string& user, const std::string& pw) {
    // No socket is needed: the log-in takes its input from the record and leaves its result there,
    // and the copy below carries record and vault name over.
    LoginConnection base(INVALID_SOCKET, kVault);
    base.mrGetLoginStruct().mvSetText(LoginStruct::Field::UserName, user);
    base.mrGetLoginStruct().mvSetText(LoginStruct::Field::Password, pw);
    LoginConnectionVelloran v;
    v.mvCopyFrom(base);
    v.mvAuthSimple();
    // The Domain field comes back with the name of the SQL account after a successful log-in and
    // empty after a refused one, as LoginTable checks.
    return {v.mrGetLoginStruct().mhGetResult(), v.mrGetLoginStruct().mzGetDomain()};
  }
  // An add-user request: target, new password, acting user and its password.
  static HRESULT addUser(const std::string& user, const std::string& pw, const std::string& acting,
                         const std::string& proof, LoginConnectionVelloran* out = nullptr) {
    LoginConnectionVelloran v;
    LoginConnection base(INVALID_SOCKET, kVault);
    LoginStruct& r = base.mrGetLoginStruct();
    // An add-user request reuses the record: the first two fields name the user and the new
    // password, while Domain and SqlPassword carry the acting user and that user's password.
    r.mvSetText(LoginStruct::Field::UserName, user);
    r.mvSetText(LoginStruct::Field::Password, pw);
    r.mvSetText(LoginStruct::Field::Domain, acting);
    r.mvSetText(LoginStruct::Field::SqlPassword, proof);
    v.mvCopyFrom(base);
    v.mvAddUser();
    // The acting user's name and password must be gone from the record whatever the result, since
    // the record is what travels back to the client. These checks are reached only when the
    // request returns instead of throwing.
    EXPECT_EQ(v.mrGetLoginStruct().mzGetSqlPassword(), "");
    EXPECT_EQ(v.mrGetLoginStruct().mzGetDomain(), "");
    if (out) out->mvCopyFrom(v);
    return v.mrGetLoginStruct().mhGetResult();
  }
  // Counts the entries of the secrets folder, which shows secrets left behind or lost by a change.
  // The folder must exist, or the iterator throws; the users stored in SetUp see to that.
  static size_t secretCount() {
    size_t n = 0;
    for (auto it = fs::directory_iterator(plat::stateRoot() + "/secrets"); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  std::unique_ptr<plat::testing::TempStateRoot> root_;
  RecordingHost* host_ = nullptr;
};

TEST_F(OwnUsers, ListHoldsAdminOnceAndUsersExistKeepsTheOthers) {
  // Differs from SetUp's "Admin" in case alone, and user names ignore case: the list must still
  // show one administrator, in the first spelling.
  setUser(vaultUsers(), "admin", "0a000000-0000-4000-8000-000000000003", "x");
  // A number is no reference to a secret, so this value must not count as a user, neither in the
  // list nor in the existence check below.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultUsers(), "NotAUser", 5), ERROR_SUCCESS);
  LoginConnectionVelloran v;
  LoginConnection base(INVALID_SOCKET, kVault);
  v.mvCopyFrom(base);
  EXPECT_EQ(v.mvGetUserSet(), (std::vector<std::string>{"Admin", "alice"}));
  // The call filters this list in place: names that exist are removed whatever their case, and the
  // unknown ones stay in their order.
  std::vector<std::string> names{"ADMIN", "nobody", "Alice", "zed"};
  v.mvUsersExist(names);
  EXPECT_EQ(names, (std::vector<std::string>{"nobody", "zed"}));
  EXPECT_TRUE(gbVelloranUserExists(kVault, "ALICE"));
  EXPECT_FALSE(gbVelloranUserExists(kVault, "NotAUser"));
  v.mvRemoveUser();
  EXPECT_EQ(v.mrGetLoginStruct().mhGetResult(), E_NOTIMPL);
}

TEST_F(OwnUsers, AddAndChangeNeedTheAdministratorOrTheUserItself) {
  struct Case {
    const char* what;
    std::string user, pw, acting, proof;
    HRESULT result;
  };
  // The rows build on each other. Bob exists from the fifth row on, and alice's password changes
  // only in the last, so the row before it still tests a wrong guess against "Alice-pw". The SQL
  // account's correct password gives no right to add users.
  const Case cases[] = {
      {"no acting user (the SQL login alone)", "bob", "Bob-pw", "", "", E_ACCESSDENIED},
      {"SQL login in the acting fields", "bob", "Bob-pw", "sqluser", "sqlpw", E_ACCESSDENIED},
      {"wrong administrator password", "bob", "Bob-pw", "Admin", "guess", E_ACCESSDENIED},
      {"another user for bob", "bob", "Bob-pw", "alice", "Alice-pw", E_ACCESSDENIED},
      {"administrator adds bob", "bob", "Bob-pw", "ADMIN", "Adm1n!", S_OK},
      {"alice with a wrong current password", "alice", "N3w-pass", "alice", "guess", E_ACCESSDENIED},
      {"alice changes her own", "alice", "N3w-pass", "Alice", "Alice-pw", S_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(addUser(c.user, c.pw, c.acting, c.proof), c.result) << c.what;
  EXPECT_EQ(login("BOB", "Bob-pw").first, S_OK);
  EXPECT_EQ(login("alice", "N3w-pass").first, S_OK);
  EXPECT_EQ(login("alice", "Alice-pw").first, E_KESH_LOGIN_FAILED);
  // Three users and the SQL account: the replaced password's secret is gone.
  EXPECT_EQ(secretCount(), 4u);
}

// Names the step at which the hook reports a failure; a global, because the hook is a plain
// function without state of its own.
const char* gFailStep = "";
// The step is turned into a std::string first; comparing the two pointers would compare addresses,
// not texts.
HRESULT failAt(const char* step) { return std::string(step) == gFailStep ? E_FAIL : S_OK; }

TEST_F(OwnUsers, AFailingStepLeavesTheUsersAsTheyWere) {
  LoginConnectionVelloran::gvSetAddUserHook(failAt);
  for (const char* step : {"store", "value", "replicate"}) {
    gFailStep = step;
    // Three at this point: Admin, alice and the SQL account. Each attempt must return to that
    // number, so a new secret may not stay behind and the old one may not be removed too early.
    const size_t secrets = secretCount();
    // The two users need different undoing: bob's entry must vanish again, while alice's must go
    // back to her old secret.
    for (const std::string user : {"bob", "alice"}) {
      // A failed publication answers the client with its code (the connection goes on);
      // a failure before it ends the request.
      const bool answered = std::string(step) == "replicate";
      try {
        const HRESULT result = addUser(user, "N3w-pass", "Admin", "Adm1n!");
        EXPECT_TRUE(answered) << step << " did not fail for " << user;
        if (answered) {
          EXPECT_EQ(result, E_FAIL) << user;
        }
      } catch (const CWinSocketException&) {
        EXPECT_FALSE(answered) << step << " closed the request instead of answering " << user;
      }
      EXPECT_EQ(secretCount(), secrets) << step << " " << user;
    }
    EXPECT_FALSE(gbVelloranUserExists(kVault, "bob")) << step;
    // Both passwords are tried, because a refused new one alone would also fit a user that had
    // been lost altogether.
    EXPECT_EQ(login("alice", "Alice-pw").first, S_OK) << step;
    EXPECT_EQ(login("alice", "N3w-pass").first, E_KESH_LOGIN_FAILED) << step;
  }
}

// ---- log-in on users the vault-control module put into the vault ----

class OwnUsersFromVaultControl : public vaultdb_testing::VaultDbFixture {};

TEST_F(OwnUsersFromVaultControl, LoginTable) {
  using vaultdb_testing::kBinDir;
  // Registers the module under this case's state root, in a process of its own. This must come
  // before CoCreateInstance, which finds the class through that registration.
  ASSERT_EQ(plat::testing::run(plat::testing::shellQuoted(kBinDir + "/cvregsvr") + " --root " +
                               plat::testing::shellQuoted(root_->path()) + " " +
                               plat::testing::shellQuoted(kBinDir + "/libCorvaneModule.so") + " >/dev/null 2>&1"),
            0);
  const std::string folder = addSqliteVault(kVault);
  // The folder in which the vault's users file is looked for further down.
  fs::create_directories(folder + "/0");
  setSqlAccount(kVault, "vault_sql", "vault-sql-pw");
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "DefaultConnectType", 4), ERROR_SUCCESS);
  OwnUsers::setUser(serverUsers(), "Admin", "0b000000-0000-4000-8000-000000000001", "server-admin");
  OwnUsers::setUser(serverUsers(), "Carol", "0b000000-0000-4000-8000-000000000002", "Carol-pw");
  // The module copies the server's users into the vault's own keys and writes the
  // vault's users file.
  plat::ComPtr<IZLControl> control;
  ASSERT_EQ(CoCreateInstance(CLSID_ZLControl, control, CLSCTX_ALL), S_OK);
  ASSERT_EQ(control->SetupReplicatedUsers(kVault), S_OK);
  bool fileWritten = false;
  std::error_code ec;
  // A missing folder sets ec, so the loop is skipped and the EXPECT below reports it instead of an
  // exception ending the case. The prefix is enough, since the file's name goes on with its
  // version.
  for (auto it = fs::directory_iterator(folder + "/0", ec); !ec && it != fs::directory_iterator(); ++it)
    if (it->path().filename().string().rfind("users.dat", 0) == 0) fileWritten = true;
  EXPECT_TRUE(fileWritten);
  // Afterwards the server-wide users change: the vault keeps its own.
  OwnUsers::setUser(serverUsers(), "Admin", "0b000000-0000-4000-8000-000000000001", "changed-admin");
  // Dave arrives after the copy and must stay unknown to the vault. The line above overwrites the
  // password under the secret name the server's Admin already had: had the module copied only that
  // name, the vault's Admin would change along with it.
  OwnUsers::setUser(serverUsers(), "Dave", "0b000000-0000-4000-8000-000000000003", "Dave-pw");

  struct Case {
    std::string user, pw;
    HRESULT result;
  };
  // Names ignore case, passwords do not. An unknown user, a wrong password and an empty one all
  // get the same code, so the answer does not tell which names exist.
  const Case cases[] = {
      {"Carol", "Carol-pw", S_OK},
      {"CAROL", "Carol-pw", S_OK},
      {"Carol", "carol-pw", E_KESH_LOGIN_FAILED},
      {"Carol", "", E_KESH_LOGIN_FAILED},
      {"nobody", "Carol-pw", E_KESH_LOGIN_FAILED},
      {"Dave", "Dave-pw", E_KESH_LOGIN_FAILED},
      {"admin", "server-admin", S_OK},
      {"Admin", "changed-admin", E_KESH_LOGIN_FAILED},
  };
  for (const Case& c : cases) {
    const auto [result, sqlUser] = OwnUsers::login(c.user, c.pw);
    EXPECT_EQ(result, c.result) << c.user << "/" << c.pw;
    // The SQL account's name is handed out after a successful log-in only.
    EXPECT_EQ(sqlUser, c.result == S_OK ? "vault_sql" : "") << c.user;
  }
  // Without a vault-own "Admin" the server's administrator answers.
  {
    // Only the vault's Admin value is removed, and the inner block closes the key before the
    // log-ins below read the list again.
    CRegKey users;
    ASSERT_EQ(users.Open(HKEY_LOCAL_MACHINE, vaultUsers(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValue(users, "Admin"), ERROR_SUCCESS);
  }
  // Now the server's current password counts and the one copied earlier is refused. Dave's row
  // above shows that other server-wide users do not get this fallback.
  EXPECT_EQ(OwnUsers::login("ADMIN", "changed-admin").first, S_OK);
  EXPECT_EQ(OwnUsers::login("Admin", "server-admin").first, E_KESH_LOGIN_FAILED);
}

// ---- own users of a replicated vault ----

// A replicated vault on SQLite whose own users the vault-control module set up (its
// users file written as generation 1, not yet published). Another server of the vault
// is played by a second database connection under another name; the file it publishes
// is made by python's struct and openssl(1) and handed over by the replication's fetch
// hook. The vault database is read with sqlite3.
class OwnUsersReplicated : public vaultdb_testing::VaultDbFixture {
 protected:
  void SetUp() override {
    VaultDbFixture::SetUp();
    using vaultdb_testing::kBinDir;
    ASSERT_EQ(plat::testing::run(plat::testing::shellQuoted(kBinDir + "/cvregsvr") + " --root " +
                                 plat::testing::shellQuoted(root_->path()) + " " +
                                 plat::testing::shellQuoted(kBinDir + "/libCorvaneModule.so") + " >/dev/null 2>&1"),
              0);
    folder_ = addSqliteVault(kVault);
    fs::create_directories(folder_ + "/0");
    setSqlAccount(kVault, "vault_sql", "vault-sql-pw");
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "DefaultConnectType", 6), ERROR_SUCCESS);
    // The server-wide users must stand before SetupReplicatedUsers, which copies them into the
    // vault as they are at that moment.
    OwnUsers::setUser(serverUsers(), "Admin", kAdminSecret, "Adm1n!");
    OwnUsers::setUser(serverUsers(), "alice", kAliceSecret, "Alice-pw");
    plat::ComPtr<IZLControl> control;
    ASSERT_EQ(CoCreateInstance(CLSID_ZLControl, control, CLSCTX_ALL), S_OK);
    ASSERT_EQ(control->SetupReplicatedUsers(kVault), S_OK);
    // Switched on only after the users are set up, so the first users file exists here while the
    // database still names version 0. The first two cases expect that 0, and the third starts from
    // it.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "Replicate", 1), ERROR_SUCCESS);
    // The vault's id is needed to encrypt and decrypt users files in the helpers.
    ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey(), "VaultID", vaultId_), ERROR_SUCCESS);
    gvConnectVaultDb(kVault, other_);
    // The other server needs an id of its own in the vault database; the fetch hook later checks
    // that it is named as the only holder.
    ASSERT_EQ(other_.session->mpoGetArchive()->mhGetCorvaneID("CV-OTHER-SERVER", otherId_), S_OK);
  }
  void TearDown() override {
    // Both hooks are global and hold references to locals of the finished case, so they must not
    // stay set.
    gvSetUserFileSyncHook({});
    Replicator::gvSetUserFileFetchHook({});
    // The second connection is let go before the base fixture takes down the vault it is open on.
    other_.session = SpMgrPtr();
    VaultDbFixture::TearDown();
  }
  // The statement's output comes with its line end, hence expected values such as "0\n".
  std::string sql(const std::string& statement) {
    return vaultdb_testing::sqlite(folder_ + "/" + kVault + ".sqlite", statement);
  }
  // The newest users file here, decrypted by openssl(1).
  std::string newestPlainFile() {
    // The version in the name has four hexadecimal digits, so comparing paths as text also orders
    // them by version: "users.dat.0002.bin" comes after "users.dat.0001.bin". With no file at all
    // the path stays empty and the read below reports it.
    std::string newest;
    for (const auto& e : fs::directory_iterator(folder_ + "/0"))
      if (e.path().filename().string().rfind("users.dat.", 0) == 0 && e.path().extension() == ".bin" &&
          e.path().string() > newest)
        newest = e.path().string();
    std::string bytes;
    EXPECT_EQ(plat::readFile(newest, bytes), 0) << newest;
    return coretest::plainTextOf(vaultId_, bytes);
  }
  // An add-user request that may fail (the failure's code) or succeed (its result).
  static HRESULT change(const std::string& user, const std::string& pw) {
    // Failures before the publication end the request with an exception, later ones come back in
    // the record. Both become a plain code here, so one expected value serves either way.
    try {
      return OwnUsers::addUser(user, pw, "Admin", "Adm1n!");
    } catch (const CWinSocketException& e) {
      const HRESULT code = e.mhGetCode();
      return code;
    }
  }

  const std::string kAdminSecret = "0c000000-0000-4000-8000-000000000001";
  const std::string kAliceSecret = "0c000000-0000-4000-8000-000000000002";
  // Carol exists only in the file of the other server; her log-in proves that its list arrived.
  const std::string kCarolSecret = "0c000000-0000-4000-8000-000000000003";
  std::string folder_, vaultId_;
  VaultDbInfo other_;
  int32_t otherId_ = 0;
};

// A password change or a new user whose publication fails stays undone everywhere: the
// old password logs in here and the vault's users file (what the other servers fetch)
// still carries it, the database names no newer version. When another server publishes
// first, its lists arrive and the change is made again on top of them and published.
TEST_F(OwnUsersReplicated, AChangeIsInForceEverywhereOrNowhere) {
  // The hook gets the name of each point the publication reaches and can fail it there; latest is
  // the version the database must name afterwards.
  struct Case {
    const char* what;
    std::string user, password;
    std::function<HRESULT(const std::string&)> hook;
    HRESULT result;
    const char* latest;
    std::vector<std::pair<std::string, std::string>> logIns, refused;
  };
  int raced = 0;
  SpArchiveRef here(kVault);
  Replicator::gvSetUserFileFetchHook([&](const std::string&, int32_t version, const std::vector<int32_t>& holders) {
    // The file has to be asked of the server that published it, and of no other.
    EXPECT_EQ(holders, std::vector<int32_t>{otherId_});
    ASSERT_EQ(plat::writeFileAtomic(
                  folder_ + "/0/users.dat." +
                      [&] {
                        char hex[8];
                        // Four digits as in the real names: version 1 gives "0001".
                        std::snprintf(hex, sizeof hex, "%04x", version);
                        return std::string(hex);
                      }() +
                      ".bin",
                  coretest::usersFileOf(vaultId_, {{"Admin", kAdminSecret, "Adm1n!"},
                                                   {"alice", kAliceSecret, "Alice-pw"},
                                                   {"carol", kCarolSecret, "Carol-pw"}}),
                  0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
              0);
    // The file is already in its place when the archive is told that this server holds the
    // version.
    Lst<int64_t> held;
    held.AddTail(version);
    here.mhSetFile(1, 3, held);
  });
  // Fails at "commit" alone, so the change has passed the points before it and there is something
  // to undo.
  const auto commitFails = [](const std::string& point) { return point == "commit" ? E_ZLC_IO_ERROR : S_OK; };
  // The rows share one vault. The first two must leave version 0 and alice's old password behind,
  // since the third starts from both.
  Case cases[] = {
      {"a password change whose publication fails",
       "alice",
       "N3w-pass",
       commitFails,
       E_ZLC_IO_ERROR,
       "0\n",
       {{"alice", "Alice-pw"}},
       {{"alice", "N3w-pass"}}},
      {"a new user whose publication fails",
       "bob",
       "Bob-pw",
       commitFails,
       E_ZLC_IO_ERROR,
       "0\n",
       {},
       {{"bob", "Bob-pw"}}},
      {"another server publishes first",
       "alice",
       "N3w-pass",
       [&](const std::string& point) {
         // Steps in at the first attempt only. The other server moves the version from 0 to 1, so
         // this server's publication on top of 0 comes too late; it fetches version 1, makes the
         // change again and publishes 2. Stepping in each time would leave no attempt to succeed.
         if (point == "publish" && raced++ == 0) {
           EXPECT_EQ(other_.session->mpoGetArchive()->mhSetVersionIfLatest(otherId_, 1, 4, 0, 1), S_OK);
         }
         return S_OK;
       },
       S_OK,
       "2\n",
       {{"alice", "N3w-pass"}, {"carol", "Carol-pw"}},
       {{"alice", "Alice-pw"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gvSetUserFileSyncHook(c.hook);
    EXPECT_EQ(change(c.user, c.password), c.result);
    gvSetUserFileSyncHook({});
    EXPECT_EQ(sql("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 4;"), c.latest);
    const std::string file = newestPlainFile();
    for (const auto& [user, password] : c.logIns) {
      EXPECT_EQ(OwnUsers::login(user, password).first, S_OK) << user;
      // Passwords stand in the decrypted file as UTF-16, so a plain search finds them. Log-in and
      // file are checked together, because the change must hold both here and in what other
      // servers fetch.
      EXPECT_NE(file.find(coretest::utf16(password)), std::string::npos) << user << " in the users file";
    }
    for (const auto& [user, password] : c.refused) {
      EXPECT_EQ(OwnUsers::login(user, password).first, E_KESH_LOGIN_FAILED) << user;
      // A refused password must be missing from the newest file too, or another server could still
      // put it in force.
      EXPECT_EQ(file.find(coretest::utf16(password)), std::string::npos) << user << " in the users file";
    }
  }
}

}  // namespace
