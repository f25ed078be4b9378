#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Transaction.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {

struct Journal {
  std::vector<std::string> events;
};

class Step : public Transaction::Op {
 public:
  Step(Journal& j, std::string name, HRESULT result = S_OK) : j_(j), name_(std::move(name)), result_(result) {}
  ~Step() override { j_.events.push_back("delete " + name_); }
  HRESULT mhDo(ProgressCallback*) override {
    j_.events.push_back("do " + name_);
    return result_;
  }
  void mhUndo() override { j_.events.push_back("undo " + name_); }
  std::string mzGetDescription(bool rollingBack) override { return (rollingBack ? "undoing " : "doing ") + name_; }

 protected:
  Journal& j_;
  std::string name_;
  HRESULT result_;
};

class ThrowingStep : public Step {
 public:
  using Step::Step;
  HRESULT mhDo(ProgressCallback*) override {
    j_.events.push_back("do " + name_);
    plat::throwComError(E_KESH_DISK_FULL, "The disk is full.");
  }
};

class UndoThrows : public Step {
 public:
  using Step::Step;
  void mhUndo() override {
    j_.events.push_back("undo " + name_);
    throw std::runtime_error("undo failed");
  }
};

class RecordingProgress : public ProgressCallback {
 public:
  explicit RecordingProgress(Journal& j) : j_(j) {}
  void mvSetRange(long lo, long hi) override {
    j_.events.push_back("range " + std::to_string(lo) + "-" + std::to_string(hi));
  }
  void mvSetPos(long) override {}
  void mvStep(long d) override {
    pos += d;
    positions.push_back(pos);
  }
  void mvSetText(const std::string& t) override { j_.events.push_back("text " + t); }
  bool mbIsCancelled() override { return cancelAfter >= 0 && pos >= cancelAfter; }
  void mvStartStepProgress() override {}
  long pos = 0;
  long cancelAfter = -1;
  std::vector<long> positions{0};

 private:
  Journal& j_;
};

using Events = std::vector<std::string>;

TEST(Transaction, FailingMiddleStepUndoesEarlierStepsInReverse) {
  Journal j;
  Transaction t;
  t.mvAdd(std::make_unique<Step>(j, "A"));
  t.mvAdd(std::make_unique<Step>(j, "B"));
  t.mvAdd(std::make_unique<Step>(j, "C", E_ZLC_CANT_CREATE_DIR));
  t.mvAdd(std::make_unique<Step>(j, "D"));
  RecordingProgress p(j);
  EXPECT_EQ(gvRunOpQueue(t, &p), E_ZLC_CANT_CREATE_DIR);
  EXPECT_EQ(j.events,
            (Events{"range 0-4", "text doing A", "do A", "text doing B", "do B", "text doing C", "do C", "delete C",
                    "text undoing B", "undo B", "delete B", "text undoing A", "undo A", "delete A", "delete D"}));
  EXPECT_EQ(p.positions, (std::vector<long>{0, 1, 2, 1, 0}));
  EXPECT_EQ(t.miCount(), 0u);
}

TEST(Transaction, SuccessReturnsTheLastStepsResult) {
  Journal j;
  Transaction t;
  t.mvAdd(std::make_unique<Step>(j, "A"));
  t.mvAdd(std::make_unique<Step>(j, "B", S_FALSE));
  EXPECT_EQ(gvRunOpQueue(t, nullptr), S_FALSE);
  EXPECT_EQ(j.events, (Events{"do A", "do B", "delete A", "delete B"}));

  Transaction empty;
  Journal j2;
  RecordingProgress p(j2);
  EXPECT_EQ(gvRunOpQueue(empty, &p), S_OK);
  EXPECT_EQ(j2.events, (Events{"range 0-0"}));
}

TEST(Transaction, ThrownComErrorGivesItsCodeAndDescription) {
  Journal j;
  Transaction t;
  t.mvAdd(std::make_unique<Step>(j, "A"));
  t.mvAdd(std::make_unique<ThrowingStep>(j, "B"));
  EXPECT_EQ(gvRunOpQueue(t, nullptr), E_KESH_DISK_FULL);
  EXPECT_EQ(t.mzErrorDescription(), "The disk is full.");
  EXPECT_EQ(j.events, (Events{"do A", "do B", "delete B", "undo A", "delete A"}));
}

TEST(Transaction, ReturnedFailureKeepsTheThreadErrorInfo) {
  class InfoStep : public Step {
   public:
    using Step::Step;
    HRESULT mhDo(ProgressCallback*) override {
      plat::ComPtr<ICreateErrorInfo> create;
      CreateErrorInfo(create.put());
      create->SetDescription("Could not write the users file.");
      plat::ComPtr<IErrorInfo> info;
      create.queryInterface(info);
      SetErrorInfo(0, info.get());
      return E_ZLC_IO_ERROR;
    }
  };
  Journal j;
  Transaction t;
  t.mvAdd(std::make_unique<Step>(j, "A"));
  t.mvAdd(std::make_unique<InfoStep>(j, "B"));
  EXPECT_EQ(gvRunOpQueue(t, nullptr), E_ZLC_IO_ERROR);
  plat::ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  std::string text;
  info->GetDescription(text);
  EXPECT_EQ(text, "Could not write the users file.");
  EXPECT_EQ(t.mzErrorDescription(), "Could not write the users file.");
}

TEST(Transaction, CancellationBetweenStepsUndoesWhatRan) {
  Journal j;
  Transaction t;
  t.mvAdd(std::make_unique<Step>(j, "A"));
  t.mvAdd(std::make_unique<Step>(j, "B"));
  RecordingProgress p(j);
  p.cancelAfter = 1;
  EXPECT_EQ(gvRunOpQueue(t, &p), E_KESH_CANCELLED_BY_USER);
  EXPECT_EQ(j.events,
            (Events{"range 0-2", "text doing A", "do A", "delete B", "text undoing A", "undo A", "delete A"}));
}

TEST(Transaction, UndoThatThrowsDoesNotStopTheOthers) {
  Journal j;
  Transaction t;
  t.mvAdd(std::make_unique<Step>(j, "A"));
  t.mvAdd(std::make_unique<UndoThrows>(j, "B"));
  t.mvAdd(std::make_unique<Step>(j, "C", E_FAIL));
  EXPECT_EQ(gvRunOpQueue(t, nullptr), E_FAIL);
  EXPECT_EQ(j.events, (Events{"do A", "do B", "do C", "delete C", "undo B", "delete B", "undo A", "delete A"}));
}

TEST(Transaction, ForeignExceptionIsEFail) {
  class Bad : public Step {
   public:
    using Step::Step;
    HRESULT mhDo(ProgressCallback*) override { throw std::bad_alloc(); }
  };
  Journal j;
  Transaction t;
  t.mvAdd(std::make_unique<Bad>(j, "A"));
  EXPECT_EQ(gvRunOpQueue(t, nullptr), E_FAIL);
  EXPECT_EQ(t.mzErrorDescription(), "");
}

TEST(PathAppend, OneSeparatorBetweenTheParts) {
  EXPECT_EQ(gzPathAppend("/srv/vault/", "index.xml"), "/srv/vault/index.xml");
  EXPECT_EQ(gzPathAppend("/srv/vault", "index.xml"), "/srv/vault/index.xml");
  EXPECT_EQ(gzPathAppend("/srv/vault//", "/a/b"), "/srv/vault/a/b");
  EXPECT_EQ(gzPathAppend("/", "x"), "/x");
  EXPECT_EQ(gzPathAppend("", "x"), "x");
}

}  // namespace
