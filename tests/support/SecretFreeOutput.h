#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace quarvo::test {

// The plain secrets that the configuration tests use; none of them may ever be printed.
inline const std::vector<std::string>& plainSecrets()
{
    static const std::vector<std::string> secrets = {"plomek", "Sup3r-Secret-Pw", "token-0815-plain",
                                                     "default-from-environment"};
    return secrets;
}

// Captures standard output and error for the whole test and fails the test when a plain secret
// shows up in either. Tests that check printed lines take the output so far with takeStdout().
class SecretFreeOutput : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void TearDown() override
    {
        stop();
        std::string shown = allOutput;
        for (const std::string& secret : plainSecrets()) {
            bool printed = false;
            for (size_t at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at)) {
                shown.replace(at, secret.size(), "<secret>");
                printed = true;
            }
            EXPECT_FALSE(printed) << "a plain secret was printed";
        }
        // What the test printed, failure messages included, goes out after the check with the
        // secrets masked.
        std::cout << shown << std::flush;
    }

    // Standard output since the last call (or the start of the test).
    std::string takeStdout()
    {
        std::string out = ::testing::internal::GetCapturedStdout();
        allOutput += out + ::testing::internal::GetCapturedStderr();
        start();
        return out;
    }

    std::string takeStderr()
    {
        std::string err = ::testing::internal::GetCapturedStderr();
        allOutput += err + ::testing::internal::GetCapturedStdout();
        start();
        return err;
    }

private:
    void start()
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }

    void stop()
    {
        allOutput += ::testing::internal::GetCapturedStdout();
        allOutput += ::testing::internal::GetCapturedStderr();
    }

    std::string allOutput;
};

} // namespace quarvo::test
