/*
 * Converts a count of 100-nanosecond ticks since 1601-01-01 UTC to and from chrono time points,
 * Boost times and text. The tick count is the only state, and the conversions shift it between the
 * 1601 and 1970 epochs. For output, the ticks are split into whole seconds and a fraction, the
 * seconds become calendar fields in UTC or local time, and these are written digit by digit.
 * Parsing runs the other way: small readers advance a shared position through the text, and the
 * fields are combined into ticks at the end.
 */
#include <opcua/types/DateTime.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace TEV::OpcUa {

namespace {

constexpr int64_t ticksPerSecond = 10000000;
constexpr int64_t ticksPerMillisecond = 10000;
// Bridges the two epochs: tick values count from 1601, while the calendar helpers and localtime_r
// count from 1970.
constexpr int64_t secondsFrom1601To1970 = DateTime::ticksFrom1601To1970 / ticksPerSecond;

// Month and day count from 1, unlike struct tm, where the month starts at 0.
struct CalendarFields {
    int64_t year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// Days since 1970-01-01 of a proleptic Gregorian date; a day beyond the month's end carries into
// the next month.
int64_t daysFromCivil(int64_t year, int month, int day)
{
    // Years are counted from March, so a leap day is the last day of its year; January and
    // February belong to the year before.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, which keeps yearOfEra within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March,
    // 31 for April, 61 for May.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 itself gives 0.
    return era * 146097 + dayOfEra - 719468;
}

// Inverse of daysFromCivil with the time of day added; it uses the same March-based years and
// 400-year eras.
CalendarFields civilFromSeconds(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t secondOfDay = seconds % 86400;
    // Division truncates toward zero, so times before 1970 borrow a day: second -1 becomes day -1
    // with 86399 seconds, which is 1969-12-31 23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // The corrections take out leap days before dividing by 365. Day 1460 is the leap day closing
    // the fourth year: (1460 - 1) / 365 gives year 3, where a plain division would give 4.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Reverses the month formula: day 306 gives month 10 counted from March, which is January, and
    // the next two lines turn it into day 1 of month 1.
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    return {yearOfEra + era * 400 + (month <= 2),
            month,
            day,
            static_cast<int>(secondOfDay / 3600),
            static_cast<int>(secondOfDay / 60 % 60),
            static_cast<int>(secondOfDay % 60)};
}

// Uses the time zone of the process. The result is empty when localtime_r cannot represent the
// time, for example because the year does not fit in struct tm.
std::optional<CalendarFields> localFromSeconds(int64_t seconds)
{
    const time_t time = static_cast<time_t>(seconds);
    struct tm fields {};
    if (!localtime_r(&time, &fields)) {
        return std::nullopt;
    }
    return CalendarFields{static_cast<int64_t>(fields.tm_year) + 1900,
                          fields.tm_mon + 1,
                          fields.tm_mday,
                          fields.tm_hour,
                          fields.tm_min,
                          fields.tm_sec};
}

// Fills the field from its last digit backwards, so short numbers get leading zeros: 7 with width
// 3 becomes "007". Digits beyond the width are dropped, and the number must not be negative.
// Returns the position after the field.
char* writeDigits(char* out, int64_t number, int width)
{
    for (char* digit = out + width - 1; digit >= out; --digit) {
        *digit = static_cast<char>('0' + number % 10);
        number /= 10;
    }
    return out + width;
}

char* writeYear(char* out, int64_t year)
{
    if (year < 0) {
        *out++ = '-';
        year = -year;
    }
    // Four digits are the minimum, and each further power of ten reached adds one: 12345 is
    // written with width 5.
    int width = 4;
    for (int64_t limit = 10000; year >= limit && width < 19; limit *= 10) {
        ++width;
    }
    return writeDigits(out, year, width);
}

// Writes date, time, fraction and suffix; the buffer holds every 64-bit year.
std::string formatFields(const CalendarFields& fields, int64_t fraction, bool groupDigits, char separator, char suffix,
                         DateTime::Precision precision)
{
    char buffer[64];
    char* out = writeYear(buffer, fields.year);
    *out++ = '-';
    out = writeDigits(out, fields.month, 2);
    *out++ = '-';
    out = writeDigits(out, fields.day, 2);
    *out++ = separator != 0 ? separator : ' ';
    out = writeDigits(out, fields.hour, 2);
    *out++ = ':';
    out = writeDigits(out, fields.minute, 2);
    *out++ = ':';
    out = writeDigits(out, fields.second, 2);
    // The fraction holds 0 to 9999999 ticks and is cut, not rounded: 1234567 yields "123", then
    // "456", then "7" as precision grows. With groupDigits the groups are separated, as in
    // ".123.456.7".
    if (precision != DateTime::Seconds) {
        *out++ = '.';
        out = writeDigits(out, fraction / 10000, 3);
        if (precision == DateTime::Microseconds || precision == DateTime::HundredNanoseconds) {
            if (groupDigits) {
                *out++ = '.';
            }
            out = writeDigits(out, fraction / 10 % 1000, 3);
        }
        if (precision == DateTime::HundredNanoseconds) {
            if (groupDigits) {
                *out++ = '.';
            }
            out = writeDigits(out, fraction % 10, 1);
        }
    }
    if (suffix != 0) {
        *out++ = suffix;
    }
    return std::string(buffer, out);
}

// The cast matters because std::isspace is undefined for negative char values other than EOF.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to maxDigits decimal digits into a number between low and high.
bool readNumber(std::string_view text, size_t& position, int maxDigits, int low, int high, int& number)
{
    int digits = 0;
    number = 0;
    while (position < text.size() && digits < maxDigits && isDigit(text[position])) {
        number = number * 10 + (text[position] - '0');
        ++position;
        ++digits;
    }
    // The position stays behind the digits even when the range check fails, so a caller cannot
    // retry from the old place; the callers here give up instead.
    return digits > 0 && number >= low && number <= high;
}

// Advances only on a match, so it can also be used to skip an optional character.
bool expect(std::string_view text, size_t& position, char c)
{
    if (position < text.size() && text[position] == c) {
        ++position;
        return true;
    }
    return false;
}

// Skips leading white space and leaves the position just after the word. The result is a view into
// the text, and is empty when no word is left.
std::string_view nextWord(std::string_view text, size_t& position)
{
    while (position < text.size() && isSpace(text[position])) {
        ++position;
    }
    const size_t start = position;
    while (position < text.size() && !isSpace(text[position])) {
        ++position;
    }
    return text.substr(start, position - start);
}

// Reads "+hh:mm", "+hhmm" or "+hh" (or with "-") filling the whole text, as seconds east of UTC.
bool readOffset(std::string_view text, int64_t& offsetSeconds)
{
    if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) {
        return false;
    }
    size_t position = 1;
    int hours = 0;
    int minutes = 0;
    // Both hour digits are checked first because readNumber alone would accept a single one, as in
    // "+2:00".
    if (!isDigit(text[1]) || !isDigit(text[2]) || !readNumber(text, position, 2, 0, 23, hours)) {
        return false;
    }
    if (position < text.size()) {
        // The result is ignored because the colon is optional. Once anything follows the hours,
        // two minute digits must end the text, so "+05:" is refused.
        expect(text, position, ':');
        const size_t minutesStart = position;
        if (!readNumber(text, position, 2, 0, 59, minutes) || position - minutesStart != 2 || position != text.size()) {
            return false;
        }
    }
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800; a minus sign negates the whole sum, minutes
    // included.
    offsetSeconds = (text[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

} // namespace

DateTime& DateTime::operator=(const TimePoint& timePoint)
{
    // A tick is 100 nanoseconds, so any remainder below that is lost.
    value = timePoint.time_since_epoch().count() / 100 + ticksFrom1601To1970;
    return *this;
}

// Overwrites this object with the current time. The cast to nanoseconds is needed because the
// resolution of system_clock depends on the platform.
DateTime& DateTime::now()
{
    *this = TimePoint(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()));
    return *this;
}

DateTime& DateTime::fromMillisecondsSinceUnixEpoch(int64_t milliseconds)
{
    value = milliseconds * ticksPerMillisecond + ticksFrom1601To1970;
    return *this;
}

DateTime::TimePoint DateTime::toChronoTimePoint() const
{
    int64_t ticks = 0;
    int64_t nanoseconds = 0;
    // A 64-bit nanosecond count spans only about 292 years either side of 1970, far less than the
    // ticks can express. Times outside it are clamped to the nearest end instead of wrapping.
    if (__builtin_sub_overflow(value, ticksFrom1601To1970, &ticks) ||
        __builtin_mul_overflow(ticks, 100, &nanoseconds)) {
        return value < ticksFrom1601To1970 ? TimePoint::min() : TimePoint::max();
    }
    return TimePoint(std::chrono::nanoseconds(nanoseconds));
}

DateTime& DateTime::operator+=(const std::chrono::microseconds& duration)
{
    value += duration.count() * 10;
    return *this;
}

DateTime& DateTime::operator+=(const std::chrono::milliseconds& duration)
{
    value += duration.count() * ticksPerMillisecond;
    return *this;
}

DateTime& DateTime::operator+=(const std::chrono::seconds& duration)
{
    value += duration.count() * ticksPerSecond;
    return *this;
}

// The binary operators work on a copy and leave this object unchanged; subtraction adds the
// negated duration.
DateTime DateTime::operator+(const std::chrono::microseconds& duration) const { return DateTime(*this) += duration; }

DateTime DateTime::operator+(const std::chrono::milliseconds& duration) const { return DateTime(*this) += duration; }

DateTime DateTime::operator+(const std::chrono::seconds& duration) const { return DateTime(*this) += duration; }

DateTime DateTime::operator-(const std::chrono::microseconds& duration) const { return DateTime(*this) += -duration; }

DateTime DateTime::operator-(const std::chrono::milliseconds& duration) const { return DateTime(*this) += -duration; }

DateTime DateTime::operator-(const std::chrono::seconds& duration) const { return DateTime(*this) += -duration; }

std::chrono::milliseconds DateTime::diffInMilliseconds(const DateTime& startTime, const DateTime& endTime)
{
    // Each time is cut to whole milliseconds before subtracting, so ticks 9999 and 10000 are one
    // millisecond apart although they differ by one tick.
    return std::chrono::milliseconds(endTime.value / ticksPerMillisecond - startTime.value / ticksPerMillisecond);
}

// Expects startTime not to be later than endTime: the result is unsigned, so a negative difference
// would turn into a huge number. Parts of a second are dropped, and 1999 milliseconds count as 1.
uint64_t DateTime::diffInSeconds(const DateTime& startTime, const DateTime& endTime)
{
    return static_cast<uint64_t>(diffInMilliseconds(startTime, endTime).count() / 1000);
}

uint64_t DateTime::diffInMinutes(const DateTime& startTime, const DateTime& endTime)
{
    return diffInSeconds(startTime, endTime) / 60;
}

uint64_t DateTime::diffInHours(const DateTime& startTime, const DateTime& endTime)
{
    return diffInMinutes(startTime, endTime) / 60;
}

// The larger units build on each other and round down at every step, so 47 hours and 59 minutes
// are 1 day.
uint64_t DateTime::diffInDays(const DateTime& startTime, const DateTime& endTime)
{
    return diffInHours(startTime, endTime) / 24;
}

std::shared_ptr<boost::posix_time::ptime> DateTime::toBoostPtime() const
{
    using namespace boost::posix_time;
    // Dividing by 10 gives microseconds, so the last 100-nanosecond digit is lost.
    return std::make_shared<ptime>(ptime(boost::gregorian::date(1601, 1, 1)) + microseconds(value / 10));
}

DateTime& DateTime::fromBoostPtime(const boost::posix_time::ptime* time)
{
    using namespace boost::posix_time;
    // A null pointer keeps the current value, unlike the special times below, which reset it to 0.
    if (time == nullptr) {
        return *this;
    }
    // Not-a-date and the infinities have no distance to 1601 that could be converted.
    if (time->is_special()) {
        value = 0;
        return *this;
    }
    value = (*time - ptime(boost::gregorian::date(1601, 1, 1))).total_microseconds() * 10;
    return *this;
}

std::string DateTime::toString(bool localTime, bool groupDigits, char separator, char suffix, Precision precision) const
{
    // Whole seconds since 1601 rounded down and a non-negative fraction, exact for every value.
    int64_t seconds = value / ticksPerSecond;
    int64_t fraction = value % ticksPerSecond;
    // Tick -1 becomes second -1 with fraction 9999999, so it prints as the last instant of 1600.
    if (fraction < 0) {
        fraction += ticksPerSecond;
        --seconds;
    }
    seconds -= secondsFrom1601To1970;

    std::optional<CalendarFields> fields = localTime ? localFromSeconds(seconds) : civilFromSeconds(seconds);
    // Only the local conversion can fail. Tick 0 then still prints as 1601-01-01 00:00:00, without
    // a zone shift, while other values give a fixed text.
    if (!fields) {
        if (value != 0) {
            return "not printable";
        }
        fields = civilFromSeconds(-secondsFrom1601To1970);
        fraction = 0;
    }
    return formatFields(*fields, fraction, groupDigits, separator, suffix, precision);
}

DateTime& DateTime::parse(const std::string& input)
{
    // Set first so that every early return below leaves 0; a caller cannot tell a failed parse
    // from the start of 1601.
    value = 0;
    const std::string_view text(input);
    // A 'T' anywhere in the text makes 'T' mandatory right after the day; otherwise white space
    // must stand there.
    const char dateTimeSeparator = text.find('T') != std::string_view::npos ? 'T' : ' ';

    size_t position = 0;
    while (position < text.size() && isSpace(text[position])) {
        ++position;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The day is checked only against 31, not against the month: 2021-02-30 is accepted and
    // becomes 2021-03-02.
    if (!readNumber(text, position, 4, 0, 9999, year) || !expect(text, position, '-') ||
        !readNumber(text, position, 2, 1, 12, month) || !expect(text, position, '-') ||
        !readNumber(text, position, 2, 1, 31, day)) {
        return *this;
    }
    if (dateTimeSeparator == 'T') {
        if (!expect(text, position, 'T')) {
            return *this;
        }
    } else {
        if (position >= text.size() || !isSpace(text[position])) {
            return *this;
        }
        while (position < text.size() && isSpace(text[position])) {
            ++position;
        }
    }
    // Second 60 is allowed for leap seconds and carries over in the sum below, so 23:59:60 becomes
    // midnight of the next day.
    if (!readNumber(text, position, 2, 0, 23, hour) || !expect(text, position, ':') ||
        !readNumber(text, position, 2, 0, 59, minute) || !expect(text, position, ':') ||
        !readNumber(text, position, 2, 0, 60, second)) {
        return *this;
    }

    // The fraction word: ".1234567", optionally ended by "Z" or by a time-zone offset.
    std::string_view word = nextWord(text, position);
    if (!word.empty() && word.front() == '.') {
        word.remove_prefix(1);
    }
    if (!word.empty() && word.back() == 'Z') {
        word.remove_suffix(1);
    }
    int64_t fraction = 0;
    int64_t scale = 1000000;
    size_t digits = 0;
    // The first digit is worth 1000000 ticks, so ".5" gives 5000000. After seven digits the scale
    // is 0, and further digits are skipped without effect so that an offset behind them is still
    // found.
    while (digits < word.size() && isDigit(word[digits])) {
        if (scale > 0) {
            fraction += (word[digits] - '0') * scale;
            scale /= 10;
        }
        ++digits;
    }
    int64_t offsetSeconds = 0;
    std::string_view rest = word.substr(digits);
    // An offset attached to the time or fraction is already in rest; the following word is looked
    // at only when nothing is left over.
    if (rest.empty()) {
        // An offset may also stand apart: "2021-03-04 05:06:07.123 +02:00".
        size_t next = position;
        const std::string_view following = nextWord(text, next);
        if (!following.empty() && (following.front() == '+' || following.front() == '-')) {
            rest = following;
        }
    }
    // A malformed offset fails the whole parse, whereas leftover text that does not start with a
    // sign is ignored.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-') && !readOffset(rest, offsetSeconds)) {
        return *this;
    }

    // The offset is subtracted to get UTC: 05:06:07 at +02:00 is stored as 03:06:07.
    const int64_t secondsSince1970 =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    value = (secondsSince1970 + secondsFrom1601To1970) * ticksPerSecond + fraction;
    return *this;
}

} // namespace TEV::OpcUa
