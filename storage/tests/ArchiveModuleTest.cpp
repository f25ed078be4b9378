// The archive storage server as its callers meet it: libCorvaneModule.so registered
// with the real cvregsvr, classes created through CoCreateInstance (dlopen), and the
// IArchive call sequences on real document folders.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <iostream>

#include <fstream>

#include <limits.h>
#include <stdlib.h>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Archive.h"
#include "ArchiveFileBackup.h"
#include "ArchiveTestSupport.h"
#include "IArchive.h"
#include "SimpleArchive.h"
#include "ThumbnailArchive.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempStateRoot.h"

namespace fs = std::filesystem;
using archtest::readWhole;
using plat::ComPtr;

namespace {

// CV_BIN_DIR is a macro set by the build. The cvregsvr tool and the module are both looked up in
// that one directory, so the two must be built into the same place.
const std::string kBinDir = CV_BIN_DIR;
const std::string kModule = kBinDir + "/libCorvaneModule.so";

// Three distinct days whose fractions .25, .5 and .75 are exact in binary. A date that passes
// through the store can therefore be matched bit for bit, which the thumbnail names rely on.
constexpr DATE kDate1 = 45000.25;
constexpr DATE kDate2 = 45001.5;
constexpr DATE kDate3 = 45002.75;

// Fixture for tests that go through registration. SetUp gives the test a private state root and
// registers the module into it, create() then finds the class by its CLSID, and TearDown drops the
// library and the state again. The documents live in docs_, a directory apart from that root.
class ArchiveModuleTest : public ::testing::Test {
 protected:
  // The registry is reset before the new root exists, so nothing from an earlier test carries
  // over. The assertions are fatal: if registration fails, the test body does not run.
  void SetUp() override {
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    ASSERT_FALSE(root_->path().empty());
    ASSERT_EQ(regsvr(""), 0);
  }

  // Unused libraries go first, then the registry state, and the root directory last, so that it
  // still exists while the other two steps run.
  void TearDown() override {
    plat::freeUnusedLibraries();
    plat::resetRegistryForTests();
    root_.reset();
  }

  // Runs cvregsvr as a separate process and returns its exit status, the sole sign of failure
  // since its output is discarded. The --root argument makes it write to the registry that this
  // process reads. Paths are quoted for the shell but flags go in as they are, so pass plain
  // options such as "-u".
  int regsvr(const std::string& flags) {
    return archtest::run(archtest::quoted(kBinDir + "/cvregsvr") + " " + flags + " --root " +
                         archtest::quoted(root_->path()) + " " + archtest::quoted(kModule) + " >/dev/null 2>&1");
  }

  ComPtr<IArchive> create() {
    ComPtr<IArchive> a;
    // A fatal assertion needs a function returning void, so a failed creation is recorded here and
    // the pointer is returned all the same. A caller about to use it should test it first.
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, a), S_OK);
    return a;
  }

  std::string docPath(const std::string& last) const { return docs_.path() + "/" + last; }
  // Gives the folder of a document: its identifier as eight lower-case hex digits, padded with
  // zeros. For example 0xABCD becomes "0000abcd". Eight digits hold any uint32_t, so the 16-byte
  // buffer has room to spare.
  std::string folder(uint32_t id) const {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", id);
    return docs_.path() + "/" + name;
  }

  // Reads a whole version through GetFile + Read into a file.
  std::string readVersion(IArchive* a, const std::string& path, int32_t version, HRESULT* result = nullptr) {
    // The size starts at -1, a value no real file has, so a GetFile that succeeds without setting
    // it fails the size comparison below. On refusal the operation is abandoned, leaving the
    // object free for the caller's next step, and the caller gets the code through result.
    int64_t size = -1;
    HRESULT hr = a->GetFile(path, version, 0, &size);
    if (result) *result = hr;
    if (FAILED(hr)) {
      a->AbandonOperation();
      return {};
    }
    std::string out = docs_.path() + "/read.out";
    // Read takes this descriptor over, closes it and sets the variable to -1, which is why there
    // is no close here. The scratch file sits beside the document folders and is removed before
    // returning.
    int64_t fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    hr = a->Read(&fd);
    EXPECT_EQ(fd, -1);
    if (result) *result = hr;
    EXPECT_EQ(a->CloseOperation(), S_OK);
    std::string data = readWhole(out);
    EXPECT_EQ(static_cast<int64_t>(data.size()), size);
    fs::remove(out);
    return data;
  }

  // A new version through PutFile + Write.
  HRESULT putVersion(IArchive* a, const std::string& path, int32_t head, const std::string& data, DATE date) {
    // The parameter head is the number of the newest version as the caller knows it, and the new
    // version follows it: with head 1 the data becomes version 2. Nothing is committed until
    // CloseOperation. Write consumes the descriptor even when it fails, after which the operation
    // has to be abandoned.
    HRESULT hr = a->PutFile(path, head, 0, date);
    if (FAILED(hr)) return hr;
    int64_t fd = archtest::sourceFd(docs_.path(), data);
    hr = a->Write(&fd);
    EXPECT_EQ(fd, -1);
    if (FAILED(hr)) {
      a->AbandonOperation();
      return hr;
    }
    return a->CloseOperation();
  }

  int32_t head(IArchive* a, const std::string& path) {
    // Starts at -1 because 0 is a real answer, meaning no such document. An output left untouched
    // cannot be mistaken for it.
    int32_t h = -1;
    EXPECT_EQ(a->GetHeadRevision(path, &h), S_OK);
    return h;
  }

  std::unique_ptr<plat::testing::TempStateRoot> root_;
  archtest::TempDir docs_;
};

TEST_F(ArchiveModuleTest, RegistrationWritesTheFourClasses) {
  char resolved[PATH_MAX];
  // The registry is expected to hold the module's resolved path. A symbolic link or ".." in the
  // build directory would make a comparison with kModule itself fail.
  ASSERT_NE(::realpath(kModule.c_str(), resolved), nullptr);
  struct Expected {
    CLSID clsid;
    std::string description, progId;
  };
  const Expected classes[] = {
      {CLSID_Archive, "Archive Class", "CorvaneModule.Archive"},
      {CLSID_SimpleArchive, "SimpleArchive Class", "CorvaneModule.SimpleArchive"},
      {CLSID_ThumbnailArchive, "ThumbnailArchive Class", "CorvaneModule.ThumbnailArchive"},
      {CLSID_ArchiveFileBackup, "ArchiveFileBackup Class", "CorvaneModule.ArchiveFileBackup"},
  };
  // Checks the links between the keys in both directions. The CLSID key names the versioned
  // ProgID, ending in ".1", and the version-independent one. CurVer leads from the second to the
  // first, and both lead back to the same CLSID. All four classes name one type library.
  for (const auto& c : classes) {
    SCOPED_TRACE(c.progId);
    const std::string key = "CLSID\\" + plat::guidToString(c.clsid);
    std::string text;
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key, "", text), ERROR_SUCCESS);
    EXPECT_EQ(text, c.description);
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "", text), ERROR_SUCCESS);
    EXPECT_EQ(text, resolved);
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel", text), ERROR_SUCCESS);
    EXPECT_EQ(text, "Apartment");
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key + "\\ProgID", "", text), ERROR_SUCCESS);
    EXPECT_EQ(text, c.progId + ".1");
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key + "\\VersionIndependentProgID", "", text), ERROR_SUCCESS);
    EXPECT_EQ(text, c.progId);
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key + "\\TypeLib", "", text), ERROR_SUCCESS);
    EXPECT_EQ(text, "{C298DC8A-14E6-4DAC-94F8-A72FF71BA17C}");
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, c.progId + "\\CurVer", "", text), ERROR_SUCCESS);
    EXPECT_EQ(text, c.progId + ".1");
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, c.progId + "\\CLSID", "", text), ERROR_SUCCESS);
    EXPECT_EQ(text, plat::guidToString(c.clsid));
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, c.progId + ".1\\CLSID", "", text), ERROR_SUCCESS);
    EXPECT_EQ(text, plat::guidToString(c.clsid));
  }

  // Every class answers IArchive and its own interface, and nothing else.
  ComPtr<IArchive> simple, thumb, backup;
  ASSERT_EQ(CoCreateInstance(CLSID_SimpleArchive, simple), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_ThumbnailArchive, thumb), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_ArchiveFileBackup, backup), S_OK);
  ComPtr<ISimpleArchive> s;
  ComPtr<IThumbnailArchive> t;
  ComPtr<IArchiveFileBackup> b;
  ComPtr<IArchive2> a2;
  EXPECT_EQ(simple.queryInterface(s), S_OK);
  EXPECT_EQ(thumb.queryInterface(t), S_OK);
  EXPECT_EQ(backup.queryInterface(b), S_OK);
  EXPECT_EQ(simple.queryInterface(a2), E_NOINTERFACE);
  EXPECT_EQ(backup.queryInterface(t), E_NOINTERFACE);

  ComPtr<IArchive> archive = create();
  ComPtr<IArchVerInfo> v0;
  ComPtr<IArchVerInfo1> v1;
  ComPtr<IArchVerInfo2> v2;
  // The same a2 that the SimpleArchive object refused above is now granted: Archive offers
  // IArchive2 and the three version information interfaces, and in turn refuses ISimpleArchive.
  EXPECT_EQ(archive.queryInterface(a2), S_OK);
  EXPECT_EQ(archive.queryInterface(v0), S_OK);
  EXPECT_EQ(archive.queryInterface(v1), S_OK);
  EXPECT_EQ(archive.queryInterface(v2), S_OK);
  EXPECT_EQ(archive.queryInterface(s), E_NOINTERFACE);
}

// A document from its first version to its removal, through the registered module.
TEST_F(ArchiveModuleTest, WholeVersionLifeCycle) {
  // The identifier is written in upper-case digits: the folder is the lower-case one.
  const std::string path = docPath("0000ABCD.txt");
  const std::string dir = folder(0xABCD);
  // The sizes cover the ends a block copy can meet. 100000 bytes are twelve blocks of 8192 and
  // 1696 bytes over, the second is exactly three blocks with no remainder, and 5000 bytes do not
  // fill one block.
  const std::string v1 = archtest::randomBytes(100000, 1);
  const std::string v2 = archtest::randomBytes(3 * 8192, 2);  // whole blocks only
  const std::string v3 = archtest::randomBytes(5000, 3);

  ComPtr<IArchive> a = create();
  ASSERT_TRUE(a);
  EXPECT_EQ(head(a.get(), path), 0);  // no such document: S_OK with 0

  // New document: the caller writes into the store's descriptor and does not close it.
  int64_t fd = -1;
  ASSERT_EQ(a->AddFile(path, static_cast<int64_t>(v1.size()), "Report.txt", kDate1, &fd), S_OK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), v1));
  // Write after AddFile is refused and leaves the caller's descriptor alone.
  int64_t other = archtest::sourceFd(docs_.path(), "x");
  const int64_t otherBefore = other;
  EXPECT_EQ(a->Write(&other), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(other, otherBefore);
  EXPECT_TRUE(archtest::fdIsOpen(static_cast<int>(other)));
  ::close(static_cast<int>(other));
  // CloseOperation is what makes the version count. Its file is then named after the version
  // number in eight digits, with the extension of the document's file name.
  ASSERT_EQ(a->CloseOperation(), S_OK);
  EXPECT_EQ(readWhole(dir + "/00000001.txt"), v1);
  EXPECT_TRUE(archtest::xmlWellFormed(dir + "/index.xml"));
  EXPECT_EQ(head(a.get(), path), 1);
  EXPECT_EQ(readVersion(a.get(), path, 1), v1);

  // Second and third versions through PutFile + Write.
  ASSERT_EQ(putVersion(a.get(), path, 1, v2, kDate2), S_OK);
  ASSERT_EQ(putVersion(a.get(), path, 2, v3, kDate3), S_OK);
  EXPECT_EQ(head(a.get(), path), 3);
  EXPECT_EQ(readVersion(a.get(), path, 2), v2);

  // ReadFile delivers the same bytes as Read.
  int64_t size = 0;
  ASSERT_EQ(a->GetFile(path, 3, 0, &size), S_OK);
  std::string viaReadFile;
  char buf[3000];
  ULONG got = 0;
  // The end of the data is S_OK with a count of 0, not an error, so the loop needs one call more
  // than the data takes. With full reads the 5000 bytes arrive as 3000, 2000 and 0.
  do {
    ASSERT_EQ(a->ReadFile(buf, sizeof buf, &got), S_OK);
    viaReadFile.append(buf, got);
  } while (got > 0);
  EXPECT_EQ(a->CloseOperation(), S_OK);
  EXPECT_EQ(viaReadFile, v3);

  // Roll back to 2: version 3 goes.
  ASSERT_EQ(a->RollbackTo(path, 2), S_OK);
  ASSERT_EQ(a->CloseOperation(), S_OK);
  EXPECT_EQ(head(a.get(), path), 2);
  EXPECT_FALSE(fs::exists(dir + "/00000003.txt"));
  EXPECT_TRUE(archtest::xmlWellFormed(dir + "/index.xml"));

  // Compress: version 1 (not the head) becomes a gzip file that gzip itself accepts.
  ASSERT_EQ(a->Compress(path), S_OK);
  const std::string gz = dir + "/00000001.txt.gz";
  ASSERT_TRUE(fs::exists(gz));
  EXPECT_FALSE(fs::exists(dir + "/00000001.txt"));
  EXPECT_EQ(archtest::run("gzip -t " + archtest::quoted(gz)), 0);
  const std::string unzipped = docs_.path() + "/zcat.out";
  EXPECT_EQ(archtest::run("zcat " + archtest::quoted(gz) + " > " + archtest::quoted(unzipped)), 0);
  EXPECT_EQ(readWhole(unzipped), v1);
  // Reading stays the same for the caller after compression. GetFile has to report the unpacked
  // size, since readVersion compares it with the 100000 bytes delivered.
  EXPECT_EQ(readVersion(a.get(), path, 1), v1);
  EXPECT_TRUE(archtest::xmlWellFormed(dir + "/index.xml"));

  // Rename: the version files take the new extension.
  ASSERT_EQ(a->RenameArchive(path, "Renamed.doc"), S_OK);
  ASSERT_EQ(a->CloseOperation(), S_OK);
  // The new extension comes from the name given to RenameArchive. The path still ends in ".txt"
  // and goes on finding the document, so the lookup rests on the number and not on the extension.
  // A compressed file keeps its ".gz" after the new extension.
  EXPECT_TRUE(fs::exists(dir + "/00000001.doc.gz"));
  EXPECT_TRUE(fs::exists(dir + "/00000002.doc"));
  EXPECT_EQ(readVersion(a.get(), path, 2), v2);
  EXPECT_EQ(readVersion(a.get(), path, 1), v1);

  // Delete: the folder goes at CloseOperation.
  ASSERT_EQ(a->Delete(path), S_OK);
  EXPECT_TRUE(fs::exists(dir));
  ASSERT_EQ(a->CloseOperation(), S_OK);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(head(a.get(), path), 0);
  HRESULT hr = S_OK;
  // Once the document is gone the two questions differ: the head revision is S_OK with 0, while
  // fetching a version is an error.
  readVersion(a.get(), path, 1, &hr);
  EXPECT_EQ(hr, E_ZLC_FILE_NOT_FOUND);

  // The module may go only when no object of it lives.
  void* module = ::dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so a non-null one shows
  // that CoCreateInstance brought it in. The handle also keeps the library mapped, and with it the
  // canUnload function pointer, until dlclose.
  ASSERT_NE(module, nullptr);
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(module, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);
  // This drops the last object of the module, since the helpers above all worked on this same one.
  // The answer must turn from S_FALSE to S_OK at once.
  a.reset();
  EXPECT_EQ(canUnload(), S_OK);
  ::dlclose(module);

  // Unregistered, the class is gone.
  ASSERT_EQ(regsvr("-u"), 0);
  // No object is alive and the handle has been given back, so the library can be let go before the
  // class is asked for again.
  plat::freeUnusedLibraries();
  ComPtr<IArchive> again;
  EXPECT_EQ(CoCreateInstance(CLSID_Archive, again), REGDB_E_CLASSNOTREG);
  std::string text;
  EXPECT_NE(plat::regGetString(HKEY_CLASSES_ROOT, "CorvaneModule.Archive", "", text), ERROR_SUCCESS);
}

// ---- the class used directly (cvstorage) ----

class ArchiveModuleDirectTest : public ::testing::Test {
 protected:
  // attach takes over the reference the new object is born with instead of adding another. With
  // one too many, a.reset() in the tests would not destroy the object, and the undoing of an open
  // operation on release could not be seen.
  static ComPtr<Archive> make() { return ComPtr<Archive>::attach(new Archive()); }
  std::string docPath(const std::string& last) const { return docs_.path() + "/" + last; }
  std::string folder(uint32_t id) const {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", id);
    return docs_.path() + "/" + name;
  }
  // A document with one version holding `data`.
  void addDocument(const std::string& path, const std::string& data, const std::string& name = "a.bin") {
    // Uses an object of its own, released on return, so the test starts with no operation open.
    // The size is given as 0 whatever the data, and the bytes written are what counts. With the
    // default name the version files end in ".bin", whatever extension the path has. A fatal
    // assertion here leaves this helper, not the test.
    auto a = make();
    int64_t fd = -1;
    ASSERT_EQ(a->AddFile(path, 0, name, kDate1, &fd), S_OK);
    ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), data));
    ASSERT_EQ(a->CloseOperation(), S_OK);
  }
  std::string readVersion(const std::string& path, int32_t version) {
    auto a = make();
    int64_t size = -1;
    // A version that cannot be opened gives a marker text that none of the tests store as content,
    // so a comparison fails with a readable message instead of matching an empty file.
    if (a->GetFile(path, version, 0, &size) != S_OK) return "<missing>";
    std::string data(static_cast<size_t>(size), '\0');
    ULONG got = 0;
    size_t at = 0;
    // Asks for the bytes still due and moves on by what arrived. The test for got > 0 ends the
    // loop if the data stops early. The result is then shorter than the reported size, which the
    // caller's comparison shows.
    while (at < data.size() && a->ReadFile(data.data() + at, static_cast<ULONG>(data.size() - at), &got) == S_OK &&
           got > 0)
      at += got;
    a->CloseOperation();
    return data.substr(0, at);
  }
  // Writes a bulk replacement file through ReplaceArchive.
  HRESULT bulkReplace(const std::string& path, uint32_t count, uint32_t first, uint32_t last,
                      const std::vector<std::pair<uint32_t, std::string>>& records) {
    auto a = make();
    int64_t fd = -1;
    HRESULT hr = a->ReplaceArchive(path, &fd);
    if (FAILED(hr)) return hr;
    std::string bytes;
    // Appends the lowest n bytes of v, lowest first, whatever the byte order of the machine. For
    // example put(0x7FFFFFF0, 4) adds F0 FF FF 7F.
    auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The file is a 12-byte header (count, first, last), then for each record a 4-byte version, an
    // 8-byte length and the data. One record with the 13 bytes "VERSION 2 NEW" makes 12 + 12 + 13
    // = 37 bytes. The count is passed apart from the records so that a test can make the two
    // disagree.
    put(count, 4);
    put(first, 4);
    put(last, 4);
    for (const auto& [version, data] : records) {
      put(version, 4);
      put(data.size(), 8);
      bytes += data;
    }
    EXPECT_TRUE(archtest::writeAllFd(static_cast<int>(fd), bytes));
    // The contents are judged here and not while they are written, so a refusal arrives as the
    // result of CloseOperation. The replacement file must be gone in either case. The check below
    // names folder 0x10, so the helper fits document 00000010.
    hr = a->CloseOperation();
    EXPECT_FALSE(fs::exists(folder(0x10) + "/replace.bin"));
    if (FAILED(hr)) a->AbandonOperation();
    return hr;
  }

  archtest::TempDir docs_;
};

namespace {

// The real archive, counting the stores it sets up.
class CountingArchive : public Archive {
 public:
  int setUps = 0;

 protected:
  std::unique_ptr<IArchiveStore> mpoCreateArchiveStore(const std::string& root, uint32_t documentId, bool create,
                                                       const std::string& fileName) override {
    // Counted before the base class is called, so a set-up that throws is counted as well. That is
    // what tells one clean set-up from a failed one followed by a second.
    ++setUps;
    return Archive::mpoCreateArchiveStore(root, documentId, create, fileName);
  }
};

}  // namespace

// A document that was never stored here, as a fetch meets it: asking for a version
// answers no from the missing folder without setting a store up, and opening it for an
// update creates it with one set-up (not a set-up that throws, then a second); a document
// that is here is still asked and opened through its store as existing.
TEST_F(ArchiveModuleDirectTest, AMissingDocumentIsToldFromItsFolderNotFromAFailedSetUp) {
  addDocument(docPath("00000042.dat"), "here");
  struct Case {
    const char* name;
    const char* document;
    bool update;
    HRESULT answer;
    int setUps;
  };
  // The two missing documents have different numbers because the update creates its folder. Number
  // 43 is used by HasVersion alone, so the check after the loop that it has no folder speaks for
  // that call.
  const Case cases[] = {{"HasVersion, here", "00000042.dat", false, S_OK, 1},
                        {"HasVersion, missing", "00000043.dat", false, S_FALSE, 0},
                        {"UpdateArchive, here", "00000042.dat", true, S_OK, 1},
                        {"UpdateArchive, missing", "00000044.dat", true, S_OK, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so its count starts at 0.
    auto a = ComPtr<CountingArchive>::attach(new CountingArchive());
    int64_t fd = -1;
    EXPECT_EQ(c.update ? a->UpdateArchive(docPath(c.document), "a.bin", &fd) : a->HasVersion(docPath(c.document), 1, 0),
              c.answer);
    EXPECT_EQ(a->setUps, c.setUps);
    // An update leaves an operation open, and closing it without storing a version is accepted.
    // HasVersion leaves nothing to close.
    if (c.update) {
      EXPECT_EQ(a->CloseOperation(), S_OK);
    }
  }
  EXPECT_FALSE(fs::exists(folder(0x43)));
  EXPECT_EQ(readVersion(docPath("00000042.dat"), 1), "here");
}

TEST_F(ArchiveModuleDirectTest, ReadClosesTheCallersDescriptorEvenOnFailure) {
  const std::string path = docPath("00000001.bin");
  addDocument(path, "one");
  auto a = make();
  ASSERT_EQ(a->PutFile(path, 1, 0, kDate2), S_OK);  // the open version is a new one: nothing to read
  // The descriptor is fit for writing, so the failure has to come from the missing version and not
  // from the target. The number is kept in fd as well, because Read overwrites handle and the
  // check that it was closed needs the old value.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int64_t handle = fd;
  EXPECT_NE(a->Read(&handle), S_OK);
  EXPECT_EQ(handle, -1);
  EXPECT_FALSE(archtest::fdIsOpen(fd));
  // Without an open operation the caller keeps its descriptor.
  EXPECT_EQ(a->AbandonOperation(), S_OK);
  fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  handle = fd;
  // Ownership passes when Read has an operation to work on, even if it then fails. With no
  // operation open it is refused beforehand, so the caller must still close the descriptor itself.
  EXPECT_EQ(a->Read(&handle), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(handle, fd);
  EXPECT_TRUE(archtest::fdIsOpen(fd));
  ::close(fd);
}

TEST_F(ArchiveModuleDirectTest, AFailedReadDuringWriteNeverCommitsAShortVersion) {
  const std::string path = docPath("00000002.bin");
  addDocument(path, "first");
  auto a = make();
  ASSERT_EQ(a->PutFile(path, 1, 0, kDate2), S_OK);
  // A descriptor that cannot be read from: every read fails.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int64_t handle = fd;
  // Reading from a descriptor opened for writing fails at the first attempt. Write reports that
  // and still takes the descriptor.
  EXPECT_EQ(a->Write(&handle), E_ZLC_IO_ERROR);
  EXPECT_EQ(handle, -1);
  EXPECT_FALSE(archtest::fdIsOpen(fd));
  // The failure is remembered: CloseOperation repeats the error instead of committing the bytes
  // that did arrive. Without this, a caller that ignored the result of Write would store a
  // truncated version.
  EXPECT_EQ(a->CloseOperation(), E_ZLC_IO_ERROR);
  int32_t h = -1;
  EXPECT_EQ(a->GetHeadRevision(path, &h), S_OK);
  EXPECT_EQ(h, 1);
  // Both numbers happen to be 2. The folder belongs to document 2, and the file inside it would be
  // version 2, the one that must not appear.
  EXPECT_FALSE(fs::exists(folder(2) + "/00000002.bin"));
  EXPECT_EQ(readVersion(path, 1), "first");
}

// Data from and to pipes (no kernel file-to-file copy there).
TEST_F(ArchiveModuleDirectTest, WriteFromAndReadIntoPipes) {
  const std::string path = docPath("00000006.bin");
  addDocument(path, "one");
  // Larger than the 64 KiB a Linux pipe holds by default, so the data cannot be written ahead and
  // read afterwards. Each direction needs a second thread at the other end of the pipe.
  const std::string data = archtest::randomBytes(300000, 6);
  auto a = make();
  ASSERT_EQ(a->PutFile(path, 1, 0, kDate2), S_OK);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  // The feeder closes its end when done. That is the end of file for Write, which otherwise would
  // wait for more data. Write closes the reading end, so the test does not.
  std::thread feeder([&] {
    archtest::writeAllFd(in[1], data);
    ::close(in[1]);
  });
  int64_t fd = in[0];
  // Not a fatal assertion: leaving the test before the join would destroy a running std::thread,
  // which terminates the process. The same holds for Read and the drainer below.
  EXPECT_EQ(a->Write(&fd), S_OK);
  feeder.join();
  ASSERT_EQ(a->CloseOperation(), S_OK);

  int64_t size = 0;
  ASSERT_EQ(a->GetFile(path, 2, 0, &size), S_OK);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::string received;
  std::thread drainer([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
  });
  fd = out[1];
  // Read closes the writing end when the copy is done, and that ends the drainer's loop. If the
  // descriptor stayed open, the join below would wait for ever.
  EXPECT_EQ(a->Read(&fd), S_OK);
  EXPECT_EQ(fd, -1);
  drainer.join();
  EXPECT_EQ(a->CloseOperation(), S_OK);
  // Compared as a plain condition so that a failure does not print 300000 random bytes.
  EXPECT_TRUE(received == data);
}

TEST_F(ArchiveModuleDirectTest, SeveralVersionsInOneOperation) {
  const std::string path = docPath("00000003.dat");
  auto a = make();
  int64_t fd = 0;
  // UpdateArchive of a document that does not exist creates it with the file name.
  ASSERT_EQ(a->UpdateArchive(path, "Drawing.dwg", &fd), S_OK);
  // Opening the update gives no descriptor, since no version has been named yet. It began as 0, so
  // -1 shows that the call set it.
  EXPECT_EQ(fd, -1);
  // One operation carries several versions: UpdateVersion hands out a descriptor, the data is
  // written, StoreVersion finishes that version, and one CloseOperation ends the whole. The
  // identifiers are 1001 to 1003, which the HasVersion questions below build on.
  for (int32_t v = 1; v <= 3; ++v) {
    ASSERT_EQ(a->UpdateVersion(v, 1000 + v, kDate1 + v, &fd), S_OK);
    ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), "content " + std::to_string(v)));
    std::string target;
    ASSERT_EQ(static_cast<IArchive2*>(a.get())->GetTargetArchivePath(target), S_OK);
    EXPECT_EQ(target, folder(3) + "/0000000" + std::to_string(v) + ".dwg");
    ASSERT_EQ(a->StoreVersion(), S_OK);
  }
  ASSERT_EQ(a->CloseOperation(), S_OK);
  EXPECT_TRUE(fs::exists(folder(3) + "/00000003.dwg"));
  EXPECT_TRUE(archtest::xmlWellFormed(folder(3) + "/index.xml"));

  ComPtr<IArchVerInfo2> info;
  ASSERT_EQ(ComPtr<IArchive>(a.get()).queryInterface(info), S_OK);
  EXPECT_EQ(info->HasVersion(path, 2, 1002), S_OK);
  EXPECT_EQ(info->HasVersion(path, 2, 999), S_FALSE);
  // Asking with identifier 0 answers yes and changes nothing.
  EXPECT_EQ(info->HasVersion(path, 2, 0), S_OK);
  EXPECT_EQ(info->HasVersion(path, 2, 1002), S_OK);
  EXPECT_EQ(info->HasVersion(path, 7, 0), S_FALSE);
  EXPECT_EQ(info->HasVersion(docPath("00000099.dat"), 1, 0), S_FALSE);
  // Changing the identifier opens an operation, so it needs the CloseOperation that follows.
  // Afterwards version 2 answers to 5555.
  EXPECT_EQ(info->SetVersionUID(path, 2, 5555), S_OK);
  EXPECT_EQ(a->CloseOperation(), S_OK);
  EXPECT_EQ(info->HasVersion(path, 2, 5555), S_OK);
  // Set to the opposite of the expected answer, so an output left untouched fails the check. For
  // the missing document it is the other way round: the call answers S_FALSE and must leave the
  // value alone.
  bool cold = true;
  EXPECT_EQ(info->IsVersionInColdStorage(path, 2, &cold), S_OK);
  EXPECT_FALSE(cold);
  cold = true;
  EXPECT_EQ(info->IsVersionInColdStorage(docPath("00000099.dat"), 2, &cold), S_FALSE);
  EXPECT_TRUE(cold);
  EXPECT_EQ(readVersion(path, 2), "content 2");
}

TEST_F(ArchiveModuleDirectTest, AbandonedNewDocumentLeavesNoFolder) {
  const std::string path = docPath("00000004.txt");
  auto a = make();
  int64_t fd = -1;
  ASSERT_EQ(a->AddFile(path, 0, "x.txt", kDate1, &fd), S_OK);
  ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), "abc"));
  // Abandoning also has to free the object and the document number, since the same AddFile is
  // accepted again just below.
  EXPECT_EQ(a->AbandonOperation(), S_OK);
  EXPECT_FALSE(fs::exists(folder(4)));
  // Releasing an object with an open operation undoes it too.
  ASSERT_EQ(a->AddFile(path, 0, "x.txt", kDate1, &fd), S_OK);
  a.reset();
  EXPECT_FALSE(fs::exists(folder(4)));
}

TEST_F(ArchiveModuleDirectTest, ReplaceOneVersion) {
  const std::string path = docPath("00000005.txt");
  addDocument(path, "old content", "r.txt");
  auto a = make();
  int64_t fd = -1;
  ASSERT_EQ(a->ReplaceArchive(path, &fd), S_OK);
  ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), "new content"));
  // ReplaceVersion finishes the replacement by itself: the temporary file is gone and the new
  // content readable without a CloseOperation.
  ASSERT_EQ(a->ReplaceVersion(path, 1, 0x1122334455LL, true), S_OK);
  EXPECT_FALSE(fs::exists(folder(5) + "/replace.bin"));
  EXPECT_EQ(readVersion(path, 1), "new content");
  // The 64-bit identifier arrived whole.
  ComPtr<IArchVerInfo> info;
  ASSERT_EQ(ComPtr<IArchive>(a.get()).queryInterface(info), S_OK);
  // Cut to 32 bits the identifier would be 0x22334455, and the question with the full value would
  // be answered S_FALSE.
  EXPECT_EQ(info->HasVersion(path, 1, 0x1122334455LL), S_OK);
}

TEST_F(ArchiveModuleDirectTest, BulkReplacement) {
  const std::string path = docPath("00000010.bin");
  addDocument(path, "version one");
  {
    auto a = make();
    int64_t fd = archtest::sourceFd(docs_.path(), "version two");
    ASSERT_EQ(a->PutFile(path, 1, 0, kDate2), S_OK);
    ASSERT_EQ(a->Write(&fd), S_OK);
    ASSERT_EQ(a->CloseOperation(), S_OK);
  }
  // Record count 0: nothing changes, replace.bin goes.
  EXPECT_EQ(bulkReplace(path, 0, 1, 2, {}), S_OK);
  EXPECT_EQ(readVersion(path, 1), "version one");
  // One record.
  EXPECT_EQ(bulkReplace(path, 1, 1, 2, {{2, "VERSION 2 NEW"}}), S_OK);
  EXPECT_EQ(readVersion(path, 2), "VERSION 2 NEW");
  EXPECT_EQ(readVersion(path, 1), "version one");
  EXPECT_TRUE(archtest::xmlWellFormed(folder(0x10) + "/index.xml"));

  // Headers that do not fit the document or the file are refused before any change.
  struct Bad {
    const char* what;
    uint32_t count, first, last;
    std::vector<std::pair<uint32_t, std::string>> records;
  };
  // The document has versions 1 and 2 here. Each header breaks one rule: the range must end at or
  // before the head, a record must lie inside the range, the count must fit it (1 to 2 holds two,
  // not five), versions start at 1, and records need a range that is not reversed.
  const Bad bad[] = {
      {"range beyond the head", 1, 1, 0x7FFFFFF0u, {{1, "x"}}},   {"record outside the range", 1, 1, 1, {{2, "x"}}},
      {"more records than the range holds", 5, 1, 2, {{1, "x"}}}, {"version 0 (the index)", 1, 0, 1, {{0, "x"}}},
      {"records without a range", 1, 2, 1, {{1, "x"}}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(bulkReplace(path, b.count, b.first, b.last, b.records), E_INVALIDARG);
    // Both versions are read again after each refusal, so a replacement that changed one version
    // before finding the fault would show.
    EXPECT_EQ(readVersion(path, 1), "version one");
    EXPECT_EQ(readVersion(path, 2), "VERSION 2 NEW");
  }
  // A record whose length runs past the end of the file.
  {
    auto a = make();
    int64_t fd = -1;
    ASSERT_EQ(a->ReplaceArchive(path, &fd), S_OK);
    // Little-endian fields: count 1, first 1, last 1, then a record for version 1 with length
    // 0xFFFF. That promises 65535 bytes, but the single byte 'z' follows.
    const unsigned char header[] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 'z'};
    ASSERT_EQ(::write(static_cast<int>(fd), header, sizeof header), static_cast<ssize_t>(sizeof header));
    EXPECT_EQ(a->CloseOperation(), E_INVALIDARG);
    a->AbandonOperation();
    EXPECT_EQ(readVersion(path, 1), "version one");
  }
}

// Bad paths, names and numbers never reach the file system.
TEST_F(ArchiveModuleDirectTest, BadInputNeverReachesAPath) {
  const std::string good = docPath("00000020.txt");
  addDocument(good, "keep me");
  // The names of all files and folders below the root, taken at once by calling the lambda in
  // place. The list after the refused calls must equal it, so a stray folder, temporary file or
  // renamed version shows up.
  const auto before = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(docs_.path())) names.push_back(e.path().string());
    return names;
  }();

  struct PathCase {
    std::string path;
    HRESULT expected;
  };
  // Relative and network paths are refused with E_ACCESSDENIED. Absolute paths with ".." or a last
  // part that is not a 32-bit hex number give E_INVALIDARG: 1FFFFFFFF needs 33 bits. The last
  // entry hides a zero byte, so its length of 12 is given. Its literal is in two pieces because
  // "\020" would be read as one octal character.
  const PathCase paths[] = {
      {"relative/00000020.txt", E_ACCESSDENIED},
      {"", E_ACCESSDENIED},
      {"//server/share/00000020.txt", E_ACCESSDENIED},
      {"\\\\server\\share\\00000020.txt", E_ACCESSDENIED},
      {docs_.path() + "/../00000020.txt", E_INVALIDARG},
      {docs_.path() + "/sub/../00000020.txt", E_INVALIDARG},
      {docs_.path() + "/..", E_INVALIDARG},
      {docs_.path() + "/zz.txt", E_INVALIDARG},
      {docs_.path() + "/-5.txt", E_INVALIDARG},
      {docs_.path() + "/1FFFFFFFF.txt", E_INVALIDARG},
      {docs_.path() + "/", E_INVALIDARG},
      {docs_.path() + std::string("/0000\0"
                                  "20.txt",
                                  12),
       E_INVALIDARG},
  };
  for (const PathCase& c : paths) {
    SCOPED_TRACE(c.path);
    auto a = make();
    int64_t fd = 0, size = 0;
    int32_t h = 0;
    EXPECT_EQ(a->AddFile(c.path, 0, "n.txt", kDate1, &fd), c.expected);
    // A refused call still sets the output to -1, so a caller that closes whatever it holds does
    // not hit descriptor 0, the value it started with.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(a->PutFile(c.path, 1, 0, kDate1), c.expected);
    EXPECT_EQ(a->GetFile(c.path, 1, 0, &size), c.expected);
    EXPECT_EQ(a->Delete(c.path), c.expected);
    EXPECT_EQ(a->GetHeadRevision(c.path, &h), c.expected);
    EXPECT_EQ(a->UpdateArchive(c.path, "n.txt", &fd), c.expected);
    // With no operation left open by the refused calls, there is nothing to close and the answer
    // is S_OK.
    EXPECT_EQ(a->CloseOperation(), S_OK);
  }

  // Names whose extension would become part of a version file name.
  const std::string names[] = {
      "a/b.txt", "x.t/../../evil", "..", "c:d.txt", "back\\slash.txt", std::string("nul\0.txt", 8), "tab\t.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto a = make();
    int64_t fd = 0;
    // Numbers 21 and 22 are not in use, so a folder for either would show in the final listing.
    // RenameArchive gets the existing document, whose version file must keep its name.
    EXPECT_EQ(a->AddFile(docPath("00000021.txt"), 0, name, kDate1, &fd), E_INVALIDARG);
    EXPECT_EQ(a->UpdateArchive(docPath("00000022.txt"), name, &fd), E_INVALIDARG);
    EXPECT_EQ(a->RenameArchive(good, name), E_INVALIDARG);
  }

  // Negative or impossible version numbers.
  {
    auto a = make();
    int64_t size = 0, fd = 0;
    std::string physical;
    EXPECT_EQ(a->GetFile(good, -1, 0, &size), E_INVALIDARG);
    EXPECT_EQ(a->PutFile(good, -2, 0, kDate1), E_INVALIDARG);
    // The largest int32_t has no successor that could number the new version.
    EXPECT_EQ(a->PutFile(good, INT32_MAX, 0, kDate1), E_INVALIDARG);
    EXPECT_EQ(a->RollbackTo(good, -1), E_INVALIDARG);
    EXPECT_EQ(a->GetPhysicalFile(physical, good, -1, 0, &size), E_INVALIDARG);
    EXPECT_EQ(a->PutFileCopyTopVer(good, 0, 0, kDate1), E_INVALIDARG);
    EXPECT_EQ(a->DoColdStorage(good, -3), E_INVALIDARG);
    // UpdateVersion and CreateRef need an open operation. Without this call they would be refused
    // for that reason, and their check of the version number would not be reached.
    ASSERT_EQ(a->UpdateArchive(good, "", &fd), S_OK);
    EXPECT_EQ(a->UpdateVersion(-1, 0, kDate1, &fd), E_INVALIDARG);
    EXPECT_EQ(a->UpdateVersion(0, 0, kDate1, &fd), E_INVALIDARG);
    EXPECT_EQ(a->CreateRef(-1, 0, 1, 0, kDate1), E_INVALIDARG);
    EXPECT_EQ(a->AbandonOperation(), S_OK);
  }

  std::vector<std::string> after;
  for (auto& e : fs::recursive_directory_iterator(docs_.path())) after.push_back(e.path().string());
  EXPECT_EQ(after, before);
  // The listing compares names alone, so the content is checked separately.
  EXPECT_EQ(readVersion(good, 1), "keep me");
}

TEST_F(ArchiveModuleDirectTest, GetHeadRevisionHandsTheDescriptionOn) {
  auto a = make();
  int32_t h = 7;
  EXPECT_EQ(a->GetHeadRevision("//server/share/00000001.txt", &h), E_ACCESSDENIED);
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over a reference, which the caller has to release. The text must be the one
  // set by the path check, passed on unchanged by GetHeadRevision.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  ASSERT_NE(info, nullptr);
  std::string text;
  info->GetDescription(text);
  info->Release();
  EXPECT_EQ(text, "Could not get valid path.");
  EXPECT_EQ(a->GetHeadRevision(docPath("00000001.txt"), nullptr), E_POINTER);
}

// A new document whose folder cannot be made is refused with E_ZLC_IO_ERROR and a
// description that names the folder, the step and the system's reason (the errno name
// and text, held against strerror): a plain file where the folder goes (always), and a
// read-only archive root (where the test may bind-mount one; root ignores mode bits).
TEST_F(ArchiveModuleDirectTest, AFolderThatCannotBeMadeIsNamedWithTheReason) {
  // Returns an empty text if no error object is set. Call it right after the failing method, since
  // a later call on the same thread may replace the error object.
  auto description = [] {
    IErrorInfo* info = nullptr;
    std::string text;
    if (GetErrorInfo(0, &info) == S_OK && info) {
      info->GetDescription(text);
      info->Release();
    }
    return text;
  };
  // The document 00000031.txt keeps its versions in the folder 00000031. A plain file of that name
  // makes creating the folder fail with EEXIST.
  const std::string blocked = docs_.path() + "/00000031";
  { std::ofstream(blocked) << "a file in the folder's place"; }
  int64_t fd = 0;
  {
    auto a = make();
    EXPECT_EQ(a->AddFile(docPath("00000031.txt"), 0, "n.txt", kDate1, &fd), E_ZLC_IO_ERROR);
    EXPECT_EQ(description(), "Could not create new archive.\nTechnical details: making the folder " + blocked + ": " +
                                 std::strerror(EEXIST) + " (EEXIST).");
    EXPECT_EQ(a->AbandonOperation(), S_OK);
  }
  const std::string q = plat::testing::shellQuoted(docs_.path());
  // Binds the directory to itself and then remounts that binding read-only, which takes two
  // commands because a plain bind does not apply the read-only flag. The umount in the failure
  // branch covers the case where the first step worked and the second did not.
  if (plat::testing::run("mount --bind " + q + " " + q + " >/dev/null 2>&1 && mount -o remount,ro,bind " + q + " " + q +
                         " >/dev/null 2>&1") != 0) {
    plat::testing::run("umount " + q + " >/dev/null 2>&1");
    std::cout << "skipped: the read-only archive root (no bind mount here)\n";
    return;
  }
  std::string text;
  {
    auto a = make();
    EXPECT_EQ(a->AddFile(docPath("00000032.txt"), 0, "n.txt", kDate1, &fd), E_ZLC_IO_ERROR);
    text = description();
    a->AbandonOperation();
  }
  // Unmounted before the text is compared and after the object has gone out of scope. The
  // directory has to be writable again for the cleanup of docs_.
  plat::testing::run("umount " + q);
  EXPECT_EQ(text, "Could not create new archive.\nTechnical details: making the folder " + docs_.path() +
                      "/00000032: " + std::strerror(EROFS) + " (EROFS).");
}

// A restore callback that counts its calls and gives a fixed answer. DoCSRestore hands a failing
// answer back as its own result and undoes the restore, so the tests steer the outcome through the
// constructor argument.
class CountingCallback : public plat::ComObject<CountingCallback, IArchiveOpExtCb> {
 public:
  explicit CountingCallback(HRESULT answer) : answer_(answer) {}
  HRESULT Exec() override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  HRESULT answer_;
};

TEST_F(ArchiveModuleDirectTest, ColdStorageRoundTrip) {
  const std::string path = docPath("00000040.txt");
  addDocument(path, "cold data", "c.txt");
  {
    auto a = make();
    int64_t fd = archtest::sourceFd(docs_.path(), "head");
    ASSERT_EQ(a->PutFile(path, 1, 0, kDate2), S_OK);
    ASSERT_EQ(a->Write(&fd), S_OK);
    ASSERT_EQ(a->CloseOperation(), S_OK);
  }
  auto a = make();
  EXPECT_EQ(a->DoColdStorage("", 1), E_ZLC_INVALID_OPERATION);  // no operation, no path
  // Takes effect without a CloseOperation: the version's file is gone from the folder, while the
  // index still knows the version and reports it as cold.
  ASSERT_EQ(a->DoColdStorage(path, 1), S_OK);
  EXPECT_FALSE(fs::exists(folder(0x40) + "/00000001.txt"));
  ComPtr<IArchVerInfo1> info;
  ASSERT_EQ(ComPtr<IArchive>(a.get()).queryInterface(info), S_OK);
  bool cold = false;
  EXPECT_EQ(info->IsVersionInColdStorage(path, 1, &cold), S_OK);
  EXPECT_TRUE(cold);
  // The rollback would make version 1 the head, but its file is no longer there. The refused call
  // is followed by AbandonOperation before the object is used again.
  EXPECT_EQ(a->RollbackTo(path, 1), E_KESH_FILE_IN_COLDSTORAGE);
  EXPECT_EQ(a->AbandonOperation(), S_OK);

  // A restore whose callback fails is undone; the caller keeps its descriptor.
  auto failing = ComPtr<CountingCallback>::attach(new CountingCallback(E_ABORT));
  int csFd = archtest::sourceFd(docs_.path(), "cold data");
  // The descriptor is passed by value and stays with the caller, unlike in Write, which takes it
  // over and sets the variable to -1. The test can therefore use csFd for a second attempt.
  EXPECT_EQ(static_cast<IArchive2*>(a.get())->DoCSRestore(path, 1, csFd, failing.get()), E_ABORT);
  EXPECT_EQ(failing->calls, 1);
  EXPECT_TRUE(archtest::fdIsOpen(csFd));
  EXPECT_EQ(info->IsVersionInColdStorage(path, 1, &cold), S_OK);
  EXPECT_TRUE(cold);

  // A new callback, so its count starts at 0. The descriptor is also rewound below, because the
  // failed attempt may have read it to the end and the second would then find no data.
  auto fine = ComPtr<CountingCallback>::attach(new CountingCallback(S_OK));
  ::lseek(csFd, 0, SEEK_SET);
  EXPECT_EQ(static_cast<IArchive2*>(a.get())->DoCSRestore(path, 1, csFd, fine.get()), S_OK);
  EXPECT_EQ(fine->calls, 1);
  EXPECT_TRUE(archtest::fdIsOpen(csFd));
  ::close(csFd);
  EXPECT_EQ(info->IsVersionInColdStorage(path, 1, &cold), S_OK);
  EXPECT_FALSE(cold);
  EXPECT_EQ(readVersion(path, 1), "cold data");
  EXPECT_TRUE(archtest::xmlWellFormed(folder(0x40) + "/index.xml"));
}

TEST_F(ArchiveModuleDirectTest, CopyTopVersionAndPhysicalFile) {
  const std::string path = docPath("00000030.txt");
  addDocument(path, "base");
  auto a = make();
  ASSERT_EQ(a->PutFileCopyTopVer(path, 1, 0, kDate2), S_OK);
  // The method ended its store: it stays until CloseOperation but takes no more work.
  int32_t h = 0;
  // The new head is visible although CloseOperation has not been called, so PutFileCopyTopVer has
  // committed by the time it returns.
  ASSERT_EQ(a->GetHeadRevision(path, &h), S_OK);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(a->StoreVersion(), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(a->CreateRef(3, 0, 1, 0, kDate3), E_ZLC_INVALID_OPERATION);
  ASSERT_EQ(a->CloseOperation(), S_OK);
  EXPECT_EQ(readVersion(path, 2), "base");  // a reference to version 1
  std::string physical;
  int64_t size = 0;
  ASSERT_EQ(a->GetPhysicalFile(physical, path, 2, 0, &size), S_OK);
  // Version 2 is stored as a reference and has no file of its own, so the physical path is that of
  // version 1. The size of 4 is the length of "base".
  EXPECT_EQ(physical, folder(0x30) + "/00000001.bin");
  EXPECT_EQ(size, 4);
  EXPECT_EQ(a->CloseOperation(), S_OK);
}

}  // namespace

// ---- the single-file archives ----

namespace {

template <class T>
ComPtr<T> makeObject() {
  return ComPtr<T>::attach(new T());
}

// A failing ReadFile ends the loop just as the end of the data does, and no error is passed on.
// Callers therefore compare the whole text or its length.
std::string readAllThrough(IArchive* a) {
  std::string data;
  char buf[1000];
  ULONG got = 0;
  while (a->ReadFile(buf, sizeof buf, &got) == S_OK && got > 0) data.append(buf, got);
  return data;
}

class SimpleArchiveTest : public ::testing::Test {
 protected:
  std::string base() const { return dir_.path() + "/users.dat"; }
  // The name is the base path, the generation in hex with at least four digits, and ".bin".
  // Generation 5 gives users.dat.0005.bin and 0x12345 gives users.dat.12345.bin.
  std::string generation(uint32_t g) const { return VersionStorage::mzGenerationFileName(base(), g); }
  HRESULT write(uint32_t g, const std::string& data) {
    auto s = makeObject<SimpleArchive>();
    int64_t fd = -1;
    HRESULT hr = s->UpdateArchive(base(), "ignored", &fd);
    if (FAILED(hr)) return hr;
    EXPECT_TRUE(archtest::writeAllFd(static_cast<int>(fd), data));
    // The number has to be set before CloseOperation, which cannot name the finished file without
    // it. The file name given to UpdateArchive plays no part.
    EXPECT_EQ(s->put_Version(static_cast<int32_t>(g)), S_OK);
    return s->CloseOperation();
  }
  archtest::TempDir dir_;
};

TEST_F(SimpleArchiveTest, NewestGenerationReplacesTheOlderOnes) {
  // The older generations are put on disk directly, two at once, to show that a commit removes
  // them all. The file with "zz" has no hex number in its name and must survive the cleanup.
  ASSERT_TRUE(archtest::writeWhole(generation(2), "two"));
  ASSERT_TRUE(archtest::writeWhole(generation(4), "four"));
  ASSERT_TRUE(archtest::writeWhole(dir_.path() + "/users.dat.zz.bin", "not a generation"));
  ASSERT_EQ(write(5, "five"), S_OK);
  EXPECT_FALSE(fs::exists(generation(2)));
  EXPECT_FALSE(fs::exists(generation(4)));
  EXPECT_EQ(readWhole(dir_.path() + "/users.dat.0005.bin"), "five");
  EXPECT_TRUE(fs::exists(dir_.path() + "/users.dat.zz.bin"));
  EXPECT_FALSE(fs::exists(base() + ".tmp"));

  auto s = makeObject<SimpleArchive>();
  int64_t fd = -1, size = 0;
  ASSERT_EQ(s->Open(base(), &fd), S_OK);
  EXPECT_GE(fd, 0);
  int32_t v = 0;
  EXPECT_EQ(s->get_Version(&v), S_OK);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(s->get_Size(&size), S_OK);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(readAllThrough(s.get()), "five");
  EXPECT_EQ(s->CloseOperation(), S_OK);
  int32_t h = 0;
  EXPECT_EQ(s->GetHeadRevision(base(), &h), S_OK);
  EXPECT_EQ(h, 5);

  // Generations above 0xFFFF get more digits; UpdateVersion sets the number too.
  int64_t wfd = -1;
  ASSERT_EQ(s->UpdateArchive(base(), "", &wfd), S_OK);
  ASSERT_EQ(s->UpdateVersion(0x12345, 0, 0, &wfd), S_OK);
  ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(wfd), "big"));
  ASSERT_EQ(s->StoreVersion(), S_OK);
  ASSERT_EQ(s->CloseOperation(), S_OK);
  EXPECT_EQ(readWhole(dir_.path() + "/users.dat.12345.bin"), "big");
  EXPECT_FALSE(fs::exists(dir_.path() + "/users.dat.0005.bin"));

  // Read copies the generation into the caller's descriptor and closes it.
  ASSERT_EQ(s->GetFile(base(), 0, 0, &size), S_OK);
  EXPECT_EQ(size, 3);
  const std::string out = dir_.path() + "/copy.out";
  int64_t ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_EQ(s->Read(&ofd), S_OK);
  EXPECT_EQ(ofd, -1);
  EXPECT_EQ(readWhole(out), "big");
  EXPECT_EQ(s->AbandonOperation(), S_OK);

  EXPECT_EQ(s->Delete(base()), S_OK);
  EXPECT_FALSE(fs::exists(dir_.path() + "/users.dat.12345.bin"));
  EXPECT_EQ(s->GetHeadRevision(base(), &h), S_OK);
  EXPECT_EQ(h, 0);
}

TEST_F(SimpleArchiveTest, ASecondObjectWaitsForTheFirst) {
  ASSERT_EQ(write(1, "one"), S_OK);
  auto first = makeObject<SimpleArchive>();
  int64_t fd = -1;
  // The path is held from here until this object's CloseOperation, which runs on another thread.
  // The hold therefore belongs to the object and not to the thread that opened it.
  ASSERT_EQ(first->UpdateArchive(base(), "", &fd), S_OK);
  ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), "two"));
  ASSERT_EQ(first->put_Version(2), S_OK);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(first->CloseOperation(), S_OK);
  });
  // Waits in the gate until the first object is done, then reads its generation.
  auto second = makeObject<SimpleArchive>();
  const auto started = std::chrono::steady_clock::now();
  int64_t size = 0;
  // Not fatal, because the closer thread must be joined first. The bound below is 250 ms against a
  // sleep of 300 because the clock is started after the thread, so part of the sleep may already
  // have passed.
  EXPECT_EQ(second->GetFile(base(), 0, 0, &size), S_OK);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  closer.join();
  EXPECT_EQ(readAllThrough(second.get()), "two");
  EXPECT_EQ(second->CloseOperation(), S_OK);
}

// Which generation is newest is answered at once while another object holds the path
// for writing (a users-file fetch whose transfer stalls holds it that long), and the
// answer follows the writer's commit.
TEST_F(SimpleArchiveTest, TheNewestGenerationIsAnsweredWhileAWriterHoldsThePath) {
  ASSERT_EQ(write(1, "one"), S_OK);
  auto writer = makeObject<SimpleArchive>();
  int64_t fd = -1;
  ASSERT_EQ(writer->UpdateArchive(base(), "", &fd), S_OK);
  ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), "two"));
  ASSERT_EQ(writer->put_Version(2), S_OK);
  auto asker = makeObject<SimpleArchive>();
  int32_t h = 0;
  const auto started = std::chrono::steady_clock::now();
  // The writer is closed further down on this same thread. If the question waited for the path,
  // the test would hang rather than just be slow. The answer is 1, the last committed generation.
  EXPECT_EQ(asker->GetHeadRevision(base(), &h), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(h, 1);
  ASSERT_EQ(writer->CloseOperation(), S_OK);
  EXPECT_EQ(asker->GetHeadRevision(base(), &h), S_OK);
  EXPECT_EQ(h, 2);
}

TEST_F(SimpleArchiveTest, CloseWithoutAGenerationKeepsTheOlderOne) {
  ASSERT_EQ(write(3, "three"), S_OK);
  auto s = makeObject<SimpleArchive>();
  int64_t fd = -1;
  ASSERT_EQ(s->UpdateArchive(base(), "", &fd), S_OK);
  ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), "lost"));
  // No generation was set, so the commit is refused and the older file stays. The operation
  // remains open after the refusal, and the AbandonOperation below is what removes the temporary
  // file.
  EXPECT_EQ(s->CloseOperation(), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(readWhole(generation(3)), "three");
  EXPECT_EQ(s->AbandonOperation(), S_OK);
  EXPECT_FALSE(fs::exists(base() + ".tmp"));
  EXPECT_EQ(readWhole(generation(3)), "three");
}

TEST_F(SimpleArchiveTest, CallsOutOfOrderAndMissingFiles) {
  auto s = makeObject<SimpleArchive>();
  int64_t fd = -1, size = 0;
  int32_t v = 0;
  // A failed Open or GetFile is followed by AbandonOperation, which brings the object back to a
  // state where the next call can start. The calls after that show the answers of an object with
  // no operation open.
  EXPECT_EQ(s->Open(base(), &fd), E_ZLC_CANT_OPEN_LOCAL_FILE);
  EXPECT_EQ(s->AbandonOperation(), S_OK);
  EXPECT_EQ(s->GetFile(base(), 1, 0, &size), E_ZLC_CANT_OPEN_LOCAL_FILE);
  EXPECT_EQ(s->AbandonOperation(), S_OK);
  EXPECT_EQ(s->put_Version(1), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(s->get_Version(&v), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(s->get_Size(&size), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(s->UpdateVersion(1, 0, 0, &fd), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(s->GetFile(base(), 1, 0, nullptr), E_POINTER);
  EXPECT_EQ(s->CloseOperation(), S_OK);
  EXPECT_EQ(s->AddFile(base(), 0, "", 0, &fd), E_NOTIMPL);
  EXPECT_EQ(s->Write(&fd), E_NOTIMPL);
  EXPECT_EQ(s->Compress(base()), E_NOTIMPL);
  // Bad paths never become a storage.
  for (const std::string& bad : {std::string("relative/users.dat"), std::string("//host/share/users.dat"),
                                 dir_.path() + "/../users.dat", std::string("/x/\0/y", 6)}) {
    SCOPED_TRACE(bad);
    // Any failure code will do here, since different checks refuse these paths. The last one has a
    // zero byte inside, hence its explicit length of 6.
    EXPECT_NE(s->UpdateArchive(bad, "", &fd), S_OK);
    EXPECT_NE(s->Delete(bad), S_OK);
  }
  // Holds the whole test to account: none of the refused calls may have left a file behind.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

class ThumbnailArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A document with version 1 (date 1), version 2 (date 2) and version 3, a
    // reference to version 2 with date 3.
    auto a = ComPtr<Archive>::attach(new Archive());
    int64_t fd = -1;
    ASSERT_EQ(a->AddFile(doc_, 0, "pic.png", kDate1, &fd), S_OK);
    ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), "v1"));
    ASSERT_EQ(a->CloseOperation(), S_OK);
    ASSERT_EQ(a->PutFile(doc_, 1, 0, kDate2), S_OK);
    int64_t src = archtest::sourceFd(dir_.path(), "v2");
    ASSERT_EQ(a->Write(&src), S_OK);
    ASSERT_EQ(a->CloseOperation(), S_OK);
    ASSERT_EQ(a->PutFileCopyTopVer(doc_, 2, 0, kDate3), S_OK);
    ASSERT_EQ(a->CloseOperation(), S_OK);
  }
  HRESULT addThumb(DATE date, const std::string& data) {
    auto t = makeObject<ThumbnailArchive>();
    // The date has to be set before AddFile, because it selects the version and forms the file
    // name. The size, name and date arguments of AddFile itself are left empty.
    EXPECT_EQ(t->put_ModifiedDate(date), S_OK);
    int64_t fd = -1;
    HRESULT hr = t->AddFile(stem_, 0, "", 0, &fd);
    if (FAILED(hr)) {
      EXPECT_EQ(fd, -1);
      return hr;
    }
    EXPECT_TRUE(archtest::writeAllFd(static_cast<int>(fd), data));
    return t->CloseOperation();
  }
  std::string readThumb(DATE date, HRESULT* result) {
    auto t = makeObject<ThumbnailArchive>();
    t->put_ModifiedDate(date);
    int64_t size = -1;
    *result = t->GetFile(stem_, 0, 0, &size);
    if (FAILED(*result)) return {};
    std::string data = readAllThrough(t.get());
    EXPECT_EQ(static_cast<int64_t>(data.size()), size);
    EXPECT_EQ(t->CloseOperation(), S_OK);
    return data;
  }

  // dir_ must stay ahead of doc_ and stem_: members are initialised in the order they are
  // declared, and both paths are built from it. The stem lies in the folder of document 00000042,
  // which is how a thumbnail finds its document.
  archtest::TempDir dir_;
  const std::string doc_ = dir_.path() + "/00000042.png";
  const std::string stem_ = dir_.path() + "/00000042/Thumb";
};

TEST_F(ThumbnailArchiveTest, ThumbnailsByDateAndReferences) {
  ASSERT_EQ(addThumb(kDate2, "thumb of 2"), S_OK);
  const std::string name = ThumbnailStorage::mzThumbnailName(stem_, kDate2);
  EXPECT_EQ(readWhole(name), "thumb of 2");
  // The middle part is the date's 64-bit floating-point pattern in hex. 45001.5 is AFC9.8 in hex,
  // which gives exponent 40E and fraction 5F93 followed by zeros, so 40E5F93000000000.
  EXPECT_EQ(fs::path(name).filename().string(), "Thumb.40E5F93000000000.img");
  EXPECT_EQ(addThumb(kDate2, "again"), E_ZLC_ARCHIVE_EXISTS);
  // Version 3 refers to version 2: its date leads to version 2's thumbnail.
  EXPECT_EQ(addThumb(kDate3, "thumb of 3"), E_ZLC_ARCHIVE_EXISTS);
  HRESULT hr = S_OK;
  EXPECT_EQ(readThumb(kDate3, &hr), "thumb of 2");
  EXPECT_EQ(hr, S_OK);
  // A date without a thumbnail.
  readThumb(kDate1, &hr);
  EXPECT_EQ(hr, E_ZLC_CANT_OPEN_LOCAL_FILE);
  // An abandoned thumbnail leaves nothing.
  {
    auto t = makeObject<ThumbnailArchive>();
    t->put_ModifiedDate(kDate1);
    int64_t fd = -1;
    ASSERT_EQ(t->AddFile(stem_, 0, "", 0, &fd), S_OK);
    EXPECT_EQ(t->AbandonOperation(), S_OK);
    EXPECT_FALSE(fs::exists(ThumbnailStorage::mzThumbnailName(stem_, kDate1)));
    EXPECT_FALSE(fs::exists(stem_ + ".tmp"));
  }
  // No document behind the path.
  {
    auto t = makeObject<ThumbnailArchive>();
    t->put_ModifiedDate(kDate1);
    int64_t fd = -1;
    // The folder 00000043 does not exist, so there is no document whose version could match the
    // date.
    EXPECT_EQ(t->AddFile(dir_.path() + "/00000043/Thumb", 0, "", 0, &fd), E_ZLC_FILE_NOT_FOUND);
    EXPECT_EQ(t->PutFile(stem_, 1, 0, 0), E_NOTIMPL);
  }
}

class ArchiveFileBackupTest : public ::testing::Test {
 protected:
  // Begins a backup and writes the data but leaves the operation open, so the test chooses between
  // CloseOperation and AbandonOperation. The path is a directory, not a document, and the 7 does
  // not appear in the resulting file name.
  HRESULT start(IArchiveFileBackup* b, const std::string& data) {
    int64_t fd = -1;
    HRESULT hr = b->PutFileBackup(dir_.path(), 7, &fd);
    if (FAILED(hr)) return hr;
    EXPECT_TRUE(archtest::writeAllFd(static_cast<int>(fd), data));
    return S_OK;
  }
  std::string backup() const { return dir_.path() + "/00000000.backup"; }
  archtest::TempDir dir_;
};

TEST_F(ArchiveFileBackupTest, ASecondBackupReplacesTheFirstAtClose) {
  auto b = makeObject<ArchiveFileBackup>();
  ASSERT_EQ(start(b.get(), "first"), S_OK);
  ASSERT_EQ(b->CloseOperation(), S_OK);
  EXPECT_EQ(b->CloseOperation(), S_OK);  // the storage stays; nothing more to do
  EXPECT_EQ(readWhole(backup()), "first");

  ASSERT_EQ(start(b.get(), "second"), S_OK);
  // The earlier backup has to stay whole until a new one is closed. Abandoning discards the new
  // data and its temporary file and leaves "first" in place.
  EXPECT_EQ(b->AbandonOperation(), S_OK);
  EXPECT_EQ(readWhole(backup()), "first");
  EXPECT_FALSE(fs::exists(dir_.path() + "/00000000.tmp"));

  ASSERT_EQ(start(b.get(), "third"), S_OK);
  ASSERT_EQ(b->CloseOperation(), S_OK);
  EXPECT_EQ(readWhole(backup()), "third");

  int64_t size = -1;
  ASSERT_EQ(b->GetFile(dir_.path(), 0, 0, &size), S_OK);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(readAllThrough(b.get()), "third");
  int64_t fd = -1;
  // The content is available through ReadFile alone. The copy into a caller's descriptor that the
  // other archives offer is not implemented here.
  EXPECT_EQ(b->Read(&fd), E_NOTIMPL);
  EXPECT_EQ(b->AbandonOperation(), S_OK);
  EXPECT_EQ(b->PutFileBackup("//host/share/dir", 1, &fd), E_ACCESSDENIED);
  EXPECT_EQ(fd, -1);
}

}  // namespace
