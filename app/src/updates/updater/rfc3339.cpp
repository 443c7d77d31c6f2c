/*
 * Checks a date-time by fixed positions. The first 19 characters must hold the date and time
 * fields read by digits(). An optional fraction may follow, then a zone of "Z" or a six-character
 * offset that must end the text exactly.
 */
#include "updates/updater/rfc3339.h"

namespace qk::updater {
namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view t) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // 20 is the length of the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ", so every separator
    // indexed here and t[19] are in range.
    if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
        !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    // A second of 60 is allowed only at minute 59, in any hour.
    if (hour > 23 || minute > 59 || second > 60 || (second == 60 && minute != 59)) return false;

    std::size_t i = 19;
    if (t[i] == '.') {
        const std::size_t first = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == first) return false;
    }
    if (i >= t.size()) return false;
    if (t[i] == 'Z' || t[i] == 'z') return i + 1 == t.size();
    if (t[i] != '+' && t[i] != '-') return false;
    int offset_hours = 0, offset_minutes = 0;
    // The offset must end the text exactly six characters after its sign; anything after it fails.
    if (!digits(t, i + 1, 2, offset_hours) || i + 3 >= t.size() || t[i + 3] != ':' ||
        !digits(t, i + 4, 2, offset_minutes) || i + 6 != t.size())
        return false;
    return offset_hours <= 23 && offset_minutes <= 59;
}

}  // namespace qk::updater
