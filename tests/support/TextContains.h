#pragma once

#include <string>

namespace quarvo::test {

// Whether `part` occurs anywhere in `text`.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace quarvo::test
