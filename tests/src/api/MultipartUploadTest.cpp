// The one file of a browser's multipart form: where the headers end and the file stops.

#include "api/MultipartUpload.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Refusal = MultipartUpload::Refusal;

TEST(MultipartUploadTest, FileContentBetweenHeadersAndClosingBoundary)
{
    // The content is compared for refused bodies too, so a refusal must come with empty content.
    struct Case {
        std::string name;
        std::string body;
        std::optional<Refusal> refusal;
        std::string content;
    };
    // Ends after one complete header line, so a row that appends just "\r\n" closes the headers,
    // and what follows is the file.
    const std::string open = "--XyZ12\r\nContent-Disposition: form-data; name=\"f\"\r\n";
    // Only the line end directly before the closing boundary is cut off; without that boundary
    // "rest\r\n" stays whole. The boundary length counts all bytes before the line feed: "--ab\n"
    // has 4 and is refused, "--ab\r\n" has 5 with its carriage return and passes. The binary row
    // gives its length of 4 because a plain literal would end at the zero byte. The opening text
    // has 51 bytes, so 51 + 2 + 16331 reaches the limit of 16384 exactly, and one more is too
    // large.
    const std::vector<Case> cases = {
        {"two header lines", open + "Content-Type: a/b\r\n\r\nline 1\r\nline 2\r\n--XyZ12--\r\n", std::nullopt,
         "line 1\r\nline 2"},
        // The file's first line is not taken for a header.
        {"one header line", open + "\r\nline 1\r\nline 2\r\n--XyZ12--\r\n", std::nullopt, "line 1\r\nline 2"},
        {"line ends of the file kept", open + "\r\n\r\nbody\r\n\r\n\r\n--XyZ12--", std::nullopt, "\r\nbody\r\n\r\n"},
        {"line feeds alone", "--XyZ12\nA: b\n\ncontent\n--XyZ12--\n", std::nullopt, "content"},
        {"no closing boundary", open + "\r\nrest\r\n", std::nullopt, "rest\r\n"},
        {"binary bytes", open + "\r\n" + std::string("\0\x01\r\x02", 4) + "\r\n--XyZ12--", std::nullopt,
         std::string("\0\x01\r\x02", 4)},
        {"empty file", open + "\r\n\r\n--XyZ12--\r\n", Refusal::Empty, ""},
        {"nothing after the headers", open + "\r\n", Refusal::Empty, ""},
        {"no headers", "--XyZ12\r\n\r\ncontent\r\n--XyZ12--", Refusal::Malformed, ""},
        {"headers never end", open + "Content-Type: a/b\r\ncontent", Refusal::Malformed, ""},
        {"boundary of 4 characters", "--ab\nA: b\r\n\r\ncontent", Refusal::Malformed, ""},
        {"boundary of 5 characters", "--ab\r\nA: b\r\n\r\ncontent\r\n--ab--", std::nullopt, "content"},
        {"no line at all", "--XyZ12", Refusal::Malformed, ""},
        {"empty body", "", Refusal::Malformed, ""},
        {"largest body", open + "\r\n" + std::string(16384 - open.size() - 2, 'a'), std::nullopt,
         std::string(16384 - open.size() - 2, 'a')},
        {"one byte more", open + "\r\n" + std::string(16385 - open.size() - 2, 'a'), Refusal::TooLarge, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto result = MultipartUpload::read(testCase.body);
        EXPECT_EQ(result.refusal, testCase.refusal);
        EXPECT_EQ(std::string(result.content), testCase.content);
    }
}

} // namespace
