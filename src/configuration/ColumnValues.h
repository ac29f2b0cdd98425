#pragma once

#include "configuration/SqlDialect.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <soci/soci-backend.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace TEV::kzl::configdb {

// How a record member is stored in its column. The kind fixes the declared type in each
// dialect and the conversion both ways.
enum class ColumnKind {
    Text,        // std::string
    TextId,      // std::string, the primary key supplied by the caller
    GeneratedId, // uint32_t, the primary key the database assigns
    Boolean,     // bool
    UInt8,       // uint8_t and the one-byte enumerations
    UInt16,      // uint16_t
    UInt32,      // uint32_t
    Int32,       // int32_t
    Float,       // float
    Double,      // double
    Timestamp    // boost::posix_time::ptime; not-a-date-time is NULL
};

// The column declaration of a kind in a dialect, e.g. "SMALLINT NOT NULL" or "REAL NULL".
const char* declaredType(ColumnKind kind, SqlDialect dialect);

// One value on its way into a statement or out of a result row, in the form SOCI exchanges
// it. PostgreSQL values always travel as text, converted here, so that nothing depends on
// how the client library formats numbers; SQLite values travel as integers, doubles or text.
struct BoundValue {
    enum class Form { Integer, Real, Text };

    Form form = Form::Text;
    long long integer = 0;
    double real = 0;
    std::string text;
    soci::indicator indicator = soci::i_ok;

    bool isNull() const { return indicator == soci::i_null; }
    void setNull() { indicator = soci::i_null; }
};

// The form in which a column of the kind is exchanged with the dialect.
BoundValue::Form boundForm(ColumnKind kind, SqlDialect dialect);

// The conversions of the type mapping. Each store sets the value's form and indicator.
void storeText(const std::string& value, SqlDialect dialect, BoundValue& out);
void storeBoolean(bool value, SqlDialect dialect, BoundValue& out);
// Integers and enumerations: unsigned values travel to PostgreSQL as the signed number with
// the same bits of the column's width.
void storeInteger(long long value, ColumnKind kind, SqlDialect dialect, BoundValue& out);
void storeReal(double value, ColumnKind kind, SqlDialect dialect, BoundValue& out);
// Throws UnrepresentableTimeValue for plus or minus infinity in SQLite.
void storeTime(const boost::posix_time::ptime& value, SqlDialect dialect, BoundValue& out);

std::string loadText(const BoundValue& in);
bool loadBoolean(const BoundValue& in, SqlDialect dialect);
// The low bits of the stored integer that the kind's width holds (sign-extended for Int32).
long long loadInteger(const BoundValue& in, ColumnKind kind, SqlDialect dialect);
// A NULL loads as a quiet NaN from SQLite (which stores NaN as NULL) and as 0 from PostgreSQL.
double loadReal(const BoundValue& in, ColumnKind kind, SqlDialect dialect);
// Throws the date library's exception for a text that is no valid date and time.
boost::posix_time::ptime loadTime(const BoundValue& in, SqlDialect dialect);

// The text form of a time stamp in both dialects: "2024-03-05 14:07:09", with ".250000"
// appended only when the fraction of the second is not zero.
std::string timeText(const boost::posix_time::ptime& value);

// Member-type dispatch of the conversions above.
template <class M>
void storeMember(const M& value, ColumnKind kind, SqlDialect dialect, BoundValue& out)
{
    if constexpr (std::is_same_v<M, std::string>) {
        storeText(value, dialect, out);
    } else if constexpr (std::is_same_v<M, bool>) {
        storeBoolean(value, dialect, out);
    } else if constexpr (std::is_enum_v<M>) {
        storeInteger(static_cast<long long>(static_cast<std::underlying_type_t<M>>(value)), kind, dialect, out);
    } else if constexpr (std::is_integral_v<M>) {
        storeInteger(static_cast<long long>(value), kind, dialect, out);
    } else if constexpr (std::is_floating_point_v<M>) {
        storeReal(static_cast<double>(value), kind, dialect, out);
    } else {
        static_assert(std::is_same_v<M, boost::posix_time::ptime>, "member type without a column mapping");
        storeTime(value, dialect, out);
    }
}

template <class M>
void loadMember(const BoundValue& in, ColumnKind kind, SqlDialect dialect, M& value)
{
    if constexpr (std::is_same_v<M, std::string>) {
        value = loadText(in);
    } else if constexpr (std::is_same_v<M, bool>) {
        value = loadBoolean(in, dialect);
    } else if constexpr (std::is_enum_v<M>) {
        value = static_cast<M>(static_cast<std::underlying_type_t<M>>(loadInteger(in, kind, dialect)));
    } else if constexpr (std::is_integral_v<M>) {
        value = static_cast<M>(loadInteger(in, kind, dialect));
    } else if constexpr (std::is_floating_point_v<M>) {
        value = static_cast<M>(loadReal(in, kind, dialect));
    } else {
        static_assert(std::is_same_v<M, boost::posix_time::ptime>, "member type without a column mapping");
        value = loadTime(in, dialect);
    }
}

} // namespace TEV::kzl::configdb
