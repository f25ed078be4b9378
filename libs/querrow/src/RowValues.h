// Reading the columns of a SOCI row whatever type the back end reports for them:
// SQLite reports the declared type of a column (or none for an expression) and
// PostgreSQL the type of the value, so callers ask for the kind they need and the
// value is converted. NULL reads as 0 or the empty text.
#pragma once

#include <soci/soci.h>

#include <cstdint>
#include <string>
#include <utility>

#include "querrow/SpResult.h"

namespace querrow::detail {

SpResult::Value rowValue(const soci::row& row, size_t column);
int64_t rowInt(const soci::row& row, size_t column);
double rowDouble(const soci::row& row, size_t column);
std::string rowText(const soci::row& row, size_t column);

// Runs a statement that gives rows in one round trip to the database server, calling
// `each` with every row in turn; `uses` are the statement's bound values in the order
// of its placeholders. A prepared statement (a rowset of `s.prepare << ...`) costs
// three on PostgreSQL: its preparation, its execution and the DEALLOCATE at its end;
// this one sends the text with its values once and reads every row of the answer.
template <class Each, class... Uses>
void forEachRow(soci::session& s, const std::string& text, Each&& each, Uses&&... uses) {
  soci::row row;
  soci::statement st(s);
  st.alloc();
  (st.exchange(std::forward<Uses>(uses)), ...);
  st.exchange(soci::into(row));
  st.prepare(text, soci::details::st_one_time_query);
  st.define_and_bind();
  for (bool more = st.execute(true); more; more = st.fetch()) each(static_cast<const soci::row&>(row));
}

// The same conversions on a stored value.
int64_t valueInt(const SpResult::Value& v);
double valueDouble(const SpResult::Value& v);
std::string valueText(const SpResult::Value& v);

}  // namespace querrow::detail
