#include "Sievegate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "ErrorTexts.h"
#include "GzipExpander.h"
#include "platform/ResultCodes.h"

namespace sievegate {

namespace {

std::atomic<uint64_t> g_maxExpandedBytes{Limits{}.maxExpandedBytes};
std::atomic<int> g_maxNesting{Limits{}.maxNesting};
// How many gzip filters are loading on this thread, one inside the other.
thread_local int t_nesting = 0;
// Temporary names tried before giving up: the folder is this account's own, so a long
// run of taken names means something else fills it.
constexpr unsigned kMaxTemporaryNames = 10000;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool isPrivateFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void setDescription(const std::string& description) {
  plat::ComPtr<IErrorInfo> info = gpoMakeErrorInfo(description);
  SetErrorInfo(0, info.get());
}

}  // namespace

Limits limits() { return Limits{g_maxExpandedBytes.load(), g_maxNesting.load()}; }

void setLimits(const Limits& l) {
  g_maxExpandedBytes = l.maxExpandedBytes;
  g_maxNesting = l.maxNesting;
}

std::string privateTempFolder() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  const std::string folder = (base / ("VelloranGZ-" + std::to_string(::geteuid()))).string();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !isPrivateFolder(st)) return {};
  return folder;
}

}  // namespace sievegate

CSievegate::~CSievegate() { cleanUp(); }

HRESULT CSievegate::QueryInterface(REFIID iid, void** out) {
  if (iid == IID_OF(IPropertyStorage) || iid == IID_OF(IPropertySetStorage)) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!inner_) return E_NOINTERFACE;
    return inner_->QueryInterface(iid, out);
  }
  return ComObject::QueryInterface(iid, out);
}

HRESULT CSievegate::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_Sievegate;
  return S_OK;
}

HRESULT CSievegate::GetCurFile(std::string& fileName) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (loadedName_.empty()) return E_FAIL;
  fileName = loadedName_;
  return S_OK;
}

std::string CSievegate::temporaryName() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return tempName_;
}

void CSievegate::cleanUp() {
  inner_.reset();
  if (!tempName_.empty()) ::unlink(tempName_.c_str());
  tempName_.clear();
  loadedName_.clear();
}

HRESULT CSievegate::Load(const std::string& fileName, DWORD) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  cleanUp();
  loadedName_ = fileName;
  std::string description = "Failed to open file " + fileName + ".";
  HRESULT hr = S_OK;
  try {
    hr = loadLocked(fileName, description);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    cleanUp();
    if (!description.empty()) sievegate::setDescription(description);
  }
  return hr;
}

// On failure `description` is the text to leave on the thread, or empty when the
// inner filter's own error information is already there.
HRESULT CSievegate::loadLocked(const std::string& path, std::string& description) {
  using sievegate::FileDescriptor;
  const sievegate::Limits limits = sievegate::limits();
  if (sievegate::t_nesting + 1 > limits.maxNesting) return FILTER_E_TOO_BIG;

  // Not a link target's surprise: only a regular file is read, and opening never waits.
  FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FILTER_E_ACCESS;

  // The type of what the file holds: the extension before its own (".txt" of
  // "report.txt.gz", and of ".txt.gz", whose name starts with it), found as LoadIFilter
  // finds a type, so that the copy is served by the filter the unpacked file would get.
  const std::string innerExtension =
      plat::filterExtensionOf(path.substr(0, path.size() - plat::filterExtensionOf(path).size()));

  const std::string folder = sievegate::privateTempFolder();
  if (folder.empty()) return FILTER_E_ACCESS;
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !sievegate::isPrivateFolder(st)) return FILTER_E_ACCESS;

  FileDescriptor out;
  for (unsigned n = 0;; ++n) {
    if (n == sievegate::kMaxTemporaryNames) return FILTER_E_ACCESS;
    const std::string name = "VelloranGZTmp" + std::to_string(n) + innerExtension;
    const int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.reset(fd);
      tempName_ = folder + "/" + name;
      break;
    }
    if (errno != EEXIST) return FILTER_E_ACCESS;
  }

  HRESULT hr = sievegate::expandGzip(in.get(), out.get(), limits.maxExpandedBytes);
  if (FAILED(hr)) return hr;
  in.reset();
  out.reset();

  plat::ComPtr<IUnknown> unknown;
  SetErrorInfo(0, nullptr);  // what is left afterwards comes from the inner filter
  ++sievegate::t_nesting;
  hr = LoadIFilter(tempName_, nullptr, unknown.putVoid());
  --sievegate::t_nesting;
  if (FAILED(hr)) {
    plat::ComPtr<IErrorInfo> left;
    if (GetErrorInfo(0, left.put()) == S_OK && left) {
      SetErrorInfo(0, left.get());
      description.clear();
    } else if (hr == REGDB_E_CLASSNOTREG) {
      // The file opened and unpacked; what is missing is a filter for what it holds.
      description = "Cannot give the text of " + path + ": " + plat::noFilterRegisteredText(innerExtension) + ".";
    }
    return hr;
  }
  if (FAILED(unknown.queryInterface(inner_)) || !inner_) return FILTER_E_UNKNOWNFORMAT;
  return S_OK;
}

HRESULT CSievegate::Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes, ULONG* pFlags) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!inner_) return FILTER_E_ACCESS;
  return inner_->Init(grfFlags, cAttributes, aAttributes, pFlags);
}

HRESULT CSievegate::GetChunk(STAT_CHUNK* pStat) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!inner_) return FILTER_E_ACCESS;
  return inner_->GetChunk(pStat);
}

HRESULT CSievegate::GetText(ULONG* pcchBuffer, char* buffer) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!inner_) return FILTER_E_ACCESS;
  return inner_->GetText(pcchBuffer, buffer);
}

HRESULT CSievegate::GetValue(PROPVARIANT** ppPropValue) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!inner_) return FILTER_E_ACCESS;
  return inner_->GetValue(ppPropValue);
}

HRESULT CSievegate::BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!inner_) return FILTER_E_ACCESS;
  const FILTERREGION copy = origPos;
  return inner_->BindRegion(copy, riid, ppunk);
}
