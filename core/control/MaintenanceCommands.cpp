// The maintenance commands of the control connection (MaintenanceCommands.h).
#include "control/MaintenanceCommands.h"

#include <time.h>

#include <algorithm>

#include "CWinSocketException.h"
#include "ControlArguments.h"
#include "FrameHelpers.h"
#include "Operations.h"
#include "VaultName.h"
#include "checks/CheckJobs.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "vaultdb/ArchiveHold.h"

namespace {

constexpr const char* kEventSource = "CorvaneService";
constexpr int32_t kAnalyzeProgressWord = 0x40400;

void putU16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void putU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The routine text of one of the service's own entries: UTF-16LE from byte 8 of the
// data (after the code and the byte size) to its first NUL or the end.
std::string routineOf(const std::vector<uint8_t>& data) {
  std::u16string units = plat::utf16leUnits(data.data() + 8, data.size() - 8);
  units.resize(std::min(units.size(), units.find(u'\0')));
  return plat::utf16ToUtf8(units);
}

// The analysis's progress and cancellation over the control connection's socket. It
// lives on the command's stack and is not reference counted.
class AnalyzeCallback : public IZLAnalyzeCallback {
 public:
  explicit AnalyzeCallback(CryptSocket& socket) : socket_(socket) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { throw plat::ComError(E_NOTIMPL); }
  ULONG Release() override { throw plat::ComError(E_NOTIMPL); }

  HRESULT Progress(int32_t step, int32_t maximum) override {
    try {
      frames::writeInt32(socket_, kAnalyzeProgressWord, 60, "AnalyzeCallback::Progress");
      uint8_t bytes[8];
      for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(step) >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(maximum) >> (8 * i));
      }
      frames::writeBytes(socket_, bytes, 8, 60, "AnalyzeCallback::Progress");
      return S_OK;
    } catch (const CWinSocketException& e) {
      HRESULT code = e.mhGetCode();
      return code;
    }
  }

  HRESULT Abort() override {
    try {
      HRESULT waiting = socket_.mhIsDataAvailable(0);
      if (waiting != S_OK) return waiting == S_FALSE ? S_FALSE : waiting;
      int32_t word = frames::readInt32(socket_, 60, "AnalyzeCallback::Abort");
      return word == E_KESH_CANCELLED_BY_USER ? S_OK : word;
    } catch (const CWinSocketException& e) {
      HRESULT code = e.mhGetCode();
      return code;
    }
  }

 private:
  CryptSocket& socket_;
};

// A socket failure inside the analysis steps becomes a COM error with its code.
template <class F>
void socketStep(F f) {
  try {
    f();
  } catch (const CWinSocketException& e) {
    HRESULT code = e.mhGetCode();
    std::string text = e.mzGetErrorText();
    throw plat::ComError(code, text);
  }
}

}  // namespace

// The vault's name is checked, its roots read, the vault claimed against a second job and
// its database connected before anything is sent: a failure of these answers its code
// alone. Then the early answer, the job's records, and the command's own answer.
HRESULT MaintenanceCommands::ghRunCheckJob(ControlConversation& c, int32_t code, Blob& args, Blob&) {
  const auto a = controlargs::gDecode<controlargs::CheckJob>(args);
  if (code < Op_SCArchiveTable1 || code > Op_SCArchiveTable6) return E_INVALIDARG;
  try {
    std::unique_ptr<CheckJob> job =
        gpoMakeCheckJob(code - Op_SCArchiveTable1, a.vault, a.skipMissing > 0, c.mrSocket());
    // The early answer: the peer knows the job starts before its messages come.
    c.mvSendResult(0);
    c.mvSendBlob(Blob());
    job->mvRun();
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}

HRESULT MaintenanceCommands::ghGetLogFile(ControlConversation&, int32_t, Blob&, Blob& reply) {
  std::vector<plat::EventLogEntry> entries;
  if (plat::eventLogRead(plat::eventLogOfSource(kEventSource), entries) != ERROR_SUCCESS) {
    reply << uint32_t{0};
    return S_OK;
  }
  std::vector<uint8_t> out;
  try {
    for (const plat::EventLogEntry& entry : entries) {
      const bool own = plat::iequals(entry.source, kEventSource) && entry.data.size() >= 8;
      int32_t code = 0;
      std::string routine;
      if (own) {
        code = static_cast<int32_t>(entry.data[0] | (entry.data[1] << 8) | (entry.data[2] << 16) |
                                    (static_cast<uint32_t>(entry.data[3]) << 24));
        routine = routineOf(entry.data);
      }
      const std::string message = entry.strings.size() == 1 ? entry.strings[0] : std::string();
      const std::vector<uint8_t> t1 = plat::toUtf16le(plat::utf8ToUtf16(entry.source));
      const std::vector<uint8_t> t2 = plat::toUtf16le(plat::utf8ToUtf16(routine));
      const std::vector<uint8_t> t3 = plat::toUtf16le(plat::utf8ToUtf16(message));
      const size_t at = out.size();
      out.resize(at + 40);
      putU32(out, at, static_cast<uint32_t>(40 + t1.size() + t2.size() + t3.size()));
      time_t when = static_cast<time_t>(entry.timeGenerated);
      tm local{};
      localtime_r(&when, &local);
      const uint16_t fields[8] = {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                                  static_cast<uint16_t>(local.tm_wday),        static_cast<uint16_t>(local.tm_mday),
                                  static_cast<uint16_t>(local.tm_hour),        static_cast<uint16_t>(local.tm_min),
                                  static_cast<uint16_t>(local.tm_sec),         0};
      for (int i = 0; i < 8; ++i) putU16(out, at + 4 + 2 * i, fields[i]);
      putU32(out, at + 20, static_cast<uint32_t>(code));
      const uint32_t level = entry.type == EVENTLOG_ERROR_TYPE     ? 0x2000u
                             : entry.type == EVENTLOG_WARNING_TYPE ? 0x1000u
                                                                   : 0u;
      putU32(out, at + 24, level);
      putU32(out, at + 28, static_cast<uint32_t>(t1.size()) | 0x80000000u);
      putU32(out, at + 32, static_cast<uint32_t>(t2.size()) | 0x80000000u);
      putU32(out, at + 36, static_cast<uint32_t>(t3.size()) | 0x80000000u);
      out.insert(out.end(), t1.begin(), t1.end());
      out.insert(out.end(), t2.begin(), t2.end());
      out.insert(out.end(), t3.begin(), t3.end());
    }
  } catch (const std::bad_alloc&) {
    reply << uint32_t{0};
    return E_OUTOFMEMORY;
  }
  reply << static_cast<uint32_t>(out.size());
  if (!out.empty()) reply.mvWrite(out.data(), static_cast<uint32_t>(out.size()));
  return S_OK;
}

HRESULT MaintenanceCommands::ghAnalyze(ControlConversation& c, int32_t, Blob& args, Blob&) {
  std::string vault = gzNextControlText(args);
  // The analysis reads (and its repair deletes in) the vault's archive folders: none of
  // them moves meanwhile (vaultdb/ArchiveHold.h).
  ArchiveHold folders;
  if (gbIsValidVaultName(vault)) folders = ArchiveHold(vault);
  plat::ComPtr<IZLAnalyze> analyzer;
  plat::checkResult(CoCreateInstance(CLSID_ZLAnalyze, analyzer, CLSCTX_ALL), "Could not create the ZLAnalyze object.");
  c.mvSendResult(0);
  AnalyzeCallback callback(c.mrSocket());
  plat::checkResult(analyzer->Analyze(vault, &callback));
  auto sendResult = [&] {
    ZLAnalyzeResult result{};
    plat::checkResult(analyzer->get_Result(&result));
    socketStep([&] {
      c.mvSendResult(0);
      Blob record;
      record << result.lLockCount << result.lRplCount << result.lMismatchCount << result.lDeleteFailCount
             << result.lVersionFailCount;
      frames::writeBytes(c.mrSocket(), record.mpGetData(), static_cast<int>(record.miGetLength()), 60,
                         "SCConnection::mhAnalyze");
    });
  };
  sendResult();
  int32_t answer = E_ZLC_WAIT;
  socketStep([&] {
    while (answer == E_ZLC_WAIT) answer = frames::readInt32(c.mrSocket(), 60, "SCConnection::mhAnalyze");
  });
  if (answer != 0) return S_OK;
  socketStep([&] { c.mvSendResult(0); });
  const HRESULT fixed = analyzer->FixErrors();
  c.mvAudit("Repair of vault '" + vault + "' after its analysis", fixed);
  plat::checkResult(fixed);
  sendResult();
  return S_OK;
}
