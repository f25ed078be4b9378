#pragma once
// Every message box of the configuration program and the setup wizard goes through a
// Prompter, so presenters decide what to ask and tests script the answers without a
// display. The widget implementation is QMessageBoxPrompter; tests use ScriptedPrompter.
#include <QString>

#include <vector>

namespace gui {

enum class Answer { Ok, Cancel, Yes, No, Retry, Abort, Ignore };
enum class Tone { Information, Warning, Error, Question };

struct Prompt {
  Tone tone = Tone::Information;
  QString title;  // empty: the program's name
  QString text;
  std::vector<Answer> buttons{Answer::Ok};
  Answer defaultAnswer = Answer::Ok;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows the prompt and returns the button chosen (a closed box gives Cancel when
  // Cancel is offered, otherwise the default answer).
  virtual Answer ask(const Prompt& prompt) = 0;

  void inform(const QString& text) { ask({Tone::Information, {}, text, {Answer::Ok}, Answer::Ok}); }
  void warn(const QString& text) { ask({Tone::Warning, {}, text, {Answer::Ok}, Answer::Ok}); }
  void error(const QString& text) { ask({Tone::Error, {}, text, {Answer::Ok}, Answer::Ok}); }
  bool confirm(const QString& text, Answer defaultAnswer = Answer::No) {
    return ask({Tone::Question, {}, text, {Answer::Yes, Answer::No}, defaultAnswer}) == Answer::Yes;
  }
};

}  // namespace gui
