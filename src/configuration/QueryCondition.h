#pragma once

#include "configuration/ColumnValues.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace TEV::kzl::configdb {

// A condition clause rendered for one dialect: its text (with "WHERE " in front unless it
// starts with a clause of its own, such as "order by") and the values of its parameters.
struct RenderedCondition {
    std::string text;
    std::vector<BoundValue> parameters;
};

// A database-independent condition on the rows of a table: qualified columns compared with
// values, native SQL text, and their combinations. Values are always bound as parameters;
// the condition is rendered for a dialect only when it runs.
class Condition {
public:
    // A value as a record member holds it, before its dialect conversion.
    using Value = std::variant<std::string, bool, long long, double, boost::posix_time::ptime>;

    Condition() = default;
    // Native SQL text, copied unchanged (for example "order by id").
    Condition(const char* native);
    Condition(std::string native);
    // The literal true or false of the dialect (TRUE/FALSE, 1/0).
    static Condition literal(bool value);

    bool empty() const { return parts.empty(); }

    // Appends a qualified column, a value or native text.
    Condition& appendColumn(std::string qualifiedColumn);
    Condition& appendValue(Value value, ColumnKind kind);
    Condition& appendNative(std::string native);
    Condition& append(const Condition& other);

    RenderedCondition render(SqlDialect dialect) const;

    friend Condition operator&&(const Condition& left, const Condition& right);
    friend Condition operator||(const Condition& left, const Condition& right);
    friend Condition operator!(const Condition& condition);
    friend Condition operator+(Condition left, const Condition& right) { return left.append(right); }

private:
    struct Part {
        enum class Kind { Column, Value, Native, Literal };
        Kind kind;
        std::string text;
        Value value;
        ColumnKind valueKind = ColumnKind::Text;
        bool literal = false;
    };

    static Condition combine(const Condition& left, const char* keyword, const Condition& right);

    std::vector<Part> parts;
};

// A column of a table in conditions: Columns<UserAccount>::salt == "..." renders as
// "iam_users"."code1" = ? with the value bound.
template <class M>
class QueryColumn {
public:
    QueryColumn(const char* table, const char* column, ColumnKind kind)
        : qualified(quoteIdentifier(table) + "." + quoteIdentifier(column)), columnKind(kind)
    {}

    const std::string& name() const { return qualified; }

    Condition operator==(const M& value) const { return compare("=", value); }
    Condition operator!=(const M& value) const { return compare("!=", value); }
    Condition operator<(const M& value) const { return compare("<", value); }
    Condition operator>(const M& value) const { return compare(">", value); }
    Condition operator<=(const M& value) const { return compare("<=", value); }
    Condition operator>=(const M& value) const { return compare(">=", value); }

    // column IN (v1, v2, ...); an empty list matches no row.
    Condition in(const std::vector<M>& values) const
    {
        if (values.empty()) {
            return Condition::literal(false);
        }
        Condition condition;
        condition.appendColumn(qualified).appendNative("IN").appendNative("(");
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                condition.appendNative(",");
            }
            condition.appendValue(toValue(values[i]), columnKind);
        }
        condition.appendNative(")");
        return condition;
    }
    Condition in(std::initializer_list<M> values) const { return in(std::vector<M>(values)); }

    Condition isNull() const { return Condition().appendColumn(qualified).appendNative("IS NULL"); }
    Condition isNotNull() const { return Condition().appendColumn(qualified).appendNative("IS NOT NULL"); }

    // The bare column, to be combined with native text ("order by" + column).
    operator Condition() const { return Condition().appendColumn(qualified); }

private:
    static Condition::Value toValue(const M& value)
    {
        if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                      std::is_same_v<M, boost::posix_time::ptime>) {
            return value;
        } else if constexpr (std::is_enum_v<M>) {
            return static_cast<long long>(static_cast<std::underlying_type_t<M>>(value));
        } else if constexpr (std::is_integral_v<M>) {
            return static_cast<long long>(value);
        } else {
            static_assert(std::is_floating_point_v<M>, "member type without a column mapping");
            return static_cast<double>(value);
        }
    }

    Condition compare(const char* op, const M& value) const
    {
        Condition condition;
        condition.appendColumn(qualified).appendNative(op).appendValue(toValue(value), columnKind);
        return condition;
    }

    std::string qualified;
    ColumnKind columnKind;
};

} // namespace TEV::kzl::configdb
