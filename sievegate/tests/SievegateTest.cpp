// The gzip filter against files that gzip(1) wrote: the text it passes on, what it
// refuses, where its temporary copies live and that they go; its registration through
// cvregsvr; and cvfilter, which prints what an indexer would see.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "Sievegate.h"
#include "platform/Com.h"
#include "platform/Filter.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::shellQuoted;

// The cvregsvr and cvfilter programs and the filter libraries that the tests run are all taken
// from this folder.
const std::string kBin = CV_BIN_DIR;

// Binary mode and truncation make the file hold exactly `bytes`, whatever was there before; the
// damaged gzip files depend on that.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text of several chunks with characters of two, three and four bytes.
std::string sampleText() {
  std::string text;
  // The characters ü, – and 𝄞 take two, three and four bytes. With the growing number a line has
  // 45 to 48 bytes, 190,890 in all, which is three chunks of the text filter's 64 KiB, and the
  // cuts fall at varying places in a line.
  for (int i = 0; i < 4000; ++i) text += "Zeile " + std::to_string(i) + ": Prüfbericht – Übersicht 𝄞 ok\n";
  return text;
}

// Everything the filter gives, as an indexer pulls it.
HRESULT pullText(IFilter* filter, std::string& text) {
  ULONG flags = 0;
  HRESULT hr = filter->Init(IFILTER_INIT_CANON_PARAGRAPHS, 0, nullptr, &flags);
  if (FAILED(hr)) return hr;
  // Far smaller than a chunk, so one chunk takes many GetText calls and the cuts between pieces
  // are tested as well as those between chunks.
  char buffer[1000];
  for (;;) {
    STAT_CHUNK chunk;
    hr = filter->GetChunk(&chunk);
    if (hr == FILTER_E_END_OF_CHUNKS) return S_OK;
    if (FAILED(hr)) return hr;
    for (;;) {
      // The count goes both ways: the room on entry, the bytes delivered on return. It has to be
      // set again before each call, or the next piece would get only the last one's size as room.
      ULONG count = sizeof buffer;
      hr = filter->GetText(&count, buffer);
      if (hr == FILTER_E_NO_MORE_TEXT) break;
      if (FAILED(hr)) return hr;
      // Every piece ends on a character boundary.
      EXPECT_TRUE(plat::isValidUtf8(std::string_view(buffer, count))) << "after " << text.size() << " bytes";
      text.append(buffer, count);
      // The piece that came with this code is already appended; the inner loop ends here and the
      // outer one asks for the next chunk.
      if (hr == FILTER_S_LAST_TEXT) break;
    }
  }
}

// Gives each test a state root, a folder for its input files and a TMPDIR of its own. The filter's
// private folder lies under that TMPDIR, so it does not exist at the start of a test, and what
// temporaryFiles() finds there was left by this test or by the programs it ran, which inherit the
// variable.
class SievegateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("TMPDIR");
    // Copied at once, since the setenv below may invalidate the pointer getenv returned. An empty
    // string could mean either an empty or an unset variable, so hadTmp_ keeps the difference for
    // TearDown.
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    // The folder name carries the effective user id: for user 1000 it is VelloranGZ-1000. The
    // tests compute it on their own and compare it with what the filter uses.
    privateFolder_ = tmp_ / ("VelloranGZ-" + std::to_string(::geteuid()));
  }
  void TearDown() override {
    plat::freeUnusedLibraries();
    // The limits belong to the process, not to a filter object, so a test that lowered them would
    // otherwise change the results of the tests after it.
    sievegate::setLimits(sievegate::Limits{});
    if (hadTmp_)
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Registers the gzip filter and the plain-text filter in this test's state root.
  void registerFilters() {
    std::string out;
    // The command registers libcvtextfilter.so, which serves the unpacked ".txt" copies. The load
    // tests make the gzip filter itself with newFilter(), and the command tests add
    // libSievegate.so with a command of their own.
    ASSERT_EQ(plat::testing::run(
                  kBin + "/cvregsvr --root " + shellQuoted(root_.path()) + " " + kBin + "/libcvtextfilter.so", &out),
              0)
        << out;
  }

  // Replaces the whole list and makes the key if needed, so a test can start from a known list
  // whatever was registered before.
  void setLibraryList(const StringList& list) {
    CRegKey key;
    gvCreateKeyPath(key, HKEY_LOCAL_MACHINE, kContentIndexKey);
    gvSetStringList(key, "DLLsToRegister", list);
  }
  // The entries come back in their stored order, so comparing the result checks their places as
  // well as their presence.
  StringList libraryList() {
    CRegKey key;
    gvOpenKeyPathOrThrow(key, HKEY_LOCAL_MACHINE, KEY_READ, kContentIndexKey);
    StringList list;
    gvQueryStringList(key, "DLLsToRegister", list);
    return list;
  }

  // A file gzip(1) made from `text`, named `name` (which ends in ".gz").
  std::string gzipped(const std::string& name, const std::string& text) {
    // Cuts the three characters of ".gz": "report.txt.gz" is written as "report.txt", and gzip
    // then replaces that file with the packed one under the full name. A name shorter than three
    // characters would break the subtraction.
    const std::string plain = files_ / name.substr(0, name.size() - 3);
    writeBytes(plain, text);
    // The -f lets a test pack the same name again, as the loop over the fresh-machine cases does
    // with report.txt.gz; without it gzip would not overwrite the earlier file.
    EXPECT_EQ(plat::testing::run("gzip -f -9 " + shellQuoted(plain)), 0);
    return files_ / name;
  }

  // With the error code passed in, a folder that was never made gives an empty list instead of an
  // exception, so tests can ask for "nothing left behind" even when no copy was ever begun.
  std::vector<std::string> temporaryFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(privateFolder_, ec)) names.push_back(e.path().filename().string());
    return names;
  }

  // Makes the object directly, without the registry. The returned pointer is its only holder, so a
  // reset() or the end of the scope is the last release, at which the temporary copy has to go.
  static plat::ComPtr<CSievegate> newFilter() { return plat::ComPtr<CSievegate>::attach(new CSievegate()); }

  // The programs get this path as --root, so what cvregsvr writes there is what the registry calls
  // of this process read back.
  plat::testing::TempStateRoot root_;
  plat::testing::TempDir files_;
  plat::testing::TempDir tmp_;
  std::string privateFolder_;
  std::string oldTmp_;
  bool hadTmp_ = false;
};

using SievegateLoad = SievegateFixture;
using SievegateRegistration = SievegateFixture;
using SievegateCommand = SievegateFixture;
using SievegateObject = SievegateFixture;

}  // namespace

// An object without a loaded file has no inner filter to pass calls to. Calls that would need one
// have to fail with FILTER_E_ACCESS, while those the object answers by itself, such as GetClassID,
// still work.
TEST_F(SievegateObject, CallsBeforeALoadFailInsteadOfReachingAFilter) {
  auto filter = newFilter();
  STAT_CHUNK chunk;
  // A real buffer and a count above zero, so that GetText fails for the missing load and not for
  // its arguments.
  ULONG flags = 0, count = 4;
  char buffer[4];
  PROPVARIANT* value = nullptr;
  EXPECT_EQ(filter->Init(0, 0, nullptr, &flags), FILTER_E_ACCESS);
  EXPECT_EQ(filter->GetChunk(&chunk), FILTER_E_ACCESS);
  EXPECT_EQ(filter->GetText(&count, buffer), FILTER_E_ACCESS);
  EXPECT_EQ(filter->GetValue(&value), FILTER_E_ACCESS);
  void* region = nullptr;
  EXPECT_EQ(filter->BindRegion(FILTERREGION{}, IID_OF(IUnknown), &region), FILTER_E_ACCESS);
  std::string name;
  EXPECT_EQ(filter->GetCurFile(name), E_FAIL);
  void* storage = nullptr;
  EXPECT_EQ(filter->QueryInterface(IID_OF(IPropertySetStorage), &storage), E_NOINTERFACE);
  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Sievegate);
  // Saving is refused whatever the state, and IsDirty agrees that there is nothing to save.
  EXPECT_EQ(filter->Save("x", 1), E_ACCESSDENIED);
  EXPECT_EQ(filter->IsDirty(), S_FALSE);
}

TEST_F(SievegateLoad, GivesTheTextOfAFileGzipMade) {
  registerFilters();
  const std::string text = sampleText();
  const std::string gz = gzipped("report.txt.gz", text);
  // Checks the input with zcat first, so a later difference in the text can be put down to the
  // filter and not to the packed file.
  ASSERT_EQ(plat::testing::outputOf("zcat " + shellQuoted(gz)), text);
  auto filter = newFilter();
  ASSERT_EQ(filter->Load(gz, 0), S_OK);
  std::string name;
  EXPECT_EQ(filter->GetCurFile(name), S_OK);
  // The caller sees the name it loaded, not that of the unpacked copy.
  EXPECT_EQ(name, gz);

  // The copy: in the account's own folder, which nobody else may enter, and its own file.
  const std::string temp = filter->temporaryName();
  // Number 0 is the first one tried, and ".txt" comes from "report.txt", the name without ".gz".
  // The extension matters because the filter for the copy is chosen by it.
  EXPECT_EQ(temp, privateFolder_ + "/VelloranGZTmp0.txt");
  struct stat st {};
  // lstat does not follow links, so a link in place of the folder or the copy would show its own
  // mode here and not that of its target.
  ASSERT_EQ(::lstat(privateFolder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string got;
  ASSERT_EQ(pullText(filter.get(), got), S_OK);
  EXPECT_EQ(got, text);

  // A second load lets go of the first copy; the last release of the second.
  const std::string other = gzipped("notes.txt.gz", "second file\n");
  ASSERT_EQ(filter->Load(other, 0), S_OK);
  // One file, and again with number 0: the first copy was gone when the second got its name. Had
  // it still been there, the new one would have been VelloranGZTmp1.txt.
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{"VelloranGZTmp0.txt"});
  EXPECT_EQ(readBytes(filter->temporaryName()), "second file\n");
  // pullText appends, so the text of the first file has to go before the second is read.
  got.clear();
  ASSERT_EQ(pullText(filter.get(), got), S_OK);
  EXPECT_EQ(got, "second file\n");
  filter.reset();
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(SievegateLoad, RefusesWhatIsNotWholeGzipData) {
  registerFilters();
  const std::string good = gzipped("whole.txt.gz", sampleText());
  const std::string bytes = readBytes(good);
  writeBytes(files_ / "x.txt.gz", "plain text that only has a gzip name\n");
  writeBytes(files_ / "empty.txt.gz", "");
  // Half of the file ends in the middle of the packed data. The next one loses only its last four
  // bytes, the length field of the gzip trailer, so all the text can be unpacked and only the
  // incomplete trailer gives the damage away.
  writeBytes(files_ / "cut.txt.gz", bytes.substr(0, bytes.size() / 2));
  writeBytes(files_ / "no-trailer.txt.gz", bytes.substr(0, bytes.size() - 4));
  // 4 MiB of zeros: a few kilobytes packed, past the lowered ceiling unpacked.
  ASSERT_EQ(plat::testing::run("head -c 4194304 /dev/zero | gzip -9 > " + shellQuoted(files_ / "bomb.txt.gz")), 0);
  // Sets the ceiling to 1 MiB, a quarter of the 4,194,304 zeros in bomb.txt.gz. The sample text,
  // about 190 KB, stays well below it, so the cut files are refused for their format and not for
  // their size.
  sievegate::setLimits({1u << 20, 4});
  struct Case {
    const char* file;
    HRESULT expected;
  } cases[] = {
      {"x.txt.gz", FILTER_E_UNKNOWNFORMAT},   {"empty.txt.gz", FILTER_E_UNKNOWNFORMAT},
      {"cut.txt.gz", FILTER_E_UNKNOWNFORMAT}, {"no-trailer.txt.gz", FILTER_E_UNKNOWNFORMAT},
      {"bomb.txt.gz", FILTER_E_TOO_BIG},      {"missing.txt.gz", FILTER_E_ACCESS},
  };
  // gzip itself agrees that the damaged ones are damaged.
  EXPECT_NE(plat::testing::run("gzip -t " + shellQuoted(files_ / "cut.txt.gz") + " 2>/dev/null"), 0);
  EXPECT_NE(plat::testing::run("gzip -t " + shellQuoted(files_ / "x.txt.gz") + " 2>/dev/null"), 0);
  for (const Case& c : cases) {
    // A new object for each case, so no state of an earlier failed load can affect the result.
    auto filter = newFilter();
    EXPECT_EQ(filter->Load(files_ / c.file, 0), c.expected) << c.file;
    plat::ComPtr<IErrorInfo> info;
    std::string description;
    // The description is left on the thread, so it is fetched right after Load, before another
    // call can replace it. It has to name the packed file the caller asked for, not the temporary
    // copy.
    if (GetErrorInfo(0, info.put()) == S_OK && info) info->GetDescription(description);
    EXPECT_EQ(description, "Failed to open file " + (files_ / c.file) + ".") << c.file;
    std::string name;
    EXPECT_EQ(filter->GetCurFile(name), E_FAIL) << c.file;
    STAT_CHUNK chunk;
    // After a failed load the object behaves as one that never loaded anything: no file name and
    // no chunks.
    EXPECT_EQ(filter->GetChunk(&chunk), FILTER_E_ACCESS) << c.file;
    // This matters most for the files that fail midway, such as the cut ones and the one past the
    // ceiling, when part of the text may already have been unpacked.
    EXPECT_TRUE(temporaryFiles().empty()) << c.file;
  }
}

// The type inside is the extension before ".gz", also for a name that starts with it
// (".txt.gz" holds a ".txt" file, as zcat(1) shows) and for a name of several dots.
TEST_F(SievegateLoad, TheTypeInsideIsTheExtensionBeforeTheGzipOne) {
  registerFilters();
  for (const std::string name : {"report.txt.gz", ".txt.gz", "v1.2.notes.txt.gz"}) {
    const std::string text = "the text of " + name + "\n";
    const std::string gz = gzipped(name, text);
    ASSERT_EQ(plat::testing::outputOf("zcat " + shellQuoted(gz)), text) << name;
    auto filter = newFilter();
    ASSERT_EQ(filter->Load(gz, 0), S_OK) << name;
    // Only the last extension goes into the copy's name: "v1.2.notes.txt" gives ".txt", and ".txt"
    // counts as an extension although nothing stands before its dot. The number is 0 in each round
    // because the filter of the round before was released at the end of the loop body.
    EXPECT_EQ(filter->temporaryName(), privateFolder_ + "/VelloranGZTmp0.txt") << name;
    std::string got;
    ASSERT_EQ(pullText(filter.get(), got), S_OK) << name;
    EXPECT_EQ(got, text) << name;
  }
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(SievegateLoad, ATypeWithoutAFilterLeavesNothingBehind) {
  registerFilters();
  const std::string gz = gzipped("drawing.dwg.gz", "not indexed\n");
  auto filter = newFilter();
  // The gzip data is good, so the error is that of the missing ".dwg" filter, passed on unchanged.
  // cvfilter relies on this code to tell a missing filter from a file that cannot be read.
  EXPECT_EQ(filter->Load(gz, 0), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(SievegateLoad, AGzipFileInsideAGzipFileIsBounded) {
  registerFilters();
  // This process's own class object of the filter serves the inner ".gz" too, so the
  // lowered bound applies to both.
  DWORD cookie = 0;
  auto factory = plat::ComPtr<IClassFactory>::attach(new plat::ClassFactory<CSievegate>());
  ASSERT_EQ(plat::registerClassObject(CLSID_Sievegate, factory.get(), &cookie), S_OK);
  // Ties ".gz" to the filter class in the test's registry, so the search for a filter of the inner
  // file leads to the class object registered above.
  ASSERT_EQ(plat::registerFilterForExtension(".gz", CLSID_SievegatePersistentHandler, "handler", CLSID_Sievegate),
            S_OK);
  writeBytes(files_ / "twice.txt", "packed twice\n");
  // The first gzip replaces twice.txt with twice.txt.gz; the second writes to standard output with
  // -c, which leaves its input in place and allows the doubled extension.
  ASSERT_EQ(plat::testing::run("cd " + shellQuoted(files_.path()) +
                               " && gzip twice.txt && gzip -c twice.txt.gz > twice.txt.gz.gz"),
            0);
  const std::string twice = files_ / "twice.txt.gz.gz";
  // The inner copy keeps one extension only (".gz"); its own copy has none, and no
  // filter takes that.
  EXPECT_EQ(newFilter()->Load(twice, 0), REGDB_E_CLASSNOTREG);
  // Keeps the default size ceiling and allows one level of unpacking. The outer file uses it up,
  // so the inner ".gz" is refused with FILTER_E_TOO_BIG, where the load above got as far as the
  // missing filter.
  sievegate::setLimits({sievegate::Limits{}.maxExpandedBytes, 1});
  EXPECT_EQ(newFilter()->Load(twice, 0), FILTER_E_TOO_BIG);
  EXPECT_TRUE(temporaryFiles().empty());
  // The class object is registered for the whole process; left in place, it would go on serving
  // later tests.
  EXPECT_EQ(plat::revokeClassObject(cookie), S_OK);
}

TEST_F(SievegateLoad, TakenNamesAndLinksInTheFolderAreLeftAlone) {
  registerFilters();
  // Made with the mode the filter itself uses, so the folder is accepted and the test is about the
  // names inside it.
  ASSERT_EQ(::mkdir(privateFolder_.c_str(), 0700), 0);
  writeBytes(privateFolder_ + "/VelloranGZTmp0.txt", "someone else's\n");
  const std::string target = files_ / "target.txt";
  writeBytes(target, "must stay\n");
  // A filter that opened this name for writing without care would follow the link and overwrite
  // target.txt; the content check below would show it.
  ASSERT_EQ(::symlink(target.c_str(), (privateFolder_ + "/VelloranGZTmp1.txt").c_str()), 0);
  const std::string gz = gzipped("report.txt.gz", "the report\n");
  auto filter = newFilter();
  ASSERT_EQ(filter->Load(gz, 0), S_OK);
  // Number 0 is a file and number 1 a link, so both count as taken and the copy gets number 2.
  EXPECT_EQ(filter->temporaryName(), privateFolder_ + "/VelloranGZTmp2.txt");
  EXPECT_EQ(readBytes(privateFolder_ + "/VelloranGZTmp0.txt"), "someone else's\n");
  EXPECT_EQ(readBytes(target), "must stay\n");
  filter.reset();
  EXPECT_TRUE(fs::exists(privateFolder_ + "/VelloranGZTmp0.txt"));
  // The release removes the filter's own copy and leaves the file it found under number 0.
  EXPECT_FALSE(fs::exists(privateFolder_ + "/VelloranGZTmp2.txt"));
}

TEST_F(SievegateLoad, AFolderOthersCanEnterOrALinkIsNotUsed) {
  registerFilters();
  const std::string gz = gzipped("report.txt.gz", "the report\n");
  ASSERT_EQ(::mkdir(privateFolder_.c_str(), 0700), 0);
  // A separate chmod, because mkdir applies the umask: with 022 a mode of 0777 would become 0755,
  // and others could not write to the folder.
  ASSERT_EQ(::chmod(privateFolder_.c_str(), 0777), 0);
  EXPECT_EQ(newFilter()->Load(gz, 0), FILTER_E_ACCESS);
  // rmdir works only on an empty folder, so this also shows that the refused load left nothing in
  // it.
  ASSERT_EQ(::rmdir(privateFolder_.c_str()), 0);
  ASSERT_EQ(::mkdir((files_ / "elsewhere").c_str(), 0700), 0);
  // The link's target has the right owner and mode, so the refusal can only come from the link
  // itself.
  ASSERT_EQ(::symlink((files_ / "elsewhere").c_str(), privateFolder_.c_str()), 0);
  EXPECT_EQ(newFilter()->Load(gz, 0), FILTER_E_ACCESS);
  EXPECT_TRUE(fs::is_empty(files_ / "elsewhere"));
}

TEST_F(SievegateRegistration, RegisteringTwiceLeavesOneEntryAtTheEnd) {
  // The list and the server entry are compared as text with the path the library registers for
  // itself, so the expected path is resolved first.
  const std::string library = fs::canonical(kBin + "/libSievegate.so").string();
  setLibraryList({"/opt/other/libSievegate.so", "/usr/lib/search/libpdf.so"});
  const std::string cmd = kBin + "/cvregsvr --root " + shellQuoted(root_.path()) + " " + library;
  std::string out;
  ASSERT_EQ(plat::testing::run(cmd, &out), 0) << out;
  ASSERT_EQ(plat::testing::run(cmd, &out), 0) << out;
  // The entry of the same file name in another folder was this library before it moved.
  EXPECT_EQ(libraryList(), (StringList{"/usr/lib/search/libpdf.so", library}));
  std::string handler, filterClass, server;
  // Follows the steps a search takes to find the filter: the extension names its persistent
  // handler, the handler names the class registered for the IFilter interface, and that class
  // names the library file.
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, ".gz\\PersistentHandler", "", handler), ERROR_SUCCESS);
  EXPECT_EQ(handler, "{488DAE7A-A725-4411-84B8-1572E9D85534}");
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT,
                               "CLSID\\{488DAE7A-A725-4411-84B8-1572E9D85534}\\PersistentAddinsRegistered\\"
                               "{89BCB740-6119-101A-BCB7-00DD010655AF}",
                               "", filterClass),
            ERROR_SUCCESS);
  EXPECT_EQ(filterClass, "{41F15EA0-2D7A-4C6D-9CDD-DA31F336BE86}");
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, "CLSID\\{41F15EA0-2D7A-4C6D-9CDD-DA31F336BE86}\\InprocServer32", "",
                               server),
            ERROR_SUCCESS);
  EXPECT_EQ(server, library);
  std::string appId;
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, "AppID\\VelloranSievegate.DLL", "AppID", appId), ERROR_SUCCESS);
  EXPECT_EQ(appId, "{E1AEA399-95E7-417B-AF65-D8F81ECBFA92}");

  ASSERT_EQ(plat::testing::run(kBin + "/cvregsvr -u --root " + shellQuoted(root_.path()) + " " + library, &out), 0)
      << out;
  EXPECT_EQ(libraryList(), (StringList{"/usr/lib/search/libpdf.so"}));
  // Any error will do here: what counts is that the value can no longer be read.
  EXPECT_NE(plat::regGetString(HKEY_CLASSES_ROOT, ".gz\\PersistentHandler", "", handler), ERROR_SUCCESS);
}

// The search service's list names each filter library once: registering from any folder
// replaces every entry of the library's file name (letter case aside), unregistering
// takes them all away; other libraries, names that only contain it among them, keep
// their places. Run through cvregsvr, as an administrator does.
TEST_F(SievegateRegistration, EntriesOfTheLibrarysFileNameGoWhateverTheirFolder) {
  const std::string library = fs::canonical(kBin + "/libSievegate.so").string();
  const std::string pdf = "/usr/lib/search/libpdf.so";
  const struct {
    const char* what;
    StringList before;
    // True registers the library, false runs cvregsvr with -u.
    bool add;
    StringList after;
  } cases[] = {
      {"moved library", {"/opt/old/libSievegate.so", pdf}, true, {pdf, library}},
      {"other letter case", {"/opt/old/LIBSIEVEGATE.SO", pdf}, true, {pdf, library}},
      {"two old entries", {"/a/libSievegate.so", pdf, "/b/libSievegate.so"}, true, {pdf, library}},
      {"no folder", {"libSievegate.so", pdf}, true, {pdf, library}},
      {"already listed", {library, pdf}, true, {pdf, library}},
      {"names that only contain it",
       {"/opt/libSievegate.so.bak", "/opt/xlibSievegate.so", "/opt/libSievegate.so/x", pdf},
       true,
       {"/opt/libSievegate.so.bak", "/opt/xlibSievegate.so", "/opt/libSievegate.so/x", pdf, library}},
      {"unregister a moved library", {"/opt/old/libSievegate.so", pdf, library}, false, {pdf}},
      {"unregister, not listed", {pdf}, false, {pdf}},
  };
  for (const auto& c : cases) {
    // Each case writes its own list first, so the cases do not depend on their order.
    setLibraryList(c.before);
    std::string out;
    ASSERT_EQ(plat::testing::run(kBin + "/cvregsvr " + (c.add ? "" : "-u ") + "--root " + shellQuoted(root_.path()) +
                                     " " + shellQuoted(library),
                                 &out),
              0)
        << c.what << ": " << out;
    // The order counts too: {library, pdf} becomes {pdf, library}, because registering takes out
    // the old entries and puts the new one at the end.
    EXPECT_EQ(libraryList(), c.after) << c.what;
  }
}

// A fresh machine has no ContentIndex key and no list: registering through cvregsvr (a
// process of its own) makes them, and the filter then works through cvfilter. A list
// value of another type is somebody else's data: registration stops there, as before.
TEST_F(SievegateRegistration, MakesTheListOnAFreshMachineAndLeavesAListOfAnotherTypeAlone) {
  const std::string library = fs::canonical(kBin + "/libSievegate.so").string();
  const std::string textFilter = fs::canonical(kBin + "/libcvtextfilter.so").string();
  const std::string cmd = kBin + "/cvregsvr --root " + shellQuoted(root_.path()) + " " + shellQuoted(library) + " " +
                          shellQuoted(textFilter);
  // What the registry holds before cvregsvr runs: no key at all, the key without a value, or the
  // value stored as a plain string.
  enum class Before { NoKey, KeyOnly, OtherType };
  const struct {
    const char* what;
    Before before;
    int exitCode;
    const char* code;  // in the output, when it fails
  } cases[] = {
      {"no ContentIndex key", Before::NoKey, 0, nullptr},
      {"the key without the list", Before::KeyOnly, 0, nullptr},
      {"a list of another type", Before::OtherType, 1, "0x80040413"},
  };
  for (const auto& c : cases) {
    // The result is not checked, since the key may not exist yet in the first round.
    RegDeleteTree(HKEY_LOCAL_MACHINE, kContentIndexKey);
    if (c.before != Before::NoKey) {
      CRegKey key;
      gvCreateKeyPath(key, HKEY_LOCAL_MACHINE, kContentIndexKey);
      // The string names an older copy of this very library. If registration treated it as a list,
      // the entry would be replaced, which the comparison further down would show.
      if (c.before == Before::OtherType) gvSetString(key, "DLLsToRegister", "/opt/other/libSievegate.so");
    }
    std::string out;
    EXPECT_EQ(plat::testing::run(cmd, &out), c.exitCode) << c.what << ": " << out;
    // The class entries are in place either way.
    std::string server;
    EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, "CLSID\\{41F15EA0-2D7A-4C6D-9CDD-DA31F336BE86}\\InprocServer32", "",
                                 server),
              ERROR_SUCCESS)
        << c.what;
    EXPECT_EQ(server, library) << c.what;
    if (c.code) {
      EXPECT_NE(out.find(c.code), std::string::npos) << c.what << ": " << out;
      std::string kept;
      EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kContentIndexKey, "DLLsToRegister", kept), ERROR_SUCCESS);
      EXPECT_EQ(kept, "/opt/other/libSievegate.so") << c.what;
      // The steps below need a list that can be read, which this case does not have.
      continue;
    }
    // The text filter was registered by the same command but is not expected here: its
    // registration writes its class and the ".txt" handler and adds nothing to the list.
    EXPECT_EQ(libraryList(), StringList{library}) << c.what;
    const std::string gz = gzipped("report.txt.gz", "indexed on a fresh machine\n");
    EXPECT_EQ(plat::testing::outputOf(kBin + "/cvfilter --root " + shellQuoted(root_.path()) + " " + shellQuoted(gz)),
              "indexed on a fresh machine\n")
        << c.what;
  }
}

// Unregistering where there is no list has nothing to take away: it succeeds and makes
// nothing; where the list is, the key stays for the other libraries.
TEST_F(SievegateRegistration, UnregisteringWithoutAListSucceedsAndMakesNothing) {
  const std::string library = fs::canonical(kBin + "/libSievegate.so").string();
  const std::string cmd = kBin + "/cvregsvr -u --root " + shellQuoted(root_.path()) + " " + shellQuoted(library);
  std::string out;
  RegDeleteTree(HKEY_LOCAL_MACHINE, kContentIndexKey);
  EXPECT_EQ(plat::testing::run(cmd, &out), 0) << out;
  CRegKey key;
  // Shows that unregistering did not make the missing key.
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, kContentIndexKey, KEY_READ), ERROR_FILE_NOT_FOUND);
  // Second stage: the key exists but has no list, and the run must not add one.
  gvCreateKeyPath(key, HKEY_LOCAL_MACHINE, kContentIndexKey);
  key.Close();
  EXPECT_EQ(plat::testing::run(cmd, &out), 0) << out;
  DWORD type = 0, size = 0;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kContentIndexKey, KEY_READ), ERROR_SUCCESS);
  EXPECT_FALSE(gbQueryValueInfo(key.m_hKey, "DLLsToRegister", type, size));
  key.Close();
  // Third stage: the library is the only entry. Removing it leaves an empty list of the same type,
  // so the value itself is not deleted.
  setLibraryList({library});
  EXPECT_EQ(plat::testing::run(cmd, &out), 0) << out;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kContentIndexKey, KEY_READ), ERROR_SUCCESS);
  EXPECT_TRUE(gbQueryValueInfo(key.m_hKey, "DLLsToRegister", type, size));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_TRUE(gzReadMultiSzEntries(key.m_hKey, "DLLsToRegister").empty());
}

TEST_F(SievegateCommand, PrintsTheTextOfAFileGzipMade) {
  setLibraryList({});
  std::string out;
  ASSERT_EQ(plat::testing::run(kBin + "/cvregsvr --root " + shellQuoted(root_.path()) + " " + kBin +
                                   "/libSievegate.so " + kBin + "/libcvtextfilter.so",
                               &out),
            0)
      << out;
  const std::string text = sampleText();
  const std::string gz = gzipped("report.txt.gz", text);
  const std::string filter = kBin + "/cvfilter --root " + shellQuoted(root_.path()) + " ";
  // cvfilter has to print exactly what zcat prints, with nothing added between chunks or at the
  // end.
  EXPECT_EQ(plat::testing::outputOf(filter + shellQuoted(gz)), plat::testing::outputOf("zcat " + shellQuoted(gz)));

  writeBytes(files_ / "x.txt.gz", "not gzip\n");
  EXPECT_EQ(plat::testing::run(filter + shellQuoted(files_ / "x.txt.gz"), &out), 1);
  EXPECT_NE(out.find("0x8004170C"), std::string::npos) << out;
  // cvfilter ran with this test's TMPDIR, so copies left by that process would show up here.
  EXPECT_TRUE(temporaryFiles().empty());
}

// Why cvfilter gives no text: a file that cannot be opened says so; a gzip file whose
// inner type has no filter names that type and how to register one, and so does a
// plain file of an unfiltered type.
TEST_F(SievegateCommand, SaysWhetherTheFileOrAFilterIsMissing) {
  registerFilters();
  setLibraryList({});
  std::string out;
  ASSERT_EQ(plat::testing::run(kBin + "/cvregsvr --root " + shellQuoted(root_.path()) + " " + kBin + "/libSievegate.so",
                               &out),
            0)
      << out;
  // Both packed files are good gzip data, so only the type inside can be the reason for the
  // failure: ".pdf" has no filter here, and "noext" has no extension at all.
  gzipped("drawing.pdf.gz", "%PDF-1.4 not really\n");
  gzipped("noext.gz", "no inner type\n");
  writeBytes(files_ / "plain.pdf", "%PDF-1.4\n");
  // A folder with a fitting name: it exists but cannot be read as a file, so the message has to be
  // the one for the file and not the one about filters.
  ASSERT_EQ(::mkdir((files_ / "folder.txt.gz").c_str(), 0700), 0);
  const struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"drawing.pdf.gz",
       "no search filter is registered for \".pdf\" files; register the filter library of that "
       "type with cvregsvr"},
      {"noext.gz", "no search filter is registered for files without an extension"},
      {"plain.pdf",
       "no search filter is registered for \".pdf\" files; register the filter library of that type "
       "with cvregsvr"},
      {"missing.txt.gz", "Failed to open file"},
      {"folder.txt.gz", "Failed to open file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::testing::run(
                  kBin + "/cvfilter --root " + shellQuoted(root_.path()) + " " + shellQuoted(files_ / c.file), &out),
              1)
        << c.file;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.file << ": " << out;
    // Where the filter is what is missing, the output must not blame the file as well.
    if (std::string(c.says) != "Failed to open file") {
      EXPECT_EQ(out.find("Failed to open file"), std::string::npos) << c.file << ": " << out;
    }
  }
  EXPECT_TRUE(temporaryFiles().empty());
}
