// A Basic256Sha256 SignAndEncrypt channel to node-opcua with the client's own certificate and key
// from the file certificate store, and the server certificate trusted and checked through it.
#include <peers/NodeOpcUaServer.h>
#include <support/TransportHarness.h>

#include <opcua/messages/ChannelSecurityCheck.h>
#include <opcua/security/OpcUaFileCertificateStore.h>
#include <opcua/security/SecurityPolicy.h>

#include <boost/filesystem.hpp>
#include <botan/x509cert.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace TEV::OpcUa;
using namespace quarvo::test;

// The steps build on each other: the store must be initialised before it issues the client
// certificate, the server certificate must be trusted before it validates, and the cryptor needs
// both certificates before the transport connects. A failed precondition therefore ends the test
// with ASSERT.
TEST(FileStoreChannelTest, OpensSignAndEncryptChannelWithStoreMaterialAndServesGetEndpoints)
{
    NodeOpcUaServer server;
    // unique_path replaces each percent sign with a random hexadecimal digit, so test programs
    // running side by side get separate stores.
    const boost::filesystem::path root =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("pki-%%%%-%%%%-%%%%");
    // Removes the store directory on every way out, also when an ASSERT returns early. It is
    // declared before the store and so destroyed after it, when the store no longer uses the
    // files.
    struct Cleanup {
        boost::filesystem::path path;
        ~Cleanup() { boost::filesystem::remove_all(path); }
    } cleanup{root};

    OpcUaFileCertificateStore store;
    ASSERT_TRUE(store
                    .Init(
                        root.string(), [] { return std::string(); },
                        [](Botan::X509_Cert_Options& options) {
                            options.common_name = "quarvo channel test CA";
                            options.organization = "Tevrane";
                            // Marks the certificate as a CA with a path limit of 3; without this
                            // it could not act as issuer of the instance certificate configured
                            // below.
                            options.CA_key(3);
                        },
                        [](Botan::X509_Cert_Options& options) {
                            options.common_name = "quarvo channel test";
                            options.organization = "Tevrane";
                            // The URI and the DNS name end up in the subject alternative name of
                            // the instance certificate, where a peer looks for the identity of the
                            // application.
                            options.uri = "urn:localhost:quarvo-logger";
                            options.dns = "localhost";
                        })
                    .isGood());
    CertificatePtr ownCertificate;
    PrivateKeyPtr ownKey;
    // The store is asked by the short policy name, not by the policy URI that the channel request
    // carries. Certificate and key are fetched for the same name, so that they belong together.
    const OperationResult certificateResult = store.getInstanceCertificate("Basic256Sha256", ownCertificate);
    ASSERT_TRUE(certificateResult.isGood()) << certificateResult.toString();
    const OperationResult keyResult = store.getInstancePrivateKey("Basic256Sha256", ownKey);
    ASSERT_TRUE(keyResult.isGood()) << keyResult.toString();

    const auto serverBytes = server.serverCertificate();
    const auto serverCertificate = std::make_shared<Botan::X509_Certificate>(serverBytes);
    ApplicationDescription serverDescription;
    // Taken from the certificate itself, so the application URI agrees with it and cannot be the
    // reason for a refusal.
    serverDescription.applicationUri = serverCertificate->subject_alt_name().get_first_attribute("URI");
    serverDescription.applicationType = ApplicationType::SERVER_0;
    // Not trusted yet: the store refuses it.
    EXPECT_FALSE(store
                     .validateCertificate(*serverCertificate, serverDescription, ValidationRules(),
                                          ApplicationType::SERVER_0, server.endpointUrl())
                     .isGood());

    // Puts the certificate among the trusted ones, which the validation below depends on.
    ASSERT_TRUE(store.addTrustedCertificate(*serverCertificate).isGood());
    // node-opcua names its certificate after the machine, where the test connects by address:
    // the host name check runs against the name the certificate carries.
    const std::string certifiedUrl = "opc.tcp://" + serverCertificate->subject_alt_name().get_first_attribute("DNS") +
                                     ":" + std::to_string(server.port());
    const OperationResult validation = store.validateCertificate(
        *serverCertificate, serverDescription, ValidationRules(), ApplicationType::SERVER_0, certifiedUrl);
    ASSERT_TRUE(validation.isGood()) << validation.toString();

    auto cryptor = std::make_shared<Cryptor>();
    // Own key and certificate serve for signing and for decrypting what the server sends; the
    // server certificate serves for encrypting to it and for checking its signatures. Policy and
    // mode must equal those announced in the open request below.
    cryptor->initialize(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, ownCertificate, ownKey,
                        serverCertificate);
    TransportHarness client(cryptor);
    // The collectors are installed before connecting, so no response can arrive while its slot is
    // still empty.
    auto opened = client.collect<OpenSecureChannelResponse>();
    auto endpoints = client.collect<GetEndpointsResponse>();
    auto closed = client.collect<CloseSecureChannelResponse>();

    ASSERT_TRUE(client.connect(server.endpointUrl(), 5000).isGood());
    ASSERT_TRUE(client.waitForState(ConnectionState::Connected)) << server.output();

    auto issue = std::make_shared<OpenSecureChannelRequest>();
    issue->securityPolicyUri = SecurityPolicy::getUriForId(SecurityPolicyId::Basic256Sha256);
    // The store issues the instance certificate from its own CA: the server needs the chain.
    CertificatePtr ca;
    ASSERT_TRUE(store.getCaCertificate(ca).isGood());
    // The chain is the plain concatenation of the DER encodings, with the instance certificate
    // first and its issuer after it. The order matters, because the receiver takes the first
    // certificate as the client's own.
    const auto der = ownCertificate->BER_encode();
    const auto caDer = ca->BER_encode();
    issue->clientCertificate.assign(der.begin(), der.end());
    issue->clientCertificate.insert(issue->clientCertificate.end(), caDer.begin(), caDer.end());
    ByteString serverDer;
    serverDer.assign(serverBytes.begin(), serverBytes.end());
    // Computed over the bytes received from the server, since the server compares the thumbprint
    // with that of its own certificate to see that the message is meant for it.
    issue->receiverCertificateThumbPrint = ChannelSecurityCheck::thumbprint(serverDer);
    // Request ids are assigned by hand here and run 1, 2, 3 through the test, so that each answer
    // belongs to one request.
    issue->header.requestId = 1;
    issue->header.requestHandle = 1;
    issue->header.utcTime = DateTime(true);
    issue->header.timeoutHint = 10000;
    issue->requestType = SecurityTokenRequestType::Issue;
    issue->securityMode = MessageSecurityMode::SignAndEncrypt;
    issue->requestedLifeTime = 600000;
    ASSERT_TRUE(client.transport->sendRequest(issue));
    const auto first = opened->next();
    ASSERT_TRUE(first) << server.output();
    // The secured GetEndpoints request below needs an open channel, so any other result ends the
    // test here.
    ASSERT_EQ((*first)->header.serviceResult, StatusCode::Good);

    auto request = std::make_shared<GetEndpointsRequest>(server.endpointUrl());
    request->header.requestId = 2;
    request->header.requestHandle = 2;
    request->header.utcTime = DateTime(true);
    request->header.timeoutHint = 10000;
    ASSERT_TRUE(client.transport->sendRequest(request));
    const auto response = endpoints->next();
    ASSERT_TRUE(response) << server.output();
    EXPECT_EQ((*response)->header.serviceResult, StatusCode::Good);
    // None counts once, and three secure policies with Sign and SignAndEncrypt count twice each: 1
    // + 3 * 2 = 7. More endpoints are accepted.
    EXPECT_GE((*response)->endpoints.size(), 7u);

    auto close = std::make_shared<CloseSecureChannelRequest>();
    close->header.requestId = 3;
    close->header.requestHandle = 3;
    close->header.utcTime = DateTime(true);
    ASSERT_TRUE(client.transport->sendRequest(close));
    ASSERT_TRUE(closed->next());
    // The close is complete only when the connection has gone down as well. The result Good tells
    // this wanted end from a lost connection.
    const auto end = client.waitForState(ConnectionState::Disconnected);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->result.code, StatusCode::Good);
}

} // namespace
