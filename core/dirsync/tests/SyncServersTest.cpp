// The names round and the announcement with fake servers: each fake knows a set of
// names and answers a question as a server does (the names it does not know, each
// followed by "\n"), or cannot be reached, or fails, or answers nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "dirsync/SyncServers.h"
#include "platform/Text.h"

namespace {

// Runs the names round and the start announcement against scripted servers. A test's map from
// server id to FakeServer goes two ways: into FakeLink, which looks up its replies there, and
// through serversOf into the server list given to the code under test. FakeLink records each call
// as a line of text before it works out the reply, so a test can compare the result as well as who
// was asked what, in which order. Ids in the list and the map must match, as the lookup throws for
// an unknown id.
struct FakeServer {
  enum Kind { Answers, Unreachable, Fails, AnswersNothing, AddsAName };
  Kind kind = Answers;
  std::set<std::string> known;  // names it knows, compared without regard to case
};

class FakeLink : public SyncServerLink {
 public:
  explicit FakeLink(std::map<int32_t, FakeServer> servers) : servers_(std::move(servers)) {}

  SyncServerReply mvAskNamesNotKnown(const SyncServer& server, bool users, const std::string& vault,
                                     const std::string& question) override {
    // Recorded before the outcome is looked at, so a server that cannot be reached or fails leaves
    // its question here too.
    asked.push_back(std::to_string(server.id) + (users ? " users " : " groups ") + vault + ": " + question);
    const FakeServer& fake = servers_.at(server.id);
    SyncServerReply reply;
    reply.reached = fake.kind != FakeServer::Unreachable;
    reply.result = fake.kind == FakeServer::Fails ? E_FAIL : S_OK;
    // AnswersNothing returns here as reached, S_OK and without text, the same reply as from a
    // server that knows every name.
    if (fake.kind == FakeServer::AnswersNothing || !reply.reached || reply.result < 0) return reply;
    for (const std::string& name : plat::splitLines(question)) {
      bool knows = false;
      for (const std::string& k : fake.known) knows = knows || plat::iequals(k, name);
      // With "corp\A" and "CORP\c" known, the question "CORP\a\nCORP\b\n" gets "CORP\b\n". The
      // empty check drops the blank piece a final line break can leave.
      if (!name.empty() && !knows) reply.text += name + "\n";
    }
    // This name was not in the question, so a round that took the reply as its new list would
    // return it.
    if (fake.kind == FakeServer::AddsAName) reply.text += "CORP\\added\n";
    return reply;
  }
  SyncServerReply mvTellSyncStarted(const SyncServer& server, int32_t serverId, int32_t syncNumber,
                                    const std::string& vault) override {
    told.push_back(std::to_string(server.id) + " from " + std::to_string(serverId) + " run " +
                   std::to_string(syncNumber) + " " + vault);
    const FakeServer& fake = servers_.at(server.id);
    SyncServerReply reply;
    // An unreachable server still carries S_OK in result, so the caller has to look at reached as
    // well.
    reply.reached = fake.kind != FakeServer::Unreachable;
    reply.result = fake.kind == FakeServer::Fails ? E_FAIL : S_OK;
    return reply;
  }

  std::vector<std::string> asked, told;

 private:
  std::map<int32_t, FakeServer> servers_;
};

// The fakes use ids from 2 up, so a request to the own server would find no entry in FakeLink and
// throw.
const int32_t kOwn = 1;
const SyncLocalNames kLocal{"HOST7", "host7"};

// The own server stands first in the list, which lets the tests show that it is skipped.
std::vector<SyncServer> serversOf(const std::map<int32_t, FakeServer>& fakes) {
  std::vector<SyncServer> servers{{kOwn, "self", 3030}};
  for (const auto& [id, fake] : fakes) servers.push_back({id, "server" + std::to_string(id), 3030 + id});
  return servers;
}

struct Round {
  const char* label;
  bool groups;
  std::vector<SyncNameCandidate> candidates;
  std::map<int32_t, FakeServer> servers;  // the other servers, asked in id order
  // In byte order, capitals first, not in the order of the candidates: zed, amy gives amy, zed.
  std::vector<std::string> expected;
  std::vector<std::string> questions;  // what each reached server was asked, in turn
  const char* refusedBy = "";          // the server whose request failed
};

TEST(SyncServers, NamesRoundKeepsOnlyNamesNoServerKnows) {
  using K = FakeServer;
  // A later server is asked only about names the earlier ones left, and nobody is asked once none
  // are left. An unreachable server does not shorten the next question: server 3 still gets all
  // three names, and the domain rule shows only in the result. In the users case BOB of CORP comes
  // after bob of HOST7 and decides for both spellings, so only jdoe stays.
  const Round cases[] = {
      {"two servers: (a,b) then (b) gives b",
       true,
       {{"CORP\\a", ""}, {"CORP\\b", ""}, {"CORP\\c", ""}},
       {{2, {K::Answers, {"CORP\\c"}}}, {3, {K::Answers, {"corp\\A", "CORP\\c"}}}},
       {"CORP\\b"},
       {"2 groups Parts: CORP\\a\nCORP\\b\nCORP\\c\n", "3 groups Parts: CORP\\a\nCORP\\b\n"}},
      {"alone: every candidate, asked of nobody", false, {{"zed", "CORP"}, {"amy", "CORP"}}, {}, {"amy", "zed"}, {}},
      {"an unreachable server: a name without a backslash or of another domain is excluded",
       true,
       {{"a", ""}, {"OTHER\\b", ""}, {"host7\\c", ""}},
       {{2, {K::Unreachable, {}}}, {3, {K::Answers, {}}}},
       {"host7\\c"},
       {"2 groups Parts: OTHER\\b\na\nhost7\\c\n", "3 groups Parts: OTHER\\b\na\nhost7\\c\n"}},
      {"an unreachable server: users by their record's domain, the last of a name",
       false,
       {{"jdoe", "HOST7"}, {"amy", ""}, {"bob", "HOST7"}, {"BOB", "CORP"}},
       {{2, {K::Unreachable, {}}}},
       {"jdoe"},
       {"2 users Parts: BOB\namy\nbob\njdoe\n"}},
      {"an empty answer empties the result, after an earlier answer",
       true,
       {{"CORP\\a", ""}, {"CORP\\b", ""}},
       {{2, {K::Answers, {}}}, {3, {K::AnswersNothing, {}}}},
       {},
       {"2 groups Parts: CORP\\a\nCORP\\b\n", "3 groups Parts: CORP\\a\nCORP\\b\n"}},
      {"a server that knows every name empties the result",
       true,
       {{"CORP\\a", ""}},
       {{2, {K::Answers, {"CORP\\a"}}}, {3, {K::Answers, {}}}},
       {},
       {"2 groups Parts: CORP\\a\n"}},
      {"a failed request empties the result",
       false,
       {{"amy", "CORP"}},
       {{2, {K::Fails, {}}}},
       {},
       {"2 users Parts: amy\n"},
       "server2"},
      {"an answer cannot add a name",
       true,
       {{"CORP\\a", ""}},
       {{2, {K::AddsAName, {}}}},
       {"CORP\\a"},
       {"2 groups Parts: CORP\\a\n"}},
      {"a name holding a line break is never asked about nor returned",
       true,
       {{"CORP\\a\nCORP\\b", ""}, {"CORP\\c", ""}, {"", ""}},
       {{2, {K::Answers, {}}}},
       {"CORP\\c"},
       {"2 groups Parts: CORP\\c\n"}},
      {"nothing to ask", true, {{"", ""}}, {{2, {K::Answers, {}}}}, {}, {}},
  };
  for (const Round& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLink link(c.servers);
    SyncNamesRefusal refusal;
    EXPECT_EQ(gvNamesNoServerKnows(kOwn, serversOf(c.servers), c.candidates, c.groups, "Parts", kLocal, link, &refusal),
              c.expected);
    EXPECT_EQ(link.asked, c.questions);
    EXPECT_EQ(refusal.server, c.refusedBy);
    // An unreachable server is no refusal: those cases leave refusedBy empty and expect S_OK.
    EXPECT_EQ(refusal.result, *c.refusedBy ? E_FAIL : S_OK);
  }
}

// The announcement goes to every other server, and each outcome is logged.
TEST(SyncServers, AnnouncementTellsEveryOtherServerAndLogsEach) {
  RecordingHost* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  using K = FakeServer;
  // One server for each outcome the announcement logs; the failure at 3 must not keep 4 from being
  // told.
  const std::map<int32_t, FakeServer> fakes{{2, {K::Answers, {}}}, {3, {K::Fails, {}}}, {4, {K::Unreachable, {}}}};
  FakeLink link(fakes);
  gvAnnounceSyncStarted(kOwn, 5, "Parts", serversOf(fakes), link);
  EXPECT_EQ(link.told,
            (std::vector<std::string>{"2 from 1 run 5 Parts", "3 from 1 run 5 Parts", "4 from 1 run 5 Parts"}));
  std::vector<std::string> lines;
  for (const RecordingHost::Entry& e : host->entries())
    if (e.category == kCatDirectorySync) lines.push_back(std::string(1, e.kind) + " " + e.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "I Informed server 'server2' about AD sync started on this server\n",
                       "W Failed to Inform server 'server3' about AD sync started on this server\n",
                       "W Failed to connect server 'server4' to inform about AD sync started on this server\n"}));
  // The host is detached before the test gives up its reference. The checks above are EXPECTs, so
  // a failed one still gets here.
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

}  // namespace
