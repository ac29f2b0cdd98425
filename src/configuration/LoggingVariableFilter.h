#pragma once

#include "configuration/QueryCondition.h"

#include <cstdint>
#include <string>

// Turns the filter, order and row limit of a REST query on logged variables into the condition
// text of a select on "loggingNodes". Both texts are parsed, never edited as text: a filter is
// comparisons of a column of the table with a number, true, false or a quoted text (a quote
// inside written twice) by eq, ne, lt or gt, joined by and/or and grouped by parentheses; an
// order is columns of the table separated by commas, each optionally followed by asc or desc.
// Anything else is refused, so no text of the caller's choosing reaches the database.
class LoggingVariableFilter {
public:
    // The condition text, e.g. "server_id != 0 order by display_name limit 10"; false with
    // `error` naming the refused text when the filter or the order is of another form.
    static bool translate(const std::string& filter, const std::string& orderby, uint32_t top, std::string& condition,
                          std::string& error);
    // The same two texts apart: the filter's condition and the order's columns ("display_name
    // desc, id"), the order empty when its text is.
    static bool translateParts(const std::string& filter, const std::string& orderby, std::string& condition,
                               std::string& order, std::string& error);
    // The filter as a condition whose values are bound as parameters; false as translate.
    static bool translateCondition(const std::string& filter, TEV::kzl::configdb::Condition& condition,
                                   std::string& error);
};
