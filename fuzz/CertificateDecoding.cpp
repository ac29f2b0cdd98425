// Feeds arbitrary bytes to the decoder of concatenated DER certificates, as a
// server's endpoint description or an uploaded file would: it must never throw
// or crash, and a good result always carries at least one certificate.
#include <opcua/security/OpcUaCertificateStore.h>

#include <botan/exceptn.h>

#include <cstdlib>

using namespace TEV::OpcUa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteString bytes;
    bytes.append(data, static_cast<uint32_t>(size));
    std::vector<CertificatePtr> certificates;
    const OperationResult result = OpcUaCertificateStore::decodeFromDerBuffer(bytes, certificates);
    if (result.isGood() && certificates.empty()) {
        std::abort();
    }
    for (const CertificatePtr& certificate : certificates) {
        try {
            OpcUaCertificateStore::getCommonName(*certificate);
        } catch (const Botan::Exception&) {
            // Describing may fail on odd names; that is reported, not a crash.
        }
    }
    return 0;
}
