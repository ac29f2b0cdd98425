/*
 * Converts the DER certificates named in globalConfig to PEM text, saved under the same name with
 * the extension .pem. Each certificate has its own helper, which logs a failed conversion or save
 * instead of passing it on, so a broken CA file does not keep the instance certificate from being
 * copied. The result is read from the disk at the end, not from the helpers.
 */
#include "app/PemCertificates.h"

#include <exception>

#include <botan/x509cert.h>

#include <opcua/runtime/FileUtils.h>

#include "core/Loggers.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"

using TEV::kzl::Helper;

namespace {

// Botan throws when the file cannot be parsed; both callers catch that.
std::string pemOf(const std::string& derFileName) { return Botan::X509_Certificate(derFileName).PEM_encode(); }

// The CA's DER file is read on every call, so a broken file keeps being reported until it is mended.
void copyCaCertificate(const std::string& derFileName)
{
    const std::string copyName = Helper::changeFileExtension(derFileName, ".pem");
    if (!Helper::fileExists(derFileName)) {
        return;
    }
    auto app = TEV::kzl::detail::appLogger();
    std::string pem;
    try {
        pem = pemOf(derFileName);
    } catch (const std::exception& error) {
        app->error("Failed to read the CA Certificate at {}, error: {}", derFileName, error.what());
        // An unreadable certificate gives no copy: an empty one would never be written again.
        return;
    }
    if (Helper::fileExists(copyName)) {
        return;
    }
    // A failed save shows up as a returned text or as an exception. Both end in this string, and
    // empty means success.
    std::string error;
    try {
        error = TEV::OpcUa::Utils::saveStringToFile(pem, copyName);
    } catch (const std::exception& exception) {
        error = exception.what();
    }
    if (error.empty()) {
        app->info("Created copy of the CA Certificate in PEM format at {}", copyName);
    } else {
        app->error("Failed to create copy of the CA Certificate in PEM format at {}, error: {}", copyName, error);
    }
}

void copyInstanceCertificate(const std::string& derFileName)
{
    const std::string copyName = Helper::changeFileExtension(derFileName, ".pem");
    // Unlike for the CA, an existing copy ends the work before the DER file is read.
    if (Helper::fileExists(copyName) || !Helper::fileExists(derFileName)) {
        return;
    }
    auto app = TEV::kzl::detail::appLogger();
    std::string error;
    try {
        error = TEV::OpcUa::Utils::saveStringToFile(pemOf(derFileName), copyName);
    } catch (const std::exception& exception) {
        error = exception.what();
    }
    if (error.empty()) {
        app->info("Created copy of the OPC UA Application Instance Certificate in PEM format at {}", copyName);
    } else {
        app->error(
            "Failed to create copy of the OPC UA Application Instance Certificate in PEM format at {}, error: {}",
            copyName, error);
    }
}

} // namespace

bool createPemFormatCertificates()
{
    const std::string caFileName = globalConfig.getCaFileName();
    const std::string instanceFileName = globalConfig.getAppInstanceCertFileName();
    copyCaCertificate(caFileName);
    copyInstanceCertificate(instanceFileName);
    // Copies left by an earlier run count as well.
    return Helper::fileExists(Helper::changeFileExtension(caFileName, ".pem")) &&
           Helper::fileExists(Helper::changeFileExtension(instanceFileName, ".pem"));
}
