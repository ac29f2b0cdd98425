/*
 * Collects a condition as an ordered list of parts and turns it into SQL only in render(), when
 * the dialect is known. Appending and combining just copy parts, so one Condition can be rendered
 * for either database. Rendering walks the parts in order: each value becomes a marker in the text
 * and a BoundValue in the parameter list, and the two orders must stay the same.
 */
#include "configuration/QueryCondition.h"

#include <algorithm>
#include <cctype>

namespace TEV::kzl::configdb {

namespace {

// True when the native text opens a clause of its own, so that no "WHERE " goes in front.
bool startsWithClause(const std::string& text, SqlDialect dialect)
{
    // Keep these words in upper case: startsWith raises only the letters of the text, so "order by
    // id" matches "ORDER BY".
    static const char* const common[] = {"WHERE", "SELECT", "ORDER BY", "GROUP BY", "HAVING", "WITH"};
    auto startsWith = [&text](const std::string& word) {
        if (text.size() < word.size()) {
            return false;
        }
        for (size_t i = 0; i < word.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) {
                return false;
            }
        }
        if (text.size() == word.size()) {
            return true;
        }
        // The word must stand alone: "withdrawn = 1" begins with WITH, but the next character is
        // 'd', so it still gets its WHERE.
        const char next = text[word.size()];
        return next == ' ' || next == '\t' || next == '\n';
    };
    for (const char* word : common) {
        if (startsWith(word)) {
            return true;
        }
    }
    return startsWith(dialect == SqlDialect::PostgreSQL ? "CALL" : "PRAGMA");
}

// Joins a part to the text with one blank where one is needed. The parts IN ( ? , ? ) come out as
// "IN (?, ?)": no blank after the bracket or before the comma, one after the comma.
void appendPart(std::string& text, const std::string& part, bool native)
{
    if (part.empty()) {
        return;
    }
    if (!text.empty()) {
        const char last = text.back();
        const bool noBlankAfter = last == ' ' || last == '(' || last == '\n';
        const char first = part.front();
        const bool noBlankBefore = native && (first == ' ' || first == '\n' || first == ')' || first == ',');
        if (!noBlankAfter && !noBlankBefore) {
            text += ' ';
        }
    }
    text += part;
}

} // namespace

// The pointer must not be null, since a std::string is built from it.
Condition::Condition(const char* native) : Condition(std::string(native)) {}

Condition::Condition(std::string native) { appendNative(std::move(native)); }

Condition Condition::literal(bool value)
{
    Condition condition;
    Part part{Part::Kind::Literal, {}, {}, ColumnKind::Boolean, value};
    condition.parts.push_back(std::move(part));
    return condition;
}

Condition& Condition::appendColumn(std::string qualifiedColumn)
{
    parts.push_back(Part{Part::Kind::Column, std::move(qualifiedColumn), {}, ColumnKind::Text, false});
    return *this;
}

Condition& Condition::appendValue(Value value, ColumnKind kind)
{
    parts.push_back(Part{Part::Kind::Value, {}, std::move(value), kind, false});
    return *this;
}

Condition& Condition::appendNative(std::string native)
{
    // Empty text adds no part, so Condition("") is empty() and counts as no condition in combine()
    // and render().
    if (!native.empty()) {
        parts.push_back(Part{Part::Kind::Native, std::move(native), {}, ColumnKind::Text, false});
    }
    return *this;
}

Condition& Condition::append(const Condition& other)
{
    parts.insert(parts.end(), other.parts.begin(), other.parts.end());
    return *this;
}

Condition Condition::combine(const Condition& left, const char* keyword, const Condition& right)
{
    // An empty side restricts nothing, so the other is returned without brackets; a filter can
    // start from a default Condition.
    if (left.empty()) {
        return right;
    }
    if (right.empty()) {
        return left;
    }
    Condition result;
    // The brackets keep each side's grouping: (a || b) && c gives ((a) OR (b)) AND (c). Add "order
    // by id" afterwards with operator+, as && would enclose it too.
    result.appendNative("(").append(left).appendNative(")").appendNative(keyword);
    result.appendNative("(").append(right).appendNative(")");
    return result;
}

Condition operator&&(const Condition& left, const Condition& right) { return Condition::combine(left, "AND", right); }

Condition operator||(const Condition& left, const Condition& right) { return Condition::combine(left, "OR", right); }

Condition operator!(const Condition& condition)
{
    Condition result;
    result.appendNative("NOT").appendNative("(").append(condition).appendNative(")");
    return result;
}

RenderedCondition Condition::render(SqlDialect dialect) const
{
    RenderedCondition rendered;
    if (parts.empty()) {
        return rendered;
    }
    std::string clause;
    for (const Part& part : parts) {
        switch (part.kind) {
        case Part::Kind::Column:
            appendPart(clause, part.text, false);
            break;
        case Part::Kind::Native:
            appendPart(clause, part.text, true);
            break;
        case Part::Kind::Literal:
            appendPart(clause,
                       dialect == SqlDialect::PostgreSQL ? (part.literal ? "TRUE" : "FALSE")
                                                         : (part.literal ? "1" : "0"),
                       false);
            break;
        case Part::Kind::Value: {
            BoundValue bound;
            // The type held in the variant picks the store function; only integers and reals also
            // pass on the column kind.
            std::visit(
                [&](const auto& value) {
                    using V = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<V, std::string>) {
                        storeText(value, dialect, bound);
                    } else if constexpr (std::is_same_v<V, bool>) {
                        storeBoolean(value, dialect, bound);
                    } else if constexpr (std::is_same_v<V, long long>) {
                        storeInteger(value, part.valueKind, dialect, bound);
                    } else if constexpr (std::is_same_v<V, double>) {
                        storeReal(value, part.valueKind, dialect, bound);
                    } else {
                        storeTime(value, dialect, bound);
                    }
                },
                part.value);
            // Store the value before making its marker: the size is then its number counted from
            // 1, so the first value gets $1 in PostgreSQL.
            rendered.parameters.push_back(std::move(bound));
            appendPart(clause, parameterMarker(dialect, rendered.parameters.size()), false);
            break;
        }
        }
    }
    // Only the first part decides: a comparison followed by "order by id" gets WHERE in front,
    // while a condition that opens with "order by" does not.
    const Part& first = parts.front();
    const bool ownClause = first.kind == Part::Kind::Native && startsWithClause(first.text, dialect);
    rendered.text = ownClause ? clause : "WHERE " + clause;
    return rendered;
}

} // namespace TEV::kzl::configdb
