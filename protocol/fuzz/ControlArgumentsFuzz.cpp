// Fuzz target of the control commands' argument decoders (ControlArguments.h): any bytes
// either decode or are refused for every layout, and what decodes encodes to bytes that
// decode again and encode to the same bytes (a text's data can change on the first pass,
// at a NUL or an unpaired surrogate, never after it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ControlArguments.h"

namespace {

template <class Args>
void roundTrip(const std::vector<uint8_t>& bytes, const char* name) {
  Args a;
  if (!controlargs::gbDecode(bytes, a)) return;
  const std::vector<uint8_t> first = controlargs::gaEncode(a);
  Args b;
  if (!controlargs::gbDecode(first, b) || controlargs::gaEncode(b) != first) {
    std::fprintf(stderr, "ControlArgumentsFuzz: %s does not encode back to the bytes it read\n", name);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  roundTrip<controlargs::MoveArchive>(bytes, "MoveArchive");
  roundTrip<controlargs::RemoveReplicatedUsers>(bytes, "RemoveReplicatedUsers");
  roundTrip<controlargs::UpgradeVault>(bytes, "UpgradeVault");
  roundTrip<controlargs::WorkStates>(bytes, "WorkStates");
  roundTrip<controlargs::WorkId>(bytes, "WorkId");
  roundTrip<controlargs::ResolveAnswer>(bytes, "ResolveAnswer");
  roundTrip<controlargs::DbServerCall>(bytes, "DbServerCall");
  roundTrip<controlargs::VaultListeners>(bytes, "VaultListeners");
  roundTrip<controlargs::TestReplication>(bytes, "TestReplication");
  roundTrip<controlargs::CheckJob>(bytes, "CheckJob");
  roundTrip<controlargs::DirectorySync>(bytes, "DirectorySync");
  roundTrip<controlargs::NamesNotKnown>(bytes, "NamesNotKnown");
  roundTrip<controlargs::SyncStarted>(bytes, "SyncStarted");
  return 0;
}
