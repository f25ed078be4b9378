#pragma once
// A Prompter for tests: answers from a script, in order, and records every prompt.
// A prompt beyond the script answers its default and is recorded as unexpected, so a
// test sees both what was asked and that nothing more was asked.
#include "kit/Prompter.h"

#include <deque>
#include <vector>

namespace gui::testing {

class ScriptedPrompter final : public Prompter {
 public:
  ScriptedPrompter() = default;
  explicit ScriptedPrompter(std::initializer_list<Answer> answers) : script_(answers) {}

  void push(Answer a) { script_.push_back(a); }
  Answer ask(const Prompt& prompt) override {
    asked.push_back(prompt);
    if (script_.empty()) {
      ++unexpected;
      return prompt.defaultAnswer;
    }
    Answer a = script_.front();
    script_.pop_front();
    return a;
  }
  bool scriptUsed() const { return script_.empty(); }

  std::vector<Prompt> asked;
  int unexpected = 0;

 private:
  std::deque<Answer> script_;
};

}  // namespace gui::testing
