#include "platform/SecretStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

// A sealed entry on disk:
//
//   offset  size  field
//   0       4     magic "CVSS"
//   4       1     format version (1)
//   5       12    nonce, random for every write
//   17      n     AES-256-GCM ciphertext of the value (n = value length)
//   17+n    16    GCM tag
//
// The additional authenticated data is the 5 header bytes followed by the lower-case
// secret name, so an entry copied or renamed to another name does not open, and the
// version byte cannot be changed without the tag noticing.
//
// The machine key is a file of exactly 32 random bytes.

namespace plat {

namespace {

constexpr char kMagic[4] = {'C', 'V', 'S', 'S'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = sizeof kMagic + 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
// LSA private data is a counted UTF-16 string with a 16-bit byte length.
constexpr size_t kMaxValueSize = 65535;
constexpr size_t kMaxEntrySize = kHeaderSize + kNonceSize + kMaxValueSize + kTagSize;

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
constexpr HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

// Serialises key creation and entry writes of this process (the temporary file of an
// atomic write is named after the process).
std::mutex g_writeMutex;
// setSecretWriteFault: the errno every entry write fails with while not 0.
std::atomic<int> g_writeFault{0};

// The 32-byte machine key; wiped when it goes out of scope.
struct MachineKey {
  std::array<uint8_t, kKeySize> bytes{};
  MachineKey() = default;
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  ~MachineKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

HRESULT fromErrno(int err) { return hresultFromErrno(err); }

std::string machineKeyPath() {
  const char* env = std::getenv("CORVANE_MACHINE_KEY");
  if (env && *env) return env;
  return stateRoot() + "/machine.key";
}

std::string secretsDir() { return stateRoot() + "/" + kStateSecretsFolder; }

// Loads the machine key. A missing file gives the errno-based code (ERROR_FILE_NOT_FOUND);
// a file that is not exactly a key gives ERROR_INVALID_DATA.
HRESULT loadKey(const std::string& path, MachineKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kInvalidData;
  }
  std::string bytes;
  int err = readAll(fd, bytes, kKeySize);
  ::close(fd);
  HRESULT hr = S_OK;
  if (err == EFBIG)
    hr = kInvalidData;
  else if (err != 0)
    hr = fromErrno(err);
  else if (bytes.size() != kKeySize)
    hr = kInvalidData;
  else
    std::memcpy(key.bytes.data(), bytes.data(), kKeySize);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return hr;
}

// Makes a new machine key at `path` unless another process was quicker, in which case
// that one is loaded. The key is written to a private temporary file and linked into
// place, so nobody ever reads a partly written key. Called with g_writeMutex held.
HRESULT createKey(const std::string& path, MachineKey& key) {
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) return HRESULT_FROM_WIN32(ERROR_INTERNAL_ERROR);
  std::string tmp = path + ".new." + std::to_string(::getpid());
  ::unlink(tmp.c_str());  // left over from a crashed process with our pid
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fromErrno(errno);
  int err = writeAll(fd, key.bytes.data(), kKeySize);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = giveToStateRootOwner(tmp);
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return loadKey(path, key);
  if (err != 0) return fromErrno(err);
  syncParent(path);
  return S_OK;
}

// Creates "<root>/secrets" (0700), or tightens its mode when it exists with another one.
HRESULT ensureSecretsDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fromErrno(errno);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fromErrno(errno);
    if (::lstat(dir.c_str(), &st) != 0) return fromErrno(errno);
  }
  if (!S_ISDIR(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fromErrno(errno);
  if (const int err = giveToStateRootOwner(dir)) return fromErrno(err);
  return S_OK;
}

std::string additionalData(const std::string& fileName) {
  std::string aad(kMagic, sizeof kMagic);
  aad.push_back(static_cast<char>(kVersion));
  aad += fileName;
  return aad;
}

HRESULT seal(const MachineKey& key, const std::string& fileName, const std::vector<uint8_t>& value, std::string& out) {
  uint8_t nonce[kNonceSize];
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return HRESULT_FROM_WIN32(ERROR_INTERNAL_ERROR);
  const std::string aad = additionalData(fileName);

  out.assign(kHeaderSize + kNonceSize + value.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, aad.data(), kHeaderSize);
  std::memcpy(p + kHeaderSize, nonce, kNonceSize);
  unsigned char* ct = p + kHeaderSize + kNonceSize;
  unsigned char* tag = ct + value.size();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  if (ok && !value.empty())
    ok = EVP_EncryptUpdate(ctx.get(), ct, &len, value.data(), static_cast<int>(value.size())) == 1 &&
         static_cast<size_t>(len) == value.size();
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct + value.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) {
    out.clear();
    return HRESULT_FROM_WIN32(ERROR_INTERNAL_ERROR);
  }
  return S_OK;
}

HRESULT unseal(const MachineKey& key, const std::string& fileName, const std::string& entry,
               std::vector<uint8_t>& value) {
  if (entry.size() < kHeaderSize + kNonceSize + kTagSize || entry.size() > kMaxEntrySize) return kInvalidData;
  if (std::memcmp(entry.data(), kMagic, sizeof kMagic) != 0 || static_cast<uint8_t>(entry[4]) != kVersion)
    return kInvalidData;
  const std::string aad = additionalData(fileName);
  const auto* p = reinterpret_cast<const unsigned char*>(entry.data());
  const unsigned char* nonce = p + kHeaderSize;
  const unsigned char* ct = nonce + kNonceSize;
  const size_t ctLen = entry.size() - kHeaderSize - kNonceSize - kTagSize;
  unsigned char tag[kTagSize];
  std::memcpy(tag, ct + ctLen, kTagSize);

  std::vector<uint8_t> plain(ctLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  if (ok && ctLen > 0)
    ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(ctLen)) == 1 &&
         static_cast<size_t>(len) == ctLen;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain.data() + ctLen, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return kInvalidData;
  }
  if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  value = std::move(plain);
  return S_OK;
}

// Reads a sealed entry without following a symbolic link in its place.
HRESULT readEntry(const std::string& path, std::string& entry) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ELOOP ? kInvalidData : fromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kInvalidData;
  }
  int err = readAll(fd, entry, kMaxEntrySize);
  ::close(fd);
  if (err == EFBIG) return kInvalidData;
  return err == 0 ? S_OK : fromErrno(err);
}

}  // namespace

bool isSecretName(const std::string& name) {
  if (name.size() != 36) return false;
  // A GUID text (8-4-4-4-12), or one read backwards (12-4-4-4-8): the name of a vault's type.
  const bool forward = name[8] == '-';
  const size_t dashes[2][4] = {{8, 13, 18, 23}, {12, 17, 22, 27}};
  const size_t* at = dashes[forward ? 0 : 1];
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i == at[0] || i == at[1] || i == at[2] || i == at[3]) {
      if (c != '-') return false;
    } else if (hexDigitValue(c) < 0) {
      return false;
    }
  }
  return true;
}

namespace {
std::mutex g_routeMutex;
SecretRoute g_route;

SecretRoute currentRoute() {
  std::lock_guard<std::mutex> lock(g_routeMutex);
  return g_route;
}
}  // namespace

void setSecretWriteFault(int err) { g_writeFault.store(err); }

void setSecretRoute(SecretRoute route) {
  std::lock_guard<std::mutex> lock(g_routeMutex);
  g_route = std::move(route);
}

HRESULT secretStore(const std::string& name, const std::vector<uint8_t>& value) {
  if (!isSecretName(name)) return kInvalidName;
  if (value.size() > kMaxValueSize) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  if (const SecretRoute route = currentRoute(); route.store) return route.store(name, value);
  const std::string fileName = asciiLower(name);
  const std::string dir = secretsDir();

  std::lock_guard<std::mutex> lock(g_writeMutex);
  HRESULT hr = ensureSecretsDir(dir);
  if (FAILED(hr)) return hr;

  MachineKey key;
  const std::string keyPath = machineKeyPath();
  hr = loadKey(keyPath, key);
  if (hr == kNotFound) hr = createKey(keyPath, key);
  if (FAILED(hr)) return hr;

  std::string sealed;
  hr = seal(key, fileName, value, sealed);
  if (FAILED(hr)) return hr;
  int err = g_writeFault.load();
  if (err == 0)
    err = writeFileAtomic(dir + "/" + fileName, sealed, 0600, kTempBesideTarget, FolderSync::kIgnoreFailure);
  if (err == 0) err = giveToStateRootOwner(dir + "/" + fileName);
  return err == 0 ? S_OK : fromErrno(err);
}

namespace {
// The count of countSecretReadsForTests: looked at under the lock only while on.
std::atomic<bool> g_counting{false};
std::mutex g_countMutex;
std::string g_countedName;
std::atomic<uint64_t> g_reads{0};

void countRead(const std::string& fileName) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_countMutex);
  if (fileName == g_countedName) ++g_reads;
}

// Folds one file's identity and change time into `h` (FNV-1a over the fields); a file
// that is not there folds a mark of its own. False when it cannot be looked at.
bool foldFileStamp(const std::string& path, uint64_t& h) {
  struct stat st {};
  uint64_t fields[5] = {};
  if (::lstat(path.c_str(), &st) == 0) {
    fields[0] = static_cast<uint64_t>(st.st_dev);
    fields[1] = static_cast<uint64_t>(st.st_ino);
    fields[2] = static_cast<uint64_t>(st.st_size);
    fields[3] = static_cast<uint64_t>(st.st_ctim.tv_sec);
    fields[4] = static_cast<uint64_t>(st.st_ctim.tv_nsec) ^ static_cast<uint64_t>(st.st_mtim.tv_nsec) << 32;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    fields[0] = ~0ull;
  } else {
    return false;
  }
  for (uint64_t field : fields)
    for (int i = 0; i < 8; ++i) {
      h ^= (field >> (8 * i)) & 0xff;
      h *= 0x100000001b3ull;
    }
  return true;
}
}  // namespace

uint64_t secretVersion(const std::string& name) {
  if (!isSecretName(name)) return 0;
  uint64_t h = 0xcbf29ce484222325ull;
  if (!foldFileStamp(secretsDir() + "/" + asciiLower(name), h) || !foldFileStamp(machineKeyPath(), h)) return 0;
  return h == 0 ? 1 : h;
}

void countSecretReadsForTests(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_countMutex);
  g_countedName = asciiLower(name);
  g_reads = 0;
  g_counting = !name.empty();
}

uint64_t secretReadsForTests() { return g_reads.load(); }

HRESULT secretRetrieve(const std::string& name, std::vector<uint8_t>& value) {
  if (!isSecretName(name)) return kInvalidName;
  const std::string fileName = asciiLower(name);
  countRead(fileName);
  std::string entry;
  HRESULT hr = readEntry(secretsDir() + "/" + fileName, entry);
  if (FAILED(hr)) return hr;

  MachineKey key;
  hr = loadKey(machineKeyPath(), key);
  // Entries exist but the key that sealed them is gone: they cannot be opened.
  if (hr == kNotFound) return kInvalidData;
  if (FAILED(hr)) return hr;
  return unseal(key, fileName, entry, value);
}

HRESULT secretMatches(const std::string& name, const std::vector<uint8_t>& value) {
  if (!isSecretName(name)) return kInvalidName;
  if (const SecretRoute route = currentRoute(); route.matches) return route.matches(name, value);
  std::vector<uint8_t> stored;
  HRESULT hr = secretRetrieve(name, stored);
  if (FAILED(hr)) return hr;
  const bool same = stored.size() == value.size() && CRYPTO_memcmp(stored.data(), value.data(), value.size()) == 0;
  wipeSecret(stored);
  return same ? S_OK : S_FALSE;
}

namespace {
// The temporary file of a write of an entry: "<name>.tmp." and the six characters of
// mkostemp.
bool isTemporaryName(const std::string& fileName) {
  constexpr size_t kStem = 36, kMark = 5, kUnique = 6;
  return fileName.size() == kStem + kMark + kUnique && isSecretName(fileName.substr(0, kStem)) &&
         fileName.compare(kStem, kMark, ".tmp.") == 0 && fileName.find('/') == std::string::npos;
}
}  // namespace

HRESULT secretList(std::vector<SecretStoreFile>& files) {
  files.clear();
  const std::string dir = stateRoot() + "/" + kStateSecretsFolder;
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return errno == ENOENT ? S_OK : fromErrno(errno);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    const bool temporary = isTemporaryName(name);
    if (!temporary && !(isSecretName(name) && asciiLower(name) == name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({name, static_cast<int64_t>(st.st_mtime), temporary});
  }
  ::closedir(folder);
  return S_OK;
}

HRESULT secretRemoveTemporary(const std::string& fileName) {
  if (!isTemporaryName(fileName)) return kInvalidName;
  const std::string dir = stateRoot() + "/" + kStateSecretsFolder;
  std::lock_guard<std::mutex> lock(g_writeMutex);
  if (::unlink((dir + "/" + fileName).c_str()) != 0) return fromErrno(errno);
  syncDirectory(dir);
  return S_OK;
}

HRESULT secretRemove(const std::string& name) {
  if (!isSecretName(name)) return kInvalidName;
  if (const SecretRoute route = currentRoute(); route.remove) return route.remove(name);
  const std::string dir = secretsDir();
  std::lock_guard<std::mutex> lock(g_writeMutex);
  if (::unlink((dir + "/" + asciiLower(name)).c_str()) != 0) return fromErrno(errno);
  syncDirectory(dir);
  return S_OK;
}

}  // namespace plat
