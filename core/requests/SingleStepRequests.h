// The file operations that do their whole work in one step and move no file data:
// rollback, delete, nothing, copy of the top version, rename, the card image from a
// directory picture and the version identifiers. Each is the data step of its
// operation (OperationTable.cpp) and answers one status word.
//
// Where we are stricter than the protocol's first servers: Op_MoveFile takes its source
// only from inside the drop folder that the server key names (MoveFileDropFolder), never
// through a symbolic link, and copies it into the new card image before the image is
// committed; without a drop folder it is refused.
#pragma once

#include "requests/RequestHandler.h"

class FileRequest;

class SingleStepRequests : public RequestHandler {
 public:
  SingleStepRequests(RequestConversation& conversation, FileRequest& file);

  HRESULT mhNothing() { return mhSendResult(0); }
  HRESULT mhRollback();
  HRESULT mhDelete();
  HRESULT mhPutFileCopyTopVer();
  HRESULT mhRenameArchive();
  // The init step of Op_MoveFile too: the picture is moved once, in its first step.
  HRESULT mhMoveFile();
  HRESULT mhUpdateVersionsUIDs();

 private:
  // The header's "already reflected" mark counts only on a request from the host of a
  // database-server connection registered for the vault (an authenticated peer that
  // has the other servers repeat a rename); from anyone else it is dropped with a
  // warning, so a client cannot keep its rename from reaching the other servers.
  void mvCheckReflectedMark();
  // The card image of Op_MoveFile from the drop folder; failures are thrown.
  HRESULT mhMoveIntoCardImage();

  FileRequest& file_;
};
