#pragma once

#include <string>

// The free options of a configuration record: one JSON object held as text. Every accessor parses
// the text anew (comments and trailing commas allowed); readers are lenient and never fail,
// writers rewrite the text in the pretty form.
class JsonSettings {
public:
    JsonSettings() = default;
    explicit JsonSettings(const std::string& json) : json(json) {}
    JsonSettings(const JsonSettings&) = default;
    JsonSettings(JsonSettings&&) = default;
    JsonSettings& operator=(const JsonSettings&) = default;
    JsonSettings& operator=(JsonSettings&&) = default;
    ~JsonSettings() = default;

    void reset(const std::string& json) { this->json = json; }

    bool hasOption(const std::string& name) const;
    // True for true, a non-zero integer or exactly the string "true".
    bool getOptionBool(const std::string& name) const;
    // Strings are read by stream extraction (nearest limit when out of range); integers outside
    // the type's range and fractions give 0.
    int getOptionInt(const std::string& name) const;
    unsigned int getOptionUInt(const std::string& name) const;
    // Numbers in decimal; fractions as a stream writes a double by default (six digits).
    std::string getOptionString(const std::string& name) const;
    // std::string: the first word of getOptionString; double: the number itself, or a number
    // read from a string option; 0 for anything else.
    template <typename T>
    T getOption(const std::string& name) const;

    // Each writer moves the option to the end of the object; an unreadable text is replaced by an
    // object holding only this option.
    void setOptionBool(const std::string& name, const bool& value);
    void setOptionInt(const std::string& name, const int& value);
    void setOptionUInt(const std::string& name, const unsigned int& value);
    void setOptionString(const std::string& name, const std::string& value);
    // True when the option was there; an absent option leaves the text as it was, byte for byte.
    bool removeOption(const std::string& name);

    std::string json;
};

template <>
std::string JsonSettings::getOption<std::string>(const std::string& name) const;
template <>
double JsonSettings::getOption<double>(const std::string& name) const;
