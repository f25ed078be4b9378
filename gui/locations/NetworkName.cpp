/*
 * Turns a local folder into a "//host/share" name where it can. The path is first matched against
 * the mount table, where a network mount supplies the name from its source; otherwise it is
 * compared with the folders this computer shares through Samba. Those shares come from the output
 * of testparm or, when that fails, from the configuration file, and both texts go through the same
 * parser. Both tables are read anew on each conversion that needs them, so nothing is cached
 * between calls.
 */
#include "locations/NetworkName.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/Text.h"

extern char** environ;

namespace gui::locations {

namespace {

// Text of blanks alone gives an empty string. The cast to unsigned char is needed because isspace
// is undefined for negative char values.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// A parameter or section name as Samba compares it: lower case, without spaces.
std::string squeezed(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// Any other text, an empty one included, counts as no.
bool isYes(const std::string& v) {
  const std::string s = squeezed(v);
  return s == "yes" || s == "true" || s == "1" || s == "on";
}

// stat follows links, so a link and its target compare equal. A folder that is missing or cannot
// be examined matches nothing. Checking the type of one side is enough, as equal device and inode
// mean the same object.
bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether `path` lies at or below `mountPoint`; `rest` gets what follows it.
bool below(const std::string& path, const std::string& mountPoint, std::string& rest) {
  // The root needs its own case: for "/srv" the separator test below would look at the "s" after
  // "/" and fail.
  if (mountPoint == "/") {
    rest = path.substr(1);
    return true;
  }
  if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  if (path.size() == mountPoint.size()) {
    rest.clear();
    return true;
  }
  // The prefix must end at a separator: "/mnt/p2" begins with "/mnt/p" but its next character is
  // "2", so it is not below that mount point.
  if (path[mountPoint.size()] != '/') return false;
  rest = path.substr(mountPoint.size() + 1);
  return true;
}

class ProcessMounts final : public IMountTable {
 public:
  std::vector<plat::MountEntry> mounts() override { return plat::readMountInfo(); }
};

// Runs testparm and returns what it printed; false when it could not be run or failed.
bool runTestparm(const std::string& conf, std::string& out) {
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes as
  // descriptor 1 does not carry the flag and stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  // Error output is dropped so that it cannot mix with the configuration text, and an empty input
  // keeps the child from waiting for a key.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args{"testparm", "-s", "--suppress-prompt"};
  if (!conf.empty()) args.push_back(conf);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "testparm", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return false;
  }
  char buf[4096];
  // Read to the end before waiting, or a child with much output would block on a full pipe while
  // this process waits for it. The end is seen because the parent has closed its own write end
  // above.
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      // Past 16 MiB (16777216 bytes) the output is read but dropped, so the child can still
      // finish. The size is tested before appending, so the text can exceed the limit by up to
      // 4095 bytes.
      if (out.size() < (16u << 20)) out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipeFds[0]);
  int status = 0;
  // Collects the child so that it does not stay a zombie; a signal that interrupts the wait only
  // repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SambaShares final : public IShareTable {
 public:
  explicit SambaShares(std::string conf) : conf_(std::move(conf)) {}
  std::vector<SambaShare> shares() override {
    std::string text;
    if (runTestparm(conf_, text)) return gvParseSambaShares(text);
    std::ifstream in(conf_.empty() ? std::string("/etc/samba/smb.conf") : conf_, std::ios::binary);
    // assign replaces whatever a failed testparm run left in text. A file that cannot be opened
    // gives an empty text and so no shares.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return gvParseSambaShares(text);
  }

 private:
  std::string conf_;
};

}  // namespace

std::vector<SambaShare> gvParseSambaShares(std::string_view smbConf) {
  struct Section {
    std::string name;
    std::string path;
    bool printable = false;
  };
  std::vector<Section> sections;
  // Null before the first section header and after a header without "]"; parameters met then are
  // ignored. It points into sections, so it is set anew after each push_back, which may move the
  // elements.
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < smbConf.size()) {
    // One logical line: physical lines joined where one ends in a backslash.
    std::string line;
    for (;;) {
      size_t end = smbConf.find('\n', pos);
      if (end == std::string_view::npos) end = smbConf.size();
      std::string_view part = smbConf.substr(pos, end - pos);
      pos = end < smbConf.size() ? end + 1 : end;
      if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
      // The "\r" is removed first, so joining works with CRLF ends too: "path = /srv/\" followed
      // by "data" gives "path = /srv/data". A backslash at the very end of the text has nothing to
      // join and is kept. Comment lines are joined as well, as they are recognised only
      // afterwards.
      if (!part.empty() && part.back() == '\\' && pos < smbConf.size()) {
        line.append(part.substr(0, part.size() - 1));
        continue;
      }
      line.append(part);
      break;
    }
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      if (close == std::string::npos) {
        current = nullptr;
        continue;
      }
      // For "[docs]" close is 5, so four characters from position 1 give "docs".
      const std::string name = trim(std::string_view(t).substr(1, close - 1));
      current = nullptr;
      // A repeated section goes on with the earlier entry: it keeps its place and first spelling,
      // and values not given again stay.
      for (Section& s : sections)
        if (squeezed(s.name) == squeezed(name)) current = &s;
      if (!current) {
        sections.push_back({name, {}, false});
        current = &sections.back();
      }
      continue;
    }
    // The first "=" splits the line, so a value may itself contain one.
    const size_t eq = t.find('=');
    if (!current || eq == std::string::npos) continue;
    const std::string key = squeezed(std::string_view(t).substr(0, eq));
    const std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "path" || key == "directory") current->path = value;
    if (key == "printable" || key == "printok") current->printable = isYes(value);
  }
  std::vector<SambaShare> shares;
  // Filtering waits until the whole text is read, because a later line or a repeated section can
  // still change the path or the printable flag.
  for (const Section& s : sections) {
    const std::string n = squeezed(s.name);
    if (n == "global" || n == "homes" || n == "printers" || s.printable || s.path.empty() || s.name.empty()) continue;
    shares.push_back({s.name, s.path});
  }
  return shares;
}

std::shared_ptr<IMountTable> gpoProcessMountTable() { return std::make_shared<ProcessMounts>(); }
std::shared_ptr<IShareTable> gpoSambaShareTable(std::string confFile) {
  return std::make_shared<SambaShares>(std::move(confFile));
}

NetworkName::NetworkName(std::shared_ptr<IMountTable> mounts, std::shared_ptr<IShareTable> shares, std::string host)
    : mounts_(std::move(mounts)), shares_(std::move(shares)), host_(std::move(host)) {
  if (host_.empty()) {
    char name[256] = {};
    // The buffer is zeroed and its last byte withheld, so the name is terminated even when cut. On
    // failure host_ stays empty, which mbToNetworkName reports once it needs the name.
    if (::gethostname(name, sizeof name - 1) == 0) host_ = name;
  }
}

bool NetworkName::mbToNetworkName(const std::string& path, std::string& out, Prompter& prompter, bool ask) {
  // Set first, so each early return leaves the caller with the path as given.
  out = path;
  if (path.size() < 2) return false;
  if ((path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\')) return true;
  if (path[0] != '/') return false;

  // Drop doubled and trailing separators, so "/mnt//p/" matches the mount point "/mnt/p".
  std::string clean;
  for (char c : path)
    if (!(c == '/' && !clean.empty() && clean.back() == '/')) clean.push_back(c);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();

  const plat::MountEntry* best = nullptr;
  std::string bestRest;
  if (mounts_) {
    // best points into this table, so it must not be used after this block.
    const std::vector<plat::MountEntry> table = mounts_->mounts();
    for (const plat::MountEntry& m : table) {
      std::string rest;
      if (!below(clean, m.mountPoint, rest)) continue;
      // The longer mount point wins, so for "/mnt/p/docs" the entry "/mnt/p" beats "/". At equal
      // length the later entry wins, since a later mount on the same point covers the earlier one.
      if (!best || m.mountPoint.size() >= best->mountPoint.size()) {
        best = &m;
        bestRest = rest;
      }
    }
    // Only a network file system at the deepest mount point counts: a local mount
    // below a share's mount point hides the share there.
    if (best && (best->fsType == "cifs" || best->fsType == "smb3") && best->source.size() > 2 &&
        best->source.compare(0, 2, "//") == 0) {
      // With "//srv/data/" mounted at "/mnt/p", the path "/mnt/p/docs" leaves the rest "docs" and
      // gives "//srv/data/docs"; cutting the trailing separator avoids a doubled one.
      std::string source = best->source;
      while (source.size() > 2 && source.back() == '/') source.pop_back();
      out = bestRest.empty() ? source : source + "/" + bestRest;
      return true;
    }
  }

  if (host_.empty()) {
    prompter.inform(QStringLiteral("Unable to retrieve name of computer. Quits."));
    return false;
  }
  if (!shares_) return true;
  for (const SambaShare& s : shares_->shares()) {
    if (!sameFolder(clean, s.path)) continue;
    const std::string candidate = "//" + host_ + "/" + s.name;
    // A folder can be shared under several names, so a No moves on to the next share. With ask
    // false the first match is taken.
    if (ask && !prompter.confirm(QStringLiteral("The local path \"%1\" is shared as \"%2\",\nwould you like to use the "
                                                "UNC path \"%3\"\nfor the vault to make the vault public accessible?")
                                     .arg(QString::fromStdString(path), QString::fromStdString(s.name),
                                          QString::fromStdString(candidate)),
                                 Answer::Yes))
      continue;
    out = candidate;
    return true;
  }
  // No share matched or none was agreed to; out still holds the local path, which counts as
  // success.
  return true;
}

}  // namespace gui::locations
