// cvbackup: the administrators' tool of the settings backup. It schedules the server's
// backup (the BackupSettings record that the running server reloads within seconds),
// sets the backup password, makes a backup at once and restores one. The password comes
// from a terminal prompt, from --password-fd N or from the variable
// CORVANE_BACKUP_PASSWORD, never from the command line, and is never printed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "backup/CVBackupSettings.h"
#include "platform/CodeNames.h"
#include "platform/Com.h"
#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/Installation.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

// setPassword writes the password's name below this key, which comes from the record's catalogue
// entry, while readPasswordName goes by the entry of the name itself. Both entries must give the
// same key, or a name written here is not found again.
const std::string kSettingsKey = settings::gzSettingKey(settings::kBackupRecord);

// The secret's name of the share password (settings::kBackupPasswordName): ERROR_SUCCESS
// and the name, or the read's failure.
LONG readPasswordName(std::string& guid) {
  // Whatever stopped the read, the caller sees ERROR_FILE_NOT_FOUND and guid keeps its old text,
  // so the result must be tested before guid is used.
  const std::optional<std::string> name = settings::goReadMachineString(settings::kBackupPasswordName);
  if (!name) return ERROR_FILE_NOT_FOUND;
  guid = *name;
  return ERROR_SUCCESS;
}
// The exit status of a restore that wrote everything but secrets it could not keep.
constexpr int kRestoredInPart = 4;
// The exit status of a restore that wrote everything and changed an archive root to a
// text that names no folder of this computer.
constexpr int kRestoredRootWithoutFolder = 5;

const plat::CommandHelp kHelp{
    "cvbackup",
    "cvbackup [--root DIR] schedule --folder DIR [--mode MODE] [--start TIME] [--at HH:MM]\n"
    "                [--hours HH:MM-HH:MM --every-hours N] [--every N] [--weekdays LIST] [--day N]\n"
    "                [--vaults all|NAME,...]\n"
    "       cvbackup [--root DIR] password [--password-fd N]\n"
    "       cvbackup [--root DIR] show | now\n"
    "       cvbackup [--root DIR] set-record [--vaults NAME,...] < RECORD\n"
    "       cvbackup [--root DIR] restore [--password-fd N] FILE",
    "Schedules, makes and restores the backup of the Corvane server's settings: its registry\n"
    "tree and the secrets (passwords) that the tree names, in one encrypted file\n"
    "Backup.dat in the backup folder. The running server reloads a new schedule within\n"
    "five seconds and writes Backup.dat when a backup falls due (through _Backup.dat, so a\n"
    "crash never leaves a damaged last backup). A restore checks the whole file before it\n"
    "writes anything, then writes every value or none. The file format is the one older\n"
    "servers of this system wrote, with a weak cipher (single DES): keep backups where only\n"
    "administrators can read them.",
    {{"schedule", "", "sets the schedule (MODE: off, start, once, daily, weekly, monthly; default daily)"},
     {"password", "", "sets the backup password (read as below), without which no backup is made"},
     {"show", "", "prints the schedule and when the next backup is due"},
     {"now", "", "makes a backup at once with the stored settings and password"},
     {"restore", "FILE", "restores the settings and secrets of a backup file (the password read as below)"},
     {"set-record", "", "stores the 620-byte settings record read from standard input as it is, with the vault list"}},
    "The password: the first line of --password-fd N, else the variable CORVANE_BACKUP_PASSWORD,\n"
    "else one line typed on the terminal. TIME is \"YYYY-MM-DD HH:MM\" (local time). A restore\n"
    "takes only keys below the server's own key, and refuses a cut or damaged file as far as the\n"
    "format shows it (see the manual page).\n"
    "set-record is how the configuration program stores what its backup dialogs chose.\n"
    "Exit status: 0 done, 1 failed (the reason on standard error; for now, restore and\n"
    "set-record it ends with the result's name in brackets, e.g. (E_ACCESSDENIED)), 2 usage\n"
    "error, 3 no password could be read, 4 restored except secrets the secret store cannot keep\n"
    "(each named on standard error)."};

// One set of values serves all the verbs, and main fills it before a verb runs. An empty text
// stands for an option not given, for which schedule keeps the stored value or takes a default.
// passwordFd starts at -1 because 0 is a valid descriptor.
struct Options {
  std::string folder, mode = "daily", start, at, hours, vaults, weekdays;
  int every = 1, everyHours = 1, day = 1, passwordFd = -1;
  bool everyHoursGiven = false;
};

// Takes plain decimal digits only, so a sign or a blank is refused. The limit of six digits keeps
// atoi from overflowing. out is written before the range is tested: "24" for an hour of 0 to 23
// returns false but leaves 24 in out.
bool parseNumber(const std::string& text, int low, int high, int& out) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::atoi(text.c_str());
  return out >= low && out <= high;
}

// Only the hour and the minute carry meaning; the date is a fixed filler, Tuesday 1 January 1980,
// that makes a valid SYSTEMTIME. One digit is enough for either part, so "8:5" is 08:05, while
// "08:30:00" fails because "30:00" is not all digits. t is unchanged on failure.
bool parseClock(const std::string& text, SYSTEMTIME& t) {
  int h = 0, m = 0;
  const size_t colon = text.find(':');
  if (colon == std::string::npos || !parseNumber(text.substr(0, colon), 0, 23, h) ||
      !parseNumber(text.substr(colon + 1), 0, 59, m))
    return false;
  t = SYSTEMTIME{1980, 1, 2, 1, static_cast<WORD>(h), static_cast<WORD>(m), 0, 0};
  return true;
}

bool parseTime(const std::string& text, SYSTEMTIME& t) {
  int y = 0, mo = 0, d = 0;
  SYSTEMTIME clock{};
  const size_t blank = text.find(' ');
  // The length test comes first so that text[4] and text[7] exist. The day runs from offset 8 to
  // the blank and may have one digit. A blank before offset 8 never reaches that subtraction: it
  // spoils the year, the month or a dash, and the tests before it stop there.
  if (blank == std::string::npos || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
      !parseNumber(text.substr(0, 4), 1601, 30827, y) || !parseNumber(text.substr(5, 2), 1, 12, mo) ||
      !parseNumber(text.substr(8, blank - 8), 1, 31, d) || !parseClock(text.substr(blank + 1), clock))
    return false;
  // The third field of SYSTEMTIME is the weekday, left 0 here until the conversion to FILETIME and
  // back fills it in.
  t = SYSTEMTIME{static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d),
                 clock.wHour,          clock.wMinute,         0, 0};
  FILETIME f;
  if (!SystemTimeToFileTime(&t, &f) || !FileTimeToSystemTime(&f, &t)) return false;  // sets the weekday
  // A day that the month lacks, such as 2023-02-30, either fails the conversion or comes back as
  // another day, and both are refused.
  return t.wDay == d;
}

// Empty items are dropped, so "a,,b," gives a and b, and an empty text gives an empty list. Blanks
// are not trimmed: "mon, thu" yields " thu", which schedule then refuses as a weekday.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  // The bound includes text.size() because a comma at the end puts from exactly there. substr
  // still accepts that position and gives an empty item, and the loop ends.
  while (from <= text.size()) {
    const size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// The return value is the exit status for a failure, so a verb can report and leave in one
// statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "cvbackup: %s\n", text.c_str());
  return 1;
}

// The password from --password-fd, the environment or the terminal; false (and the
// reason printed) when none can be read.
bool readPassword(const Options& o, const char* prompt, std::string& password) {
  std::string problem;
  // A descriptor given on the command line wins over the environment, and the environment over the
  // terminal. A variable that is set but empty still counts as a password read; setPassword
  // refuses the empty text itself.
  if (o.passwordFd < 0) {
    if (const char* env = std::getenv("CORVANE_BACKUP_PASSWORD")) {
      password = env;
      return true;
    }
    // Without a terminal on standard input there is nobody to answer a prompt, so the tool stops
    // here instead of taking a line from a pipe or file that was not offered as a password.
    if (!::isatty(0)) {
      std::fprintf(stderr,
                   "cvbackup: no password: give --password-fd N or CORVANE_BACKUP_PASSWORD, or run it on a "
                   "terminal\n");
      return false;
    }
  }
  // A negative passwordFd gets this far only when standard input is a terminal, which is the case
  // the prompt is for.
  if (!plat::readSecretLine(o.passwordFd, prompt, password, problem)) {
    std::fprintf(stderr, "cvbackup: %s\n", problem.c_str());
    return false;
  }
  return true;
}

// Seconds are left out, as the options take none. The buffer holds even five digits in each of the
// five WORD fields: 25 digits, 4 separators and the end make 30 of its 32 bytes.
std::string timeText(const SYSTEMTIME& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return text;
}

// Starts from the stored settings and lays the given options over them. Every check stands before
// mbSave, so a refused option returns without saving.
int schedule(const Options& o) {
  CVBackupSettings settings;
  settings.mbLoad();  // keeps what is not changed here; defaults when there is nothing
  // The position in this list is used as a number below: 0 to 2 are modes of the record as they
  // stand, and 3 to 5 are the three kinds of recurrence. A new name must not shift them.
  static const char* const kModes[] = {"off", "start", "once", "daily", "weekly", "monthly"};
  int mode = -1;
  for (int i = 0; i < 6; ++i)
    if (o.mode == kModes[i]) mode = i;
  if (mode < 0) return fail("unknown --mode " + o.mode + " (off, start, once, daily, weekly, monthly)");
  // A folder already stored is enough, so a schedule can be changed without naming it again. Only
  // off does without one.
  if (mode != 0 && o.folder.empty() && settings.mzGetFolder().empty()) return fail("schedule needs --folder DIR");
  if (!o.folder.empty()) {
    // A relative path would depend on the working directory of whichever process makes the backup,
    // and the server is another process than this tool.
    if (o.folder[0] != '/') return fail("--folder needs an absolute path");
    settings.mvSetFolder(o.folder);
  }
  // Daily, weekly and monthly all become mode 3 in the record; which of them it is goes to
  // mvSetRecurrence as mode - 3. For example, "--mode weekly --every 2" gives mode 3, recurrence
  // 1, step 2.
  settings.mvSetMode(mode <= 2 ? static_cast<uint32_t>(mode) : 3u);
  if (mode == 2 && o.start.empty()) return fail("--mode once needs --start \"YYYY-MM-DD HH:MM\"");
  // A start is optional for the modes other than once, and without one the loaded start stays as
  // it is.
  if (!o.start.empty()) {
    SYSTEMTIME start;
    if (!parseTime(o.start, start)) return fail("--start is no time of the form \"YYYY-MM-DD HH:MM\"");
    settings.mvSetStart(start);
  }
  if (mode >= 3) {
    settings.mvSetRecurrence(static_cast<uint32_t>(mode - 3), o.every);
    if (mode == 4) {
      uint8_t flags[7] = {};
      static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
      // The flags run from Sunday at 0, so "Mon,Thu" is lowered first and sets flags[1] and
      // flags[4]. One unknown name refuses the whole list.
      for (const std::string& day : splitList(o.weekdays.empty() ? "sun" : plat::asciiLower(o.weekdays))) {
        bool known = false;
        for (int i = 0; i < 7; ++i)
          if (day == kDays[i]) flags[i] = 1, known = true;
        if (!known) return fail("unknown weekday " + day + " in --weekdays (sun, mon, ..., sat)");
      }
      settings.mvSetWeekdays(flags);
    }
    if (mode == 5) settings.mvSetDayOfMonth(o.day, false);
    // These are the bounds of a whole day, 00:00:00 to 23:59:59, kept unless --at replaces the
    // first or --hours replaces both.
    SYSTEMTIME first{1980, 1, 2, 1, 0, 0, 0, 0}, last{1980, 1, 2, 1, 23, 59, 59, 0};
    if (!o.hours.empty()) {
      const size_t dash = o.hours.find('-');
      // The window must lie within one day: 22:00-06:00 is refused because hour 6 is below hour
      // 22. parseClock sets the seconds to 0, so 08:00-18:00 ends at 18:00:00.
      if (dash == std::string::npos || !parseClock(o.hours.substr(0, dash), first) ||
          !parseClock(o.hours.substr(dash + 1), last) || last.wHour < first.wHour)
        return fail("--hours is no window of the form HH:MM-HH:MM");
      settings.mvSetTimes(false, first, last, o.everyHours);
    } else {
      // --at is looked at only when there is no --hours, since the window then gives the times.
      if (!o.at.empty() && !parseClock(o.at, first)) return fail("--at is no time of the form HH:MM");
      settings.mvSetTimes(true, first, last, 1);
    }
  }
  // Without --vaults the stored choice stays. The word all sets the flag and empties the list; any
  // other text clears the flag and becomes the list.
  if (!o.vaults.empty()) {
    settings.mvSetAllVaults(o.vaults == "all");
    settings.mvSetVaults(o.vaults == "all" ? std::vector<std::string>{} : splitList(o.vaults));
  }
  SYSTEMTIME next{};
  bool immediate = false;
  CVBackupSettings probe;
  // The due time is asked of a second object that was given only the record's bytes, so nothing
  // the question may change there gets into the settings that are saved next.
  probe.mvSetRecord(settings.record().data(), settings.record().size());
  // Only recurring modes are tested, because off is meant never to fall due.
  if (mode >= 3 && !probe.mbIsBackupDue(next, immediate))
    return fail("the schedule never falls due (an end date past, or values that make no schedule)");
  if (!settings.mbSave()) return fail("the settings cannot be written to " + plat::registryPath());
  std::string guid;
  // A missing password does not undo the schedule: it is already saved, the message is a reminder,
  // and the exit status stays 0.
  if (readPasswordName(guid) != ERROR_SUCCESS)
    std::fprintf(stderr, "cvbackup: no backup password is set yet: run cvbackup password\n");
  std::printf("Backup schedule saved.\n");
  return 0;
}

int setPassword(const Options& o) {
  std::string password, again;
  if (!readPassword(o, "Backup password: ", password)) return 3;
  if (password.empty()) return fail("the backup password must not be empty");
  // Only a password typed on the terminal is asked for twice, to catch a slip of the keys. The
  // test repeats the order of sources in readPassword, so the two must change together.
  if (o.passwordFd < 0 && !std::getenv("CORVANE_BACKUP_PASSWORD")) {
    if (!readPassword(o, "Again: ", again)) return 3;
    // The result is kept in same so that the second copy can be wiped before either way out.
    const bool same = again == password;
    plat::wipeSecret(again);
    if (!same) {
      plat::wipeSecret(password);
      return fail("the two passwords differ");
    }
  }
  std::string guid;
  // A usable stored name is taken again, so the new password goes in under the old name and no
  // second secret is left that the registry no longer names. A missing name, or one the secret
  // store would not accept, is replaced by a new GUID.
  if (readPasswordName(guid) != ERROR_SUCCESS || !plat::isSecretName(guid))
    guid = plat::asciiLower(plat::guidToString(plat::newGuid(), false, false));
  // Caught here rather than left to main, so that the password is wiped before the failure is
  // reported.
  try {
    gvStorePrivateData(guid, password);
  } catch (const plat::ComError& e) {
    plat::wipeSecret(password);
    return fail(std::string("the password cannot be stored: ") + e.what());
  }
  plat::wipeSecret(password);
  // The name is written after the secret, so a failed store never leaves the registry pointing at
  // a new name with no password behind it.
  if (plat::regSetString(HKEY_LOCAL_MACHINE, kSettingsKey, settings::kBackupPasswordName.value, guid) != ERROR_SUCCESS)
    return fail("the name of the password cannot be written to " + plat::registryPath());
  std::printf("Backup password set.\n");
  return 0;
}

int show() {
  CVBackupSettings settings;
  // Having no settings is an answer and not a failure, so the exit status is 0.
  if (!settings.mbLoad()) {
    std::printf("No backup is scheduled.\n");
    return 0;
  }
  static const char* const kModes[] = {"off", "once when the server starts", "once", "recurring"};
  const uint32_t mode = settings.muiGetMode();
  // The mode comes from a stored record and may be any number, so it is compared with 4 before it
  // indexes kModes.
  std::printf("mode: %s\nfolder: %s\nvaults: ", mode < 4 ? kModes[mode] : "unknown (never due)",
              settings.mzGetFolder().c_str());
  if (settings.mbGetAllVaults()) {
    std::printf("all\n");
  } else {
    std::string list;
    for (const std::string& v : settings.vaults()) list += (list.empty() ? "" : ",") + v;
    std::printf("%s\n", list.empty() ? "none" : list.c_str());
  }
  std::string guid;
  // A name alone does not count as set: the secret behind it must also be found and not be empty.
  // The order matters, as guid holds a name only after a successful read.
  const bool password = readPasswordName(guid) == ERROR_SUCCESS && !settings.mzGetPassword(guid).empty();
  std::printf("password: %s\n", password ? "set" : "not set (no backup is made)");
  SYSTEMTIME next{};
  bool immediate = false;
  // immediate is tested before next is printed, because a backup tied to the server's start has no
  // clock time to show.
  if (!settings.mbIsBackupDue(next, immediate))
    std::printf("next backup: none\n");
  else if (immediate)
    std::printf("next backup: when the server starts\n");
  else
    std::printf("next backup: %s\n", timeText(next).c_str());
  return 0;
}

int now() {
  CVBackupSettings settings;
  if (!settings.mbLoad()) return fail("no backup settings: run cvbackup schedule first");
  std::string guid;
  // With no name stored, the backup is still tried without a password, and the result of
  // mhRunBackup decides the message and the exit status.
  if (readPasswordName(guid) == ERROR_SUCCESS) {
    std::string password = settings.mzGetPassword(guid);
    settings.mvSetPassword(password);
    plat::wipeSecret(password);
  }
  const HRESULT hr = settings.mhRunBackup();
  // The result's name in brackets ends the message, as the help text promises for this verb;
  // scripts can match on it.
  if (FAILED(hr)) return fail(settings.mzGetFailure() + " (" + gzGetCodeName(hr) + ")");
  std::printf("Backup made: %s/Backup.dat\n", settings.mzGetFolder().c_str());
  return 0;
}

// The record of the configuration program's backup dialogs, exactly 620 bytes on
// standard input, stored with the vault list of --vaults (UpdateCount raised).
int setRecord(const Options& o) {
  // The buffer has room for one byte more than a record, so input that is too long shows itself:
  // 621 or more bytes give a count of 621, which is not 620, and the rest need not be read.
  std::vector<uint8_t> record(CVBackupSettings::kRecordSize + 1);
  size_t got = 0;
  // A pipe may hand the record over in pieces, so reading goes on until the buffer is full or the
  // input ends. An interrupted read is tried again; any other error ends the loop, and a short
  // count is then refused below.
  while (got < record.size()) {
    const ssize_t n = ::read(0, record.data() + got, record.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != CVBackupSettings::kRecordSize)
    return fail("set-record needs exactly " + std::to_string(CVBackupSettings::kRecordSize) +
                " bytes on standard input (E_INVALIDARG)");
  CVBackupSettings settings;
  // The load must come before mvSetRecord, or the stored record would replace the one just read.
  // Its result is not needed, since a first record may be stored where there are no settings yet.
  settings.mbLoad();
  settings.mvSetRecord(record.data(), CVBackupSettings::kRecordSize);
  // Unlike schedule, this replaces the list even without --vaults, which then leaves it empty, and
  // the word all is an ordinary name here.
  settings.mvSetVaults(splitList(o.vaults));
  if (!settings.mbSave()) return fail("the settings cannot be written to " + plat::registryPath() + " (E_FAIL)");
  std::printf("Backup settings saved.\n");
  return 0;
}

int restore(const Options& o, const std::string& file) {
  std::string password;
  if (!readPassword(o, "Password of the backup: ", password)) return 3;
  CVBackupSettings settings;
  settings.mvSetPassword(password);
  plat::wipeSecret(password);
  const HRESULT hr = settings.mhRestoreSettings(file);
  // S_FALSE is a success code, so FAILED lets it pass and the restore in part is handled further
  // down.
  if (FAILED(hr)) return fail(settings.mzGetFailure() + " (" + gzGetCodeName(hr) + ")");
  // Written, but the vaults of a root that names no folder cannot reach their files: the
  // administrator hears which (a damaged backup, or a disk to mount first).
  for (const std::string& line : settings.mzGetRootsWithoutFolder())
    std::fprintf(stderr, "cvbackup: warning: %s\n", line.c_str());
  // This is tested before the archive roots decide the status: when secrets were dropped and a
  // root also names no folder, the exit status is 4, and the warnings about the roots have already
  // been printed.
  if (hr == S_FALSE) {
    for (const std::string& line : settings.mzGetDropped()) std::fprintf(stderr, "cvbackup: %s\n", line.c_str());
    std::fprintf(stderr, "cvbackup: settings restored from %s except %zu secret(s) named above\n", file.c_str(),
                 settings.mzGetDropped().size());
    return kRestoredInPart;
  }
  if (!settings.mzGetRootsWithoutFolder().empty()) {
    std::fprintf(stderr,
                 "cvbackup: settings restored from %s, but %zu archive root(s) named above now name no folder "
                 "of this computer: mount or make the folder, or set the root again\n",
                 file.c_str(), settings.mzGetRootsWithoutFolder().size());
    return kRestoredRootWithoutFolder;
  }
  std::printf("Settings restored from %s.\n", file.c_str());
  return 0;
}

// Run for another account (through pkexec, under the configuration program's backup
// action): only what the configuration program asks (gui/backup/BackupStore.cpp), on the
// installed state root. An empty text when `verb` with the options `given` is that.
std::string refusedForAnotherAccount(const std::string& verb, const std::set<std::string>& given, const Options& o) {
  // This text is only what the user is told; the rule itself is in the set and tests below, so a
  // change to one needs the other.
  static const char* const kAllowed =
      "set-record [--vaults LIST], password --password-fd 0, now, restore --password-fd 0 FILE";
  // The option root passes this check, which judges the verb and the other options.
  std::set<std::string> allowed = {"root"};
  if (verb == "set-record") allowed.insert("vaults");
  if (verb == "password" || verb == "restore") allowed.insert("password-fd");
  bool fits = verb == "set-record" || verb == "now" || verb == "password" || verb == "restore";
  // One option outside the verb's set is enough to refuse: "now --vaults Demo" fails because
  // vaults is added for set-record alone.
  for (const std::string& name : given) fits = fits && allowed.count(name) != 0;
  // Descriptor 0 must be named outright. Leaving --password-fd out keeps -1 and is refused too, so
  // the environment and the terminal are no sources here.
  if ((verb == "password" || verb == "restore") && o.passwordFd != 0) fits = false;
  if (fits) return {};
  return "run for another account (through pkexec), cvbackup takes only what the configuration program asks: " +
         std::string(kAllowed);
}

}  // namespace

// Limits the process first, then parses the options into one Options object, checks the verb and
// its operands, applies the rules for another account, and only then runs the verb. Usage errors
// return 2 before any verb has started.
int main(int argc, char** argv) {
  plat::useStateRootUmask();  // what this tool makes in a state root is private
  // Through pkexec: the installed state root and components only (platform/Installation.h).
  const bool forAnotherAccount = plat::confineWhenRunForAnotherAccount();
  Options o;
  // The closure writes straight into a field of o, so o must outlive the option table. Any text is
  // accepted here; its form is checked by the verb that uses it.
  auto text = [](std::string& into) {
    return [&into](const std::string& value, std::string&) {
      into = value;
      return true;
    };
  };
  // The range is checked while the command line is parsed, so "--every 0" is a usage error with
  // status 2, while a bad text such as "--at 25:00" is found by schedule and ends with 1.
  auto number = [](int& into, const char* name, int low, int high, bool* given = nullptr) {
    return [&into, name, low, high, given](const std::string& value, std::string& problem) {
      if (!parseNumber(value, low, high, into)) {
        problem =
            std::string("--") + name + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
      }
      if (given) *given = true;
      return true;
    };
  };
  std::vector<plat::CommandOption> known = {
      plat::stateRootOption(),
      {"folder", 0, true, text(o.folder), "DIR", "schedule: the backup folder (absolute; made when missing)"},
      {"mode", 0, true, text(o.mode), "MODE", "schedule: off, start, once, daily, weekly or monthly"},
      {"start", 0, true, text(o.start), "TIME",
       "schedule: the time of a backup once, or the first day of a recurrence (default today)"},
      {"at", 0, true, text(o.at), "HH:MM", "schedule: the time of day of a recurring backup (default 00:00)"},
      {"hours", 0, true, text(o.hours), "HH:MM-HH:MM",
       "schedule: back up every --every-hours hours inside this window of the day"},
      {"every-hours", 0, true, number(o.everyHours, "every-hours", 1, 23, &o.everyHoursGiven), "N",
       "schedule: the hours between backups inside --hours (default 1)"},
      {"every", 0, true, number(o.every, "every", 1, 999, nullptr), "N",
       "schedule: every N days, weeks or months (default 1)"},
      {"weekdays", 0, true, text(o.weekdays), "LIST", "schedule: weekly on these days, e.g. mon,thu (default sun)"},
      {"day", 0, true, number(o.day, "day", 1, 31, nullptr), "N", "schedule: monthly on this day of the month"},
      {"vaults", 0, true, text(o.vaults), "all|NAME,...",
       "schedule: the vault keys to include (default all); set-record: the vault list"},
      {"password-fd", 0, true, number(o.passwordFd, "password-fd", 0, 65535, nullptr), "N",
       "password, restore: read the password from the first line of this open descriptor"},
  };
  std::set<std::string> given;  // the options on the command line, by name
  // Each option's handler is wrapped in one that notes the name and then calls the handler it
  // copied. Comparing values with the defaults would not do: "--every 1" leaves o.every as it was
  // but still counts as given.
  for (plat::CommandOption& option : known)
    option.take = [&given, name = std::string(option.name), take = option.take](const std::string& value,
                                                                                std::string& problem) {
      given.insert(name);
      return take(value, problem);
    };
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, known, plat::OperandOrder::Anywhere, operands, problem, kHelp) ||
      operands.empty()) {
    // An empty problem means that the options parsed well and only the operands were missing. This
    // whole branch also guards operands[0] below.
    if (problem.empty()) problem = "a verb is needed";
    std::fprintf(stderr, "cvbackup: %s\nRun cvbackup --help for the verbs and options.\n", problem.c_str());
    return 2;
  }
  const std::string verb = operands[0];
  const size_t want = verb == "restore" ? 2 : 1;
  if (operands.size() != want || (verb != "schedule" && verb != "password" && verb != "show" && verb != "now" &&
                                  verb != "restore" && verb != "set-record")) {
    // The count is judged first, so an unknown verb followed by a second operand is reported as a
    // wrong number of operands.
    std::fprintf(stderr, "cvbackup: %s\nRun cvbackup --help for the verbs and options.\n",
                 operands.size() == want ? ("unknown verb " + verb).c_str() : "wrong number of operands");
    return 2;
  }
  // This has to wait for the parsed verb and options, but it comes before any verb reads a
  // password or touches the settings.
  if (forAnotherAccount) {
    if (const std::string refused = refusedForAnotherAccount(verb, given, o); !refused.empty()) {
      std::fprintf(stderr, "cvbackup: %s\n", refused.c_str());
      return 2;
    }
  }
  try {
    if (verb == "schedule") return schedule(o);
    if (verb == "password") return setPassword(o);
    if (verb == "show") return show();
    if (verb == "now") return now();
    if (verb == "set-record") return setRecord(o);
    // The check above leaves only restore at this point, and it required two operands, so
    // operands[1] exists.
    return restore(o, operands[1]);
  } catch (const std::exception& e) {
    // An exception that a verb did not handle becomes a message and status 1 instead of ending the
    // process abnormally.
    return fail(e.what());
  }
}
