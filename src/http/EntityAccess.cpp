#include "http/EntityAccess.h"

#include <array>

namespace http = boost::beast::http;

namespace {

struct GuardedSet {
    std::string_view name;
    // Reads match the name before a key exactly unless the set is a family of sets.
    bool family;
    EntityRole read;
    EntityRole write;
};

// Every other entity set: Reader to read, Writer to write.
constexpr std::array<GuardedSet, 6> guardedSets{{
    {"users", false, EntityRole::Administrator, EntityRole::Administrator},
    // Also certificatesTrusted, certificatesIssuer, certificatesRejected and certificatesOther.
    {"certificate", true, EntityRole::Administrator, EntityRole::Administrator},
    {"crl", false, EntityRole::Administrator, EntityRole::Administrator},
    {"instances", false, EntityRole::Reader, EntityRole::Administrator},
    {"scripts", false, EntityRole::Reader, EntityRole::Administrator},
    {"statusData", false, EntityRole::Reader, EntityRole::Administrator},
}};

} // namespace

EntityRole requiredEntityRole(std::string_view element, http::verb method)
{
    const bool write = isEntityWrite(method);
    const std::string_view name = element.substr(0, element.find('('));
    for (const auto& set : guardedSets) {
        // The POST dispatch takes a set by the beginning of the element, and so does this check.
        const bool byBeginning = write || set.family;
        if (byBeginning ? element.substr(0, set.name.size()) == set.name : name == set.name) {
            return write ? set.write : set.read;
        }
    }
    return write ? EntityRole::Writer : EntityRole::Reader;
}

bool isEntityWrite(http::verb method)
{
    return method == http::verb::post || method == http::verb::merge || method == http::verb::delete_;
}
