// POST "certificatesTrusted", "certificatesIssuer" and "crl": a certificate or revocation list
// uploaded from the web GUI as the one file of a multipart form, PEM or DER.

#include "api/EntitySets.h"

#include "http/CertificateIds.h"
#include "api/MultipartUpload.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"

#include <opcua/security/OpcUaFileCertificateStore.h>

#include <botan/data_src.h>
#include <botan/x509_crl.h>
#include <botan/x509cert.h>

#include <fmt/format.h>

using TEV::kzl::Helper;
using TEV::OpcUa::CertificatePtr;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

// A missing field and an empty one give the same empty text, so callers cannot tell them apart.
std::string field(const EntityRequest& request, const char* name)
{
    const auto found = request.queryFields.find(name);
    return found == request.queryFields.end() ? std::string() : found->second;
}

} // namespace

// Reached from postCertificates once the caller is known to be an administrator; it makes no such
// check itself. Each set fills the same result, which is judged once at the end.
std::optional<unsigned> postCertificateUpload(EntityRequest& request, std::string& responseBody)
{
    const MultipartUpload::Result upload = MultipartUpload::read(request.body);
    if (upload.refusal == MultipartUpload::Refusal::TooLarge) {
        return Helper::odataErrorMessage("Request is too large", 400, responseBody);
    }
    if (upload.refusal == MultipartUpload::Refusal::Malformed) {
        return Helper::odataErrorMessage("Failed to parse the request", 400, responseBody);
    }
    // Any refusal other than the two above is answered with a bare 400, so this test has to come
    // last.
    if (upload.refusal) {
        responseBody.clear();
        return 400;
    }
    // Cuts off a key in parentheses: "crl(5)" becomes "crl". Without a parenthesis find gives npos
    // and the whole name is kept.
    const std::string_view set = std::string_view(request.entitySet).substr(0, request.entitySet.find('('));
    const auto content = reinterpret_cast<const uint8_t*>(upload.content.data());
    auto store = globalConfig.getCertificateStore();
    OperationResult result;
    // Botan's constructors throw on content they cannot read; the handler below turns that into a
    // 400 with the library's message.
    try {
        if (set == "certificatesTrusted") {
            Botan::DataSource_Memory source(content, upload.content.size());
            result = store->addTrustedCertificate(Botan::X509_Certificate(source));
        } else if (set == "certificatesIssuer") {
            Botan::DataSource_Memory source(content, upload.content.size());
            const Botan::X509_Certificate certificate(source);
            // A certificate that is not a CA never reaches the store: a failed result is made here
            // and reported by the common check below.
            result = certificate.is_CA_cert()
                         ? store->addIssuerCertificate(certificate)
                         : OperationResult(StatusCode::BadInvalidArgument,
                                           "Only CA certificates can be added into the the issuers list");
        } else {
            // Any set other than the two above is handled as a revocation list. The list belongs
            // to an issuer already on file, and "kind" says in which of the two lists to look for
            // it.
            const std::string kind = field(request, "kind");
            if (kind != "trusted" && kind != "issuer") {
                return Helper::odataErrorMessage(
                    "Failed to find the certificate, error: kind must be trusted or issuer", 400, responseBody);
            }
            const std::string certificateId = field(request, "certId");
            if (!isCertificateId(certificateId)) {
                return refuseCertificateId(certificateId, responseBody);
            }
            CertificatePtr issuer;
            const OperationResult found = kind == "trusted" ? store->getTrustedCertificate(certificateId, issuer)
                                                            : store->getIssuerCertificate(certificateId, issuer);
            // The pointer is tested as well as the result, because it is dereferenced for addCrl.
            if (!found.isGood() || !issuer) {
                return Helper::odataErrorMessage(
                    fmt::format("Failed to find the certificate, error: {}", found.text.text), 400, responseBody);
            }
            Botan::DataSource_Memory source(content, upload.content.size());
            result = store->addCrl(*issuer, Botan::X509_CRL(source));
        }
    } catch (const std::exception& error) {
        return Helper::odataErrorMessage(fmt::format("Failed to parse the request, error: {}", error.what()), 400,
                                         responseBody);
    }
    if (!result.isGood()) {
        return Helper::odataErrorMessage(fmt::format("Failed to add the certificate/crl, error: {}", result.text.text),
                                         400, responseBody);
    }
    // Success is told by the status alone, with an empty body.
    responseBody.clear();
    return 201;
}
