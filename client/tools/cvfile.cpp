// cvfile: one file operation against a Corvane server, for administrators, tests and
// benchmarks (cvfile --help, man cvfile).
//
//   cvfile --host H --port P [--old-crypt] [--no-encryption] [--no-checksum]
//          [--no-file-encryption] [--aes128] [--chunk N] [--replicated]
//          OPERATION --vault V --file-id N [--revision R] [--uid U] [--type T]
//          [--name NAME] [--file-info] [LOCAL FILE]
//
// OPERATION: add put get get-backup put-backup replace2 replace3 delete rollback
// rename copy-top move nothing test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FileClient.h"
#include "ToolOptions.h"
#include "platform/CommandLine.h"
#include "platform/Files.h"
#include "platform/ProgressLine.h"
#include "platform/ResultCodes.h"

namespace {

// Standard input as a file whose size is known: itself when it is a regular file, else
// (a pipe, a terminal) its whole content copied into an unnamed temporary file, read
// from its start. -1 with errno set when that fails.
int standardInputAsFile() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return STDIN_FILENO;
  const char* dir = std::getenv("TMPDIR");
  const int fd = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || plat::writeAll(fd, buffer, static_cast<size_t>(n)) != 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      errno = e;
      return -1;
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool toInt64(const std::string& v, int64_t& out, std::string& problem) {
  char* end = nullptr;
  errno = 0;
  long long x = std::strtoll(v.c_str(), &end, 0);
  if (v.empty() || *end != 0 || errno != 0) {
    problem = "not a number: " + v;
    return false;
  }
  out = x;
  return true;
}

const plat::CommandHelp kHelp{
    "cvfile",
    "cvfile --host H --port P [SETTINGS] OPERATION --vault V --file-id N [--revision R]\n"
    "              [--uid U] [--type T] [--name NAME] [--file-info] [LOCAL FILE]",
    "Runs one file operation against a Corvane server. Uploads read LOCAL FILE; downloads\n"
    "write it through a temporary file beside it, which takes its name only when the whole\n"
    "file has arrived and checked: a failed or interrupted download leaves LOCAL FILE as it\n"
    "was. LOCAL FILE \"-\" is standard input (uploads) or standard output (downloads; the\n"
    "summary then goes to standard error). On a terminal, transfers show one progress line.\n"
    "The scheme settings (--old-crypt ... --replicated) must match the server's.\n"
    "The host is --host only: -h asks for this help.",
    {
        {"add", "LOCAL FILE", "stores the file as the first version of a new document"},
        {"put", "LOCAL FILE", "stores the file as version R+1: --revision R names the newest version the caller has"},
        {"get", "LOCAL FILE", "reads version --revision (with its --uid) into the file"},
        {"get-backup", "LOCAL FILE", "reads the version's backup into the file"},
        {"put-backup", "LOCAL FILE", "stores the file as the version's backup"},
        {"replace2", "LOCAL FILE", "replaces the version's content (with the replication wait)"},
        {"replace3", "LOCAL FILE", "replaces the version's content"},
        {"delete", "", "deletes the document's versions"},
        {"rollback", "", "rolls the document back to version --revision"},
        {"rename", "", "renames the stored document to --name"},
        {"copy-top", "", "stores a copy of the newest version as the next one"},
        {"move", "", "moves the server-side file --name (from the drop folder) into the vault"},
        {"nothing", "", "an empty request: checks the conversation"},
        {"test", "", "the connection test of the vault: the server answers \"Hello\""},
    },
    "Prints the bytes moved and the rate, or the failure's text on standard error.\n"
    "Exit status: 0 done, 1 the operation failed, 2 usage error.",
    "operations"};

int usage(const char* problem) {
  if (problem) std::fprintf(stderr, "cvfile: %s\n", problem);
  std::fprintf(stderr, "usage: %s\nRun cvfile --help for the operations and options.\n", kHelp.usage);
  return 2;
}

// A named test hook: with CVFILE_TEST_PAUSE_AFTER_BYTES=N the program says "paused" on
// standard error once N data bytes have moved and waits there for a signal, so a test
// can interrupt a transfer at a known point.
int64_t pauseAfterBytes() {
  const char* v = std::getenv("CVFILE_TEST_PAUSE_AFTER_BYTES");
  return v && *v ? std::strtoll(v, nullptr, 10) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  cvclient::ClientOptions o;
  cvclient::FileRequest r;
  bool uidGiven = false, revisionGiven = false;
  int64_t n = 0;
  auto num = [&](auto setter) {
    return [&, setter](const std::string& v, std::string& problem) {
      int64_t x;
      if (!toInt64(v, x, problem)) return false;
      setter(x);
      return true;
    };
  };
  std::vector<plat::CommandOption> options = cvclient::gaConnectionOptions(o);
  options.insert(
      options.end(),
      {
          {"no-encryption", 0, false, plat::setsFlag(o.useEncryption, false), nullptr,
           "request headers in the clear (the server's UseEncryption 0)"},
          {"no-checksum", 0, false, plat::setsFlag(o.useChecksum, false), nullptr,
           "no checksum after the data (the server's UseChecksum 0)"},
          {"no-file-encryption", 0, false, plat::setsFlag(o.useEncryptionFileTransfer, false), nullptr,
           "file data in the clear, old scheme (the server's UseEncryptionFileTransfer 0)"},
          {"replicated", 0, false, plat::setsFlag(o.replicatedVault), nullptr,
           "the vault is replicated: answer the server's waiting words"},
          {"chunk", 0, true, num([&](int64_t x) { o.chunkSize = static_cast<uint32_t>(x); }), "BYTES",
           "the server's data chunk (default 1048576; nothing on the wire negotiates it)"},
          {"vault", 'v', true, plat::keepsText(r.vault), "VAULT", "the vault's name"},
          {"file-id", 'i', true, num([&](int64_t x) { r.fileId = static_cast<int32_t>(x); }), "N",
           "the document's number"},
          {"revision", 'r', true, num([&](int64_t x) { r.revision = static_cast<int32_t>(x), revisionGiven = true; }),
           "R", "the version (put: the newest one there; the new one is R+1)"},
          {"uid", 'u', true, num([&](int64_t x) { r.versionUid = x, uidGiven = true; }), "U",
           "the version's identifier (a first read of a version without one records it)"},
          {"type", 't', true, num([&](int64_t x) { r.archiveType = static_cast<int32_t>(x); }), "T",
           "the archive type of the request (default 0)"},
          {"name", 'n', true, plat::keepsText(r.fileName), "NAME",
           "the stored file's name (rename: the new name; move: the server-side path)"},
          {"file-info", 0, false, plat::setsFlag(r.fileInformation), nullptr,
           "get: ask for the stored file's path and attributes first"},
      });
  (void)n;
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, operands, problem, kHelp))
    return usage(problem.c_str());
  if (operands.empty()) return usage("no operation");
  if (o.port <= 0) return usage("--port is required");
  if (o.chunkSize == 0) return usage("--chunk must be positive");
  const std::string op = operands[0];
  const std::string local = operands.size() > 1 ? operands[1] : std::string();
  auto needLocal = [&]() { return !local.empty(); };

  cvclient::FileClient client(o);
  plat::removePendingFilesOnSignals();
  plat::ProgressLine progress(op);
  const int64_t pauseAt = pauseAfterBytes();
  client.mvSetByteProgress([&](int64_t done, int64_t total) {
    progress.bytes(done, total);
    if (pauseAt >= 0 && done >= pauseAt) {
      std::fputs("paused\n", stderr);
      std::fflush(stderr);
      for (;;) ::pause();
    }
  });
  HRESULT hr;
  bool moved = true;
  if (op == "add" || op == "put" || op == "put-backup" || op == "replace2" || op == "replace3") {
    if (!needLocal()) return usage("a local file is required");
    cvclient::LocalSource s{-1, local, -1};
    if (local == "-") {
      // The protocol sends the size first: a pipe is read to its end into an unnamed
      // temporary file, a redirected file is sent from where it stands.
      s.path.clear();
      s.fd = standardInputAsFile();
      if (s.fd < 0) {
        std::fprintf(stderr, "cvfile: standard input: %s\n", std::strerror(errno));
        return 1;
      }
    }
    if (op == "add")
      hr = client.AddFile(r, s);
    else if (op == "put")
      hr = client.PutFile(r, s);
    else if (op == "put-backup")
      hr = client.PutFileBackup(r, s);
    else if (op == "replace2")
      hr = client.ReplaceVersion2(r, s);
    else
      hr = client.ReplaceVersion3(r, s);
  } else if (op == "get" || op == "get-backup") {
    if (!needLocal()) return usage("a local file is required");
    // Without a version the server answers with the document's index, which is not a
    // stored file: the local file would be overwritten with it.
    if (op == "get" && !revisionGiven && !uidGiven)
      return usage(
          "get reads one version of the document: give its number with --revision R (and its identifier "
          "with --uid U); nothing was read and the local file was left as it was");
    cvclient::LocalSink s{-1, local};
    if (local == "-") s = cvclient::LocalSink{STDOUT_FILENO, ""};
    hr = op == "get" ? client.GetFile(r, s) : client.GetFileBackup(r, s);
  } else {
    moved = false;
    if (op == "delete")
      hr = client.Delete(r);
    else if (op == "rollback")
      hr = client.Rollback(r);
    else if (op == "rename")
      hr = client.RenameArchive(r);
    else if (op == "copy-top")
      hr = client.PutFileCopyTopVer(r);
    else if (op == "move")
      hr = client.MoveFile(r);
    else if (op == "nothing")
      hr = client.Nothing();
    else if (op == "test")
      hr = client.TestConnection(r.vault);
    else
      return usage(("unknown operation " + op).c_str());
  }
  progress.finish();
  const cvclient::Outcome& out = client.last();
  if (hr < 0) {
    std::fprintf(stderr, "cvfile: %s failed: %s\n", op.c_str(), cvclient::gzFailureText(hr, out.text).c_str());
    // The server reads a document's version only by its identifier, and says no more
    // than E_INVALIDARG when it is missing.
    if (op == "get" && hr == E_INVALIDARG && !uidGiven && !r.fileInformation && r.archiveType == 0 && r.revision != 0)
      std::fprintf(stderr,
                   "cvfile: the server reads a version of a document by its identifier: give --uid U, the "
                   "version's identifier as the vault database records it\n");
    return 1;
  }
  if (op == "test") std::printf("connection test: received \"%s\"\n", out.helloText.c_str());
  if (moved) {
    // A download to "-" owns standard output: the summary goes to standard error.
    FILE* said = local == "-" && (op == "get" || op == "get-backup") ? stderr : stdout;
    const double mib = static_cast<double>(out.bytes) / (1024.0 * 1024.0);
    std::fprintf(said, "%s: %lld bytes in %.3f s (%.1f MiB/s)\n", op.c_str(), static_cast<long long>(out.bytes),
                 out.seconds, out.seconds > 0 ? mib / out.seconds : 0.0);
    if (out.info.determined)
      std::fprintf(said, "stored file: %s, attributes 0x%08X\n", out.info.path.c_str(), out.info.attributes);
    if (hr == S_FALSE) std::fprintf(said, "the server could not determine the stored file\n");
  } else {
    std::printf("%s: done (0x%08X)\n", op.c_str(), static_cast<unsigned>(hr));
  }
  return 0;
}
