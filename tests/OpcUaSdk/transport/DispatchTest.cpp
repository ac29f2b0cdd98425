/*
 * Checks how the transport hands a response to the callback installed for its type, and when it
 * drops it instead. The tests enter at three depths: dispatchResponse with a ready object,
 * dispatchServiceFault with the request id of the sequence header, and decodeAndDispatch with raw
 * bytes that are decoded first. Delivery needs a callback for the type and a parent watch that is
 * still alive, so tests that expect a delivery keep the watch in a local variable until their end.
 * Recorder counts the calls, and LogCapture shows what a drop leaves in the log.
 */
#include <opcua/messages/BinaryCodec.h>
#include <opcua/security/Cryptor.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/transport/TcpTransport.h>

#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/TcpTransportTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace TEV::OpcUa;

namespace {

using quarvo::test::makeTransport;

// Counts deliveries and keeps the last request id. The callback captures this, so a Recorder has
// to outlive the dispatch calls, and a copy would share the callback and still count into the
// original.
template <typename Response>
struct Recorder {
    int calls = 0;
    uint32_t lastRequestId = 0;
    std::shared_ptr<ResponseCallback<Response>> callback =
        std::make_shared<ResponseCallback<Response>>([this](std::shared_ptr<Response>& response) {
            ++calls;
            lastRequestId = response->header.requestId;
            return true;
        });
};

// An empty fixture that only carries the response type; the state of a test lives in its body, so
// no run sees the callbacks of another.
template <typename Response>
class Dispatch : public ::testing::Test {};

// Turns each entry of the response list into a comma and a type name. The leading comma needs an
// element before it, which is why OpenSecureChannelResponse is written out first.
#define TEV_TEST_RESPONSE_TYPE(Response) , Response
using AllResponses = ::testing::Types<OpenSecureChannelResponse TEV_OPCUA_TRANSPORT_RESPONSES(TEV_TEST_RESPONSE_TYPE)>;
#undef TEV_TEST_RESPONSE_TYPE
// Instantiates the typed tests once per type, so a response type added to the transport's list is
// tested without a change here.
TYPED_TEST_SUITE(Dispatch, AllResponses);

} // namespace

// Every response type, also those the client connection installs no callback for today, reaches
// the callback installed for it and no other.
TYPED_TEST(Dispatch, DeliversToTheSlotOfItsType)
{
    auto transport = makeTransport();
    // The watch stands for the owner of the transport. It has to live past the dispatch, since a
    // response is dropped once the watch is gone.
    auto watch = std::make_shared<LifeTimeWatch>();
    TcpTransportTestAccess::setParentWatch(*transport, watch);
    Recorder<TypeParam> recorder;
    transport->setCallback(recorder.callback);
    Recorder<ReadResponse> other;
    // For ReadResponse itself the second callback would go into the slot under test and displace
    // the recorder's, so it is left out and other.calls stays 0.
    if constexpr (!std::is_same_v<TypeParam, ReadResponse>) {
        transport->setCallback(other.callback);
    }

    auto response = std::make_shared<TypeParam>();
    response->header.requestId = 77;
    transport->dispatchResponse(response);

    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.lastRequestId, 77u);
    EXPECT_EQ(other.calls, 0);
}

// All four slots are filled and the watch is alive, so the flag alone explains why the read and
// close responses do not arrive.
TEST(DispatchRules, ShutdownFlagDropsAllButOpenSecureChannelAndFindServers)
{
    auto transport = makeTransport();
    auto watch = std::make_shared<LifeTimeWatch>();
    TcpTransportTestAccess::setParentWatch(*transport, watch);
    Recorder<OpenSecureChannelResponse> open;
    Recorder<FindServersResponse> find;
    Recorder<ReadResponse> read;
    Recorder<CloseSecureChannelResponse> close;
    transport->setCallback(open.callback);
    transport->setCallback(find.callback);
    transport->setCallback(read.callback);
    transport->setCallback(close.callback);
    transport->setShutdownFlag(true);

    auto openResponse = std::make_shared<OpenSecureChannelResponse>();
    auto findResponse = std::make_shared<FindServersResponse>();
    auto readResponse = std::make_shared<ReadResponse>();
    auto closeResponse = std::make_shared<CloseSecureChannelResponse>();
    transport->dispatchResponse(openResponse);
    transport->dispatchResponse(findResponse);
    transport->dispatchResponse(readResponse);
    transport->dispatchResponse(closeResponse);

    EXPECT_EQ(open.calls, 1);
    EXPECT_EQ(find.calls, 1);
    EXPECT_EQ(read.calls, 0);
    EXPECT_EQ(close.calls, 0);
}

// Here the callback is installed but the watch has expired, which must stop the delivery and leave
// a debug line.
TEST(DispatchRules, GoneConnectionWatchDropsWithDebugLine)
{
    quarvo::test::LogCapture log;
    auto transport = makeTransport();
    Recorder<ReadResponse> read;
    transport->setCallback(read.callback);
    {
        // The only reference the test holds ends with this block, so the watch is gone before the
        // dispatch below. This works only as long as the transport does not keep the watch alive
        // itself.
        auto watch = std::make_shared<LifeTimeWatch>();
        TcpTransportTestAccess::setParentWatch(*transport, watch);
    }
    auto response = std::make_shared<ReadResponse>();
    transport->dispatchResponse(response);

    EXPECT_EQ(read.calls, 0);
    const auto lines = log.texts(spdlog::level::debug);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        // rfind with position 0 tests for a prefix; what follows "at " is not compared.
        return line.rfind("Read response ignored, Transport is not active anymore, at ", 0) == 0;
    }));
}

// Covers two kinds of empty slot: one holding a function without a target, for ReadResponse, and
// one never filled, for OpenSecureChannelResponse. Only the latter is reported as an error.
TEST(DispatchRules, EmptySlotsDropSilentlyExceptOpenSecureChannel)
{
    quarvo::test::LogCapture log;
    auto transport = makeTransport();
    auto watch = std::make_shared<LifeTimeWatch>();
    TcpTransportTestAccess::setParentWatch(*transport, watch);
    // A slot holding a function without a target counts as empty instead of throwing.
    auto noTarget = std::make_shared<ResponseCallback<ReadResponse>>();
    transport->setCallback(noTarget);

    auto read = std::make_shared<ReadResponse>();
    EXPECT_NO_THROW(transport->dispatchResponse(read));
    // Checked before the second dispatch, so the one error found later must come from the
    // OpenSecureChannel response.
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());

    auto open = std::make_shared<OpenSecureChannelResponse>();
    open->header.requestId = 3;
    open->header.requestHandle = 9;
    transport->dispatchResponse(open);
    const auto errors = log.texts(spdlog::level::err);
    // Stops the test on an empty list, as the next check reads errors[0].
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("receiving OpenSecureChannel response with id = 3 and handle = 9 (no callback function "
                             "is defined)."),
              std::string::npos);
}

// The id of the last request sent, 12, marks the channel close. A fault carrying it is dropped,
// while one with 13 is delivered and its own id 99 is overwritten with 13.
TEST(DispatchRules, ServiceFaultTakesSequenceHeaderIdAndSkipsAnswerToChannelClose)
{
    auto transport = makeTransport();
    auto watch = std::make_shared<LifeTimeWatch>();
    TcpTransportTestAccess::setParentWatch(*transport, watch);
    Recorder<ServiceFaultResponse> faults;
    transport->setCallback(faults.callback);
    TcpTransportTestAccess::setLastSentRequestId(*transport, 12);

    auto answerToClose = std::make_shared<ServiceFaultResponse>();
    transport->dispatchServiceFault(answerToClose, 12);
    EXPECT_EQ(faults.calls, 0);

    auto fault = std::make_shared<ServiceFaultResponse>();
    fault->header.requestId = 99; // what the body said; the sequence header wins
    transport->dispatchServiceFault(fault, 13);
    EXPECT_EQ(faults.calls, 1);
    EXPECT_EQ(faults.lastRequestId, 13u);
}

namespace {

// A response header as node-opcua writes it (time stamp, handle 0x37, Good, no diagnostics, no
// strings, no additional header), followed by the body of each response type.
const std::string headerHex = "e034b058283dda01"
                              "37000000"
                              "00000000"
                              "00"
                              "00000000"
                              "000000";

// Joins the common header and the given body, feeds the bytes through decodeAndDispatch as request
// 17 and checks that exactly one response arrives. A body that does not fit the type shows up as a
// false result or a missing call.
template <typename Response>
void expectDecodedAndDelivered(RequestResponseTypeId typeId, const std::string& bodyHex)
{
    SCOPED_TRACE(Utils::getName(typeId));
    auto transport = makeTransport();
    auto watch = std::make_shared<LifeTimeWatch>();
    TcpTransportTestAccess::setParentWatch(*transport, watch);
    Recorder<Response> recorder;
    std::shared_ptr<TEV::OpcUa::ResponseHeader> seen;
    // Installed in place of the recorder's own callback because the whole header is needed; the
    // recorder serves only as the counter. The captured locals are valid because the dispatch
    // happens before this function returns.
    auto callback = std::make_shared<ResponseCallback<Response>>([&](std::shared_ptr<Response>& response) {
        ++recorder.calls;
        seen = std::make_shared<TEV::OpcUa::ResponseHeader>(response->header);
        return true;
    });
    transport->setCallback(callback);

    const auto bytes = quarvo::test::fromHex(headerHex + bodyHex);
    auto message = std::make_shared<DataBuffer>();
    message->sputn(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_TRUE(transport->decodeAndDispatch(typeId, message, 17));
    // Must end the function on failure: without a call, seen is still null and the checks below
    // would dereference it.
    ASSERT_EQ(recorder.calls, 1);
    // The request id comes from the argument 17, as the encoded header holds none, while the
    // handle 0x37 is read from the bytes 37000000, lowest byte first.
    EXPECT_EQ(seen->requestId, 17u);
    EXPECT_EQ(seen->requestHandle, 0x37u);
    EXPECT_EQ(seen->serviceResult, StatusCode::Good);
}

} // namespace

// The responses the client connection does not use today are decoded and delivered too, so that
// a caller who installs a callback for them gets an answer instead of a request time-out.
TEST(DispatchDecoded, ResponsesOfEveryServiceReachTheirCallback)
{
    // Two array lengths of -1, which the OPC UA binary encoding uses for a null array.
    // SetTriggeringResponse has four arrays and takes the string twice; ModifySubscriptionResponse
    // has three numbers instead, 8 + 4 + 4 = 16 zero bytes.
    const std::string noArrays = "ffffffffffffffff";
    expectDecodedAndDelivered<ReadResponse>(RequestResponseTypeId::ReadResponse, noArrays);
    expectDecodedAndDelivered<HistoryUpdateResponse>(RequestResponseTypeId::HistoryUpdateResponse, noArrays);
    expectDecodedAndDelivered<ModifySubscriptionResponse>(RequestResponseTypeId::ModifySubscriptionResponse,
                                                          "00000000000000000000000000000000");
    expectDecodedAndDelivered<TransferSubscriptionsResponse>(RequestResponseTypeId::TransferSubscriptionsResponse,
                                                             noArrays);
    expectDecodedAndDelivered<SetPublishingModeResponse>(RequestResponseTypeId::SetPublishingModeResponse, noArrays);
    expectDecodedAndDelivered<ModifyMonitoredItemsResponse>(RequestResponseTypeId::ModifyMonitoredItemsResponse,
                                                            noArrays);
    expectDecodedAndDelivered<SetTriggeringResponse>(RequestResponseTypeId::SetTriggeringResponse, noArrays + noArrays);
    expectDecodedAndDelivered<SetMonitoringModeResponse>(RequestResponseTypeId::SetMonitoringModeResponse, noArrays);
}

// A request id has no response slot, so the result is false. Neither a watch nor a callback is
// needed, and the message can stay empty.
TEST(DispatchDecoded, TypeWithoutResponseSlotIsOnlyLogged)
{
    auto transport = makeTransport();
    auto message = std::make_shared<DataBuffer>();
    EXPECT_FALSE(transport->decodeAndDispatch(RequestResponseTypeId::ReadRequest, message, 1));
}
