#include "VersionIndex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <pugixml.hpp>
#include <string_view>
#include <unordered_map>

#include "ErrorTexts.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/FolderRemoval.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

namespace {

// The longest name a folder entry may have, in bytes, and the longest path.
constexpr size_t kMaxFileNameBytes = 255;
constexpr size_t kMaxPathBytes = 4095;

// ---------------------------------------------------------------------------
// Number texts, read the way the C library's text-to-number functions read them.

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading blanks, an optional sign, then digits for as long as they go. No digits
// gives 0; a value beyond the type's range gives its limit (as `_wtol` does).
int32_t parseLong(std::string_view s) {
  size_t at = 0;
  while (at < s.size() && isBlank(s[at])) ++at;
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  int64_t value = 0;
  for (; at < s.size() && isDigit(s[at]); ++at) {
    value = value * 10 + (s[at] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) break;
  }
  if (negative) {
    value = -value;
    return value < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                       : static_cast<int32_t>(value);
  }
  return value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(value);
}

// As parseLong for 64 bits (as `_wtoi64` does). An unsigned decimal above the signed
// range, as other writers may produce, is taken as the 64-bit pattern it names.
uint64_t parseInt64(std::string_view s) {
  size_t at = 0;
  while (at < s.size() && isBlank(s[at])) ++at;
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  uint64_t value = 0;
  bool overflow = false;
  for (; at < s.size() && isDigit(s[at]); ++at) {
    unsigned digit = static_cast<unsigned>(s[at] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    value = value * 10 + digit;
  }
  constexpr uint64_t kSignedLimit = uint64_t{1} << 63;
  if (negative) {
    if (overflow || value > kSignedLimit) return kSignedLimit;  // INT64_MIN
    return ~value + 1;
  }
  if (overflow) return kSignedLimit - 1;  // INT64_MAX
  return value;
}

// One "%d" of a scan: blanks, an optional sign and at least one digit, within int.
bool scanInt(std::string_view s, size_t& at, int& out) {
  size_t p = at;
  while (p < s.size() && isBlank(s[p])) ++p;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
  if (p >= s.size() || !isDigit(s[p])) return false;
  int64_t value = 0;
  for (; p < s.size() && isDigit(s[p]); ++p) {
    value = value * 10 + (s[p] - '0');
    if (value > int64_t{std::numeric_limits<int>::max()} + 1) return false;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(value);
  at = p;
  return true;
}

bool scanChar(std::string_view s, size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

// ---------------------------------------------------------------------------
// Texts

// True when XML 1.0 can carry the text: valid UTF-8 without control characters other
// than tab, line feed and carriage return, and without U+FFFE and U+FFFF.
bool isXmlText(const std::string& text) {
  if (!plat::isValidUtf8(text)) return false;
  std::u16string units = plat::utf8ToUtf16(text);
  for (char16_t c : units) {
    if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

// True when the text can be part of a version file's name without naming another
// folder or another file: no separators, no drive or stream colon, no "..", no control
// characters, valid UTF-8.
bool isSafeNamePart(const std::string& part) {
  if (part.find("..") != std::string::npos) return false;
  if (!plat::isValidUtf8(part)) return false;
  std::u16string units = plat::utf8ToUtf16(part);
  for (char16_t c : units) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c == u'/' || c == u'\\' || c == u':') return false;
  }
  return true;
}

[[noreturn]] void throwLoadError(const std::string& path) {
  gvThrowComError(E_ZLC_IO_ERROR, "Could not load contents file " + path);
}

// ---------------------------------------------------------------------------
// Reading the file

// Reads at most kMaxIndexFileBytes; false when the file cannot be read or is larger.
bool readIndexFile(const std::string& path, std::string& bytes) {
  // Not blocking, so a named pipe in place of the file cannot hold the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxIndexFileBytes;
  // Shared with other readers; an append in place holds it exclusively (IndexAppend.h).
  if (ok) ::flock(fd, LOCK_SH);
  if (ok) ok = plat::readAll(fd, bytes, kMaxIndexFileBytes) == 0;  // the file may have grown since
  ::close(fd);
  return ok;
}

// The encoding named by the XML declaration at the start of an ASCII-compatible text;
// empty when there is no declaration or it names none. False when the declaration's
// encoding text is not a plausible encoding name.
bool declaredEncoding(std::string_view bytes, std::string& encoding) {
  encoding.clear();
  if (bytes.substr(0, 5) != "<?xml") return true;
  size_t end = bytes.find("?>");
  if (end == std::string_view::npos) return true;  // the parser reports it
  std::string_view decl = bytes.substr(0, end);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  at += 8;
  while (at < decl.size() && isBlank(decl[at])) ++at;
  if (at >= decl.size() || decl[at] != '=') return false;
  ++at;
  while (at < decl.size() && isBlank(decl[at])) ++at;
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return false;
  char quote = decl[at++];
  size_t close = decl.find(quote, at);
  if (close == std::string_view::npos || close == at || close - at > 40) return false;
  for (size_t i = at; i < close; ++i) {
    char c = decl[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  encoding.assign(decl.substr(at, close - at));
  return true;
}

// Parses the file's bytes into the document. UTF-16 and UTF-32 files (told by their
// byte-order mark or first characters) are left to the parser; an ASCII-compatible
// file is converted to UTF-8 from the encoding its declaration names.
pugi::xml_parse_result parseIndex(pugi::xml_document& doc, std::string& bytes, const std::string& path) {
  constexpr unsigned kOptions = pugi::parse_default;
  auto byte = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
  bool wide = (byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF) ||
              (byte(0) == 0 && byte(1) == '<') || (byte(0) == '<' && byte(1) == 0) || (byte(0) == 0 && byte(1) == 0);
  if (wide) return doc.load_buffer_inplace(bytes.data(), bytes.size(), kOptions, pugi::encoding_auto);

  if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) bytes.erase(0, 3);
  std::string encoding;
  if (!declaredEncoding(bytes, encoding)) throwLoadError(path);
  std::string lower = plat::asciiLower(encoding);
  if (!lower.empty() && lower != "utf-8" && lower != "utf8") {
    std::string converted;
    if (!plat::fromCodePage(encoding, bytes, converted)) throwLoadError(path);
    bytes.swap(converted);
  }
  // A document in UTF-8 must be UTF-8 throughout.
  if (!plat::isValidUtf8(bytes)) throwLoadError(path);
  return doc.load_buffer_inplace(bytes.data(), bytes.size(), kOptions, pugi::encoding_utf8);
}

// The root element; a document with more than one is not well-formed.
pugi::xml_node documentElement(const pugi::xml_document& doc, const std::string& path) {
  pugi::xml_node root;
  for (pugi::xml_node n : doc.children()) {
    if (n.type() != pugi::node_element) continue;
    if (root) throwLoadError(path);
    root = n;
  }
  return root;
}

// The attribute's text; false when it is absent or empty.
bool attributeText(pugi::xml_node node, const char* name, std::string& text) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return false;
  text = a.value();
  return !text.empty();
}

// The text directly inside an element.
std::string elementText(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node n : node.children())
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
  return text;
}

// ---------------------------------------------------------------------------
// Writing the file

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

pugi::xml_node appendElement(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.append_child(name);
  if (!n) plat::throwComError(E_POINTER);
  return n;
}

void setAttribute(pugi::xml_node node, const char* name, const char* value) {
  pugi::xml_attribute a = node.append_attribute(name);
  if (!a || !a.set_value(value)) plat::throwComError(E_POINTER);
}

void requireXmlText(const std::string& text, const std::string& what) {
  if (!isXmlText(text)) gvThrowComError(E_INVALIDARG, "The " + what + " cannot be written to the index file.");
}

// Only the states and kinds that the file can name are written; anything else would
// read back as something it is not. Both writers of the index check an entry here.
void requireWritable(int32_t id, const VersionEntry& e) {
  if (e.status != kVersionInFolder && e.status != kVersionArchived)
    gvThrowComError(E_INVALIDARG, "Version " + std::to_string(id) + " has a status the index cannot hold.");
  const bool namedAlgorithm = !e.algorithm.empty() && e.algorithm != "zlib";
  if (e.compression < kCompressionNone || e.compression > kCompressionOther ||
      (e.compression == kCompressionOther && !namedAlgorithm))
    gvThrowComError(E_INVALIDARG, "Version " + std::to_string(id) + " has a compression the index cannot hold.");
  if (e.compression != kCompressionNone || !e.postfix.empty()) {
    requireXmlText(e.postfix, "postfix of version " + std::to_string(id));
    requireXmlText(e.algorithm, "algorithm of version " + std::to_string(id));
  }
}

// The "algo" attribute of an entry's compression element.
const char* compressionAlgo(const VersionEntry& e) {
  return e.compression == kCompressionNone ? "" : e.compression == kCompressionZlib ? "zlib" : e.algorithm.c_str();
}

}  // namespace

// ---------------------------------------------------------------------------
// Dates

bool gbFormatIndexDate(DATE date, std::string& text) {
  SYSTEMTIME st;
  if (!std::isfinite(date) || !VariantTimeToSystemTime(date, &st)) return false;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{st.wYear}, unsigned{st.wMonth},
                unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond});
  text = buffer;
  return true;
}

DATE gdParseIndexDate(const std::string& text) {
  int f[6] = {-1, -1, -1, -1, -1, -1};
  std::string_view s(text);
  size_t at = 0;
  // "%d-%d-%d %d:%d:%d": the scan ends at the first part that does not match. The
  // blank of the pattern matches any run of blanks, which "%d" skips anyway.
  const char separators[6] = {0, '-', '-', ' ', ':', ':'};
  for (int i = 0; i < 6; ++i) {
    if (separators[i] != 0 && separators[i] != ' ' && !scanChar(s, at, separators[i])) break;
    if (!scanInt(s, at, f[i])) break;
  }
  int year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4], second = f[5];
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return 0;
  // The conversion refuses these years; narrowing them first would wrap them around.
  if (year > 9999) return 0;
  SYSTEMTIME st = plat::systemTimeOf(year, month, day, hour, minute, second);
  DATE d = 0;
  if (!SystemTimeToVariantTime(&st, &d)) return 0;
  return d;
}

bool gbAddTwoSeconds(DATE date, DATE& later) {
  SYSTEMTIME st;
  int64_t seconds = 0;
  if (!std::isfinite(date) || !VariantTimeToSystemTime(date, &st) || !plat::systemTimeToUnix(st, seconds)) return false;
  SYSTEMTIME moved;
  plat::unixToSystemTime(seconds + 2, 0, moved);
  return SystemTimeToVariantTime(&moved, &later) != 0;
}

// ---------------------------------------------------------------------------
// VersionEntry

bool VersionEntry::mbIsBlank() const {
  return reference == kNoReference && status == kVersionInFolder && compression == kCompressionNone &&
         postfix.empty() && date == 0 && uid == 0;
}

// ---------------------------------------------------------------------------
// VersionIndex: file

VersionIndex::VersionIndex() = default;

HRESULT VersionIndex::mhLoad(const std::string& path) {
  std::string bytes;
  try {
    if (!readIndexFile(path, bytes)) throwLoadError(path);
  } catch (const std::bad_alloc&) {
    plat::throwComError(E_OUTOFMEMORY);
  }
  return mhParse(std::move(bytes), path);
}

namespace {

std::atomic<uint64_t>& parsedFiles() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Parsed index files of this process, by path. Bounded in entries (each keeps its file
// open) and in the bytes of the files (the parsed form takes a few times as much).
class IndexCache {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr uint64_t kMaxFileBytes = 32u << 20;

  static IndexCache& Instance() {
    static IndexCache* cache = new IndexCache();  // never destroyed: used until exit
    return *cache;
  }

  // The file's identity as stat gives it; true when it matches.
  static bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  bool find(const std::string& path, const struct stat& now, VersionIndex& out) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !sameFile(it->second.identity, now)) return false;
    it->second.lastUse = ++tick_;
    out = it->second.index;
    return true;
  }

  // Drops the entry of the path when its index shares the versions.
  void forget(const std::string& path, const std::function<bool(const VersionIndex&)>& shares) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && shares(it->second.index)) drop(it);
  }

  // Drops every entry of an index at the folder or below it (a folder tree about to be
  // removed): its descriptor would keep the removed file's space and its file system
  // busy.
  void forgetUnder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const std::string& p = it->first;
      const bool below = p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 &&
                         (folder == "/" || p[folder.size()] == '/');
      if (below)
        drop(it++);
      else
        ++it;
    }
  }

  // Takes the descriptor (closed when the entry goes).
  void remember(const std::string& path, int fd, const struct stat& identity, const VersionIndex& index) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) drop(it);
    const uint64_t size = static_cast<uint64_t>(identity.st_size);
    while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + size > kMaxFileBytes)) {
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e)
        if (e->second.lastUse < oldest->second.lastUse) oldest = e;
      drop(oldest);
    }
    if (size > kMaxFileBytes) {
      ::close(fd);
      return;
    }
    entries_.emplace(path, Entry{fd, identity, index, ++tick_});
    bytes_ += size;
  }

 private:
  struct Entry {
    int fd;
    struct stat identity;
    VersionIndex index;
    uint64_t lastUse;
  };

  void drop(std::unordered_map<std::string, Entry>::iterator it) {
    ::close(it->second.fd);
    bytes_ -= static_cast<uint64_t>(it->second.identity.st_size);
    entries_.erase(it);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t tick_ = 0;
  uint64_t bytes_ = 0;
};

// The folder trees that the process removes (plat::removeTreeBelow, e.g. the folders
// of a vault that is removed, or a document folder an add made and took away again) are
// let go of, as the storage's other kept descriptors are. Listens from the module's
// load to its unload.
class IndexRemovalListening {
 public:
  IndexRemovalListening()
      : id_(plat::listenForFolderRemoval(
            [](const std::string& folder) { IndexCache::Instance().forgetUnder(folder); })) {}
  ~IndexRemovalListening() { plat::stopListeningForFolderRemoval(id_); }
  IndexRemovalListening(const IndexRemovalListening&) = delete;
  IndexRemovalListening& operator=(const IndexRemovalListening&) = delete;

 private:
  int id_;
};
const IndexRemovalListening indexRemovalListening;

}  // namespace

uint64_t VersionIndex::mullParsedFiles() { return parsedFiles().load(std::memory_order_relaxed); }

VersionIndex::FileIdentity VersionIndex::identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id.known = true;
  return id;
}

bool VersionIndex::mbLoadedFrom(int fd) const {
  struct stat st {};
  return file_.known && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && identityOf(st) == file_;
}

void VersionIndex::mvTakeFile(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    file_ = FileIdentity();
    return;
  }
  file_ = identityOf(st);
  // The cache keeps the file opened again for reading only, never a duplicate of the
  // writer's descriptor: a file kept open for writing keeps its file system from being
  // remounted read-only (after a full disk, say) for as long as the entry stays.
  const int kept = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (kept < 0) return;
  struct stat again {};
  if (::fstat(kept, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
    IndexCache::Instance().remember(path, kept, st, *this);
  else
    ::close(kept);
}

void VersionIndex::mvDetachCached(const std::string& path) const {
  IndexCache::Instance().forget(path, [this](const VersionIndex& cached) { return cached.versions_ == versions_; });
}

void VersionIndex::mvForgetCached(const std::string& path) {
  IndexCache::Instance().forget(path, [](const VersionIndex&) { return true; });
}

HRESULT VersionIndex::mhLoadCached(const std::string& path, int folderFd) {
  IndexCache& cache = IndexCache::Instance();
  // The file's last name in the folder given, else the whole path.
  const size_t slash = path.find_last_of('/');
  const bool inFolder = folderFd >= 0 && slash != std::string::npos && slash + 1 < path.size();
  const char* name = inFolder ? path.c_str() + slash + 1 : path.c_str();
  const int at = inFolder ? folderFd : AT_FDCWD;
  struct stat now {};
  if (::fstatat(at, name, &now, 0) == 0 && S_ISREG(now.st_mode) && cache.find(path, now, *this)) return S_OK;
  // Not blocking, so a named pipe in place of the file cannot hold the reader.
  int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throwLoadError(path);
  struct stat identity {};
  std::string bytes;
  bool ok = ::fstat(fd, &identity) == 0 && S_ISREG(identity.st_mode) &&
            static_cast<uint64_t>(identity.st_size) <= kMaxIndexFileBytes;
  // Shared with other readers; an append in place holds it exclusively, so the identity
  // taken under it is that of a complete file.
  if (ok) ok = ::flock(fd, LOCK_SH) == 0 && ::fstat(fd, &identity) == 0;
  try {
    if (ok) ok = plat::readAll(fd, bytes, kMaxIndexFileBytes) == 0;
  } catch (const std::bad_alloc&) {
    ::close(fd);
    plat::throwComError(E_OUTOFMEMORY);
  }
  if (!ok) {
    ::close(fd);
    throwLoadError(path);
  }
  VersionIndex parsed;
  try {
    parsed.mhParse(std::move(bytes), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Grown since the identity was taken: not the file of that identity.
  struct stat after {};
  ::flock(fd, LOCK_UN);
  if (::fstat(fd, &after) == 0 && IndexCache::sameFile(identity, after)) {
    parsed.file_ = identityOf(identity);
    cache.remember(path, fd, identity, parsed);
  } else {
    ::close(fd);
  }
  *this = std::move(parsed);
  return S_OK;
}

HRESULT VersionIndex::mhParse(std::string bytes, const std::string& path) {
  parsedFiles().fetch_add(1, std::memory_order_relaxed);
  try {
    if (bytes.size() > kMaxIndexFileBytes) throwLoadError(path);
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = parseIndex(doc, bytes, path);
    if (parsed.status == pugi::status_out_of_memory) plat::throwComError(E_OUTOFMEMORY);
    if (!parsed) throwLoadError(path);

    pugi::xml_node root = documentElement(doc, path);
    if (!root || std::string_view(root.name()) != "index") plat::throwComError(E_POINTER);

    pugi::xml_attribute format = root.attribute("version");
    if (!format) plat::throwComError(DISP_E_TYPEMISMATCH);
    {
      // "%d.%d": a part that does not scan leaves the value it had.
      std::string_view s(format.value());
      size_t at = 0;
      int value = 0;
      if (scanInt(s, at, value)) {
        formatMajor_ = value;
        if (scanChar(s, at, '.') && scanInt(s, at, value)) formatMinor_ = value;
      }
    }

    pugi::xml_node filename = root.child("filename");
    if (!filename) plat::throwComError(E_POINTER);
    std::string name = elementText(filename);
    if (!isXmlText(name)) throwLoadError(path);
    fileName_ = name;

    size_t count = 0;
    std::string text;
    for (pugi::xml_node node : root.children("version")) {
      if (node.type() != pugi::node_element) continue;
      if (++count > kMaxIndexVersions) throwLoadError(path);
      if (!attributeText(node, "id", text)) continue;
      int32_t id = parseLong(text);

      VersionEntry e;
      if (attributeText(node, "ref", text)) e.reference = parseLong(text);
      if (attributeText(node, "uid", text)) e.uid = parseInt64(text);
      if (attributeText(node, "date", text)) e.date = gdParseIndexDate(text);
      if (attributeText(node, "status", text) && text == "archived") e.status = kVersionArchived;
      if (pugi::xml_node c = node.child("compression")) {
        if (attributeText(c, "algo", text)) {
          if (text == "zlib") {
            e.compression = kCompressionZlib;
          } else {
            e.compression = kCompressionOther;
            e.algorithm = text;
          }
        }
        if (attributeText(c, "postfix", text)) e.postfix = text;
        if (attributeText(c, "size", text)) e.size = parseInt64(text);
      }
      if (!isXmlText(e.postfix) || !isXmlText(e.algorithm)) throwLoadError(path);
      if (!e.mbIsBlank()) versions()[id] = std::move(e);
    }
  } catch (const std::bad_alloc&) {
    plat::throwComError(E_OUTOFMEMORY);
  }
  return S_OK;
}

std::string VersionIndex::mzToXmlByDom(int32_t major, int32_t minor) const {
  requireXmlText(fileName_, "file name");
  try {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    if (!decl) plat::throwComError(E_POINTER);
    setAttribute(decl, "version", "1.0");

    pugi::xml_node root = appendElement(doc, "index");
    setAttribute(root, "version", (std::to_string(major) + "." + std::to_string(minor)).c_str());
    pugi::xml_node filename = appendElement(root, "filename");
    if (!fileName_.empty() && !filename.text().set(fileName_.c_str())) plat::throwComError(E_POINTER);

    for (const auto& [id, e] : *versions_) {
      if (e.mbIsBlank()) continue;
      pugi::xml_node v = appendElement(root, "version");
      setAttribute(v, "id", std::to_string(id).c_str());
      if (e.reference != kNoReference) setAttribute(v, "ref", std::to_string(e.reference).c_str());
      // The identifier's exact 64-bit value, as the signed number that the reader takes.
      if (e.uid != 0) setAttribute(v, "uid", std::to_string(static_cast<int64_t>(e.uid)).c_str());
      if (e.date != 0) {
        std::string date;
        if (!gbFormatIndexDate(e.date, date))
          gvThrowComError(E_INVALIDARG, "The date of version " + std::to_string(id) + " has no calendar form.");
        setAttribute(v, "date", date.c_str());
      }
      requireWritable(id, e);
      if (e.status == kVersionArchived) setAttribute(v, "status", "archived");
      if (e.compression != kCompressionNone || !e.postfix.empty()) {
        pugi::xml_node c = appendElement(v, "compression");
        setAttribute(c, "algo", compressionAlgo(e));
        setAttribute(c, "postfix", e.postfix.c_str());
        if (e.size != 0) setAttribute(c, "size", std::to_string(static_cast<int64_t>(e.size)).c_str());
      }
    }

    StringWriter out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    // Attribute values carry a carriage return as a reference; element text does not,
    // and a reader would turn a bare one into a line feed. No other carriage return
    // can occur in the output.
    std::string text;
    text.reserve(out.text.size());
    for (char c : out.text) {
      if (c == '\r')
        text += "&#13;";
      else
        text += c;
    }
    return text;
  } catch (const std::bad_alloc&) {
    plat::throwComError(E_OUTOFMEMORY);
  }
}

namespace {

// True when the text goes into the file as it is: no character that the XML writer
// would write as a reference.
bool writesAsItIs(const std::string& text) {
  for (char c : text)
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

void appendNumber(std::string& out, int64_t n) {
  char buffer[24];
  const int len = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(n));
  out.append(buffer, static_cast<size_t>(len));
}

// Appends the version's element to the text, byte for byte as the XML writer writes
// it; false when a text of it needs a reference (the XML writer's way is then needed).
// A date without calendar form, or an entry that cannot be written, throws. `date` is
// room for the date's text.
bool appendEntryText(std::string& text, int32_t id, const VersionEntry& e, std::string& date) {
  if (!writesAsItIs(e.postfix) || !writesAsItIs(e.algorithm)) return false;
  text += "<version id=\"";
  appendNumber(text, id);
  text += '"';
  if (e.reference != kNoReference) {
    text += " ref=\"";
    appendNumber(text, e.reference);
    text += '"';
  }
  // The identifier's exact 64-bit value, as the signed number that the reader takes.
  if (e.uid != 0) {
    text += " uid=\"";
    appendNumber(text, static_cast<int64_t>(e.uid));
    text += '"';
  }
  if (e.date != 0) {
    if (!gbFormatIndexDate(e.date, date))
      gvThrowComError(E_INVALIDARG, "The date of version " + std::to_string(id) + " has no calendar form.");
    if (!writesAsItIs(date)) return false;
    text += " date=\"";
    text += date;
    text += '"';
  }
  requireWritable(id, e);
  if (e.status == kVersionArchived) text += " status=\"archived\"";
  if (e.compression != kCompressionNone || !e.postfix.empty()) {
    text += "><compression algo=\"";
    text += compressionAlgo(e);
    text += "\" postfix=\"";
    text += e.postfix;
    text += '"';
    if (e.size != 0) {
      text += " size=\"";
      appendNumber(text, static_cast<int64_t>(e.size));
      text += '"';
    }
    text += "/></version>";
  } else {
    text += "/>";
  }
  return true;
}

}  // namespace

bool VersionIndex::mbEntryText(int32_t version, std::string& text) const {
  text.clear();
  const VersionEntry* e = find(version);
  if (!e || e->mbIsBlank()) return false;
  try {
    std::string date;
    if (!appendEntryText(text, version, *e, date)) return false;
  } catch (const std::bad_alloc&) {
    plat::throwComError(E_OUTOFMEMORY);
  }
  return true;
}

std::string VersionIndex::mzToXml(int32_t major, int32_t minor) const {
  // The index of a long history is rewritten by every put: its version elements are
  // written straight into the text, byte for byte as the XML writer writes them
  // (mzToXmlByDom, which the tests hold this to). A text that needs a reference goes
  // through the XML writer.
  if (!writesAsItIs(fileName_)) return mzToXmlByDom(major, minor);
  for (const auto& [id, e] : *versions_)
    if (!writesAsItIs(e.postfix) || !writesAsItIs(e.algorithm)) return mzToXmlByDom(major, minor);
  VersionIndex head;
  head.fileName_ = fileName_;
  std::string text = head.mzToXmlByDom(major, minor);
  static const std::string kEnd = "</index>";
  if (text.size() < kEnd.size() || text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
    return mzToXmlByDom(major, minor);
  text.resize(text.size() - kEnd.size());
  try {
    text.reserve(text.size() + versions_->size() * 96 + kEnd.size());
    std::string date;
    for (const auto& [id, e] : *versions_) {
      if (e.mbIsBlank()) continue;
      if (!appendEntryText(text, id, e, date)) return mzToXmlByDom(major, minor);
    }
    text += kEnd;
  } catch (const std::bad_alloc&) {
    plat::throwComError(E_OUTOFMEMORY);
  }
  return text;
}

HRESULT VersionIndex::mhSave(const std::string& path, int32_t major, int32_t minor) const {
  std::string text = mzToXml(major, minor);
  int err = plat::writeFileAtomic(path, text, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure);
  if (err != 0) gvThrowComError(plat::hresultFromErrno(err), "Could not write contents file " + path);
  return S_OK;
}

HRESULT VersionIndex::mhSaveAs(const std::string& path, int32_t major, int32_t minor) const {
  return mhSave(path, major, minor);
}

HRESULT VersionIndex::mhSaveCurrent(const std::string& path) const {
  return mhSave(path, kIndexFormatMajor, kIndexFormatMinor);
}

void VersionIndex::mvReset() {
  fileName_.clear();
  formatMajor_ = kIndexFormatMajor;
  formatMinor_ = kIndexFormatMinor;
}

// ---------------------------------------------------------------------------
// VersionIndex: names

std::string VersionIndex::mzGetExtension() const {
  size_t dot = std::string::npos;
  for (size_t i = 0; i < fileName_.size(); ++i) {
    char c = fileName_[i];
    if (c == '.')
      dot = i;
    else if (c == ' ' || c == '\\')
      dot = std::string::npos;
  }
  return dot == std::string::npos ? std::string() : fileName_.substr(dot + 1);
}

std::string VersionIndex::mzGetVersionFileName(const std::string& folder, int32_t version) const {
  if (version < 0) gvThrowComError(E_INVALIDARG, "Version numbers are not negative.");
  std::string extension = mzGetExtension();
  if (!isSafeNamePart(extension))
    gvThrowComError(E_INVALIDARG, "The extension of the file name cannot be part of a version file name.");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(version));
  std::string name = std::string(hex) + "." + extension;
  if (const VersionEntry* e = find(version); e && !e->postfix.empty()) {
    if (!isSafeNamePart(e->postfix))
      gvThrowComError(E_INVALIDARG,
                      "The postfix of version " + std::to_string(version) + " cannot be part of a version file name.");
    name += "." + e->postfix;
  }
  if (name.size() > kMaxFileNameBytes) gvThrowComError(E_KESH_PATH_TOO_LONG, "The version file name is too long.");
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  if (path.size() > kMaxPathBytes) gvThrowComError(E_KESH_PATH_TOO_LONG, "The version file path is too long.");
  return path;
}

// ---------------------------------------------------------------------------
// VersionIndex: queries

const VersionEntry* VersionIndex::find(int32_t version) const {
  auto it = versions_->find(version);
  return it == versions_->end() ? nullptr : &it->second;
}

VersionIndex::VersionMap& VersionIndex::versions() {
  if (versions_.use_count() > 1) versions_ = std::make_shared<VersionMap>(*versions_);
  return *versions_;
}

VersionEntry& VersionIndex::entry(int32_t version) { return versions()[version]; }

VersionEntry VersionIndex::moGetEntry(int32_t version) const {
  const VersionEntry* e = find(version);
  return e ? *e : VersionEntry();
}

int32_t VersionIndex::mlGetHeadVersion() const { return versions_->empty() ? 0 : versions_->rbegin()->first; }

int32_t VersionIndex::mlGetStatus(int32_t version) const {
  const VersionEntry* e = find(version);
  return e ? e->status : kVersionInFolder;
}

bool VersionIndex::mbIsArchived(int32_t version) const { return mlGetStatus(version) == kVersionArchived; }

int32_t VersionIndex::mlResolveRef(int32_t version) const {
  const VersionEntry* e = find(version);
  return e && e->reference != kNoReference ? e->reference : version;
}

int32_t VersionIndex::mlGetCompression(int32_t version) const {
  const VersionEntry* e = find(version);
  return e ? e->compression : kCompressionNone;
}

uint64_t VersionIndex::mullGetSize(int32_t version) const {
  const VersionEntry* e = find(version);
  return e ? e->size : 0;
}

DATE VersionIndex::mdGetDate(int32_t version) const {
  const VersionEntry* e = find(version);
  return e ? e->date : 0;
}

uint64_t VersionIndex::mullGetUid(int32_t version) const {
  const VersionEntry* e = find(version);
  return e ? e->uid : 0;
}

int32_t VersionIndex::mlFindVersionByDate(DATE date) const {
  for (const auto& [id, e] : *versions_)
    if (e.date == date) return id;
  return 0;
}

void VersionIndex::mvGetReferrers(int32_t version, std::vector<int32_t>& referrers) const {
  for (const auto& [id, e] : *versions_)
    if (e.reference == version && id != version) referrers.push_back(id);
}

bool VersionIndex::mbIsZipped(int32_t version) const {
  const VersionEntry* e = find(version);
  return e && e->status != kVersionArchived && e->compression == kCompressionZlib && e->reference == kNoReference;
}

bool VersionIndex::mbCanCompress(int32_t version, int32_t headVersion) const {
  const VersionEntry* e = find(version);
  return e && version != headVersion && version != mlResolveRef(headVersion) && e->status != kVersionArchived &&
         e->compression == kCompressionNone && e->reference == kNoReference;
}

// ---------------------------------------------------------------------------
// VersionIndex: edits

void VersionIndex::mvAddVersion(int32_t version, uint64_t uid, DATE date) {
  VersionEntry& e = entry(version);
  e.status = kVersionInFolder;
  e.reference = kNoReference;
  e.compression = kCompressionNone;
  e.postfix.clear();
  e.size = 0;
  e.uid = uid;
  e.date = date;
}

void VersionIndex::mvAddRef(int32_t version, int32_t target) {
  int32_t holder = mlResolveRef(target);
  // A version that referred to its own data would no longer count as holding it.
  if (holder == version) gvThrowComError(E_INVALIDARG, "A version cannot refer to its own data.");
  entry(version).reference = holder;
}

void VersionIndex::mvClearRef(int32_t version) {
  auto it = versions().find(version);
  if (it == versions_->end()) return;
  it->second.reference = kNoReference;
  if (it->second.mbIsBlank()) versions_->erase(it);
}

void VersionIndex::mvCopyVersion(int32_t source, int32_t target) {
  const VersionEntry* from = find(source);
  if (!from) return;
  VersionEntry copy = *from;
  VersionEntry& to = entry(target);
  copy.date = to.date;
  copy.uid = to.uid;
  to = std::move(copy);
}

void VersionIndex::mvRemoveVersion(int32_t version) { versions().erase(version); }

void VersionIndex::mvSetStatus(int32_t version, int32_t status) {
  VersionEntry& e = entry(version);
  e.status = status;
  if (status == kVersionArchived) {
    e.reference = kNoReference;
    e.compression = kCompressionNone;
    e.postfix.clear();
    e.size = 0;
  }
}

void VersionIndex::mvSetCompression(int32_t version, int32_t compression, const std::string& postfix, uint64_t size) {
  VersionEntry& e = entry(version);
  e.compression = compression;
  e.postfix = postfix;
  e.size = size;
}

void VersionIndex::mvSetDate(int32_t version, DATE date) { entry(version).date = date; }

void VersionIndex::mvSetValue(int32_t version, uint64_t uid) { entry(version).uid = uid; }

bool VersionIndex::mbMoveDataToReferrer(int32_t version, int32_t& newHolder) {
  std::vector<int32_t> referrers;
  mvGetReferrers(version, referrers);
  if (referrers.empty()) return false;
  int32_t holder = referrers.front();
  mvCopyVersion(version, holder);
  mvClearRef(holder);
  for (size_t i = 1; i < referrers.size(); ++i) mvAddRef(referrers[i], holder);
  newHolder = holder;
  return true;
}

bool VersionIndex::mbShiftDates(int32_t version, std::vector<std::pair<DATE, DATE>>& shifted) {
  std::vector<int32_t> versions{version};
  mvGetReferrers(version, versions);
  // Every new date is worked out before any is stored, so a failure changes nothing.
  std::vector<std::pair<int32_t, std::pair<DATE, DATE>>> moves;
  for (int32_t v : versions) {
    DATE old = mdGetDate(v);
    if (old == 0) continue;
    DATE later = 0;
    if (!gbAddTwoSeconds(old, later))
      gvThrowComError(E_INVALIDARG, "The date of version " + std::to_string(v) + " cannot be moved.");
    moves.push_back({v, {old, later}});
  }
  for (const auto& [v, dates] : moves) {
    mvSetDate(v, dates.second);
    shifted.push_back(dates);
  }
  return !shifted.empty();
}
