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
    // Told to a caller who lacks the role of a write.
    std::string_view writeRefusal;
};

// Every other entity set: Reader to read, Writer to write.
constexpr std::array<GuardedSet, 6> guardedSets{{
    {"users", false, EntityRole::Administrator, EntityRole::Administrator,
     "Only administrators can add/edit user accounts"},
    // Also certificatesTrusted, certificatesIssuer, certificatesRejected and certificatesOther.
    {"certificate", true, EntityRole::Administrator, EntityRole::Administrator,
     "Only administrators can manage certificates."},
    {"crl", false, EntityRole::Administrator, EntityRole::Administrator,
     "Only administrators can manage certificates."},
    {"instances", false, EntityRole::Reader, EntityRole::Administrator, {}},
    {"scripts", false, EntityRole::Reader, EntityRole::Administrator, {}},
    {"statusData", false, EntityRole::Reader, EntityRole::Administrator,
     "Only administrators can reset statistics data"},
}};

const GuardedSet* guardedSetOf(std::string_view element, http::verb method)
{
    const bool write = isEntityWrite(method);
    const std::string_view name = element.substr(0, element.find('('));
    for (const auto& set : guardedSets) {
        // The POST dispatch takes a set by the beginning of the element, and so does this check.
        const bool byBeginning = write || set.family;
        if (byBeginning ? element.substr(0, set.name.size()) == set.name : name == set.name) {
            return &set;
        }
    }
    return nullptr;
}

} // namespace

EntityRole requiredEntityRole(std::string_view element, http::verb method)
{
    const bool write = isEntityWrite(method);
    if (const GuardedSet* set = guardedSetOf(element, method)) {
        return write ? set->write : set->read;
    }
    return write ? EntityRole::Writer : EntityRole::Reader;
}

std::string_view administratorRefusal(std::string_view element, http::verb method)
{
    const GuardedSet* set = guardedSetOf(element, method);
    return set != nullptr && isEntityWrite(method) && set->write == EntityRole::Administrator ? set->writeRefusal
                                                                                              : std::string_view();
}

bool isEntityWrite(http::verb method)
{
    return method == http::verb::post || method == http::verb::merge || method == http::verb::delete_;
}
