// The registry of works on a registry of the test's own: what a work's feedback
// stores, questions and answers by id (wrong kind codes, unanswered questions), the
// errors of unknown ids, refusals, and how COM errors end a work.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "works/WorkRegistry.h"

namespace {

// The registry calls the given function as the work's run, so a test scripts its feedback calls in
// a lambda. With refuse set, mvPreWork throws, which stands for a work that declines to start.
class BodyWork : public CVWorkItem {
 public:
  explicit BodyWork(std::function<void(ICVFeedback&)> body, bool refuse = false)
      : body_(std::move(body)), refuse_(refuse) {}
  void mvPreWork() override {
    if (refuse_) plat::throwComError(E_ACCESSDENIED, "not now");
  }
  void mvRun(ICVFeedback& f) override { body_(f); }
  void mvPostWork() override { ++postWorks; }
  // Atomic because the test reads it from another thread than the one that runs the work.
  std::atomic<int> postWorks{0};

 private:
  std::function<void(ICVFeedback&)> body_;
  bool refuse_;
};

// Turns a thrown ComError into its code, or S_OK when nothing is thrown. Other exception types
// pass through, and text is left unchanged unless a ComError arrives.
HRESULT codeOf(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const plat::ComError& e) {
    if (text) *text = e.Description();
    return e.Error();
  }
  return S_OK;
}

// Waits (yielding, not sleeping) until the work has reached one of the states.
WorkDataRecord waitState(WorkRegistry& r, long id, int mask) {
  WorkDataRecord d;
  // The loop ends only on a state in mask or on an exception from mvGetWorkData, so mask must hold
  // a state the work will reach and stay in long enough to be seen.
  for (;;) {
    d = WorkDataRecord{};
    r.mvGetWorkData(id, d);
    if (d.state & mask) return d;
    std::this_thread::yield();
  }
}

TEST(WorkRegistryTest, FeedbackKeepsTheLastAndAllMessagesAndClampsTheFraction) {
  WorkRegistry registry;
  // The two events hold the work in the middle of its run: done says the first three calls were
  // made, go keeps it running while the test reads the record.
  plat::Event done(true), go(true);
  bool afterCancel[2] = {true, true};
  auto work = std::make_shared<BodyWork>([&](ICVFeedback& f) {
    f.mbLog("a");
    f.mbLog("b");
    f.mbSetStatus("over", 1.5);
    done.set();
    go.wait(INFINITE);
    afterCancel[0] = f.mbLog("c");
    afterCancel[1] = f.mbSetStatus("under", -0.2);
  });
  const long id = registry.mlStartWork(work, 0, "Test");
  done.wait(INFINITE);
  WorkDataRecord d;
  registry.mvGetWorkData(id, d);
  EXPECT_EQ(d.name, "Test");
  EXPECT_EQ(d.message, "b");
  // The log keeps each message followed by CR LF, while message holds only the last one.
  EXPECT_EQ(d.log, "a\r\nb\r\n");
  EXPECT_EQ(d.progressText, "over");
  // The body passed 1.5, which is stored as 1.0.
  EXPECT_EQ(d.progress, 1.0);
  EXPECT_EQ(d.state, WS_Running);
  EXPECT_EQ(d.flags, kWorkFlagNotCancelled);
  // Must come before go.set(), or the body could log "c" while not yet cancelled and get true
  // back.
  registry.mvCancelWork(id);
  go.set();
  // Cancelling does not stop the body. It returns normally, so the work ends as done, though with
  // the not-cancelled flag gone.
  d = waitState(registry, id, WS_Done);
  EXPECT_FALSE(afterCancel[0]);
  EXPECT_FALSE(afterCancel[1]);
  EXPECT_EQ(d.message, "b");
  EXPECT_EQ(d.progress, 1.0);
  EXPECT_EQ(d.flags, 0);
  EXPECT_EQ(work->postWorks.load(), 1);  // a work that ended done gets its post-work step
  // A finished work stays until deleted; then its id is unknown.
  EXPECT_TRUE(registry.mbDeleteWork(id));
  std::string text;
  EXPECT_EQ(codeOf([&] { registry.mvGetWorkData(id, d); }, &text), E_INVALIDARG);
  EXPECT_EQ(text, "Tried to get work data for non existing work.");
}

// Needs a work of its own: in the test above the -0.2 call comes after the cancel and stores
// nothing.
TEST(WorkRegistryTest, AFractionBelowZeroIsStoredAsZero) {
  WorkRegistry registry;
  const long id =
      registry.mlStartWork(std::make_shared<BodyWork>([](ICVFeedback& f) { f.mbSetStatus("under", -0.2); }), 0, "Test");
  const WorkDataRecord d = waitState(registry, id, WS_Done);
  EXPECT_EQ(d.progress, 0.0);
  // The text shows that the call was stored, so the 0.0 is not merely an untouched default.
  EXPECT_EQ(d.progressText, "under");
}

TEST(WorkRegistryTest, AQuestionIsAnsweredByIdAndAWrongKindIsRefused) {
  WorkRegistry registry;
  std::atomic<int32_t> answer{-1};
  std::atomic<bool> answered{false};
  const long id = registry.mlStartWork(std::make_shared<BodyWork>([&](ICVFeedback& f) {
                                         ResolveMsgBox box("Replace?", 4);
                                         answered = f.mbAsk(box);
                                         answer = box.miGetAnswer();
                                       }),
                                       0, "Asking");
  // The question can be read only while the work is suspended, so the test waits for that state
  // first.
  const WorkDataRecord d = waitState(registry, id, WS_Suspended);
  EXPECT_EQ(d.flags, kWorkFlagNotCancelled | kWorkFlagSuspended);
  Blob question;
  registry.mvGetResolveData(id, question);
  Blob expected;
  // A message box question is laid out as kind code 0, the text, then the second constructor
  // argument, here 4.
  expected << int32_t{0} << std::string("Replace?") << int32_t{4};
  ASSERT_EQ(question.miGetLength(), expected.miGetLength());
  EXPECT_EQ(0, std::memcmp(question.mpGetData(), expected.mpGetData(), expected.miGetLength()));

  Blob wrong;
  // The question's kind is 0, so 3 does not match. The refusal leaves the work suspended, and the
  // correct answer below is still accepted.
  wrong << int32_t{3} << int32_t{6};
  wrong.mvSetPosition(0);
  EXPECT_EQ(codeOf([&] { registry.mvSetResolveData(id, wrong); }), E_INVALIDARG);
  Blob right;
  right << int32_t{0} << int32_t{6};
  // Writing leaves the position at the end; the registry has to read from the kind code on.
  right.mvSetPosition(0);
  registry.mvSetResolveData(id, right);
  waitState(registry, id, WS_Done);
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(answer.load(), 6);
  std::string text;
  // The id is still known here, so the error is about the state and not E_INVALIDARG.
  EXPECT_EQ(codeOf([&] { registry.mvGetResolveData(id, question); }, &text), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(text, "Resolve attempted on non suspended work.");
}

TEST(WorkRegistryTest, CancellingASuspendedWorkLeavesItsQuestionUnanswered) {
  WorkRegistry registry;
  // -1 means mbAsk has not returned, 0 that it returned false, 1 that it returned true.
  std::atomic<int> result{-1};
  const long id = registry.mlStartWork(std::make_shared<BodyWork>([&](ICVFeedback& f) {
                                         ResolveMsgBox box("Go on?", 1);
                                         result = f.mbAsk(box) ? 1 : 0;
                                         // This code makes the work end as WS_Cancelled. A
                                         // cancelled body that simply returns ends as WS_Done, as
                                         // in the first test.
                                         plat::throwComError(E_KESH_CANCELLED_BY_USER);
                                       }),
                                       0, "Asking");
  waitState(registry, id, WS_Suspended);
  registry.mvCancelWork(id);
  const WorkDataRecord d = waitState(registry, id, WS_Cancelled);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(d.flags, 0);
  Blob answer;
  // The kind matches the question, so the refusal comes from the work's state alone.
  answer << int32_t{0} << int32_t{1};
  answer.mvSetPosition(0);
  EXPECT_EQ(codeOf([&] { registry.mvSetResolveData(id, answer); }), E_ZLC_INVALID_OPERATION);
}

TEST(WorkRegistryTest, UnknownIdsRefusalsAndFailures) {
  WorkRegistry registry;
  std::string text;
  EXPECT_EQ(codeOf([&] { registry.mvCancelWork(42); }, &text), E_INVALIDARG);
  EXPECT_EQ(text, "Tried to cancel non existing work.");
  EXPECT_FALSE(registry.mbDeleteWork(42));
  Blob b;
  // Unknown ids are reported differently by each call: cancelling gives E_INVALIDARG, deleting
  // gives false, and reading a question gives the same code as for a work that is not suspended.
  EXPECT_EQ(codeOf([&] { registry.mvGetResolveData(42, b); }), E_ZLC_INVALID_OPERATION);
  // The starter sees neither E_ACCESSDENIED nor "not now" from mvPreWork, but the registry's own
  // code and text.
  EXPECT_EQ(
      codeOf([&] { registry.mlStartWork(std::make_shared<BodyWork>([](ICVFeedback&) {}, true), 0, "No"); }, &text),
      E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(text, "Work failed to start. See Corvane log for details.");
  // An error thrown in the run does not reach the caller of mlStartWork; it shows up as the state
  // WS_Failed.
  const long failed = registry.mlStartWork(
      std::make_shared<BodyWork>([](ICVFeedback&) { plat::throwComError(E_ACCESSDENIED, "no"); }), 0, "Fails");
  EXPECT_EQ(failed, 1);  // the refused work used no id
  waitState(registry, failed, WS_Failed);
  const long internal =
      registry.mlStartWork(std::make_shared<BodyWork>([](ICVFeedback&) {}), kWorkDeleteWhenFinished, "");
  EXPECT_EQ(internal, 2);
  // Deleted as soon as it ends.
  for (;;) {
    std::vector<long> ids;
    registry.mvGetWorkIDs(0xFF, ids);
    // The failed work was started without kWorkDeleteWhenFinished and stays listed, so the loop
    // waits for id 2 alone to disappear.
    if (ids == std::vector<long>{failed}) break;
    std::this_thread::yield();
  }
}

}  // namespace
