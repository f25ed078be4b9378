// A result set of a statement that SpMgr::mhExecute ran: the rows are read in full
// when the statement runs, so the result stays readable after the session's lock is
// released. Reference-counted like the session; the last Release frees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/Types.h"

class SpResult {
 public:
  using Value = std::variant<std::monostate, int64_t, double, std::string>;

  explicit SpResult(std::vector<std::string> columns, std::vector<std::vector<Value>> rows);

  ULONG AddRef();
  ULONG Release();

  // Moves to the next row; false after the last. A new result stands before its first row.
  bool mbNext();
  int miGetColumnCount() const { return static_cast<int>(columns_.size()); }
  size_t mnGetRowCount() const { return rows_.size(); }
  const std::string& moGetColumnName(int column) const { return columns_.at(column - 1); }

  // Columns of the current row, counted from 1. NULL reads as 0 or the empty text;
  // numbers read as text in their decimal form; a text reads as a number when it is one.
  bool mbIsNull(int column) const;
  int32_t miGetInt(int column) const { return static_cast<int32_t>(mllGetInt64(column)); }
  int64_t mllGetInt64(int column) const;
  double mdGetDouble(int column) const;
  std::string moGetText(int column) const;

 private:
  ~SpResult() = default;
  const Value& at(int column) const;

  std::atomic<ULONG> refs_{1};
  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
  size_t next_ = 0;  // index of the row after the current one
};

// Counted holder of a result set.
class SpResultPtr {
 public:
  SpResultPtr() = default;
  SpResultPtr(SpResult* p, bool addRef = true) : p_(p) {  // NOLINT
    if (p_ && addRef) p_->AddRef();
  }
  SpResultPtr(const SpResultPtr& o) : SpResultPtr(o.p_) {}
  SpResultPtr& operator=(const SpResultPtr& o) {
    SpResultPtr copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~SpResultPtr() {
    if (p_) p_->Release();
  }
  SpResult* operator->() const { return p_; }
  SpResult* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  SpResult* p_ = nullptr;
};
