// cvfile: one file operation against a Corvane server, for administrators, tests and
// benchmarks.
//
//   cvfile --host H --port P [--old-crypt] [--no-encryption] [--no-checksum]
//          [--no-file-encryption] [--aes128] [--chunk N] [--replicated]
//          OPERATION --vault V --file-id N [--revision R] [--uid U] [--type T]
//          [--name NAME] [--file-info] [LOCAL FILE]
//
// OPERATION: add put get get-backup put-backup replace2 replace3 delete rollback
// rename copy-top move nothing test.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FileClient.h"
#include "platform/CommandLine.h"
#include "platform/ResultCodes.h"

namespace {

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

int usage(const char* problem) {
  if (problem) std::fprintf(stderr, "cvfile: %s\n", problem);
  std::fprintf(stderr,
               "usage: cvfile --host H --port P [--old-crypt] [--no-encryption] [--no-checksum]\n"
               "              [--no-file-encryption] [--aes128] [--chunk N] [--replicated]\n"
               "              add|put|get|get-backup|put-backup|replace2|replace3|delete|rollback|\n"
               "              rename|copy-top|move|nothing|test --vault V --file-id N [--revision R]\n"
               "              [--uid U] [--type T] [--name NAME] [--file-info] [LOCAL FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  cvclient::ClientOptions o;
  cvclient::FileRequest r;
  int64_t n = 0;
  auto num = [&](auto setter) {
    return [&, setter](const std::string& v, std::string& problem) {
      int64_t x;
      if (!toInt64(v, x, problem)) return false;
      setter(x);
      return true;
    };
  };
  std::vector<plat::CommandOption> options = {
      {"host", 'h', true, [&](const std::string& v, std::string&) { o.host = v; return true; }},
      {"port", 'p', true, num([&](int64_t x) { o.port = static_cast<int>(x); })},
      {"old-crypt", 0, false, [&](const std::string&, std::string&) { o.useOldCrypt = true; return true; }},
      {"no-encryption", 0, false, [&](const std::string&, std::string&) { o.useEncryption = false; return true; }},
      {"no-checksum", 0, false, [&](const std::string&, std::string&) { o.useChecksum = false; return true; }},
      {"no-file-encryption", 0, false,
       [&](const std::string&, std::string&) { o.useEncryptionFileTransfer = false; return true; }},
      {"aes128", 0, false, [&](const std::string&, std::string&) { o.aesKeyBits = 128; return true; }},
      {"replicated", 0, false, [&](const std::string&, std::string&) { o.replicatedVault = true; return true; }},
      {"chunk", 0, true, num([&](int64_t x) { o.chunkSize = static_cast<uint32_t>(x); })},
      {"timeout", 0, true, num([&](int64_t x) { o.timeoutSeconds = static_cast<int>(x); })},
      {"vault", 'v', true, [&](const std::string& v, std::string&) { r.vault = v; return true; }},
      {"file-id", 'i', true, num([&](int64_t x) { r.fileId = static_cast<int32_t>(x); })},
      {"revision", 'r', true, num([&](int64_t x) { r.revision = static_cast<int32_t>(x); })},
      {"uid", 'u', true, num([&](int64_t x) { r.versionUid = x; })},
      {"type", 't', true, num([&](int64_t x) { r.archiveType = static_cast<int32_t>(x); })},
      {"name", 'n', true, [&](const std::string& v, std::string&) { r.fileName = v; return true; }},
      {"file-info", 0, false, [&](const std::string&, std::string&) { r.fileInformation = true; return true; }},
  };
  (void)n;
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, operands, problem))
    return usage(problem.c_str());
  if (operands.empty()) return usage("no operation");
  if (o.port <= 0) return usage("--port is required");
  if (o.chunkSize == 0) return usage("--chunk must be positive");
  const std::string op = operands[0];
  const std::string local = operands.size() > 1 ? operands[1] : std::string();
  auto needLocal = [&]() { return !local.empty(); };

  cvclient::FileClient client(o);
  HRESULT hr;
  bool moved = true;
  if (op == "add" || op == "put" || op == "put-backup" || op == "replace2" || op == "replace3") {
    if (!needLocal()) return usage("a local file is required");
    cvclient::LocalSource s{-1, local, -1};
    if (op == "add") hr = client.AddFile(r, s);
    else if (op == "put") hr = client.PutFile(r, s);
    else if (op == "put-backup") hr = client.PutFileBackup(r, s);
    else if (op == "replace2") hr = client.ReplaceVersion2(r, s);
    else hr = client.ReplaceVersion3(r, s);
  } else if (op == "get" || op == "get-backup") {
    if (!needLocal()) return usage("a local file is required");
    cvclient::LocalSink s{-1, local};
    hr = op == "get" ? client.GetFile(r, s) : client.GetFileBackup(r, s);
  } else {
    moved = false;
    if (op == "delete") hr = client.Delete(r);
    else if (op == "rollback") hr = client.Rollback(r);
    else if (op == "rename") hr = client.RenameArchive(r);
    else if (op == "copy-top") hr = client.PutFileCopyTopVer(r);
    else if (op == "move") hr = client.MoveFile(r);
    else if (op == "nothing") hr = client.Nothing();
    else if (op == "test") hr = client.TestConnection(r.vault);
    else return usage(("unknown operation " + op).c_str());
  }
  const cvclient::Outcome& out = client.last();
  if (hr < 0) {
    std::fprintf(stderr, "cvfile: %s failed: %s\n", op.c_str(), out.text.c_str());
    return 1;
  }
  if (op == "test") std::printf("connection test: received \"%s\"\n", out.helloText.c_str());
  if (moved) {
    const double mib = static_cast<double>(out.bytes) / (1024.0 * 1024.0);
    std::printf("%s: %lld bytes in %.3f s (%.1f MiB/s)\n", op.c_str(), static_cast<long long>(out.bytes),
                out.seconds, out.seconds > 0 ? mib / out.seconds : 0.0);
    if (out.info.determined)
      std::printf("stored file: %s, attributes 0x%08X\n", out.info.path.c_str(), out.info.attributes);
    if (hr == S_FALSE) std::printf("the server could not determine the stored file\n");
  } else {
    std::printf("%s: done (0x%08X)\n", op.c_str(), static_cast<unsigned>(hr));
  }
  return 0;
}
