// Reading the columns of a SOCI row whatever type the back end reports for them:
// SQLite reports the declared type of a column (or none for an expression) and
// PostgreSQL the type of the value, so callers ask for the kind they need and the
// value is converted. NULL reads as 0 or the empty text.
#pragma once

#include <soci/soci.h>

#include <cstdint>
#include <string>

#include "querrow/SpResult.h"

namespace querrow::detail {

SpResult::Value rowValue(const soci::row& row, size_t column);
int64_t rowInt(const soci::row& row, size_t column);
double rowDouble(const soci::row& row, size_t column);
std::string rowText(const soci::row& row, size_t column);

// The same conversions on a stored value.
int64_t valueInt(const SpResult::Value& v);
double valueDouble(const SpResult::Value& v);
std::string valueText(const SpResult::Value& v);

}  // namespace querrow::detail
