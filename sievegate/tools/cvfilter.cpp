// cvfilter: prints the text that the registered filter of a file's type gives for it,
// which is what a desktop search would index.
//
//   cvfilter [--root DIR] <file>
//
// The filter is found through the classes root of the state root's registry (see
// platform/Filter.h). Exit status: 0 when the text was printed, 1 when the filter could
// not be loaded or failed, 2 on a usage error. A failure names its cause: the filter's own
// description, or that no filter is registered for the file's type (for a gzip file,
// the type inside it) and how to register one.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/Filter.h"
#include "platform/StateRoot.h"

namespace {

const plat::CommandHelp kHelp{"cvfilter",
                              "cvfilter [--root DIR] FILE",
                              "Prints the text that the registered search filter of FILE's type gives for it: what a\n"
                              "desktop search would index (for report.txt.gz, the text of the report).",
                              {},
                              "Exit status: 0 the text was printed, 1 the filter could not be loaded or failed,\n"
                              "2 usage error."};

void usage(FILE* to) { std::fprintf(to, "usage: %s\nRun cvfilter --help for the options.\n", kHelp.usage); }

// Reports a failed step: the description the filter left on the thread, else
// `fallback`, else the system's text of the code.
int fail(const std::string& file, const char* step, HRESULT hr, const std::string& fallback = {}) {
  std::string text;
  plat::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) == S_OK && info) info->GetDescription(text);
  if (text.empty()) text = fallback;
  if (text.empty()) plat::systemMessage(hr, text);
  std::fprintf(stderr, "cvfilter: %s: %s failed with 0x%08X%s%s\n", file.c_str(), step, static_cast<unsigned>(hr),
               text.empty() ? "" : ": ", text.c_str());
  return 1;
}

int printText(const std::string& file) {
  plat::ComPtr<IUnknown> unknown;
  HRESULT hr = LoadIFilter(file, nullptr, unknown.putVoid());
  if (hr == REGDB_E_CLASSNOTREG)
    return fail(file, "loading the filter", hr, plat::noFilterRegisteredText(plat::filterExtensionOf(file)));
  if (FAILED(hr)) return fail(file, "loading the filter", hr);
  plat::ComPtr<IFilter> filter;
  hr = unknown.queryInterface(filter);
  if (FAILED(hr)) return fail(file, "asking for the filter", hr);
  ULONG flags = 0;
  hr = filter->Init(IFILTER_INIT_CANON_PARAGRAPHS, 0, nullptr, &flags);
  if (FAILED(hr)) return fail(file, "Init", hr);
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    STAT_CHUNK chunk;
    hr = filter->GetChunk(&chunk);
    if (hr == FILTER_E_END_OF_CHUNKS) break;
    if (FAILED(hr)) return fail(file, "GetChunk", hr);
    if (!(chunk.flags & CHUNK_TEXT)) continue;
    for (;;) {
      ULONG count = static_cast<ULONG>(buffer.size());
      hr = filter->GetText(&count, buffer.data());
      if (hr == FILTER_E_NO_MORE_TEXT) break;
      if (FAILED(hr)) return fail(file, "GetText", hr);
      if (count && std::fwrite(buffer.data(), 1, count, stdout) != count) return 1;
      if (hr == FILTER_S_LAST_TEXT) break;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string problem;
  const std::vector<plat::CommandOption> options{
      plat::stateRootOption(),
  };
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, files, problem, kHelp)) {
    std::fprintf(stderr, "cvfilter: %s\n", problem.c_str());
    usage(stderr);
    return 2;
  }
  if (files.size() != 1) {
    usage(stderr);
    return 2;
  }
  return printText(files[0]);
}
