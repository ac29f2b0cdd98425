#pragma once

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdint>
#include <optional>
#include <string>

// The list envelope {"d": {"__count": n, "results": [...]}} of the REST entity API with its
// paging: records are offered in the order of their source with a running index; those below
// `skip` are passed over, the others appended until `top` of them were (0: no limit).
class ListEnvelope {
public:
    ListEnvelope(uint64_t top, uint64_t skip);
    ListEnvelope(const ListEnvelope&) = delete;
    ListEnvelope& operator=(const ListEnvelope&) = delete;

    // Offers the next record: true when it is to be rendered and appended.
    bool take();
    // True once the page is full: the caller stops visiting.
    bool full() const;
    // The allocator for the entities appended.
    rapidjson::Document::AllocatorType& allocator();
    void append(rapidjson::Value&& entity);
    uint64_t appended() const;
    // The reply text; "__count" is `count`, or the number of appended records.
    std::string text(std::optional<uint64_t> count = std::nullopt);

private:
    rapidjson::Document document;
    rapidjson::Value results{rapidjson::kArrayType};
    uint64_t top;
    uint64_t skip;
    uint64_t index = 0;
    uint64_t count = 0;
};

// The list envelope written entry by entry onto the end of `out`: the text ListEnvelope gives for
// the same entries, without a document of the whole list held at any time.
class ListEnvelopeWriter {
public:
    ListEnvelopeWriter(std::string& out, uint64_t count);
    ListEnvelopeWriter(const ListEnvelopeWriter&) = delete;
    ListEnvelopeWriter& operator=(const ListEnvelopeWriter&) = delete;

    void append(const rapidjson::Value& entity);
    // Closes the list; nothing is appended afterwards.
    void finish();
    // What follows is written onto the end of `next` instead.
    void writeTo(std::string& next) { out = &next; }

private:
    // Moves what the writer has produced so far onto `out`.
    void flush();

    std::string* out;
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer{buffer};
};

// The value envelope {"value": value}.
std::string valueEnvelope(rapidjson::Value&& value, rapidjson::Document::AllocatorType& allocator);
