/*
 * Turns the arguments of the control commands into blobs and back, with an encoder and a decoder
 * side by side for each layout. The bytes carry no field names or tags, so both sides must name
 * the same fields in the same order and types; changing one alone makes the other misread what
 * follows. Raw byte runs are written without a length and therefore come last in their layout.
 */
#include "ControlArguments.h"

#include "BlobBytes.h"

namespace controlargs {

namespace {

// The bytes from the position to the end.
std::vector<uint8_t> rest(Blob& args) {
  // Takes everything that is left and so moves the position to the end; no field can be read after
  // it.
  std::vector<uint8_t> bytes(args.miGetRemaining());
  if (!bytes.empty()) args.mvRead(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

void putBytes(Blob& b, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) b.mvWrite(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

std::vector<uint8_t> gaEncodeTexts(const std::vector<std::string>& texts) {
  Blob b;
  for (const std::string& t : texts) b << asBstr(t);
  return bytesOf(b);
}

// The encoder writes no count, so the caller must know how many texts the command has; asking for
// more than were sent runs into the blob's end.
std::vector<std::string> gaDecodeTexts(Blob& args, size_t count) {
  std::vector<std::string> texts(count);
  for (std::string& t : texts) args >> asBstr(t);
  return texts;
}

std::vector<uint8_t> gaEncode(const MoveArchive& a) {
  Blob b;
  b << asBstr(a.vault) << a.archive << asBstr(a.destination);
  return bytesOf(b);
}
void gvDecode(Blob& args, MoveArchive& a) { args >> asBstr(a.vault) >> a.archive >> asBstr(a.destination); }

std::vector<uint8_t> gaEncode(const RemoveReplicatedUsers& a) {
  Blob b;
  b << asBstr(a.vault) << a.useDefault;
  return bytesOf(b);
}
void gvDecode(Blob& args, RemoveReplicatedUsers& a) { args >> asBstr(a.vault) >> a.useDefault; }

std::vector<uint8_t> gaEncode(const UpgradeVault& a) {
  Blob b;
  b << a.vault;
  return bytesOf(b);
}
void gvDecode(Blob& args, UpgradeVault& a) { args >> a.vault; }

std::vector<uint8_t> gaEncode(const WorkStates& a) {
  Blob b;
  b << a.mask;
  return bytesOf(b);
}
void gvDecode(Blob& args, WorkStates& a) { args >> a.mask; }

std::vector<uint8_t> gaEncode(const WorkId& a) {
  Blob b;
  b << a.id;
  return bytesOf(b);
}
void gvDecode(Blob& args, WorkId& a) { args >> a.id; }

std::vector<uint8_t> gaEncode(const ResolveAnswer& a) {
  Blob b;
  b << a.id << a.kind;
  // The answer's length follows from the blob's: 8 bytes of numbers and 5 of answer make 13, and
  // the decoder takes 13 - 8 = 5.
  putBytes(b, a.answer);
  return bytesOf(b);
}
void gvDecode(Blob& args, ResolveAnswer& a) {
  args >> a.id >> a.kind;
  a.answer = rest(args);
}

std::vector<uint8_t> gaEncode(const DbServerCall& a) {
  Blob b;
  b << a.vault;
  putBytes(b, a.command);
  return bytesOf(b);
}
void gvDecode(Blob& args, DbServerCall& a) {
  // Read through the same function as the head alone, so both ways of decoding agree on where the
  // command starts.
  a.vault = gDecodeDbServerCallVault(args);
  a.command = rest(args);
}
GUID gDecodeDbServerCallVault(Blob& args) {
  GUID vault;
  args >> vault;
  return vault;
}

std::vector<uint8_t> gaEncode(const VaultListeners& a) {
  Blob b;
  for (const GUID& id : a.vaults) b << id;
  return bytesOf(b);
}
void gvDecode(Blob& args, VaultListeners& a) {
  // A struct used before would otherwise keep its old ids in front of the new ones.
  a.vaults.clear();
  // The number of ids comes from the length: 40 bytes give two ids, and the 8 bytes left end the
  // loop instead of throwing.
  while (args.miGetRemaining() >= 16) {
    GUID id;
    args >> id;
    a.vaults.push_back(id);
  }
}

std::vector<uint8_t> gaEncode(const TestReplication& a) {
  Blob b;
  b << a.sourceServer << asBstr(a.vault);
  return bytesOf(b);
}
void gvDecode(Blob& args, TestReplication& a) { args >> a.sourceServer >> asBstr(a.vault); }

std::vector<uint8_t> gaEncode(const CheckJob& a) {
  Blob b;
  b << a.skipMissing << asBstr(a.vault);
  return bytesOf(b);
}
void gvDecode(Blob& args, CheckJob& a) { args >> a.skipMissing >> asBstr(a.vault); }

std::vector<uint8_t> gaEncode(const DirectorySync& a) {
  Blob b;
  b << a.requesterId << a.syncNumber << asBstr(a.vault);
  return bytesOf(b);
}
void gvDecode(Blob& args, DirectorySync& a) { args >> a.requesterId >> a.syncNumber >> asBstr(a.vault); }

std::vector<uint8_t> gaEncode(const NamesNotKnown& a) {
  Blob b;
  b << a.users << asBstr(a.vault) << asBstr(a.names);
  return bytesOf(b);
}
void gvDecode(Blob& args, NamesNotKnown& a) { args >> a.users >> asBstr(a.vault) >> asBstr(a.names); }

std::vector<uint8_t> gaEncode(const SyncStarted& a) {
  Blob b;
  b << a.serverId << a.syncNumber << asBstr(a.vault);
  return bytesOf(b);
}
void gvDecode(Blob& args, SyncStarted& a) { args >> a.serverId >> a.syncNumber >> asBstr(a.vault); }

}  // namespace controlargs
