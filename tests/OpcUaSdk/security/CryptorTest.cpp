#include <opcua/security/Cryptor.h>
#include <opcua/transport/Transport.h>
#include <opcua/types/DataBuffer.h>

#include "support/HexBytes.h"

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using quarvo::test::bufferFromHex;
using quarvo::test::hex;
using quarvo::test::toHex;

namespace {

class LimitedTransport : public Transport {
public:
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>&) override {
        ++handOffs;
        return true;
    }
    void checkTotalMessageSize(uint32_t) override {}
    uint32_t getMaxSendChunkCount() override { return 1; }
    int handOffs = 0;
};

// Message header, secure channel id, token id, then the sequence header (at 16) and a body.
const std::string chunk = "4D 53 47 43 00 00 00 00 01 00 00 00 02 00 00 00 05 00 00 00 07 00 00 00 AA BB";

}  // namespace

TEST(Cryptor, NonePolicyWritesTheMessageSizeAndNothingElse) {
    auto cryptor = std::make_shared<Cryptor>();
    auto buffer = bufferFromHex(chunk);
    buffer->setFlag('F');
    std::shared_ptr<SymmetricCryptoContext> noContext;
    cryptor->finalizeMessage(buffer, 16, RequestResponseTypeId::ReadRequest, noContext);
    EXPECT_EQ(toHex(*buffer), hex("4D 53 47 46 1A 00 00 00 01 00 00 00 02 00 00 00 05 00 00 00 07 00 00 00 AA BB"));
    EXPECT_EQ(buffer->getNumberOfChunks(), 1u);
    EXPECT_FALSE(buffer->getSendInProgress());
    EXPECT_TRUE(cryptor->generateClientNonceForCreateSessionRequest("").empty());
}

TEST(Cryptor, ChunkBeyondTheChunkLimitBecomesAnAbortChunk) {
    auto cryptor = std::make_shared<Cryptor>();
    auto transport = std::make_shared<LimitedTransport>();
    auto buffer = bufferFromHex(chunk);
    buffer->setTransport(transport);
    buffer->setFlag('C');
    std::shared_ptr<SymmetricCryptoContext> noContext;
    cryptor->finalizeMessage(buffer, 16, RequestResponseTypeId::ReadRequest, noContext);
    // Header and channel id stay; then the status BadEncodingLimitsExceeded and an empty reason.
    EXPECT_EQ(toHex(*buffer), hex("4D 53 47 41 14 00 00 00 01 00 00 00 00 00 08 80 FF FF FF FF"));
    EXPECT_EQ(transport->handOffs, 0) << "the appended bytes belong to this chunk";
}
