/*
 * Translates a small filter language with words such as eq, ne, and, or into an SQL condition. The
 * text is first cut into tokens, then FilterParser checks them against the grammar and the mapped
 * column names and writes the result, either as text or, in addition, as a Condition with bound
 * values. Sort orders use the same tokens but a simple loop. Whatever does not fit the grammar is
 * refused with a reason, and the public methods then hand back empty results.
 */
#include "configuration/LoggingVariableFilter.h"

#include "configuration/LoggingVariableTable.h"

#include <cctype>
#include <set>
#include <vector>

namespace {

using TEV::kzl::configdb::TableMapping;

// The set of names a filter or order may use, taken from the table mapping so that a newly mapped
// column is accepted without a change here. It is built once, on first use, and the lookup is
// case-sensitive.
const std::set<std::string>& columnNames()
{
    static const std::set<std::string> names = [] {
        std::set<std::string> result;
        for (const auto& column : TableMapping<LoggingVariable>::description().columns()) {
            result.insert(column.name);
        }
        return result;
    }();
    return names;
}

// The text keeps the spelling of the input; for Kind::Text that includes the outer quotes and any
// doubled quotes inside.
struct Token {
    enum class Kind { Word, Number, Text, Open, Close, Comma };
    Kind kind;
    std::string text;
};

// The casts in these three helpers are needed because the cctype functions are undefined for
// negative char values.
bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isDecimalDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Splits a text into words, numbers, quoted texts, parentheses and commas; blanks separate.
bool tokenise(const std::string& input, std::vector<Token>& tokens, std::string& error)
{
    size_t i = 0;
    // Each branch either moves i past what it consumed or returns false, so the loop ends. Line
    // breaks are not blanks here and end in the last branch as unexpected characters.
    while (i < input.size()) {
        const char c = input[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '(' || c == ')' || c == ',') {
            tokens.push_back({c == '('   ? Token::Kind::Open
                              : c == ')' ? Token::Kind::Close
                                         : Token::Kind::Comma,
                              std::string(1, c)});
            ++i;
        } else if (c == '\'') {
            size_t end = i + 1;
            bool closed = false;
            while (end < input.size()) {
                if (input[end] == '\'') {
                    // Two quotes in a row stand for one quote inside the text, so both are skipped
                    // and the search goes on: 'it''s' is a single token of seven characters.
                    if (end + 1 < input.size() && input[end + 1] == '\'') {
                        end += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                // A zero byte stops the search with closed still false, so such a text is refused
                // even if a quote follows.
                if (input[end] == '\0') {
                    break;
                }
                ++end;
            }
            if (!closed) {
                error = "unterminated or invalid text starting at [" + input.substr(i) + "]";
                return false;
            }
            tokens.push_back({Token::Kind::Text, input.substr(i, end + 1 - i)});
            // A sign or point needs at least one character after it to be tried as a number; a
            // lone - at the end of the input falls through to the unexpected-character branch.
            i = end + 1;
        } else if (isDecimalDigit(c) || ((c == '-' || c == '+' || c == '.') && i + 1 < input.size())) {
            size_t end = i;
            if (input[end] == '-' || input[end] == '+') {
                ++end;
            }
            const size_t digitsStart = end;
            while (end < input.size() && isDecimalDigit(input[end])) {
                ++end;
            }
            // Digits on both sides of the point are added up, so 5. and -.5 are numbers while -.
            // has none and is refused.
            size_t digits = end - digitsStart;
            if (end < input.size() && input[end] == '.') {
                ++end;
                const size_t fractionStart = end;
                while (end < input.size() && isDecimalDigit(input[end])) {
                    ++end;
                }
                digits += end - fractionStart;
            }
            // A word character directly behind the digits is an error, which rules out 1e5 and
            // 12abc. Without this test 12abc would become a number followed by a word.
            if (digits == 0 || (end < input.size() && isWordChar(input[end]))) {
                error = "invalid number at [" + input.substr(i) + "]";
                return false;
            }
            tokens.push_back({Token::Kind::Number, input.substr(i, end - i)});
            i = end;
        } else if (isWordStart(c)) {
            // Operators, and/or, true/false and column names all become Word tokens; the parser
            // tells them apart by their place.
            size_t end = i;
            while (end < input.size() && isWordChar(input[end])) {
                ++end;
            }
            tokens.push_back({Token::Kind::Word, input.substr(i, end - i)});
            i = end;
        } else {
            error = "unexpected character at [" + input.substr(i) + "]";
            return false;
        }
    }
    return true;
}

// Recursive descent over: expression := term { ("and" | "or") term };
// term := "(" expression ")" | column operator value.
// Gives the filter as text and, when `bound` is set, also as a condition whose values are bound.
class FilterParser {
public:
    // Tokens and error are held by reference and must outlive the parser. The parser serves for
    // one run, since position is not set back.
    FilterParser(const std::vector<Token>& tokens, std::string& error, TEV::kzl::configdb::Condition* bound = nullptr)
        : tokens(tokens), error(error), bound(bound)
    {}

    bool parse(std::string& out)
    {
        if (!expression(out, 0)) {
            return false;
        }
        // expression() stops at the first token it cannot use, so leftovers have to be caught
        // here: in "(x eq 1) )" the second closing parenthesis is refused.
        if (position != tokens.size()) {
            return fail("unexpected [" + tokens[position].text + "]");
        }
        return true;
    }

private:
    bool fail(const std::string& text)
    {
        error = text;
        return false;
    }

    bool expression(std::string& out, int depth)
    {
        // Limits the recursion: 64 nested parentheses pass and the 65th is refused. A long and/or
        // chain does not count, as it is handled by the loop below.
        if (depth > 64) {
            return fail("too deeply nested");
        }
        if (!term(out, depth)) {
            return false;
        }
        // Operators are written in the order they come, without grouping, so the database's own
        // precedence applies: in "a or b and c" the and binds tighter. The words must be in lower
        // case.
        while (position < tokens.size() && tokens[position].kind == Token::Kind::Word &&
               (tokens[position].text == "and" || tokens[position].text == "or")) {
            if (bound != nullptr) {
                bound->appendNative(tokens[position].text == "and" ? "AND" : "OR");
            }
            out += " " + tokens[position++].text + " ";
            if (!term(out, depth)) {
                return false;
            }
        }
        return true;
    }

    bool term(std::string& out, int depth)
    {
        if (position >= tokens.size()) {
            return fail("a comparison is missing at the end");
        }
        // The parentheses are copied into both outputs, because they carry the grouping that the
        // flat operator chain does not express.
        if (tokens[position].kind == Token::Kind::Open) {
            ++position;
            out += "(";
            if (bound != nullptr) {
                bound->appendNative("(");
            }
            if (!expression(out, depth + 1)) {
                return false;
            }
            if (position >= tokens.size() || tokens[position].kind != Token::Kind::Close) {
                return fail("a closing parenthesis is missing");
            }
            ++position;
            out += ")";
            if (bound != nullptr) {
                bound->appendNative(")");
            }
            return true;
        }
        // The name goes into the statement as it stands, so it has to be one of the mapped
        // columns; checking the token kind too keeps a quoted text from passing as a column.
        const Token& column = tokens[position];
        if (column.kind != Token::Kind::Word || columnNames().count(column.text) == 0) {
            return fail("[" + column.text + "] is not a column of loggingNodes");
        }
        // A comparison takes three tokens; this test makes the reads at position + 1 and position
        // + 2 below valid.
        if (position + 2 >= tokens.size()) {
            return fail("incomplete comparison after [" + column.text + "]");
        }
        const Token& op = tokens[position + 1];
        static const std::pair<const char*, const char*> operators[] = {
            {"eq", "="}, {"ne", "!="}, {"lt", "<"}, {"gt", ">"}};
        const char* translated = nullptr;
        for (const auto& [odata, sql] : operators) {
            if (op.kind == Token::Kind::Word && op.text == odata) {
                translated = sql;
            }
        }
        if (translated == nullptr) {
            return fail("[" + op.text + "] is not an operator");
        }
        const Token& value = tokens[position + 2];
        // true and false arrive as words, so they need a test of their own; any other word, such
        // as a second column name, is not a value.
        const bool literal = value.kind == Token::Kind::Word && (value.text == "true" || value.text == "false");
        if (value.kind != Token::Kind::Number && value.kind != Token::Kind::Text && !literal) {
            return fail("[" + value.text + "] is not a value");
        }
        // The value keeps its source spelling: x ne 'it''s' becomes x != 'it''s', where the
        // doubled quote is also how SQL writes it.
        out += column.text + " " + translated + " " + value.text;
        if (bound != nullptr) {
            bindComparison(column.text, translated, value);
        }
        position += 3;
        return true;
    }

    // The value is bound, never part of the text: a quoted text without its quotes (doubled
    // quotes single again), a number as its text cast to the numeric type, so that it compares
    // as the number written into the statement would.
    void bindComparison(const std::string& column, const char* op, const Token& value)
    {
        using TEV::kzl::configdb::ColumnKind;
        using TEV::kzl::configdb::Condition;
        bound->appendColumn(column).appendNative(op);
        if (value.kind == Token::Kind::Text) {
            std::string text;
            // Runs between the outer quotes. On the first quote of a pair it copies one and skips
            // the other, so 'it''s' gives it's and '' gives an empty text.
            for (size_t index = 1; index + 1 < value.text.size(); ++index) {
                text += value.text[index];
                if (value.text[index] == '\'') {
                    ++index;
                }
            }
            bound->appendValue(std::move(text), ColumnKind::Text);
        } else if (value.kind == Token::Kind::Number) {
            bound->appendNative("CAST(").appendValue(value.text, ColumnKind::Text).appendNative("AS NUMERIC)");
        } else {
            // term() has already refused other words, so what is not "true" here is "false".
            bound->append(Condition::literal(value.text == "true"));
        }
    }

    const std::vector<Token>& tokens;
    std::string& error;
    TEV::kzl::configdb::Condition* bound;
    // Index of the next unread token, shared by all levels of the recursion; term() moves it past
    // a comparison once the whole comparison is accepted.
    size_t position = 0;
};

// Accepts a list such as "a desc, b", with asc or desc optional and in lower case. An empty order
// is fine and leaves out empty. On failure out may hold the first columns, so the caller has to
// discard it.
bool translateOrder(const std::string& orderby, std::string& out, std::string& error)
{
    std::vector<Token> tokens;
    if (!tokenise(orderby, tokens, error)) {
        return false;
    }
    size_t i = 0;
    while (i < tokens.size()) {
        if (tokens[i].kind != Token::Kind::Word || columnNames().count(tokens[i].text) == 0) {
            error = "[" + tokens[i].text + "] is not a column of loggingNodes";
            return false;
        }
        if (!out.empty()) {
            out += ", ";
        }
        out += tokens[i++].text;
        if (i < tokens.size() && tokens[i].kind == Token::Kind::Word &&
            (tokens[i].text == "asc" || tokens[i].text == "desc")) {
            out += " " + tokens[i++].text;
        }
        if (i < tokens.size()) {
            // After a column there must be a comma with something behind it: "a b" and "a," are
            // both refused.
            if (tokens[i].kind != Token::Kind::Comma || i + 1 == tokens.size()) {
                error = "unexpected [" + tokens[i].text + "]";
                return false;
            }
            ++i;
        }
    }
    return true;
}

} // namespace

// Joins the parts to one text: filter "x eq 1", order "x desc" and top 10 give "x = 1 order by x
// desc limit 10". A top of 0 means no limit. The clauses are added in the order SQL demands.
bool LoggingVariableFilter::translate(const std::string& filter, const std::string& orderby, uint32_t top,
                                      std::string& condition, std::string& error)
{
    std::string order;
    if (!translateParts(filter, orderby, condition, order, error)) {
        return false;
    }
    if (!order.empty()) {
        condition += " order by " + order;
    }
    if (top != 0) {
        condition += " limit " + std::to_string(top);
    }
    return true;
}

// Builds the form with bound values; the text the parser writes alongside is dropped.
bool LoggingVariableFilter::translateCondition(const std::string& filter, TEV::kzl::configdb::Condition& condition,
                                               std::string& error)
{
    condition = TEV::kzl::configdb::Condition();
    std::vector<Token> tokens;
    std::string reason;
    std::string translated;
    // The tests run from left to right, so the parser sees just a non-empty token list. A filter
    // of blanks yields no tokens and no reason, hence the fallback text in the message.
    if (!tokenise(filter, tokens, reason) || tokens.empty() ||
        !FilterParser(tokens, reason, &condition).parse(translated)) {
        error = "refused filter [" + filter + "]: " + (reason.empty() ? "the filter is empty" : reason);
        // The parser appends while it reads, so a filter refused halfway has left a partial
        // condition that must not reach the caller.
        condition = TEV::kzl::configdb::Condition();
        return false;
    }
    return true;
}

bool LoggingVariableFilter::translateParts(const std::string& filter, const std::string& orderby,
                                           std::string& condition, std::string& order, std::string& error)
{
    // Both results are cleared first and assigned after everything has passed, so a refused order
    // leaves the condition empty too, even though the filter was fine.
    condition.clear();
    order.clear();
    std::vector<Token> tokens;
    std::string reason;
    std::string translated;
    if (!tokenise(filter, tokens, reason) || tokens.empty() || !FilterParser(tokens, reason).parse(translated)) {
        error = "refused filter [" + filter + "]: " + (reason.empty() ? "the filter is empty" : reason);
        return false;
    }
    std::string columns;
    if (!translateOrder(orderby, columns, reason)) {
        error = "refused order [" + orderby + "]: " + reason;
        return false;
    }
    condition = std::move(translated);
    order = std::move(columns);
    return true;
}
