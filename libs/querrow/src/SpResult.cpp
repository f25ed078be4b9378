/*
 * A reference-counted, forward-only cursor over rows held in memory. next_ is 0 before the first
 * mbNext, then the 1-based number of the current row; the getters read through at and convert with
 * the RowValues functions.
 */
#include "querrow/SpResult.h"

#include "RowValues.h"

SpResult::SpResult(std::vector<std::string> columns, std::vector<std::vector<Value>> rows)
    : columns_(std::move(columns)), rows_(std::move(rows)) {}

ULONG SpResult::AddRef() { return ++refs_; }

ULONG SpResult::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

bool SpResult::mbNext() {
  if (next_ >= rows_.size()) {
    // Moves past the last row, so at stops returning it once mbNext has failed.
    next_ = rows_.size() + 1;
    return false;
  }
  ++next_;
  return true;
}

const SpResult::Value& SpResult::at(int column) const {
  // Static, so the returned reference stays valid; outside a row or column range the getters see a
  // null.
  static const Value none;
  if (next_ == 0 || next_ > rows_.size() || column < 1 || static_cast<size_t>(column) > columns_.size()) return none;
  return rows_[next_ - 1][column - 1];
}

bool SpResult::mbIsNull(int column) const { return std::holds_alternative<std::monostate>(at(column)); }
int64_t SpResult::mllGetInt64(int column) const { return querrow::detail::valueInt(at(column)); }
double SpResult::mdGetDouble(int column) const { return querrow::detail::valueDouble(at(column)); }
std::string SpResult::moGetText(int column) const { return querrow::detail::valueText(at(column)); }
