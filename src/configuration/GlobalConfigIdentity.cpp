/*
 * Defines how the program identifies itself to OPC UA servers and prepares the certificates for
 * it. completeClientConfiguration writes names, URIs and size limits into the shared
 * clientConfiguration and has to run before the others are of use. getClientConfiguration then
 * hands out copies completed with the instance's settings, and getCertificateStore sets up a store
 * from such a copy.
 */
#include "configuration/GlobalConfig.h"

#include <chrono>

#include <opcua/runtime/HostNameResolution.h>
#include <opcua/security/CertificateSettings.h>
#include <opcua/security/OpcUaFileCertificateStore.h>

#include "core/Helper.h"

using TEV::kzl::Helper;

const std::string& GlobalConfig::getProductName()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::string name = "quarvo Tallyscope for OPC";
    return name;
}

const std::string& GlobalConfig::getCompanyName()
{
    static const std::string name = "Tevrane Inc.";
    return name;
}

const std::string& GlobalConfig::getProductUrn()
{
    static const std::string urn = "Tevrane:Tallyscope";
    return urn;
}

const std::string& GlobalConfig::getOpcUaSessionName()
{
    static const std::string name = "Tallyscope";
    return name;
}

std::string GlobalConfig::GetDefaultTsdbInitFileName() { return "./init-db-postgres.sql"; }

void GlobalConfig::completeClientConfiguration()
{
    auto& options = *clientConfiguration.certificateSettings.options;
    options.common_name = getProductName();
    // The host name keeps installations apart: on a host called plant7 the URI begins with
    // "urn:plant7:". The application description below reuses the same string, because OPC UA
    // expects the URI in the certificate to match it.
    options.uri = "urn:" + TEV::OpcUa::Utils::getHostName() + ":" + getProductUrn();
    auto& application = clientConfiguration.applicationDescription;
    application.applicationUri = options.uri;
    application.productUri = "urn:" + getProductUrn();
    application.applicationName.text = getProductName();
    auto& transport = clientConfiguration.connectionSettings.transportSettings;
    // Buffers are 4 MiB and messages 64 MiB, so one message may fill 16 buffers.
    transport.receiveBufferSize = 4194304;
    transport.sendBufferSize = 4194304;
    transport.maxSendMessageSize = 67108864;
    transport.maxReceiveMessageSize = 67108864;
    // In OPC UA a chunk count of 0 means no limit, which leaves the message size as the bound.
    transport.maxSendChunkCount = 0;
    transport.maxReceiveChunkCount = 0;
    clientConfiguration.maxResponseMessageSize = 67108864;
}

TEV::OpcUa::ClientConfiguration GlobalConfig::getClientConfiguration()
{
    std::lock_guard lock(mutex);
    TEV::OpcUa::ClientConfiguration copy = clientConfiguration;
    // getPkiRootFolderName locks the mutex again, which works only because it is recursive. The
    // resolved folder goes into the copy, not into the shared member.
    copy.certificateSettings.rootFolder = getPkiRootFolderName();
    copy.certificateSettings.selfSigned = instanceSettings.sdk_self_signed_certificate != 0;
    return copy;
}

// In self-signed mode the application's own certificate options serve here too; otherwise the
// separate authority options are used.
void GlobalConfig::setCaOptions(Botan::X509_Cert_Options& options)
{
    if (instanceSettings.sdk_self_signed_certificate != 0) {
        options = *clientConfiguration.certificateSettings.options;
        return;
    }
    options = TEV::OpcUa::certificateAuthorityOptions();
}

std::shared_ptr<TEV::OpcUa::OpcUaFileCertificateStore> GlobalConfig::getCertificateStore()
{
    const TEV::OpcUa::ClientConfiguration configuration = getClientConfiguration();
    auto store = std::make_shared<TEV::OpcUa::OpcUaFileCertificateStore>();
    // The callbacks that capture `this` read the settings when they run, not now, so this object
    // must outlive their use.
    store->Init(
        configuration.certificateSettings.rootFolder, [] { return std::string(); },
        [this](Botan::X509_Cert_Options& options) { setCaOptions(options); },
        [this](Botan::X509_Cert_Options& options) { options = *clientConfiguration.certificateSettings.options; });
    return store;
}
