#pragma once
// The release manifest's "pub_date": an RFC 3339 date-time with a time-zone offset.

#include <string_view>

namespace qk::updater {

// True for "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" naming a real calendar day and
// time ("T" and "Z" in either case; a second of 60 only at the end of a minute 59).
bool is_rfc3339_date_time(std::string_view text);

}  // namespace qk::updater
