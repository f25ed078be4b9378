// The event-log lines of refused log-ins (a vault's log-in, a control connection's),
// summarised per cause: the first refusal of a cause is written at once; the others of
// that cause within kIntervalMs of that line are only counted, with the address of the
// last one, and the first refusal after the interval writes its line with that count and
// address. So a flood of wrong passwords, from however many addresses, writes at most
// one line per cause per interval (a line each would fill the disk and make every
// conversation wait for those writes in turn), and a single refusal is seen at once.
// The causes are few (the kinds of refusal, per vault): the table holds at most
// kCauses of them, the least recently written going first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class LoginFailureLines {
 public:
  static constexpr uint64_t kIntervalMs = 60000;
  static constexpr size_t kCauses = 256;

  // The process's table.
  static LoginFailureLines& instance();

  // A refusal of `cause` from `address` at `nowMs` (monotonic). True when it is to be
  // written; `summary` is then the sentence about the refusals of the cause left out
  // since its last line (empty when none), to be added to the line.
  bool mbTake(const std::string& cause, const std::string& address, uint64_t nowMs, std::string& summary);
  // The same at plat::tickCount64().
  bool mbTake(const std::string& cause, const std::string& address, std::string& summary);
  // Forgets every cause (tests).
  void mvForget();

 private:
  struct Cause {
    uint64_t lineAt = 0;  // when its last line was written
    uint64_t left = 0;    // refusals counted since, not written
    std::string lastAddress;
    std::list<std::string>::iterator age;
  };
  std::mutex lock_;
  std::list<std::string> ages_;  // most recently written first
  std::unordered_map<std::string, Cause> causes_;
};
