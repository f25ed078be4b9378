// The data steps of the file requests that move a version's bytes on the data socket:
// sending a version (Op_GetFile, Op_GetFileBackup) and receiving one (the storing
// operations), with the upload worker of Op_PutFile. Each ends with the answer exchange
// on the control socket (status, answer, further failure word).
//
// Every step whose data step fails closes the data socket, so a kept data socket is
// never out of step with its client.
#pragma once

#include <cstdint>

#include "requests/RequestHandler.h"

class FileRequest;

class FileDataSteps : public RequestHandler {
 public:
  FileDataSteps(RequestConversation& conversation, FileRequest& file);
  ~FileDataSteps();

  // Data steps (OperationTable.cpp).
  HRESULT mhRead();
  HRESULT mhWrite();

 private:
  // The data socket of the request, awaited for up to `milliseconds`; a client that
  // has closed its control socket meanwhile will never send it, so the wait ends then
  // and the request lets go of its locks and temporary files at once.
  bool mbAwaitDataSocket(DWORD milliseconds);
  uint32_t muiOperationThread();
  // The answer exchange that ends a data step (status, answer, further failure word).
  // Failures are logged as the calling data step's.
  HRESULT mhEndDataStep(int32_t firstStatus, HRESULT result, const RoutineSite& where = RoutineSite::current());

  FileRequest& file_;
  CWinSocket& data_;
  // The upload channel of Op_PutFile: the data step writes, the worker's archive reads.
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
};
