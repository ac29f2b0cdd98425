#include "core/Helper.h"

#include <sstream>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/Variant.h>

namespace TEV::kzl {

namespace {

using TEV::OpcUa::ExpandedComplexValue;
using TEV::OpcUa::Variant;

// The name as a JSON string, quotes included, escaped by the JSON writer so that any member name
// (quotes, backslashes, control characters) gives valid text.
std::string quoted(const std::string& name)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Collects the members of one object, putting the commas between them.
class Members {
public:
    explicit Members(std::ostream& stream) : stream(stream) {}

    void add(const std::string& name, const std::string& value)
    {
        separate();
        stream << quoted(name) << ':' << value;
    }

    // A member whose value is the entry that `write` appends without braces.
    template <typename Write>
    void addEntry(const std::string& name, Write&& write)
    {
        separate();
        stream << quoted(name) << ":{";
        write(stream);
        stream << '}';
    }

    // Members that another writer appended as a comma-separated run.
    void addRun(const std::string& run)
    {
        if (run.empty()) {
            return;
        }
        separate();
        stream << run;
    }

private:
    void separate()
    {
        if (!empty) {
            stream << ',';
        }
        empty = false;
    }

    std::ostream& stream;
    bool empty = true;
};

bool hasDeadband(const Variant& value) { return value.type < Variant::T_String || value.type == Variant::T_DateTime; }

std::string entryOf(const std::string& name, const Variant& value)
{
    std::ostringstream entry;
    composeJsonConfigForMember(entry, name, value);
    return entry.str();
}

// Each field of the structure as a member holding its own entry.
void addFields(Members& members, const ExpandedComplexValue& structure)
{
    for (const auto& [fieldName, fieldValue] : structure.fieldValues) {
        if (fieldValue.isArray) {
            // The first element stands for all elements: its fields are listed as the array's.
            if (fieldValue.type == Variant::T_ComplexValue && !fieldValue.value.complexValueArray.empty()) {
                addFields(members, fieldValue.value.complexValueArray.front());
            }
            continue;
        }
        members.addRun(quoted(fieldName) + ":{" + entryOf(fieldName, fieldValue) + "}");
    }
}

// The entry of a top-level array member.
void addArrayEntry(Members& members, const std::string& name, const Variant& value)
{
    if (!name.empty() && value.type != Variant::T_Variant) {
        members.add("displayName", quoted(name));
    }
    if (value.type == Variant::T_ComplexValue && !value.value.complexValueArray.empty()) {
        addFields(members, value.value.complexValueArray.front());
    } else if (value.type == Variant::T_Variant && !value.value.variantArray.empty()) {
        members.addRun(entryOf(name, value.value.variantArray.front()));
    }
}

} // namespace

void composeJsonConfigForMember(std::ostream& stream, const std::string& name, const TEV::OpcUa::Variant& memberValue)
{
    Members members(stream);
    members.add("displayName", quoted(name));
    if (memberValue.isComplexValue() && !memberValue.isArray) {
        addFields(members, memberValue.value.complexValue);
        return;
    }
    members.add("log", "true");
    if (hasDeadband(memberValue)) {
        members.add("deadband_type", "\"None\"");
        members.add("deadband_value", "1.0");
        members.add("eu_range", "100");
    }
}

std::string Helper::composeJsonConfigForMembers(const std::shared_ptr<ExpandedComplexValue>& expandedValue)
{
    std::ostringstream text;
    text << '{';
    if (expandedValue) {
        const auto& fields = expandedValue->fieldValues;
        const bool bareRoot = fields.size() == 1 && fields.front().first.empty();
        Members outer(text);
        for (const auto& field : fields) {
            // Named references rather than a structured binding: clang 14 cannot capture those.
            const auto& name = field.first;
            const auto& value = field.second;
            const auto writeEntry = [&](std::ostream& stream) {
                Members entry(stream);
                if (value.isArray) {
                    addArrayEntry(entry, name, value);
                } else {
                    entry.addRun(entryOf(name, value));
                }
            };
            if (bareRoot) {
                std::ostringstream run;
                writeEntry(run);
                outer.addRun(run.str());
            } else {
                outer.addEntry(name, writeEntry);
            }
        }
    }
    text << '}';
    return text.str();
}

} // namespace TEV::kzl
