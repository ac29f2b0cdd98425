#pragma once

#include <string>

// The rest of a reply body, made while the reply is written: the session writes what it has and
// then asks for the next piece, so that a long body is never held whole.
class ReplyStream {
public:
    enum class Step {
        // More pieces follow.
        More,
        // The piece ends the body.
        Last,
        // The body cannot be completed: the connection ends without completing it.
        Failed
    };

    ReplyStream() = default;
    ReplyStream(const ReplyStream&) = delete;
    ReplyStream& operator=(const ReplyStream&) = delete;
    virtual ~ReplyStream() = default;

    // Appends the next piece of the body onto `piece`.
    virtual Step next(std::string& piece) = 0;
};
