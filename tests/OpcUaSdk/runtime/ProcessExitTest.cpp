// What the library's shared I/O threads may still do while the process exits.

#include <opcua/runtime/Sdk.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <botan/secmem.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

// A handler of a shared I/O thread that is still running when main() returns may release key
// material (an RNG or a key held by a transport's cryptor); Botan's pool of locked memory has to
// outlive the threads, which are stopped when the library's runtime is released at exit.
TEST(ProcessExitTest, HandlerReleasingKeyMaterialDuringExitDoesNotCrash)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto service = TEV::OpcUa::Utils::claimIoService();
            // Key material first allocated after the runtime was made, as a connection does.
            auto secret = std::make_shared<Botan::secure_vector<uint8_t>>(64, uint8_t{0x5a});
            std::promise<void> started;
            boost::asio::post(*service, [secret = std::move(secret), &started]() mutable {
                started.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                secret.reset();
            });
            started.get_future().wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
