/*
 * Cuts the content of the first part out of a multipart body without copying it, so the returned
 * view is valid only as long as the caller's body. The first line supplies the boundary, the
 * header lines up to an empty line are counted but not interpreted, and the content runs to the
 * next occurrence of the boundary. Lines may end with or without a carriage return.
 */
#include "api/MultipartUpload.h"

namespace {

std::string_view withoutCarriageReturn(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

} // namespace

MultipartUpload::Result MultipartUpload::read(std::string_view body)
{
    if (body.size() > maximumSize) {
        return {Refusal::TooLarge, {}};
    }
    size_t position = 0;
    const auto nextLine = [&body, &position](std::string_view& line) {
        const size_t end = body.find('\n', position);
        if (end == std::string_view::npos) {
            return false;
        }
        line = body.substr(position, end - position);
        position = end + 1;
        return true;
    };
    std::string_view line;
    // The boundary line is "--" and at least one character of the boundary, with its line end.
    if (!nextLine(line) || line.size() <= 4) {
        return {Refusal::Malformed, {}};
    }
    const std::string_view boundary = withoutCarriageReturn(line);
    size_t headerLines = 0;
    while (true) {
        if (!nextLine(line)) {
            return {Refusal::Malformed, {}};
        }
        if (withoutCarriageReturn(line).empty()) {
            break;
        }
        ++headerLines;
    }
    // A browser always names the field in a Content-Disposition header.
    if (headerLines == 0) {
        return {Refusal::Malformed, {}};
    }
    std::string_view content = body.substr(position);
    const size_t closing = content.find(boundary);
    if (closing != std::string_view::npos) {
        content = content.substr(0, closing);
        // The line break before the boundary is not content. Only one is removed, so "abc\r\n\r\n"
        // keeps its first line break.
        if (content.ends_with("\r\n")) {
            content.remove_suffix(2);
        } else if (content.ends_with('\n')) {
            content.remove_suffix(1);
        }
    }
    if (content.empty()) {
        return {Refusal::Empty, {}};
    }
    return {std::nullopt, content};
}
