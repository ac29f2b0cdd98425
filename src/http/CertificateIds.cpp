/*
 * Checks certificate ids by counting hexadecimal digits while skipping colons wherever they stand,
 * and builds the 400 answer for an id that fails.
 */
#include "http/CertificateIds.h"

#include "core/Helper.h"

#include <cctype>

namespace {

constexpr size_t fingerprintDigits = 40;

} // namespace

bool isCertificateId(std::string_view id)
{
    size_t digits = 0;
    for (const char character : id) {
        if (character == ':') {
            continue;
        }
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can hold.
        if (!std::isxdigit(static_cast<unsigned char>(character))) {
            return false;
        }
        ++digits;
    }
    return digits == fingerprintDigits;
}

unsigned refuseCertificateId(const std::string& id, std::string& responseBody)
{
    return TEV::kzl::Helper::odataErrorMessage("Invalid certificate id [" + id + "].", 400, responseBody);
}
