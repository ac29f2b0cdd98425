/*
 * Converts record members to and from the BoundValue that SOCI exchanges, and names the column
 * type that goes with each conversion. The store functions fill a BoundValue on its way into a
 * statement and the load functions undo this for a result row, so the two sides must change
 * together. PostgreSQL values are formatted and parsed here as text, while SQLite gets its numbers
 * as integers or doubles. A store function sets only the field of its form, and the other fields
 * keep their old contents.
 */
#include "configuration/ColumnValues.h"

#include "configuration/DatabaseErrors.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace TEV::kzl::configdb {

namespace {

bool isPostgres(SqlDialect dialect) { return dialect == SqlDialect::PostgreSQL; }

// The signed integer a PostgreSQL text holds; 0 for NULL or no number.
long long postgresInteger(const BoundValue& in)
{
    long long value = 0;
    if (!in.isNull()) {
        // from_chars leaves value as it was on failure, so text that is no number, or is too large
        // for long long, yields the initial 0.
        std::from_chars(in.text.data(), in.text.data() + in.text.size(), value);
    }
    return value;
}

// Without a precision argument, to_chars picks the shortest text that reads back as the same F.
// The type matters: a float 0.1 gives "0.1", but widened to double it would give
// "0.10000000149011612".
template <class F>
std::string shortestText(F value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

} // namespace

const char* declaredType(ColumnKind kind, SqlDialect dialect)
{
    const bool postgres = isPostgres(dialect);
    switch (kind) {
    case ColumnKind::Text:
        return "TEXT NOT NULL";
    case ColumnKind::TextId:
        return "TEXT NOT NULL PRIMARY KEY";
    case ColumnKind::GeneratedId:
        return postgres ? "SERIAL NOT NULL PRIMARY KEY" : "INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT";
    case ColumnKind::Boolean:
        return postgres ? "BOOLEAN NOT NULL" : "INTEGER NOT NULL";
    case ColumnKind::UInt8:
    case ColumnKind::UInt16:
        return postgres ? "SMALLINT NOT NULL" : "INTEGER NOT NULL";
    case ColumnKind::UInt32:
    case ColumnKind::Int32:
        return "INTEGER NOT NULL";
    // SQLite turns a bound NaN into NULL, so its real columns must allow NULL; PostgreSQL stores
    // NaN as a value and can forbid it.
    case ColumnKind::Float:
        return postgres ? "REAL NOT NULL" : "REAL NULL";
    case ColumnKind::Double:
        return postgres ? "DOUBLE PRECISION NOT NULL" : "REAL NULL";
    case ColumnKind::Timestamp:
        return postgres ? "TIMESTAMP NULL" : "TEXT NULL";
    }
    return "";
}

BoundValue::Form boundForm(ColumnKind kind, SqlDialect dialect)
{
    if (isPostgres(dialect)) {
        return BoundValue::Form::Text;
    }
    switch (kind) {
    case ColumnKind::Text:
    case ColumnKind::TextId:
    case ColumnKind::Timestamp:
        return BoundValue::Form::Text;
    case ColumnKind::Float:
    case ColumnKind::Double:
        return BoundValue::Form::Real;
    default:
        return BoundValue::Form::Integer;
    }
}

void storeText(const std::string& value, SqlDialect, BoundValue& out)
{
    out.form = BoundValue::Form::Text;
    out.indicator = soci::i_ok;
    out.text = value;
}

void storeBoolean(bool value, SqlDialect dialect, BoundValue& out)
{
    out.indicator = soci::i_ok;
    if (isPostgres(dialect)) {
        out.form = BoundValue::Form::Text;
        out.text = value ? "true" : "false";
    } else {
        out.form = BoundValue::Form::Integer;
        out.integer = value ? 1 : 0;
    }
}

void storeInteger(long long value, ColumnKind kind, SqlDialect dialect, BoundValue& out)
{
    out.indicator = soci::i_ok;
    if (!isPostgres(dialect)) {
        out.form = BoundValue::Form::Integer;
        out.integer = value;
        return;
    }
    // PostgreSQL has no unsigned integer columns, so a value above the signed maximum is wrapped
    // to the negative number with the same bits: a UInt16 of 40000 is sent as "-25536", a UInt32
    // of 4000000000 as "-294967296". loadInteger masks these back.
    long long sent = value;
    switch (kind) {
    case ColumnKind::UInt16:
        sent = static_cast<int16_t>(static_cast<uint16_t>(value));
        break;
    case ColumnKind::UInt32:
    case ColumnKind::GeneratedId:
    case ColumnKind::Int32:
        sent = static_cast<int32_t>(static_cast<uint32_t>(value));
        break;
    // UInt8 reaches at most 255, which SMALLINT holds without wrapping.
    default:
        break;
    }
    out.form = BoundValue::Form::Text;
    out.text = std::to_string(sent);
}

void storeReal(double value, ColumnKind kind, SqlDialect dialect, BoundValue& out)
{
    out.indicator = soci::i_ok;
    if (!isPostgres(dialect)) {
        // SQLite keeps a NaN as NULL by itself; loading gives the NaN back.
        out.form = BoundValue::Form::Real;
        out.real = value;
        return;
    }
    out.form = BoundValue::Form::Text;
    if (std::isnan(value)) {
        out.text = "NaN";
    } else if (std::isinf(value)) {
        out.text = value > 0 ? "Infinity" : "-Infinity";
    } else if (kind == ColumnKind::Float) {
        // A float member was widened to double on the way here; narrowing it again loses nothing
        // and gives the short float text.
        out.text = shortestText(static_cast<float>(value));
    } else {
        out.text = shortestText(value);
    }
}

std::string timeText(const boost::posix_time::ptime& value)
{
    const auto date = value.date();
    const auto time = value.time_of_day();
    // fractional_seconds counts ticks, so it is scaled to microseconds; at a million ticks per
    // second the factor is 1.
    const long long microseconds =
        time.fractional_seconds() * (1000000 / boost::posix_time::time_duration::ticks_per_second());
    char buffer[48];
    int length =
        std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(date.year()),
                      static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                      static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
    // Padding to six digits keeps the place value: 5000 microseconds become ".005000", not
    // ".5000".
    if (microseconds != 0) {
        length += std::snprintf(buffer + length, sizeof(buffer) - static_cast<size_t>(length), ".%06lld", microseconds);
    }
    return std::string(buffer, static_cast<size_t>(length));
}

void storeTime(const boost::posix_time::ptime& value, SqlDialect dialect, BoundValue& out)
{
    out.form = BoundValue::Form::Text;
    // The special values have no calendar fields to format, so they are dealt with before timeText
    // is reached.
    if (value.is_not_a_date_time()) {
        out.text.clear();
        out.setNull();
        return;
    }
    if (value.is_infinity()) {
        // loadTime knows the infinity words only for PostgreSQL, so for SQLite such a time is
        // refused rather than stored.
        if (!isPostgres(dialect)) {
            throw UnrepresentableTimeValue();
        }
        out.indicator = soci::i_ok;
        out.text = value.is_neg_infinity() ? "-infinity" : "infinity";
        return;
    }
    out.indicator = soci::i_ok;
    out.text = timeText(value);
}

std::string loadText(const BoundValue& in) { return in.isNull() ? std::string() : in.text; }

bool loadBoolean(const BoundValue& in, SqlDialect dialect)
{
    if (in.isNull()) {
        return false;
    }
    if (isPostgres(dialect)) {
        // PostgreSQL itself answers with "t"; text other than these three loads as false.
        return in.text == "t" || in.text == "true" || in.text == "1";
    }
    return in.integer != 0;
}

long long loadInteger(const BoundValue& in, ColumnKind kind, SqlDialect dialect)
{
    // NULL counts as 0 in both dialects. Masking raw to the kind's width then undoes the wrap of
    // storeInteger: -25536 & 0xFFFF is 40000 again.
    const long long raw = isPostgres(dialect) ? postgresInteger(in) : (in.isNull() ? 0 : in.integer);
    switch (kind) {
    case ColumnKind::UInt8:
        return raw & 0xFF;
    case ColumnKind::UInt16:
        return raw & 0xFFFF;
    case ColumnKind::UInt32:
    case ColumnKind::GeneratedId:
        return raw & 0xFFFFFFFFLL;
    case ColumnKind::Int32:
        // Keeps the low 32 bits and reads them as signed, so a stored 4294967295 loads as -1.
        return static_cast<int32_t>(static_cast<uint32_t>(raw));
    default:
        return raw;
    }
}

double loadReal(const BoundValue& in, ColumnKind kind, SqlDialect dialect)
{
    if (!isPostgres(dialect)) {
        return in.isNull() ? std::numeric_limits<double>::quiet_NaN() : in.real;
    }
    // A PostgreSQL NaN arrives as the text "NaN", so a NULL here does not stand for one.
    if (in.isNull()) {
        return 0;
    }
    const std::string& text = in.text;
    if (text == "NaN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (text == "Infinity") {
        return std::numeric_limits<double>::infinity();
    }
    if (text == "-Infinity") {
        return -std::numeric_limits<double>::infinity();
    }
    if (kind == ColumnKind::Float) {
        // Read as float so that the shortest float text gives exactly the stored float.
        float value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

boost::posix_time::ptime loadTime(const BoundValue& in, SqlDialect dialect)
{
    if (in.isNull()) {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
    if (isPostgres(dialect)) {
        if (in.text == "infinity") {
            return boost::posix_time::ptime(boost::posix_time::pos_infin);
        }
        if (in.text == "-infinity") {
            return boost::posix_time::ptime(boost::posix_time::neg_infin);
        }
    }
    // The fraction of the second may be present or absent, as timeText writes both.
    return boost::posix_time::time_from_string(in.text);
}

} // namespace TEV::kzl::configdb
