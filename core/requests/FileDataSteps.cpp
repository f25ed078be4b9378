// The data steps that move a version's bytes on the data socket: sending a version
// (Op_GetFile, Op_GetFileBackup) and receiving one (the storing operations), with the
// upload worker of Op_PutFile.
//
// Byte layout, server sends: [file-information block], int64 size S, key exchange,
// S bytes in pieces of one chunk each (one encrypted message each), [int32 digest
// length, SHA-1]. Server receives: int64 S from the client, key exchange, the pieces,
// [the client's digest]. The digest travels when S > 0, UseOldCrypt is off and
// UseChecksum is on.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "CWinSocketException.h"
#include "CryptDataSocket.h"
#include "CryptSocket.h"
#include "FileDataStream.h"
#include "OperationFacts.h"
#include "PeerWait.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "requests/FileDataSteps.h"
#include "requests/FileRequest.h"
#include "requests/WaitHandler.h"

namespace {

// The encrypting socket of one transfer on the data socket's handle, made for the
// scheme in use; it never closes the handle.
class PieceSocket {
 public:
  // Over the conversation's data socket, whose options in force it shares (and gives
  // back at its end), so that a kept data socket's are set once.
  explicit PieceSocket(CWinSocket& data)
      : data_(data), handle_(data.miGetHandle()), oldScheme_(CryptSettings::gbUseOldCrypt()) {
    if (oldScheme_) {
      fileData_ = std::make_unique<CryptDataSocket>(handle_, CryptDataSocket::Role::Server);
    } else {
      crypt_ = std::make_unique<CryptSocket>(false);
      crypt_->mvShareHandle(data);
    }
  }
  ~PieceSocket() {
    if (crypt_) {
      data_.mvNoteOptionsOf(*crypt_);
      crypt_->mvSetHandle(INVALID_SOCKET);
    }
  }
  // The key exchange (current scheme) or the hand-over of the transfer secret (old),
  // after `lead`, the plain bytes that go before it (in the exchange's first write).
  void mvStart(const std::vector<uint8_t>& lead) {
    if (oldScheme_) {
      if (!lead.empty()) CWinSocket(handle_).miWrite(lead.data(), static_cast<int>(lead.size()), 60);
      gvSendTransferKey(*fileData_, true);
    } else {
      crypt_->mvInitServer(lead);
    }
  }
  CWinSocket& pieces() { return oldScheme_ ? static_cast<CWinSocket&>(*fileData_) : *crypt_; }
  bool oldScheme() const { return oldScheme_; }

 private:
  CWinSocket& data_;
  SOCKET handle_;
  bool oldScheme_;
  std::unique_ptr<CryptSocket> crypt_;
  std::unique_ptr<CryptDataSocket> fileData_;
};

// The file-information block of a stored file: int32 n = 2 * characters + 4, the path
// in UTF-16LE with its NUL and two more bytes, uint32 attributes, and the last-write
// time in local time as eight uint16 (year, month - 1, 0, day, hour, minute, second, 0).
std::vector<uint8_t> fileInformationBlock(const std::string& path) {
  std::vector<uint8_t> text = plat::toUtf16le(path, false);
  std::vector<uint8_t> block(4 + text.size() + 4 + 4 + 16, 0);
  plat::storeLittleEndian<int32_t>(block.data(), static_cast<int32_t>(text.size() + 4));
  std::memcpy(block.data() + 4, text.data(), text.size());
  size_t at = 4 + text.size() + 4;
  struct stat st {};
  uint32_t attributes = 0xFFFFFFFFu;
  if (::stat(path.c_str(), &st) == 0) {
    attributes = S_ISDIR(st.st_mode) ? 0x10u : 0x80u;  // directory, or normal
    if (S_ISREG(st.st_mode) && !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attributes = 0x01u;  // read-only
    std::tm local{};
    time_t seconds = st.st_mtim.tv_sec;
    if (localtime_r(&seconds, &local)) {
      const uint16_t parts[8] = {static_cast<uint16_t>(local.tm_year + 1900),
                                 static_cast<uint16_t>(local.tm_mon),
                                 0,
                                 static_cast<uint16_t>(local.tm_mday),
                                 static_cast<uint16_t>(local.tm_hour),
                                 static_cast<uint16_t>(local.tm_min),
                                 static_cast<uint16_t>(local.tm_sec),
                                 0};
      for (int i = 0; i < 8; ++i) plat::storeLittleEndian<uint16_t>(block.data() + at + 4 + 2 * i, parts[i]);
    }
  }
  plat::storeLittleEndian<uint32_t>(block.data() + at, attributes);
  return block;
}

// Writes all bytes into the upload channel; false when its reader has gone.
bool sendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t written = ::send(fd, data, n, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// Whether the client has closed or reset the control socket (nothing is read from it).
bool peerHasGone(SOCKET handle) {
  pollfd p{handle, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

FileDataSteps::FileDataSteps(RequestConversation& conversation, FileRequest& file)
    : RequestHandler(conversation), file_(file), data_(conversation.moGetDataSocket()) {}

FileDataSteps::~FileDataSteps() {
  if (pipeRead_ != -1) ::close(pipeRead_);
  if (pipeWrite_ != -1) ::close(pipeWrite_);
}

bool FileDataSteps::mbAwaitDataSocket(DWORD milliseconds) {
  constexpr DWORD kSlice = 100;
  // A wait for the client (see PeerWait.h): a stall that a new conversation may end by
  // shutting the control socket down, which peerHasGone sees within a slice.
  PeerWait waiting(control_.miGetHandle());
  for (DWORD waited = 0;; waited += kSlice) {
    if (conversation_.mbTakeDataSocket(std::min(kSlice, milliseconds - waited))) return true;
    if (waited + kSlice >= milliseconds || peerHasGone(control_.miGetHandle())) return false;
  }
}

HRESULT FileDataSteps::mhEndDataStep(int32_t firstStatus, HRESULT result, const RoutineSite& where) {
  // The client says nothing on the control socket during the data step. A word that is
  // there now answered a keep-waiting word that asked for none; read as the answer to
  // the status word below it would decide in the client's place whether the server
  // commits, so it is dropped.
  const size_t unasked = conversation_.muiDiscardUnaskedInput();
  if (size_t dropped = unasked)
    mvLogText("Dropped " + std::to_string(dropped) + " bytes the client sent during the data step without being asked.",
              where);
  try {
    if (HRESULT sent = mhSafeSendClientStatus(firstStatus); sent < 0) return result < 0 ? result : sent;
    int32_t answer = mhGetClientStatus();
    if (answer < 0) return result < 0 ? result : answer;
    if (result < 0) {
      mvSendClientStatus(result);
      return result;
    }
    return firstStatus < 0 ? firstStatus : answer;
  } catch (const CWinSocketException& e) {
    HRESULT code = e.mhGetCode();
    if (code != E_ZLC_SOCKET_CANT_SEND && code != E_ZLC_SOCKET_CLOSED) mvLogSocketError(e, where);
    return code;
  }
}

HRESULT FileDataSteps::mhRead() {
  const int32_t type = header_.meGetArchiveType();
  const OperationFacts* facts = gpoFindOperationFacts(header_.miGetOperation());
  const bool keep = facts && gbKeepsDataSocket(*facts, type);
  {
    WaitRegistration wait(control_);
    mbAwaitDataSocket(30000);
  }
  if (type == kArchiveTypeConnectionTest) {
    // A socket failure here ends the conversation through the connection thread.
    if (!conversation_.mbTakeDataSocket(0))
      throw CWinSocketException(E_ZLC_SOCKET_CANT_SEND, "No data socket found.", routineName());
    data_.miWrite("Hello", 5, 60);
    conversation_.mvCloseDataSocket();
    mvSendClientStatus(0);
    return mhGetClientStatus();
  }

  HRESULT result = 0;
  {
    WaitRegistration wait(control_);
    try {
      if (!conversation_.mbTakeDataSocket(0)) {
        mvLogText("No data socket found.");
        throw plat::ComError(E_ZLC_SOCKET_CANT_SEND);
      }
      bool sendData = true;
      // What goes before the key exchange: [file-information block], int64 size.
      std::vector<uint8_t> lead;
      if (header_.mbGetFileInfo()) {
        std::string path;
        HRESULT found = file_.archive_->GetPhysicalFile(path, file_.localPath_, header_.mlGetRevision(),
                                                        header_.mllGetVersionUID(), &file_.fileSize_);
        if (FAILED(found)) {
          // The client learns from the zero that no file follows; the request fails.
          const uint8_t zero[4] = {0, 0, 0, 0};
          data_.miWrite(zero, 4, 60);
          sendData = false;
          result = found;
        } else {
          lead = fileInformationBlock(path);
        }
      }
      if (sendData) {
        lead.resize(lead.size() + 8);
        plat::storeLittleEndian<int64_t>(lead.data() + lead.size() - 8, file_.fileSize_);
        PieceSocket crypt(data_);
        crypt.mvStart(lead);
        FileDataStream stream(CWinSocket::giGetTransferBufferSize(), FileDataStream::gbHashing(crypt.oldScheme()));
        // A small version's data and its digest leave in one write.
        stream.mvJoinDigestToLastPiece();
        // A version served as it arrives goes with the digest its fetch checked: its
        // bytes are digested here once, as they arrive.
        if (file_.arriving_ && stream.mbHashing() && file_.arriving_->mbDigestForwarded())
          stream.mvForwardDigest([this] { return file_.arriving_->maCheckedDigest(); });
        int64_t sent = stream.mlSend(crypt.pieces(), file_.fileSize_, [this](uint8_t* buffer, size_t n) -> size_t {
          if (file_.arriving_) {
            // Whole pieces as the fetch writes them; the last only once the version is
            // stored. A fetch that fails ends the transfer with its code.
            size_t got = 0;
            while (got < n) {
              const size_t more = file_.arriving_->muRead(buffer + got, n - got);
              if (more == 0) break;
              got += more;
            }
            return got;
          }
          ULONG got = 0;
          plat::checkResult(file_.archive_->ReadFile(buffer, static_cast<ULONG>(n), &got));
          return got;
        });
        // A version shorter than its size leaves the client waiting for bytes that never
        // come: it always fails the request.
        if (sent != file_.fileSize_)
          throw CWinSocketException(E_KESH_IO_ERROR, "Failed to read entire file on get operation", routineName());
        // The send time-out the pieces' writes set on the handle holds for the digest.
        data_.mvNoteOptionsOf(crypt.pieces());
        stream.mvWriteDigest(data_);
      }
    } catch (const CWinSocketException& e) {
      result = e.mhGetCode();
      if (result != E_ZLC_SOCKET_CANT_SEND) {
        std::string text = e.mzGetErrorText();
        if (text.size() > 199) text.resize(199);
        mvLogInfo(text, kCatFileOperation, 0);
      }
    } catch (const plat::ComError& e) {
      mvLogComError(e);
      result = e.Error();
    }
    if (!keep || result < 0) conversation_.mvCloseDataSocket();
  }
  file_.arriving_.reset();
  return mhEndDataStep(0, result);
}

uint32_t FileDataSteps::muiOperationThread() {
  HRESULT result = 0;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    int64_t handle = pipeRead_;
    pipeRead_ = -1;  // the archive object takes the read end, also when it fails
    plat::checkResult(file_.archive_->Write(&handle));
  } catch (const plat::ComError& e) {
    // The archive's own account of the failure (the file, the step, the errno), and the
    // disk's cause when its file system takes no write.
    mvLogComErrorAndWhy(e);
    result = file_.mhNameDiskCause(e.Error(), e.Description());
  } catch (const std::exception&) {
    mvLog(E_UNEXPECTED, "Unhandled exception caught.", routineName(), 0);
    result = E_ZLC_UNKNOWN_ERROR;
  }
  CoUninitialize();
  return static_cast<uint32_t>(result);
}

HRESULT FileDataSteps::mhWrite() {
  const int32_t op = header_.miGetOperation();
  const OperationFacts* facts = gpoFindOperationFacts(op);
  HRESULT result = 0;
  int32_t firstStatus = 0;
  bool closeData = !facts || !gbKeepsDataSocket(*facts, header_.meGetArchiveType());
  std::shared_ptr<plat::ThreadHandle> worker;
  std::atomic<uint32_t> workerExit{0};
  WaitRegistration wait(control_);
  bool writerStopped = false;

  if (op == Op_PutFile) {
    // The upload channel: the data step writes the pieces into one end, the worker hands
    // the other to the archive object, which reads it to its end.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      pipeRead_ = ends[0];
      pipeWrite_ = ends[1];
      ::shutdown(pipeRead_, SHUT_WR);
      try {
        worker = plat::ThreadHandle::start([this, &workerExit] { workerExit = muiOperationThread(); }, 0, "upload");
      } catch (const std::exception&) {
        ::close(pipeRead_);
        pipeRead_ = -1;
      }
    }
  }

  try {
    if (!mbAwaitDataSocket(60000)) {
      mvLogText("No data socket found.");
      throw plat::ComError(E_ZLC_SOCKET_CANT_RECEIVE);
    }
    if (!facts || facts->data != DataFlow::ToServer) {
      mvLogText("Invalid operation.");
      closeData = true;
    } else {
      uint8_t sizeBytes[8];
      data_.mvRead(sizeBytes, 8, 60);
      const int64_t size = plat::loadLittleEndian<int64_t>(sizeBytes);
      if (size < 0 || (op != Op_PutFile && size != header_.mllGetFileSize())) {
        mvLogText("Incorrect data size");
        result = E_ZLC_SOCKET_CANT_RECEIVE;
      } else {
        PieceSocket crypt(data_);
        crypt.mvStart({});
        FileDataStream stream(CWinSocket::giGetTransferBufferSize(), FileDataStream::gbHashing(crypt.oldScheme()));
        const bool upload = op == Op_PutFile;
        const int64_t target = upload ? pipeWrite_ : file_.arcFile_;
        // The version's write-back runs while the rest arrives (Files.h), so that its
        // flush before the answer finds little left, and its pages leave the page cache
        // once written back: a large add then reuses the same few pages instead of
        // taking fresh memory for every piece (on a virtual machine each costs more to
        // touch than the disk takes to write it) and pushing the versions that are read
        // out of the cache; the version's readers read it from the disk ahead of their
        // pieces (ExistingVersion's read-ahead).
        plat::WriteBehind version(upload ? -1 : static_cast<int>(target), plat::WriteBehind::Pages::kDrop);
        // A write that fails (the disk is full) stops the writing but not the receiving:
        // the rest of the client's data is read and dropped, so that the client, still
        // sending, is not cut off, and learns the code on the control socket.
        // An upload's writer that stopped (its write failed) takes no more: its own
        // failure, logged by the worker, is the request's.
        bool full = false;
        int failure = 0;
        const auto diskFull = [&] {
          full = true;
          if (upload) return;
          mvLogText("Disk full." + (failure
                                        ? " Writing " + file_.localPath_ + " failed: " + plat::errnoText(failure) + "."
                                        : std::string()));
        };
        stream.mvReceive(crypt.pieces(), size, [&](const uint8_t* data, size_t n) {
          if (full) return;
          if (upload) {
            if (!(worker && sendAll(static_cast<int>(target), data, n))) {
              writerStopped = true;
              diskFull();
            }
          } else if (target < 0 || (failure = version.write(data, n)) != 0) {
            diskFull();
          }
        });
        // The last ranges' pages leave the cache too, once written back.
        if (!full && !upload && (failure = version.finish()) != 0) diskFull();
        stream.mvCheckDigest(data_);
        if (full && !upload)
          throw plat::ComError(
              file_.mhNameDiskCause(E_ZLC_ARCHIVE_DISK_FULL, failure ? plat::errnoText(failure) : std::string()));
        if (full) result = E_ZLC_IO_ERROR;  // the writer's own code replaces it below
      }
    }
  } catch (const CWinSocketException& e) {
    mvLogSocketError(e);
    result = e.mhGetCode();
  } catch (const plat::ComError& e) {
    mvLogComError(e);
    result = e.Error();
  }

  // A data socket whose step failed may still carry bytes the step never read.
  if (closeData || result < 0) conversation_.mvCloseDataSocket();
  if (op == Op_PutFile) {
    if (pipeWrite_ != -1) ::close(pipeWrite_);
    pipeWrite_ = -1;
    if (worker) {
      worker->wait(INFINITE);
      firstStatus = static_cast<int32_t>(workerExit.load());
    } else {
      if (pipeRead_ != -1) ::close(pipeRead_);
      pipeRead_ = -1;
      firstStatus = E_ZLC_UNKNOWN_ERROR;
    }
    // What the worker stored is not the client's file when the receive failed.
    if (result < 0 && firstStatus >= 0) firstStatus = 0;
    if (writerStopped && firstStatus < 0) result = firstStatus;
  }
  wait.mvEnd();
  return mhEndDataStep(firstStatus, result);
}
