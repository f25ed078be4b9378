// The vault folder of the upgrade's kill campaign: document folders of format 7.0 as an
// old server left them (identical versions, a compressed version, a database name with
// another extension, a folder without an index), and the vault database's names and
// version identifiers for them. The campaign's test makes the folders; its child
// process upgrades them with the same database answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "works/UpgradeSteps.h"

namespace upgradekill {

struct Version {
  std::string bytes;  // the plain data
  bool compressed = false;
};

struct Document {
  int32_t id = 0;
  bool indexed = true;
  std::string indexName;  // in index.xml
  std::string dbName;     // in the database ("" none)
  std::map<int32_t, Version> versions;
  std::map<int32_t, uint64_t> uids;
};

inline std::string block(char seed, size_t size) {
  std::string s(size, '\0');
  uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::map<int32_t, Document> documents() {
  std::map<int32_t, Document> out;
  const std::string A = block('a', 96 << 10), B = block('b', 96 << 10), C = block('c', 96 << 10);
  const std::string D = block('d', 40 << 10);
  int32_t id = 0x100;
  for (int round = 0; round < 6; ++round) {
    Document dup{++id, true, "doc.aaa", round % 2 ? "doc.bbb" : "", {}, {}};
    dup.versions = {{1, {A}}, {2, {B}}, {3, {A}}, {4, {C}}, {5, {B}}};
    for (int v = 1; v <= 5; ++v) dup.uids[v] = 1000u * id + v;
    out[dup.id] = dup;
    Document packed{++id, true, "part.prt", "part.asm", {}, {}};
    packed.versions = {{1, {C}}, {2, {D, true}}, {3, {C}}};
    packed.uids = {{1, 7000u + id}, {2, 8000u + id}};
    out[packed.id] = packed;
  }
  Document bare{++id, false, "", "", {{1, {D}}}, {}};
  out[bare.id] = bare;
  return out;
}

// The database as the steps see it.
class Database : public CVUpgradeNS::DbInterface {
 public:
  Database() : docs_(documents()) {}
  bool mbGetFileName(int32_t id, std::string& name) override {
    auto it = docs_.find(id);
    if (it == docs_.end() || it->second.dbName.empty()) return false;
    name = it->second.dbName;
    return true;
  }
  bool mbGetVersionUIDs(int32_t id, std::map<int32_t, uint64_t>& uids) override {
    auto it = docs_.find(id);
    if (it == docs_.end() || it->second.uids.empty()) return false;
    uids = it->second.uids;
    return true;
  }

 private:
  std::map<int32_t, Document> docs_;
};

}  // namespace upgradekill
