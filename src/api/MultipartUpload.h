#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The one file of a browser's multipart form, as the upload entity sets receive it:
//
//   --<boundary> CRLF
//   header lines (Content-Disposition, Content-Type, ...) CRLF
//   CRLF
//   the file's bytes
//   CRLF --<boundary>-- CRLF
//
// The headers end at the first empty line, however many there are. The line end before the
// closing boundary belongs to the boundary, not to the file. A body without a closing boundary
// gives everything after the headers. Line feeds alone are taken as line ends too.
class MultipartUpload {
public:
    // Larger bodies are refused before anything is read.
    static constexpr size_t maximumSize = 16384;

    enum class Refusal {
        // More than maximumSize bytes.
        TooLarge,
        // No boundary line of more than 4 characters, no header line, or no empty line after the
        // headers.
        Malformed,
        // The file is empty.
        Empty,
    };

    struct Result {
        std::optional<Refusal> refusal;
        // Points into the body; empty when refused.
        std::string_view content;
    };

    static Result read(std::string_view body);
};
