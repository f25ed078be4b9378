// The client of the control connection: the administrators' conversation in which a
// server's vaults are installed, inspected and removed, its event log and works are
// read, and the database-server component exchanges its commands.
//
// Opening: the plain request header of Op_SCOpen, the server's plain status word 0 (a
// failure word such as E_ZLC_UNKNOWN_ERROR ends it), the client side of the key exchange
// (current scheme unless options.useOldCrypt, AES size options.aesKeyBits), and the
// server's first encrypted status word 0. From then on every unit is one encrypted
// message, read with the byte count it was written with:
//   status word    int32;
//   blob           int32 byte count n, then the n bytes (nothing when n is 0);
//   command header the plain frame (GUID, marker -1, body length, body), one message a
//                  field.
// One command: header, status word (0 accepted; E_KESH_NOT_LOGGED_IN or
// E_KESH_PERMISSION_DENIED refused, and then nothing more is sent), argument blob,
// result word, and the reply blob only when the result is not negative. The log-in
// sends its 1552-byte login record after the argument blob; the analysis has a
// conversation of its own between the argument blob and the result.
//
// Texts inside blobs are automation texts (int32 character count, UTF-16LE); the API
// takes and gives UTF-8. Lists travel inside one text: names and values of the install
// and property calls joined by newlines, answers of GetVaultInfo and GetProperties each
// followed by a newline, folder and vault lists joined by backslashes.
//
// Results: every method returns an HRESULT: the server's refusal or result, or the
// client's own failure (a socket failure's code, NTE_BAD_DATA for an answer that does
// not fit its unit, E_INVALIDARG for an argument that cannot be sent). A server's
// refusal or negative result leaves the connection open for the next command; a failure
// of the client's own (socket, time-out, framing) closes it, since the stream has lost
// its framing. mzLastText() says why the last call failed. Passwords never reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FileClient.h"
#include "IZLControl.h"
#include "platform/Time.h"
#include "platform/Types.h"

class CryptSocket;

namespace cvclient {

// The largest blob the client takes from a server.
inline constexpr int32_t kMaxControlReply = 64 << 20;
// Rights of a control connection's log-in (the mask in the log-in's reply).
inline constexpr uint32_t kAttachRight = 1;
inline constexpr uint32_t kCreateRight = 2;

// One entry of the server's event log (GetLogFile).
struct EventLogEntry {
  SYSTEMTIME time;      // generation time, the server's local time
  int32_t code = 0;     // result code of the entry, 0 when it carries none
  uint32_t level = 0;   // 0x2000 error, 0x1000 warning, 0 anything else
  std::string source;   // event source name
  std::string routine;  // the routine that logged it (empty for other sources)
  std::string message;
};
inline constexpr uint32_t kEventLevelError = 0x2000;
inline constexpr uint32_t kEventLevelWarning = 0x1000;

// The work data of GetWorkData, in the reply's order.
struct WorkData {
  std::string title;
  std::string secondText;
  int32_t state = 0;  // a single bit value
  int32_t flags = 0;
  int32_t reserved = 0;
  std::string status;
  double progress = 0;  // a fraction of 1
  std::string message;  // the latest progress message
  double number = 0;
  std::string ownText;
};

// The vault's database connection data (GetSqlInfo). The password is wiped when the
// object goes.
struct SqlInfo {
  std::string server, database, user, password;
  SqlInfo() = default;
  SqlInfo(const SqlInfo&) = delete;
  SqlInfo& operator=(const SqlInfo&) = delete;
  ~SqlInfo();
};

// Reply parsers, usable on bytes from anywhere. False with the reason in `problem` when
// the bytes do not hold their layout; the outputs are then unspecified.
// GetLogFile: uint32 total size of the entries, then the entries, each a 40-byte head
// (uint32 entry size, SYSTEMTIME, int32 code, uint32 level, three uint32 text sizes with
// bit 31 set, which is masked off) and its three UTF-16LE texts.
bool gbParseEventLog(const uint8_t* data, size_t size, std::vector<EventLogEntry>& entries, std::string& problem);
// GetWorkData: counted text, counted text, int32 x3, counted text, double, counted text,
// double, counted text (counted texts are byte-counted).
bool gbParseWorkData(const uint8_t* data, size_t size, WorkData& work, std::string& problem);
// A message-box question of a suspended work (GetResolveData after its kind code 0):
// counted text, int32 message-box type.
bool gbParseMsgBoxQuestion(const uint8_t* data, size_t size, std::string& text, int32_t& type, std::string& problem);
// GetWorkIDs: one int32 per work, no count.
bool gbParseWorkIds(const uint8_t* data, size_t size, std::vector<int32_t>& ids, std::string& problem);
// The replication test (158): int32 test result, then an automation text.
bool gbParseTestReplication(const uint8_t* data, size_t size, HRESULT& test, std::string& text, std::string& problem);
// The 20-byte analysis record: five int32.
ZLAnalyzeResult gParseAnalyzeResult(const uint8_t* data);

// One status record of a check or repair of a vault's archive folders (161-166).
struct CheckRecord {
  int32_t done = 0;
  int32_t total = 0;
  std::string text;
  int32_t status = 0;  // E_ZLC_WAIT while more come; S_FALSE (1) on the closing record
};
inline constexpr int32_t kCheckRecordMarker = 0x00040400;
// The largest text of a status record the client takes.
inline constexpr int32_t kMaxCheckText = 1 << 20;
// A status record after its marker: int32 done, int32 total, int32 n, n bytes of
// UTF-16LE text, int32 status; exactly that many bytes.
bool gbParseCheckRecord(const uint8_t* data, size_t size, CheckRecord& record, std::string& problem);

// Argument blobs of the typed commands (automation texts in order), for tests and for
// mhCommand callers.
std::vector<uint8_t> gaTextsBlob(const std::vector<std::string>& texts);
// Texts of a list joined by `separator`; false when an entry holds the separator or a
// NUL (it could not be told apart on the other side).
bool gbJoinList(const std::vector<std::string>& entries, char separator, std::string& joined);

class ControlClient {
 public:
  // The analysis's progress (step, maximum); false asks the server to stop.
  using AnalyzeProgress = std::function<bool(int32_t step, int32_t maximum)>;
  // Asked with the analysis record: true asks for the repair.
  using RepairDecision = std::function<bool(const ZLAnalyzeResult& found)>;

  explicit ControlClient(ClientOptions options);
  // Closes the connection without Close.
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  const ClientOptions& options() const { return options_; }
  const std::string& mzLastText() const { return lastText_; }
  // The result of the last call (its failure's code, or what it returned).
  HRESULT mhLastResult() const { return lastResult_; }
  bool mbIsOpen() const;
  // Read time-out (seconds) of the analysis's messages, which may be far apart; negative
  // waits without limit. Default: no limit.
  void mvSetAnalysisTimeout(int seconds) { analysisTimeout_ = seconds; }

  // Connects and runs the opening (a connection already open is closed first).
  HRESULT mhOpen();
  // Ends the conversation: Op_SCClose (the server answers 0 and an empty reply, then
  // closes), then the socket is closed. A connection that is not open gives S_OK.
  HRESULT mhClose();

  // One command of the plain shape: header, status, `args`, result, reply (filled only
  // when the result is not negative). The commands with a conversation of their own
  // (135, 136, 138, 159, 161-166) are refused with E_INVALIDARG before anything is sent;
  // use their own methods. Keep-waiting words before the result are skipped.
  HRESULT mhCommand(int32_t code, const std::vector<uint8_t>& args, std::vector<uint8_t>& reply);

  // 136 (or 159 with ignoreRights) with a user name, password and domain; the rights
  // mask of the connection afterwards in `rights`. An empty user name logs in with the
  // caller's own Kerberos ticket ($KRB5CCNAME) instead, package "Negotiate".
  HRESULT mhLogin(const std::string& user, const std::string& password, const std::string& domain, bool ignoreRights,
                  uint32_t& rights);

  HRESULT mhGetServerName(std::string& name);          // 134
  HRESULT mhDoesVaultExist(const std::string& vault);  // 123
  // The top folder is the empty text; below it the computers' folders ("<local>", ...).
  HRESULT mhGetVaultsInFolder(const std::string& folder, std::vector<std::string>& vaults);  // 125
  HRESULT mhGetSubFolders(const std::string& folder, std::vector<std::string>& folders);     // 126
  // Values of `names`, one per name.
  HRESULT mhGetVaultInfo(const std::string& vault, const std::vector<std::string>& names,
                         std::vector<std::string>& values);  // 130
  HRESULT mhInstallVault(const std::string& vault,
                         const std::vector<std::pair<std::string, std::string>>& values);  // 131
  HRESULT mhGetProperties(const std::string& vault, const std::vector<std::string>& keys,
                          std::vector<std::string>& values);  // 132
  HRESULT mhSetProperties(const std::string& vault,
                          const std::vector<std::pair<std::string, std::string>>& values);  // 133
  HRESULT mhRemoveVault(const std::string& vault);                                          // 129
  HRESULT mhGetVaultFolder(const std::string& vault, std::string& folder);                  // 140
  // Moves archive folder `archive` (0-15) of the vault to `destination`, a folder of the
  // server's computer; the server holds the vault's requests off meanwhile. Keep-waiting
  // words are skipped; E_KESH_LOCKED: operations still used the folders, nothing moved.
  HRESULT mhMoveArchive(const std::string& vault, int32_t archive, const std::string& destination);  // 120
  HRESULT mhGetSqlInfo(const std::string& vault, SqlInfo& info);                                     // 153
  HRESULT mhGetLogFile(std::vector<EventLogEntry>& entries);                                         // 137
  // The vault's own users kept on every server of a replicated vault: 142 gives the vault
  // user keys of its own (copied from the server's) and writes its users file; 144 has
  // the server fetch the vault's newest users file from another server and apply it,
  // waited for past the connection's time-out (the server's transfers have their own),
  // and a failure's text is the server's cause (mzLastText), which names the server that
  // did not deliver.
  HRESULT mhSetupReplicatedUsers(const std::string& vault);   // 142
  HRESULT mhUpdateReplicatedUsers(const std::string& vault);  // 144
  // 143 removes the vault's users file; with `serverUsers` also its own user lists, and
  // the vault goes back to the server's users.
  HRESULT mhRemoveReplicatedUsers(const std::string& vault, bool serverUsers);  // 143
  // 141 gives the vault the SQL account its database sessions use (the password goes
  // into the server's secret store).
  HRESULT mhSetSqlCredentials(const std::string& vault, const std::string& user,
                              const std::string& password);  // 141
  // 158: asks the server to test a download of the vault from another server of it
  // (`sourceServer`, its id in the vault database). The command's result is 0 whenever
  // the server made or refused the test; `test` is the test's result and `text` its
  // text. The server answers once the test has ended, which may take a failed
  // attempt's pause: the answer is awaited up to kTestReplicationWaitSeconds.
  static constexpr int kTestReplicationWaitSeconds = 600;
  HRESULT mhTestReplication(const std::string& vault, int32_t sourceServer, HRESULT& test, std::string& text);
  // 135: the check of a vault. `progress` (may be empty) sees each progress message;
  // `repair` (may be empty: no repair) decides after the first record. `found` is the
  // first record, `afterRepair` the second (set when haveRepair).
  HRESULT mhAnalyze(const std::string& vault, const AnalyzeProgress& progress, const RepairDecision& repair,
                    ZLAnalyzeResult& found, ZLAnalyzeResult& afterRepair, bool& haveRepair);

  // 161 the check of the vault's archive folders against its database; 162 to 165 the
  // repairs of indexes, dates, reference maps and false gzip files (the same check, each
  // mending its findings); 166 the repair from the vault's other servers. `skipMissing`
  // passes over documents whose folder is not on the server. `record` sees each status
  // record as it comes; false from it sends the cancel word (once), after which the
  // server still sends an error record and the closing record. The result is the
  // server's refusal, or its answer after the closing record (0).
  using CheckRecordSink = std::function<bool(const CheckRecord& record)>;
  HRESULT mhRunCheck(int32_t code, const std::string& vault, bool skipMissing, const CheckRecordSink& record);

  // Database-server bridge. Waits of the server (E_ZLC_WAIT, one a minute) are skipped.
  // 154, or 160 with ignoreRights: a command for the listener of `vault`.
  HRESULT mhCallDbServer(const GUID& vault, const std::vector<uint8_t>& command, std::vector<uint8_t>& reply,
                         bool ignoreRights);
  HRESULT mhAddVaultListeners(const std::vector<GUID>& vaults);    // 155
  HRESULT mhGetDbServerCmd(std::vector<uint8_t>& command);         // 156
  HRESULT mhReturnDbServerCmd(const std::vector<uint8_t>& reply);  // 157

  // Works.
  HRESULT mhGetWorkIDs(int32_t stateMask, std::vector<int32_t>& ids);  // 147
  HRESULT mhGetWorkData(int32_t id, WorkData& work);                   // 148
  HRESULT mhCancelWork(int32_t id);                                    // 149
  // Starts the upgrade of the vault (by its identifier); the new work's id.
  HRESULT mhUpgradeVault(const GUID& vault, int32_t& id);  // 146
  // Starts the vault's directory synchronisation: with `syncNumber` above 0 one run with
  // that number, else the vault's scheduled synchronisation; the work's id, 0 when the
  // vault has no directory synchronisation settings and nothing was started.
  HRESULT mhRunDirectorySync(int32_t requesterId, int32_t syncNumber, const std::string& vault,
                             int32_t& id);  // 168
  HRESULT mhDeleteWork(int32_t id);         // 150
  // The question of a suspended work: its kind code and the question's bytes.
  HRESULT mhGetResolveData(int32_t id, int32_t& kind, std::vector<uint8_t>& question);  // 151
  // Answers it: the kind code and the answer's bytes (a message box: one int32).
  HRESULT mhSetResolveData(int32_t id, int32_t kind, const std::vector<uint8_t>& answer);  // 152

 private:
  struct Failure;
  HRESULT mhGuarded(const std::function<HRESULT()>& body);
  // Header, then the status word; true when accepted (else `hr` holds the refusal).
  bool mbStart(int32_t code, HRESULT& hr);
  int32_t miReadWord(int timeoutSeconds, bool skipWaits);
  void mvWriteWord(int32_t word);
  void mvSendBlob(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> maRecvBlob(int timeoutSeconds);
  void mvReadExact(uint8_t* buffer, int n, int timeoutSeconds);
  // The plain command shape after the acceptance; `waitTimeout` for the result word.
  HRESULT mhFinishCommand(const std::vector<uint8_t>& args, std::vector<uint8_t>& reply, int waitTimeout,
                          bool skipWaits);
  // A command whose reply is one automation text.
  HRESULT mhTextCommand(int32_t code, const std::vector<std::string>& args, std::string& text);
  int miBridgeTimeout() const;
  void mvDrop();

  ClientOptions options_;
  std::unique_ptr<CryptSocket> socket_;
  HRESULT lastResult_ = S_OK;
  std::string lastText_;
  int analysisTimeout_ = -1;
};

}  // namespace cvclient
