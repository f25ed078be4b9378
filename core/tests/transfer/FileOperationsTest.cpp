// Every file operation against a running server and a real vault, in both key-exchange
// schemes, with encryption on and off: what each answers, what happens to the
// conversation and its data socket, and what it leaves in the archive and in the vault
// database. The client speaks the conversation strictly, so a word too many or too few
// fails the operation that meets it.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "TransferFixture.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"

namespace transfertest {
namespace {

using cvclient::FileClient;
using cvclient::LocalSink;
using cvclient::LocalSource;

class FileOperations : public TransferTest {};

TEST_P(FileOperations, EveryOperationOnOneDocument) {
  const Bytes v1 = pattern(2500000, 1);  // three pieces of the default chunk
  const Bytes v2 = pattern(70000, 2);
  const int32_t doc = 21;

  FileClient client(options());
  HRESULT hr = client.TestConnection(kVault);
  EXPECT_EQ(hr, S_OK) << client.last().text;
  EXPECT_EQ(client.last().helloText, "Hello");
  EXPECT_FALSE(client.mbDataSocketKept());

  // Op_AddFile: version 1; the data socket and the conversation stay.
  FileClient conversation(options());
  hr = conversation.AddFile(request(doc), LocalSource{-1, file(v1), -1});
  ASSERT_EQ(hr, S_OK) << conversation.last().text;
  EXPECT_EQ(conversation.last().bytes, static_cast<int64_t>(v1.size()));
  EXPECT_TRUE(conversation.mbConversationOpen());
  EXPECT_TRUE(conversation.mbDataSocketKept());
  EXPECT_EQ(headRevision(doc), 1);

  // Op_GetFile on the same conversation reuses its data socket.
  cvclient::FileRequest get = request(doc);
  get.revision = 1;
  get.versionUid = 501;
  const std::string back = outPath();
  hr = conversation.GetFile(get, LocalSink{-1, back});
  ASSERT_EQ(hr, S_OK) << conversation.last().text;
  EXPECT_EQ(readBytes(back), v1);
  EXPECT_TRUE(conversation.mbDataSocketKept());

  // A version read without its identifier is refused in the init step.
  HRESULT refused = S_OK;
  fetch(doc, 1, 0, &refused);
  EXPECT_EQ(refused, E_INVALIDARG);

  // Op_PutFile: version 2 through the upload worker; its data socket is closed.
  FileClient put(options());
  cvclient::FileRequest r = request(doc);
  r.revision = 1;
  hr = put.PutFile(r, LocalSource{-1, file(v2), -1});
  ASSERT_EQ(hr, S_OK) << put.last().text;
  EXPECT_FALSE(put.mbDataSocketKept());
  EXPECT_EQ(headRevision(doc), 2);
  EXPECT_EQ(fetch(doc, 2, 502), v2);

  // Op_PutFileCopyTopVer: version 3 is version 2's content.
  FileClient copy(options());
  r.revision = 2;
  EXPECT_EQ(copy.PutFileCopyTopVer(r), S_OK) << copy.last().text;
  EXPECT_EQ(headRevision(doc), 3);
  EXPECT_EQ(fetch(doc, 3, 503), v2);

  // Op_ReplaceVersion3: version 2 gets new content and its record in the database.
  const Bytes v2b = pattern(4097, 3);
  FileClient replace3(options());
  r.revision = 2;
  r.payload = cvclient::gaVersionStampPayload({{0x1122334455667788ull, 7}, {42, 9}});
  hr = replace3.ReplaceVersion3(r, LocalSource{-1, file(v2b), -1});
  ASSERT_EQ(hr, S_OK) << replace3.last().text;
  EXPECT_EQ(fetch(doc, 2, 0, &hr), Bytes{}) << "a replaced version has a new identifier";
  const std::string uid2 = sql("SELECT version_uid FROM cv_versions WHERE item_id = 21 AND version = 2;");
  ASSERT_FALSE(uid2.empty());
  EXPECT_EQ(fetch(doc, 2, std::stoll(uid2)), v2b);
  EXPECT_EQ(sql("SELECT file_size FROM cv_versions WHERE item_id = 21 AND version = 2;"), "4097\n");
  EXPECT_EQ(sql("SELECT count(*) FROM cv_version_stamps WHERE item_id = 21 AND version = 2;"), "2\n");

  // Op_ReplaceVersion2: version 3 replaced (not overwriting a version the database has
  // already: version 3 is new to it).
  const Bytes v3b = pattern(12345, 4);
  FileClient replace2(options());
  r.revision = 3;
  r.payload = cvclient::gaVersionStampPayload({{5, 1}});
  hr = replace2.ReplaceVersion2(r, LocalSource{-1, file(v3b), -1});
  ASSERT_EQ(hr, S_OK) << replace2.last().text;
  const std::string uid3 = sql("SELECT version_uid FROM cv_versions WHERE item_id = 21 AND version = 3;");
  ASSERT_FALSE(uid3.empty());
  EXPECT_EQ(fetch(doc, 3, std::stoll(uid3)), v3b);

  // Op_ReplaceArch: the bulk layout replaces version 1.
  const Bytes v1b = pattern(3000, 5);
  FileClient bulk(options());
  cvclient::ReplaceBulk records(1, 1);
  records.mvAddBytes(1, v1b);
  hr = bulk.ReplaceArch(request(doc), records);
  ASSERT_EQ(hr, S_OK) << bulk.last().text;
  EXPECT_TRUE(bulk.mbDataSocketKept());
  EXPECT_EQ(fetch(doc, 1, 501), v1b);

  // Op_UpdateVersionsUIDs: identifiers of versions; a read then needs the new one.
  FileClient uids(options());
  cvclient::FileRequest u = request(doc);
  EXPECT_EQ(uids.UpdateVersionsUIDs(u, {{doc, 1, 9001}}), S_OK) << uids.last().text;
  EXPECT_EQ(fetch(doc, 1, 9001), v1b);

  // Op_RenameArchive: the document's file name in its index.
  FileClient rename(options());
  cvclient::FileRequest n = request(doc);
  n.fileName = "renamed.dat";
  EXPECT_EQ(rename.RenameArchive(n), S_OK) << rename.last().text;
  std::string index;
  ASSERT_EQ(plat::readFile(localPath(doc) + "/index.xml", index), 0);
  EXPECT_NE(index.find("renamed.dat"), std::string::npos) << index;

  // Op_PutFileBackup and Op_GetFileBackup.
  const Bytes backup = pattern(5000, 6);
  FileClient putBackup(options());
  cvclient::FileRequest b = request(doc);
  b.revision = 1;
  hr = putBackup.PutFileBackup(b, LocalSource{-1, file(backup), -1});
  ASSERT_EQ(hr, S_OK) << putBackup.last().text;
  FileClient getBackup(options());
  b.versionUid = 9001;
  const std::string backupOut = outPath();
  hr = getBackup.GetFileBackup(b, LocalSink{-1, backupOut});
  ASSERT_EQ(hr, S_OK) << getBackup.last().text;
  EXPECT_EQ(readBytes(backupOut), backup);
  EXPECT_FALSE(getBackup.mbDataSocketKept());

  // A thumbnail that exists already is refused.
  const Bytes thumb = pattern(800, 7);
  FileClient t1(options());
  EXPECT_EQ(t1.AddFile(request(doc, kArchiveTypeThumbnails), LocalSource{-1, file(thumb), -1}), S_OK) << t1.last().text;
  FileClient t2(options());
  EXPECT_EQ(t2.AddFile(request(doc, kArchiveTypeThumbnails), LocalSource{-1, file(thumb), -1}), E_ZLC_ARCHIVE_EXISTS);

  // Op_Rollback keeps version 1 as head.
  FileClient rollback(options());
  r = request(doc);
  r.revision = 1;
  EXPECT_EQ(rollback.Rollback(r), S_OK) << rollback.last().text;
  EXPECT_EQ(headRevision(doc), 1);

  // Op_Nothing, and the unassigned Op_ReplaceVersion.
  FileClient nothing(options());
  EXPECT_EQ(nothing.Nothing(), S_OK);
  FileClient unassigned(options());
  EXPECT_EQ(unassigned.ReplaceVersion(request(doc)), E_ZLC_INVALID_OPERATION);

  // Op_Delete removes the document; deleting it again still succeeds.
  FileClient del(options());
  EXPECT_EQ(del.Delete(request(doc)), S_OK) << del.last().text;
  EXPECT_EQ(headRevision(doc), 0);
  FileClient again(options());
  EXPECT_EQ(again.Delete(request(doc)), S_OK) << again.last().text;
}

// A client's read of a version leaves its retrieval record in the vault database, with
// the request's log fields; a read of log kind 0 and a failed read of kind 1 as the
// retrieval log says. The server's stop writes what is queued.
TEST_P(FileOperations, ReadsAreLoggedToTheVaultDatabase) {
  const Bytes data = pattern(3000, 11);
  FileClient add(options());
  ASSERT_EQ(add.AddFile(request(31), LocalSource{-1, file(data), -1}), S_OK) << add.last().text;
  auto read = [&](int32_t kind, int64_t uid) {
    FileClient client(options());
    cvclient::FileRequest r = request(31);
    r.revision = 1;
    r.versionUid = uid;
    r.logKind = kind;
    r.logNumber = 700 + kind;
    r.logText1 = "first";
    r.logText2 = "second";
    r.logText3 = "third";
    return client.GetFile(r, LocalSink{-1, outPath()});
  };
  EXPECT_EQ(read(1, 88), S_OK);
  EXPECT_EQ(read(0, 88), S_OK);  // kind 0 is never logged
  EXPECT_EQ(read(3, 88), S_OK);  // kind 3 leaves log text 1 out
  EXPECT_NE(read(1, 0), S_OK);   // refused: logged as failed
  server_->mvStop();
  loop_->wait(30000);
  EXPECT_EQ(sql("SELECT failed, log_kind, log_number, text1, text2, text3, file_id, revision FROM cv_get_log "
                "ORDER BY log_kind, failed;"),
            "0|1|701|first|second|third|31|1\n"
            "1|1|701|first|second|third|31|1\n"
            "0|3|703||second|third|31|1\n");
}

// A word the client sent without being asked (as a client leaves when it answers a
// keep-waiting word) is not taken for its answer: the answer that abandons the new
// version still abandons it, and a commit still commits.
TEST_P(FileOperations, UnaskedWordIsNotTakenForTheAnswer) {
  const Bytes v1 = pattern(200000, 12), v2 = pattern(150000, 13);
  FileClient add(options());
  ASSERT_EQ(add.AddFile(request(41), LocalSource{-1, file(v1), -1}), S_OK) << add.last().text;

  FileClient abandon(options());
  cvclient::FaultHooks faults;
  faults.unaskedWord = true;
  faults.answerWord = E_ABORT;
  abandon.mvSetFaults(faults);
  cvclient::FileRequest r = request(41);
  r.revision = 1;
  EXPECT_EQ(abandon.PutFile(r, LocalSource{-1, file(v2), -1}), E_ABORT);
  EXPECT_EQ(headRevision(41), 1);

  FileClient commit(options());
  faults.answerWord = 0;
  commit.mvSetFaults(faults);
  EXPECT_EQ(commit.PutFile(r, LocalSource{-1, file(v2), -1}), S_OK) << commit.last().text;
  EXPECT_EQ(headRevision(41), 2);
  EXPECT_EQ(fetch(41, 2, 5), v2);
}

// The vault's users file (archive type 3, every own user's password under the vault's
// cipher) goes only to another server of the vault, known by its address in the vault
// database: a client without a log-in, from an address no server of the vault has (this
// vault has no other server), neither reads it nor writes it. Each request is answered
// E_ZLC_ARCHIVE_NO_RIGHTS with a warning that names the client's address; the stored
// file stays as it was, and nothing reaches the client's file.
TEST_P(FileOperations, TheUsersFileGoesOnlyToTheVaultsServers) {
  log();
  const Bytes stored = pattern(4096, 31);
  const std::string usersFile = localPath(1, 3);
  {
    std::ofstream out(usersFile + ".0001.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
  }
  const struct {
    const char* what;
    std::function<HRESULT(FileClient&, const std::string& out)> run;
  } cases[] = {
      {"Op_GetFile",
       [&](FileClient& c, const std::string& out) {
         return c.GetFile(request(1, 3), LocalSink{-1, out});
       }},
      {"Op_GetFile with the file information",
       [&](FileClient& c, const std::string& out) {
         cvclient::FileRequest r = request(1, 3);
         r.fileInformation = true;
         return c.GetFile(r, LocalSink{-1, out});
       }},
      {"Op_AddFile",
       [&](FileClient& c, const std::string&) {
         return c.AddFile(request(1, 3), LocalSource{-1, file(pattern(100, 32)), -1});
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    FileClient client(options());
    const std::string out = outPath();
    EXPECT_EQ(c.run(client, out), E_ZLC_ARCHIVE_NO_RIGHTS) << c.what << ": " << client.last().text;
    EXPECT_NE(::access(out.c_str(), F_OK), 0) << c.what;
    EXPECT_EQ(readBytes(usersFile + ".0001.bin"), stored) << c.what;
    EXPECT_EQ(logged("for the users file of vault '" + kVault + "' from 127.0.0.1 was refused"), ++n) << c.what;
  }
}

// The share of a file's pages that are in the page cache, as the kernel reports them
// (mincore of a mapping); -1 when the file cannot be mapped.
double residentShare(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const size_t length = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> present((length + page - 1) / page);
  size_t resident = 0;
  if (::mincore(map, length, present.data()) == 0)
    for (unsigned char p : present) resident += p & 1;
  ::munmap(map, length);
  return static_cast<double>(resident) / static_cast<double>(present.size());
}

// A large add and a large download leave their written pages out of the page cache:
// the server drops the version's once written back, the client its copy's (mincore, the
// kernel's own account), while every byte arrives: the copy reads back equal to what
// was added. Before, both files stayed cached whole.
TEST_P(FileOperations, LargeTransfersLeaveTheirWrittenPagesOutOfTheCache) {
  struct statfs fs {};
  if (::statfs(root_->path().c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << "tmpfs keeps every page in memory";
  const int64_t size = plat::kWriteBehindWindow + 3 * plat::kWriteBehindStep + 12345;
  const Bytes data = pattern(static_cast<size_t>(size), 7);
  const int32_t doc = 61;
  FileClient add(options());
  ASSERT_EQ(add.AddFile(request(doc), LocalSource{-1, file(data), -1}), S_OK) << add.last().text;
  std::string version;
  for (const auto& entry : std::filesystem::directory_iterator(localPath(doc)))
    if (entry.is_regular_file() && static_cast<int64_t>(entry.file_size()) == size) version = entry.path();
  ASSERT_FALSE(version.empty()) << "no file of the version's size in " << localPath(doc);
  EXPECT_LT(residentShare(version), 0.25) << version;

  cvclient::FileRequest get = request(doc);
  get.revision = 1;
  get.versionUid = 501;
  const std::string back = outPath();
  FileClient reader(options());
  ASSERT_EQ(reader.GetFile(get, LocalSink{-1, back}), S_OK) << reader.last().text;
  EXPECT_LT(residentShare(back), 0.25) << back;
  EXPECT_TRUE(readBytes(back) == data);
}

INSTANTIATE_TEST_SUITE_P(Schemes, FileOperations,
                         ::testing::Values(Scheme{false, true}, Scheme{false, false}, Scheme{true, true},
                                           Scheme{true, false}),
                         schemeName);

}  // namespace
}  // namespace transfertest
