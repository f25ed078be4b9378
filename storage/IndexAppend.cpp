#include "IndexAppend.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "Action.h"
#include "FileOps.h"
#include "StorageErrors.h"
#include "VersionIndex.h"
#include "platform/Files.h"

namespace fo = StorageFileOps;

namespace {

constexpr std::string_view kClosing = "</index>";

bool isTailBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// pwrite of every byte; 0 or the errno (a write that makes no progress is ENOSPC).
int writeAllAt(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// pread of exactly `length` bytes at the offset; false on a failure or a short file.
bool readExactlyAt(int fd, std::string& bytes, size_t length, uint64_t offset) {
  bytes.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string folderOf(const std::string& indexPath) {
  std::string folder = fo::ParentDir(indexPath);
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string withSlash(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

// Writes a complete file under `path` in the document folder: the temporary file has
// a name the recovery removes as a leftover, and a failed folder sync is reported,
// because the steps that follow rely on the new entry (the mark that an undo needs, the
// index given back) surviving a crash. 0 or the errno.
int writeCompleteFile(const std::string& path, std::string_view bytes) {
  return plat::writeFileAtomic(path, bytes, 0644, kIndexTempName, plat::FolderSync::kReportFailure);
}

// Gives the open index file its old bytes back in place: the kept tail goes over what
// follows the offset, then the file is cut after it. An append never leaves the file
// shorter than the old one, so neither step needs room on the disk. 0 or the errno.
int cutBack(int fd, const IndexAppendMark& mark) {
  int err = writeAllAt(fd, mark.tail, mark.cut);
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(mark.cut + mark.tail.size())) != 0) err = errno;
  if (err == 0) err = plat::flushFileData(fd);
  return err;
}

// Writes the append mark under its own name and flushes it, then syncs the folder: the
// mark is complete on the disk before the index file changes. No temporary file is
// needed: a mark cut short by a crash does not decode, and the index was not touched
// before the flush ended. A mark that a crash left (the index was not changed since it
// was made, or it would have been recovered first) is replaced. 0 or the errno.
int writeMark(const std::string& folder, std::string_view bytes) {
  const std::string path = folder + kIndexAppendMark;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, plat::lessUmask(0666));
  if (fd < 0) return errno;
  int err = fo::WriteAll(fd, bytes.data(), bytes.size());
  if (err == 0) err = plat::flushFileData(fd);
  const int closed = fo::CloseFd(fd);
  if (err == 0) err = closed;
  if (err == 0) err = fo::SyncDir(folder);
  return err;
}

bool readMark(const std::string& folder, IndexAppendMark& mark) {
  std::string bytes;
  if (plat::readFile(folder + kIndexAppendMark, bytes, kMaxIndexAppendMarkBytes) != 0) return false;
  return IndexAppendMark::mbDecode(bytes, mark);
}

}  // namespace

std::string IndexAppendMark::mzEncode() const {
  char head[96];
  const int n = appended.empty() ? std::snprintf(head, sizeof head, "%" PRIu64 " %" PRIu64 "\n", cut, inode)
                                 : std::snprintf(head, sizeof head, "%" PRIu64 " %" PRIu64 " %zu %zu\n", cut, inode,
                                                 tail.size(), appended.size());
  return std::string(head, static_cast<size_t>(n)) + tail + appended;
}

bool IndexAppendMark::mbDecode(std::string_view bytes, IndexAppendMark& mark) {
  if (bytes.size() > kMaxIndexAppendMarkBytes) return false;
  const size_t line = bytes.find('\n');
  if (line == std::string_view::npos || line > 83) return false;
  uint64_t numbers[4] = {0, 0, 0, 0};
  int count = 0;
  size_t at = 0;
  for (; count < 4 && (count == 0 || at < line); ++count) {
    if (count > 0) {
      if (bytes[at] != ' ') return false;
      ++at;
    }
    const size_t start = at;
    uint64_t value = 0;
    for (; at < line && bytes[at] >= '0' && bytes[at] <= '9'; ++at) {
      const unsigned digit = static_cast<unsigned>(bytes[at] - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    if (at == start || at - start > 20) return false;
    numbers[count] = value;
  }
  // Two numbers (the tail follows alone) or four (the tail's and the appended bytes'
  // lengths, which account for every byte after the line).
  if (at != line || (count != 2 && count != 4)) return false;
  std::string_view rest = bytes.substr(line + 1);
  std::string_view tail = rest, appended;
  if (count == 4) {
    if (numbers[2] > kMaxIndexTailBytes || numbers[3] == 0 || numbers[2] + numbers[3] != rest.size()) return false;
    tail = rest.substr(0, static_cast<size_t>(numbers[2]));
    appended = rest.substr(static_cast<size_t>(numbers[2]));
    // An element, then the closing text.
    size_t end = 0;
    if (appended[0] != '<' || !gbFindIndexClosing(appended, end) || end == 0) return false;
  }
  size_t closing = 0;
  // The tail is the closing text, or one element (which starts with '<') and the
  // closing text after it.
  if (tail.size() > kMaxIndexTailBytes || !gbFindIndexClosing(tail, closing) || (closing != 0 && tail[0] != '<'))
    return false;
  mark.cut = numbers[0];
  mark.inode = numbers[1];
  mark.tail.assign(tail);
  mark.appended.assign(appended);
  return true;
}

bool gbFindIndexClosing(std::string_view end, size_t& at) {
  size_t stop = end.size();
  while (stop > 0 && isTailBlank(end[stop - 1])) --stop;
  if (stop < kClosing.size() || end.substr(stop - kClosing.size(), kClosing.size()) != kClosing) return false;
  at = stop - kClosing.size();
  return true;
}

namespace IndexAppend {

bool Append(const std::string& indexPath, VersionIndex& index, int32_t version, bool keep, std::string_view replaced,
            bool completeCounts) {
  // What a whole rewrite would change beyond the new element: the format version of the
  // header, or a version that is not the highest.
  if (index.mlGetFormatMajor() != kIndexFormatMajor || index.mlGetFormatMinor() != kIndexFormatMinor) return false;
  const auto& versions = index.moGetVersions();
  if (versions.empty() || versions.rbegin()->first != version || version <= 0) return false;
  std::string entry;
  if (!index.mbEntryText(version, entry)) return false;
  // A replaced element is never longer than its new text: the file never gets shorter,
  // so the undo in place needs no room on the disk.
  if (entry.size() < replaced.size()) return false;
  for (char c : entry)
    if (static_cast<unsigned char>(c) >= 0x80) return false;  // ASCII reads the same in any declared encoding

  const std::string folder = folderOf(indexPath);
  int fd = ::open(indexPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // Held until the descriptor closes: no reader of ours sees the file half-written.
  struct stat st {};
  if (::flock(fd, LOCK_EX) != 0 || !index.mbLoadedFrom(fd) || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const size_t endLength = static_cast<size_t>(std::min<uint64_t>(size, kMaxIndexTailBytes));
  std::string end;
  size_t closing = 0;
  if (!readExactlyAt(fd, end, endLength, size - endLength) || !gbFindIndexClosing(end, closing)) {
    ::close(fd);
    return false;
  }
  // The replaced element stands right before the closing text, byte for byte as the
  // writer wrote it (otherwise the result would not be what a whole rewrite writes).
  if (closing < replaced.size() ||
      std::string_view(end).substr(closing - replaced.size(), replaced.size()) != replaced) {
    ::close(fd);
    return false;
  }
  IndexAppendMark mark;
  mark.cut = size - endLength + closing - replaced.size();
  mark.inode = static_cast<uint64_t>(st.st_ino);
  mark.tail = end.substr(closing - replaced.size());
  const std::string_view closingText = std::string_view(mark.tail).substr(replaced.size());
  if (completeCounts) {
    mark.appended = entry;
    mark.appended += closingText;
    // A mark too long to be read back records nothing: the commit then syncs the folder.
    if (mark.mzEncode().size() > kMaxIndexAppendMarkBytes) mark.appended.clear();
  }

  if (keep) {
    const int err = writeMark(folder, mark.mzEncode());
    if (err != 0) {
      ::close(fd);
      ::unlink((folder + kIndexAppendMark).c_str());
      gvThrowFileError(E_ZLC_IO_ERROR, "Could not write contents file " + indexPath, "marking the append to", indexPath,
                       err);
    }
    gvArchiveStoreTestPoint("index:after-keep");
  }
  // The element over the old closing text (or over the element it replaces), then the
  // closing text after it. Until the second write ends, the file is not well-formed: the
  // mark (or the operation's kept copy) gives the old index back. Bytes before the
  // offset never change, so a mark that an earlier step of the operation made (whose
  // offset is at most this one) still gives the index from before the operation.
  int err = writeAllAt(fd, entry, mark.cut);
  if (err == 0) {
    gvArchiveStoreTestPoint("index:after-entry");
    err = writeAllAt(fd, closingText, mark.cut + entry.size());
  }
  if (err == 0) err = plat::flushFileData(fd);
  if (err != 0) {
    // Cut back to the old bytes in place (the file is ours under the lock), so that a
    // failure leaves the file as it was; the mark goes only once that is done.
    const bool cut = cutBack(fd, mark) == 0;
    ::close(fd);
    VersionIndex::mvForgetCached(indexPath);  // the file is back at a size it had
    if (keep && cut) {
      ::unlink((folder + kIndexAppendMark).c_str());
      fo::SyncDir(folder);
    }
    gvThrowFileError(plat::hresultFromErrno(err), "Could not write contents file " + indexPath, "appending to",
                     indexPath, err);
  }
  // The identity is taken under the lock (the cache keeps a descriptor of its own, opened
  // again for reading), then the lock is let go.
  index.mvTakeFile(indexPath, fd);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  gvArchiveStoreTestPoint("index:after-save");
  return true;
}

bool ReadOriginal(const std::string& folder, std::string& bytes) {
  const std::string dir = withSlash(folder);
  IndexAppendMark mark;
  if (!readMark(dir, mark)) return false;
  const std::string index = dir + "index.xml";
  int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_ino) == mark.inode &&
                    static_cast<uint64_t>(st.st_size) >= mark.cut && mark.cut <= kMaxIndexFileBytes;
  bool ok = same;
  if (ok) {
    try {
      ok = readExactlyAt(fd, bytes, static_cast<size_t>(mark.cut), 0);
      if (ok) bytes += mark.tail;
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

int RestoreOriginal(const std::string& folder, const std::string& original) {
  const std::string dir = withSlash(folder);
  const std::string index = dir + "index.xml";
  fo::ClearAttributes(index);
  int err = writeCompleteFile(index, original);
  if (err != 0) {
    // No room for a new file (a full disk): the old bytes go back in place, which needs
    // none. The cache of this process forgets the file, which is back at a size it had.
    IndexAppendMark mark;
    if (!readMark(dir, mark)) return err;
    int fd = ::open(index.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return err;
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == mark.inode &&
        static_cast<uint64_t>(st.st_size) >= mark.cut + mark.tail.size())
      err = cutBack(fd, mark);
    ::close(fd);
    VersionIndex::mvForgetCached(index);
    if (err != 0) return err;
  }
  if (::unlink((dir + kIndexAppendMark).c_str()) != 0 && errno != ENOENT) return errno;
  return fo::SyncDir(dir);
}

bool Undo(const std::string& folder) {
  const std::string dir = withSlash(folder);
  std::string original;
  if (ReadOriginal(dir, original)) return RestoreOriginal(dir, original) == 0;
  // A mark that names no file that is left describes nothing to undo.
  if (::unlink((dir + kIndexAppendMark).c_str()) != 0 && errno != ENOENT) return false;
  fo::SyncDir(dir);
  return true;
}

int KeepWholeCopy(const std::string& folder, std::string& kept) {
  const std::string dir = withSlash(folder);
  std::string original;
  if (!ReadOriginal(dir, original)) return EIO;
  kept = fo::NumberedName(dir + "index.xml", 0, "tmp");
  const int err = writeCompleteFile(kept, original);
  if (err != 0) return err;
  if (::unlink((dir + kIndexAppendMark).c_str()) != 0 && errno != ENOENT) return errno;
  return fo::SyncDir(dir);
}

bool ReadMark(const std::string& folder, IndexAppendMark& mark) { return readMark(withSlash(folder), mark); }

bool AppendComplete(const std::string& folder) {
  const std::string dir = withSlash(folder);
  IndexAppendMark mark;
  if (!readMark(dir, mark) || mark.appended.empty()) return false;
  const std::string index = dir + "index.xml";
  int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  std::string bytes;
  const bool complete = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<uint64_t>(st.st_ino) == mark.inode &&
                        static_cast<uint64_t>(st.st_size) == mark.cut + mark.appended.size() &&
                        readExactlyAt(fd, bytes, mark.appended.size(), mark.cut) && bytes == mark.appended;
  ::close(fd);
  return complete;
}

void Commit(const std::string& folder) {
  const std::string dir = withSlash(folder);
  const bool complete = AppendComplete(dir);
  ::unlink((dir + kIndexAppendMark).c_str());
  if (!complete) fo::SyncDir(dir);
}

}  // namespace IndexAppend
