// Date and time texts: a point in time given as an automation date (days since 30
// December 1899, the fraction the time of day) written in one of the numbered forms of
// SQL Server's CONVERT styles, and the one form read back (121, which the version-backup
// clean-up keeps its last run time in).
//
// Forms (yy two-digit year, h12 the hour of a 12-hour clock where 0 stays 0 and 12
// stays 12, ap "PM" above hour 12, else "AM"; Mon/Month short and long English month
// names):
//   0, 100 "Mon dd yyyy h12:mi ap"        101 "mm/dd/yyyy"    110 "mm-dd-yyyy"
//   1 "mm/dd/yy"    2 "yy.mm.dd"          102 "yyyy.mm.dd"    111 "yyyy/mm/dd"
//   3 "dd/mm/yy"    4 "dd.mm.yy"          103 "dd/mm/yyyy"    112 "yyyymmdd"
//   5 "dd-mm-yy"    6 "dd Mon yy"         104 "dd.mm.yyyy"    120 "yyyy-mm-dd"
//   7 "Mon dd, yy"  10 "mm-dd-yy"         105 "dd-mm-yyyy"    121 "yyyy-mm-dd hh:mi:ss.000"
//   11 "yy/mm/dd"   12 "yymmdd"           106 "dd Mon yyyy"   113 "dd Month yyyy hh:mi:ss:000"
//   107 "Mon dd, yyyy"   109 "Mon dd yyyy h12:mi:ss:000 ap"
//   any other number: as 113, always with its time.
// Time mode 2 gives the date alone of the forms with a time (0, 100, 109, 113, 121).
// The forms without a time get " hh:mi:ss" with mode 1 and " hh:mi" with mode 3;
// other modes add nothing. A date the calendar conversion cannot take prints -1 in every
// number, empty month names and "AM".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Time.h"

// Replaces `target` with the text of the form and returns true; a date of exactly 0.0
// returns false and leaves `target` as it was.
bool gsFormatDateTime(std::string& target, DATE date, uint32_t form, int32_t timeMode);

// Reads exactly "yyyy-mm-dd hh:mi:ss.000" (form 121, milliseconds 000) of a valid
// calendar time into an automation date; false for anything else.
bool gbParseDateTime121(std::string_view text, DATE& date);
