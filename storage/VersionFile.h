// The objects that touch the bytes of stored versions: the three VersionFile kinds
// (read an existing version, receive a new one, read a gzip-compressed one), the block
// copies between version files and descriptors, and the gzip compression and
// decompression of whole version files.
//
// Descriptors ("OS handles") are plain POSIX file descriptors; -1 is none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Action.h"
#include "FileOps.h"
#include "platform/Files.h"

// A version file is an action: executing it finishes its work (closes a reader, moves
// a new version into place).
class VersionFile : public Action {
 public:
  // Bytes read; 0 at the end of the data.
  virtual uint32_t Read(void* buffer, uint32_t length) = 0;
  virtual void Write(const void* buffer, uint32_t length) = 0;
  virtual uint64_t Size() = 0;
  // The descriptor of the file; -1 when it has none.
  virtual int Handle() { return -1; }
  virtual std::string Path() = 0;
};

// Reads a stored plain file (also index.xml).
class ExistingVersion : public VersionFile {
 public:
  // Opens the file for reading; a failure is E_ZLC_FILE_NOT_FOUND
  // "Failed to open version file.". kept: the file is a stored version, which never
  // changes in place: it is opened through the process's kept version files
  // (StorageFileOps::KeptFile), read with pread, and kept open after the reader ends
  // (unless its descriptor was handed out by Handle). Other files (index.xml, which is
  // rewritten in place) are opened and closed as they are read.
  // folderFd (kept only): the open folder that holds the file, as KeptFile::Open takes it.
  explicit ExistingVersion(const std::string& path, bool kept = false, int folderFd = -1);
  ~ExistingVersion() override;

  void Execute() override;  // closes the descriptor
  void Rollback() override {}
  void Commit() override {}
  uint32_t Read(void* buffer, uint32_t length) override;
  // Refused: E_ZLC_INVALID_OPERATION "Can't write to existing version.".
  void Write(const void* buffer, uint32_t length) override;
  uint64_t Size() override;
  // The descriptor, at the reader's offset; from then on the caller may move it, and it
  // is closed when the reader ends.
  int Handle() override;
  std::string Path() override { return {}; }
  // The path it was opened from.
  const std::string& FilePath() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  // A kept version file (kept): fd_ is its descriptor, read at read_ with pread until it
  // is handed out.
  std::unique_ptr<StorageFileOps::KeptFile> kept_;
  bool handedOut_ = false;
  // The disk's reads run ahead of the reader (Files.h).
  std::unique_ptr<plat::ReadAhead> ahead_;
  int64_t read_ = 0;
};

// Receives a new version in a temporary file "ver......" in the target's folder.
//  Execute: flushes the data to disk, moves the temporary file onto the target
//    (an existing target file is kept aside as "<target>.<n>.deleted" until commit),
//    makes it read-only, and, with a postfix, moves aside the file "<target>.<postfix>"
//    (the compressed file of the version that the new plain file replaces); the
//    folder entries are flushed before Execute returns (unless LeaveFolderSync).
//  Commit: deletes what was kept aside and forgets the target.
//  Rollback: deletes the new target and puts back what was kept aside; deletes the
//    temporary file.
//  Destructor: deletes the temporary file; rolls back when executed and neither
//    committed nor rolled back. One that was never executed leaves the target as it
//    found it.
class NewVersion : public VersionFile {
 public:
  // targetPath: the version's file name as the index gives it; when postfix is not
  // empty, ("." and) the postfix is cut from its end to give the plain target.
  // A failure to make the temporary file: system-error form "Failed to create version
  // file.".
  NewVersion(const std::string& targetPath, const std::string& postfix);
  ~NewVersion() override;

  void Execute() override;
  void Rollback() override;
  void Commit() override;
  // Refused: E_ZLC_INVALID_OPERATION "Can't read from new file.".
  uint32_t Read(void* buffer, uint32_t length) override;
  // Writes every byte or fails: system-error form "Could not write to version file.".
  void Write(const void* buffer, uint32_t length) override;
  // Refused: E_ZLC_INVALID_OPERATION "Can't get size of new file.".
  uint64_t Size() override;
  int Handle() override { return fd_; }
  std::string Path() override { return target_; }
  const std::string& TempPath() const { return temp_; }
  bool Executed() const { return executed_; }
  // Execute leaves the folder sync to the caller, whose next step syncs the folder
  // before anything names the version (the index step of a put): one flush for both.
  void LeaveFolderSync() { syncFolder_ = false; }

 private:
  void Undo();

  std::string target_;
  std::string temp_;
  std::string postfix_;
  std::string compressedPath_;  // "<target>.<postfix>" when a postfix was given
  std::string oldAside_;        // the old target file, kept aside
  bool oldKeptAsLink_ = false;
  std::string compressedAside_;  // the compressed file, kept aside
  int fd_ = -1;
  // The temporary file's write-back while it is written (Files.h), so that the flush of
  // Execute finds little left.
  std::unique_ptr<plat::WriteBehind> behind_;
  bool executed_ = false;
  bool finished_ = false;  // committed or rolled back
  bool syncFolder_ = true;
};

// Reads a gzip-compressed version (or, when the file is not gzip data, the file as it is).
class ZippedVersion : public VersionFile {
 public:
  // storedSize: the plain size recorded in the index. A missing file is
  // E_ZLC_FILE_NOT_FOUND "Failed to open zipped version file.". A file that is not
  // gzip data reports its size on disk.
  ZippedVersion(const std::string& path, uint64_t storedSize);
  ~ZippedVersion() override;

  void Execute() override;  // closes the stream
  void Rollback() override {}
  void Commit() override {}
  // A zlib failure (also damaged or cut-off data): zlib form "Couldn't read from
  // zipped file.".
  uint32_t Read(void* buffer, uint32_t length) override;
  // Refused: E_ZLC_INVALID_OPERATION "Can't write to existing version.".
  void Write(const void* buffer, uint32_t length) override;
  uint64_t Size() override { return size_; }
  // Refused: E_ZLC_INVALID_OPERATION "Version handle should not be accessed.".
  int Handle() override;
  std::string Path() override { return {}; }
  bool Direct() const { return direct_; }

 private:
  void* gz_ = nullptr;  // gzFile
  uint64_t size_ = 0;
  bool direct_ = false;
};

// Block copies: blocks of 8192 bytes; a negative count copies until the source ends.
// A failed read, and a source that ends before a non-negative count is reached, is
// E_ZLC_IO_ERROR "Could not transfer data (failed to read from source).". A failed or
// short write (also a full disk) is E_ZLC_IO_ERROR "Could not transfer data (failed to
// write to destination).".
inline constexpr uint32_t kCopyBlockSize = 8192;
void gvCopyVersionToHandle(VersionFile& source, int destination, int64_t count);
void gvCopyHandleToVersion(int source, VersionFile& destination, int64_t count);
void gvCopyHandleToHandle(int source, int destination, int64_t count);

// Writes the gzip file of the source to the target at zlib's default level, in blocks
// on every core (GzipBlocks.h); the file is complete and flushed to disk before it
// appears under the target name (which it replaces), and its folder is synced after.
// Failures: system-error forms "Could not open destination file." and "Could not write
// to destination file."; zlib form "Could not write to destination file.";
// E_ZLC_IO_ERROR "Could not close destination file."; a read failure of the source as
// VersionFile::Read reports it. Nothing is left under the target name on failure.
void gvCompressVersion(VersionFile& source, const std::string& target);
// The same for many files at once, side by side (gvGzipSideBySide): each written to a
// temporary file of its target's folder and flushed (the flushes of files that end
// together go to the disk together), then, once every file is durable, each moved to
// its target name, then each folder synced once. A failure of any file fails the call
// (its error as above, the first file's that failed) and leaves nothing under any
// target name. Test points: "gzip:after-block" after each block a file wrote,
// "gzip:before-place" before each file takes its name, "gzip:before-folder-sync" once
// every file is in place. folderSync kLeftToCaller: the folders are not synced here; the
// caller syncs them before anything relies on the new names (an archive operation whose
// index rewrite syncs the same folder, while its kept index undoes the step after a
// crash): one folder sync less per step. Otherwise each folder is synced (a failed sync
// is not reported: the files are durable, only their names may not be).
struct VersionCompression {
  VersionFile* source;
  std::string target;
};
void gvCompressVersions(const std::vector<VersionCompression>& files,
                        plat::FolderSync folderSync = plat::FolderSync::kIgnoreFailure);
// The most versions one compression step holds open and compresses side by side (a
// document of thousands of versions takes several steps, not thousands of descriptors).
inline constexpr size_t kCompressBatchFiles = 64;
// Writes the plain data of the source (read in blocks of 8192 bytes) to the target, the
// same way. Failures: system-error forms "Failed to create version file.", "Could not
// write to destination file.", "Not all data were writen into the file.", "Could not
// close destination file.".
void gvDecompressVersion(VersionFile& source, const std::string& target);
