/*
 * Reduces a SOCI column to one of four kinds of value: null, 64-bit integer, double or text.
 * rowValue does this from the type the driver reports, and the value functions then convert any
 * kind to the one a caller wants. The row functions chain the two steps, while SpResult applies
 * the second to values it has stored.
 */
#include "RowValues.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace querrow::detail {

SpResult::Value rowValue(const soci::row& row, size_t column) {
  // Must come first, since SOCI's get throws on a null column.
  if (row.get_indicator(column) == soci::i_null) return std::monostate{};
  // get<T> has to name exactly the type SOCI stored and throws on another, hence a separate case
  // for each reported type.
  switch (row.get_properties(column).get_data_type()) {
    case soci::dt_integer:
      return static_cast<int64_t>(row.get<int>(column));
    case soci::dt_long_long:
      return static_cast<int64_t>(row.get<long long>(column));
    case soci::dt_unsigned_long_long:
      return static_cast<int64_t>(row.get<unsigned long long>(column));
    case soci::dt_double:
      return row.get<double>(column);
    case soci::dt_date: {
      std::tm t = row.get<std::tm>(column);
      char text[96];
      // std::tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 prints as
      // 2024-01.
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                    t.tm_hour, t.tm_min, t.tm_sec);
      return std::string(text);
    }
    case soci::dt_string:
    case soci::dt_xml:
      return row.get<std::string>(column);
    default:
      return std::monostate{};
  }
}

int64_t valueInt(const SpResult::Value& v) {
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  // The fraction is cut off, not rounded: 2.9 gives 2.
  if (auto d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto s = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    const char* b = s->data();
    while (b != s->data() + s->size() && *b == ' ') ++b;
    // from_chars skips no blanks itself, hence the loop above. It stops at the first non-digit, so
    // "12abc" gives 12, and it leaves out at 0 when there is no number or it doesn't fit.
    std::from_chars(b, s->data() + s->size(), out);
    return out;
  }
  return 0;
}

double valueDouble(const SpResult::Value& v) {
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string valueText(const SpResult::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) {
    char text[40];
    // Seventeen significant digits let the text convert back to the same double; 0.1 therefore
    // reads 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", *d);
    return text;
  }
  return {};
}

int64_t rowInt(const soci::row& row, size_t column) { return valueInt(rowValue(row, column)); }
double rowDouble(const soci::row& row, size_t column) { return valueDouble(rowValue(row, column)); }
std::string rowText(const soci::row& row, size_t column) { return valueText(rowValue(row, column)); }

}  // namespace querrow::detail
