#include "MemoryCertificateStore.h"

#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <botan/x509_ext.h>

#include <functional>

using namespace TEV::OpcUa;
using namespace TEV::OpcUa::Testing;

namespace {

const std::string serverUri = "urn:plc7:Server";
const std::string endpoint = "opc.tcp://plc7.factory.example:4840";

// One small PKI for every scenario: a plant CA with an intermediate, servers
// issued by them, and the forgeries an attacker could build.
struct Pki {
    TestPki maker;
    TestPki::Issued ca;
    TestPki::Issued intermediate;
    TestPki::Issued server;
    TestPki::Issued serverOfIntermediate;
    TestPki::Issued serverByShortName;
    TestPki::Issued expiredServer;
    TestPki::Issued revokedServer;
    TestPki::Issued clientOnly;
    TestPki::Issued selfSignedServer;
    TestPki::Issued forgedSelfSigned;
    TestPki::Issued forgedByImpostorCa;
    TestPki::Issued crossA;
    TestPki::Issued crossB;
    TestPki::Issued serverInLoop;
    TestPki::Issued serverOfUntrustedRoot;
    CrlPtr caCrl;
    CrlPtr caCrlRevokingServer;
    CrlPtr intermediateCrl;

    Pki()
    {
        ca = maker.selfSigned(TestPki::caOptions("Plant CA"));
        Botan::X509_Cert_Options intermediateOptions = TestPki::caOptions("Hall 2 CA");
        intermediate = maker.issue(ca, intermediateOptions);

        const auto serverOptions = [](const std::string& dns, const std::string& ip) {
            return TestPki::serverOptions("PLC 7", dns, ip, serverUri);
        };
        server = maker.issue(ca, serverOptions("plc7.factory.example", "10.0.0.7"));
        serverOfIntermediate = maker.issue(intermediate, serverOptions("plc7.factory.example", "10.0.0.7"));
        serverByShortName = maker.issue(ca, serverOptions("plc7", "10.0.0.100"));

        Botan::X509_Cert_Options expired = serverOptions("plc7.factory.example", "10.0.0.7");
        const auto now = std::chrono::system_clock::now();
        expired.start = Botan::X509_Time(now - std::chrono::hours(24 * 400));
        expired.end = Botan::X509_Time(now - std::chrono::hours(24 * 35));
        expiredServer = maker.issue(ca, expired);
        revokedServer = maker.issue(ca, serverOptions("plc7.factory.example", "10.0.0.7"));

        Botan::X509_Cert_Options client = TestPki::options("Historian");
        client.uri = serverUri;
        client.add_ex_constraint("PKIX.ServerAuth");
        clientOnly = maker.issue(ca, client);

        selfSignedServer = maker.selfSigned(serverOptions("plc7.factory.example", "10.0.0.7"));
        // Same subject and same key identifier as the trusted certificate, other key.
        Botan::X509_Cert_Options forged = serverOptions("plc7.factory.example", "10.0.0.7");
        forged.extensions.add(
            new Botan::Cert_Extension::Subject_Key_ID(selfSignedServer.certificate->subject_key_id()));
        forged.extensions.add(
            new Botan::Cert_Extension::Authority_Key_ID(selfSignedServer.certificate->subject_key_id()));
        forgedSelfSigned = maker.selfSigned(forged);

        Botan::X509_Cert_Options impostor = TestPki::caOptions("Plant CA");
        impostor.extensions.add(new Botan::Cert_Extension::Subject_Key_ID(ca.certificate->subject_key_id()));
        const TestPki::Issued impostorCa = maker.selfSigned(impostor);
        forgedByImpostorCa = maker.issue(impostorCa, serverOptions("plc7.factory.example", "10.0.0.7"));

        // Two CAs that each certify the other, neither self-signed in this pair.
        const TestPki::Issued rootA = maker.selfSigned(TestPki::caOptions("Cross A"));
        const TestPki::Issued rootB = maker.selfSigned(TestPki::caOptions("Cross B"));
        crossA = maker.issue(rootB, TestPki::caOptions("Cross A"), rootA.key);
        crossB = maker.issue(rootA, TestPki::caOptions("Cross B"), rootB.key);
        serverInLoop = maker.issue({crossA.certificate, rootA.key}, serverOptions("plc7.factory.example", "10.0.0.7"));

        const TestPki::Issued otherRoot = maker.selfSigned(TestPki::caOptions("Other Plant CA"));
        serverOfUntrustedRoot = maker.issue(otherRoot, serverOptions("plc7.factory.example", "10.0.0.7"));

        caCrl = maker.crl(ca);
        caCrlRevokingServer = maker.crl(ca, {Botan::CRL_Entry(*revokedServer.certificate, Botan::KEY_COMPROMISE)});
        intermediateCrl = maker.crl(intermediate);
    }
};

Pki& pki()
{
    static Pki instance;
    return instance;
}

struct Scenario {
    std::string name;
    std::function<CertificatePtr(MemoryCertificateStore&)> arrange;
    std::function<void(ValidationRules&)> relax;
    ApplicationType peerType;
    std::string endpointUrl;
    std::string applicationUri;
    StatusCode expected;
    std::string expectedText; // compared whole when not empty
};

// The usual arrangement: the plant CA is trusted and its CRL is known.
CertificatePtr trustPlantCa(MemoryCertificateStore& store, const TestPki::Issued& certificate)
{
    store.trustedCertificates.push_back(pki().ca.certificate);
    store.crls.push_back(pki().caCrl);
    return certificate.certificate;
}

const auto strict = [](ValidationRules&) {};

std::vector<Scenario> scenarios()
{
    Pki& p = pki();
    const auto server = ApplicationType::SERVER_0;
    return {
        {"trusted self-signed server",
         [&](auto& s) {
             s.trustedCertificates.push_back(p.selfSignedServer.certificate);
             return p.selfSignedServer.certificate;
         },
         strict, server, endpoint, serverUri, StatusCode::Good, ""},
        {"untrusted self-signed server", [&](auto&) { return p.selfSignedServer.certificate; }, strict, server,
         endpoint, serverUri, StatusCode::BadCertificateUntrusted, ""},
        {"self-signed forgery copying a trusted key identifier",
         [&](auto& s) {
             s.trustedCertificates.push_back(p.selfSignedServer.certificate);
             return p.forgedSelfSigned.certificate;
         },
         strict, server, endpoint, serverUri, StatusCode::BadCertificateUntrusted, ""},
        {"server of a trusted CA", [&](auto& s) { return trustPlantCa(s, p.server); }, strict, server, endpoint,
         serverUri, StatusCode::Good, ""},
        {"server of an impostor CA with the trusted CA's key identifier",
         [&](auto& s) { return trustPlantCa(s, p.forgedByImpostorCa); }, strict, server, endpoint, serverUri,
         StatusCode::BadCertificateChainIncomplete,
         "Failed to build certificates chain (the root CA certificate not found)."},
        {"server of the own CA that nobody trusts",
         [&](auto& s) {
             s.caCertificate = p.ca.certificate;
             s.crls.push_back(p.caCrl);
             return p.server.certificate;
         },
         strict, server, endpoint, serverUri, StatusCode::BadCertificateUntrusted, ""},
        {"server of an unknown CA", [&](auto& s) { return trustPlantCa(s, p.serverOfUntrustedRoot); }, strict, server,
         endpoint, serverUri, StatusCode::BadCertificateChainIncomplete,
         "Failed to build certificates chain (the root CA certificate not found)."},
        {"server of an intermediate CA",
         [&](auto& s) {
             s.issuerCertificates.push_back(p.intermediate.certificate);
             s.crls.push_back(p.intermediateCrl);
             return trustPlantCa(s, p.serverOfIntermediate);
         },
         strict, server, endpoint, serverUri, StatusCode::Good, ""},
        {"CRL of the intermediate CA missing",
         [&](auto& s) {
             s.issuerCertificates.push_back(p.intermediate.certificate);
             return trustPlantCa(s, p.serverOfIntermediate);
         },
         strict, server, endpoint, serverUri, StatusCode::BadCertificateIssuerRevocationUnknown,
         "Failed to find revocation list for server certificate [" +
             p.intermediate.certificate->subject_dn().to_string() + "]."},
        {"CRL of the CA missing",
         [&](auto& s) {
             s.trustedCertificates.push_back(p.ca.certificate);
             return p.server.certificate;
         },
         strict, server, endpoint, serverUri, StatusCode::BadCertificateIssuerRevocationUnknown,
         "Failed to find revocation list for server certificate [" + p.ca.certificate->subject_dn().to_string() + "]."},
        {"CRL of the CA missing, allowed",
         [&](auto& s) {
             s.trustedCertificates.push_back(p.ca.certificate);
             return p.server.certificate;
         },
         [](auto& r) { r.suppressFindRevocationListError = true; }, server, endpoint, serverUri, StatusCode::Good, ""},
        {"expired server", [&](auto& s) { return trustPlantCa(s, p.expiredServer); }, strict, server, endpoint,
         serverUri, StatusCode::BadCertificateTimeInvalid, ""},
        {"expired server, allowed", [&](auto& s) { return trustPlantCa(s, p.expiredServer); },
         [](auto& r) { r.suppressValidityPeriodError = true; }, server, endpoint, serverUri, StatusCode::Good, ""},
        {"revoked server",
         [&](auto& s) {
             s.trustedCertificates.push_back(p.ca.certificate);
             s.crls.push_back(p.caCrlRevokingServer);
             return p.revokedServer.certificate;
         },
         strict, server, endpoint, serverUri, StatusCode::BadCertificateRevoked, ""},
        {"cross-signed CAs that certify each other",
         [&](auto& s) {
             s.issuerCertificates = {p.crossA.certificate, p.crossB.certificate};
             return p.serverInLoop.certificate;
         },
         strict, server, endpoint, serverUri, StatusCode::BadCertificateChainIncomplete,
         "Failed to build certificates chain (the root CA certificate not found)."},
        {"wrong host", [&](auto& s) { return trustPlantCa(s, p.server); }, strict, server,
         "opc.tcp://plc8.factory.example:4840", serverUri, StatusCode::BadCertificateHostNameInvalid,
         "DNS/IP Address in the server certificate does not match with host name in the endpoint URL "
         "[plc8.factory.example]"},
        {"wrong host, allowed", [&](auto& s) { return trustPlantCa(s, p.server); },
         [](auto& r) { r.suppressHostNameMisMatch = true; }, server, "opc.tcp://plc8.factory.example:4840", serverUri,
         StatusCode::Good, ""},
        {"host in other letter case", [&](auto& s) { return trustPlantCa(s, p.server); }, strict, server,
         "opc.tcp://PLC7.Factory.EXAMPLE:4840", serverUri, StatusCode::Good, ""},
        {"host that only starts like a certificate name", [&](auto& s) { return trustPlantCa(s, p.server); }, strict,
         server, "opc.tcp://plc7.factory.example.attacker.net:4840", serverUri,
         StatusCode::BadCertificateHostNameInvalid,
         "DNS/IP Address in the server certificate does not match with host name in the endpoint URL "
         "[plc7.factory.example.attacker.net]"},
        {"IP address of the certificate", [&](auto& s) { return trustPlantCa(s, p.server); }, strict, server,
         "opc.tcp://10.0.0.7:4840", serverUri, StatusCode::Good, ""},
        {"IP address that is a prefix of the certificate's",
         [&](auto& s) { return trustPlantCa(s, p.serverByShortName); }, strict, server, "opc.tcp://10.0.0.1:4840",
         serverUri, StatusCode::BadCertificateHostNameInvalid,
         "DNS/IP Address in the server certificate does not match with host name in the endpoint URL [10.0.0.1]"},
        {"full host name against a certificate naming the first label",
         [&](auto& s) { return trustPlantCa(s, p.serverByShortName); }, strict, server, endpoint, serverUri,
         StatusCode::Good, ""},
        {"full host name against the first label, exact check",
         [&](auto& s) { return trustPlantCa(s, p.serverByShortName); },
         [](auto& r) { r.checkOnlyHostNamePartInDns = false; }, server, endpoint, serverUri,
         StatusCode::BadCertificateHostNameInvalid,
         "DNS/IP Address in the server certificate does not match with host name in the endpoint URL "
         "[plc7.factory.example]"},
        {"no endpoint URL", [&](auto& s) { return trustPlantCa(s, p.server); }, strict, server, "", serverUri,
         StatusCode::BadCertificateHostNameInvalid,
         "Failed to figure out Endpoint URL used to connect to the server, required to check certificate host name"},
        {"no endpoint URL, allowed", [&](auto& s) { return trustPlantCa(s, p.server); },
         [](auto& r) { r.suppressHostNameMisMatch = true; }, server, "", serverUri, StatusCode::Good, ""},
        {"wrong application URI", [&](auto& s) { return trustPlantCa(s, p.server); }, strict, server, endpoint,
         "urn:plc8:Server", StatusCode::BadCertificateUriInvalid,
         "Application URI in the server certificate [urn:plc7:Server] does not match with URI defined in the "
         "application description [urn:plc8:Server]"},
        {"percent-encoded application URI", [&](auto& s) { return trustPlantCa(s, p.server); }, strict, server,
         endpoint, "urn:plc7%3AServer", StatusCode::Good, ""},
        {"application URI naming the host with its domain", [&](auto& s) { return trustPlantCa(s, p.server); }, strict,
         server, endpoint, "urn:plc7.factory.example:Server", StatusCode::Good, ""},
        {"application URI naming the host with its domain, exact check",
         [&](auto& s) { return trustPlantCa(s, p.server); }, [](auto& r) { r.allowHostNameOnlyInUri = false; }, server,
         endpoint, "urn:plc7.factory.example:Server", StatusCode::BadCertificateUriInvalid,
         "Application URI in the server certificate [urn:plc7:Server] does not match with URI defined in the "
         "application description [urn:plc7.factory.example:Server]"},
        {"client without client authentication", [&](auto& s) { return trustPlantCa(s, p.clientOnly); }, strict,
         ApplicationType::CLIENT_1, "", serverUri, StatusCode::BadCertificateUseNotAllowed,
         "The certificate is not intended for client authentication"},
        {"client without client authentication, allowed", [&](auto& s) { return trustPlantCa(s, p.clientOnly); },
         [](auto& r) { r.suppressCertificateUsageError = true; }, ApplicationType::CLIENT_1, "", serverUri,
         StatusCode::Good, ""},
        {"server certificate used by a server", [&](auto& s) { return trustPlantCa(s, p.server); }, strict,
         ApplicationType::DISCOVERYSERVER_3, endpoint, serverUri, StatusCode::Good, ""},
    };
}

TEST(CertificateValidation, Scenarios)
{
    const quarvo::test::LogCapture quietLog; // the allowed mismatches log errors
    for (const Scenario& scenario : scenarios()) {
        MemoryCertificateStore store;
        const CertificatePtr certificate = scenario.arrange(store);
        ValidationRules rules;
        scenario.relax(rules);
        ApplicationDescription description;
        description.applicationUri = scenario.applicationUri;
        const OperationResult result =
            store.validateCertificate(*certificate, description, rules, scenario.peerType, scenario.endpointUrl);
        EXPECT_EQ(static_cast<uint32_t>(result.code), static_cast<uint32_t>(scenario.expected))
            << scenario.name << ": " << result.text.text;
        if (!scenario.expectedText.empty() || scenario.expected == StatusCode::Good) {
            EXPECT_EQ(result.text.text, scenario.expectedText) << scenario.name;
        }
    }
}

TEST(CertificateValidation, AllowedHostMismatchIsLogged)
{
    MemoryCertificateStore store;
    const CertificatePtr certificate = trustPlantCa(store, pki().server);
    ApplicationDescription description;
    description.applicationUri = serverUri;
    ValidationRules rules;
    rules.suppressHostNameMisMatch = true;
    quarvo::test::LogCapture log;
    EXPECT_TRUE(
        store
            .validateCertificate(*certificate, description, rules, ApplicationType::SERVER_0, "opc.tcp://10.0.0.1:4840")
            .isGood());
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{"IP address or host name in endpoint URL opc.tcp://10.0.0.1:4840 does not match "
                                       "with certificate fields (DNS name is [plc7.factory.example], IP address is "
                                       "[10.0.0.7]"});
}

TEST(CertificateValidation, EndpointFallsBackToTheFirstDiscoveryUrl)
{
    MemoryCertificateStore store;
    const CertificatePtr certificate = trustPlantCa(store, pki().server);
    ApplicationDescription description;
    description.applicationUri = serverUri;
    description.discoveryUrls = {"opc.tcp://plc7.factory.example:4840", "opc.tcp://other:4840"};
    EXPECT_TRUE(store.validateCertificate(*certificate, description, {}, ApplicationType::SERVER_0, "").isGood());
    description.discoveryUrls = {"opc.tcp://other:4840", "opc.tcp://plc7.factory.example:4840"};
    EXPECT_EQ(store.validateCertificate(*certificate, description, {}, ApplicationType::SERVER_0, "").code,
              StatusCode::BadCertificateHostNameInvalid);
}

TEST(CertificateChain, ChainsAndTrust)
{
    Pki& p = pki();
    {
        MemoryCertificateStore store;
        store.caCertificate = p.ca.certificate;
        std::vector<CertificatePtr> chain;
        bool trusted = true;
        EXPECT_TRUE(store.buildCertificatesChain(*p.server.certificate, chain, trusted).isGood());
        EXPECT_FALSE(trusted);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(*chain[1], *p.ca.certificate);
    }
    {
        MemoryCertificateStore store;
        store.trustedCertificates = {p.ca.certificate};
        store.issuerCertificates = {p.intermediate.certificate};
        std::vector<CertificatePtr> chain;
        bool trusted = false;
        EXPECT_TRUE(store.buildCertificatesChain(*p.serverOfIntermediate.certificate, chain, trusted).isGood());
        EXPECT_TRUE(trusted);
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_EQ(*chain[1], *p.intermediate.certificate);
        EXPECT_EQ(*chain[2], *p.ca.certificate);
    }
    {
        // The loop of cross-certified CAs ends, as an incomplete chain.
        MemoryCertificateStore store;
        store.issuerCertificates = {p.crossA.certificate, p.crossB.certificate};
        std::vector<CertificatePtr> chain;
        bool trusted = false;
        EXPECT_EQ(store.buildCertificatesChain(*p.serverInLoop.certificate, chain, trusted).code,
                  StatusCode::BadCertificateChainIncomplete);
        EXPECT_EQ(chain.size(), 3u);
    }
}

TEST(CertificateChain, ParentsAreProvenBySignatures)
{
    Pki& p = pki();
    MemoryCertificateStore store;
    EXPECT_TRUE(store.isParent(*p.server.certificate, *p.ca.certificate));
    EXPECT_FALSE(store.isParent(*p.server.certificate, *p.intermediate.certificate));
    // Same key identifier and subject as the real CA, but it did not sign.
    EXPECT_EQ(p.forgedByImpostorCa.certificate->authority_key_id(), p.ca.certificate->subject_key_id());
    EXPECT_FALSE(store.isParent(*p.forgedByImpostorCa.certificate, *p.ca.certificate));
    ASSERT_EQ(p.forgedSelfSigned.certificate->subject_key_id(), p.selfSignedServer.certificate->subject_key_id());
    ASSERT_TRUE(p.forgedSelfSigned.certificate->is_self_signed());

    CertificatePtr parent = p.intermediate.certificate;
    EXPECT_EQ(
        store.findParentCertificate(*p.server.certificate, {p.intermediate.certificate, p.ca.certificate}, parent).code,
        StatusCode::Good);
    EXPECT_EQ(parent, p.ca.certificate);
    parent = nullptr;
    EXPECT_EQ(store.findParentCertificate(*p.server.certificate, {p.intermediate.certificate}, parent).code,
              StatusCode::BadNotFound);
    EXPECT_EQ(parent, nullptr);

    EXPECT_TRUE(store.isSignedBy(*p.caCrl, *p.ca.certificate));
    EXPECT_FALSE(store.isSignedBy(*p.caCrl, *p.intermediate.certificate));
    EXPECT_TRUE(store.isSignedBy(*p.intermediateCrl, *p.intermediate.certificate));
}

} // namespace
