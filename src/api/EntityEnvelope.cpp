/*
 * Renders entity lists and single values as the JSON envelopes of the REST API. A list is either
 * collected in a document and turned into text at the end, with paging decided record by record,
 * or streamed entry by entry into a string.
 */
#include "api/EntityEnvelope.h"

#include "core/Helper.h"

ListEnvelope::ListEnvelope(uint64_t top, uint64_t skip) : top(top), skip(skip) {}

bool ListEnvelope::take()
{
    if (full()) {
        return false;
    }
    // The index grows for skipped records too: with skip 2, indexes 0 and 1 are passed over and 2
    // is the first one taken.
    return index++ >= skip;
}

bool ListEnvelope::full() const { return top != 0 && count >= top; }

rapidjson::Document::AllocatorType& ListEnvelope::allocator() { return document.GetAllocator(); }

void ListEnvelope::append(rapidjson::Value&& entity)
{
    results.PushBack(entity, document.GetAllocator());
    ++count;
}

uint64_t ListEnvelope::appended() const { return count; }

std::string ListEnvelope::text(std::optional<uint64_t> total)
{
    auto& allocator = document.GetAllocator();
    rapidjson::Value data(rapidjson::kObjectType);
    data.AddMember("__count", rapidjson::Value(total.value_or(count)), allocator);
    // AddMember moves the list out and leaves `results` null, so the text can be made only once,
    // after the last append.
    data.AddMember("results", results, allocator);
    document.SetObject();
    document.AddMember("d", data, allocator);
    return TEV::kzl::Helper::jsonToString(document);
}

ListEnvelopeWriter::ListEnvelopeWriter(std::string& out, uint64_t count) : out(&out)
{
    writer.StartObject();
    writer.Key("d");
    writer.StartObject();
    writer.Key("__count");
    writer.Uint64(count);
    writer.Key("results");
    writer.StartArray();
    flush();
}

void ListEnvelopeWriter::append(const rapidjson::Value& entity)
{
    entity.Accept(writer);
    flush();
}

void ListEnvelopeWriter::finish()
{
    writer.EndArray();
    writer.EndObject();
    writer.EndObject();
    flush();
}

void ListEnvelopeWriter::flush()
{
    out->append(buffer.GetString(), buffer.GetSize());
    // Emptied so that the next flush does not repeat text; the writer keeps its nesting level.
    buffer.Clear();
}

std::string valueEnvelope(rapidjson::Value&& value, rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value envelope(rapidjson::kObjectType);
    envelope.AddMember("value", value, allocator);
    return TEV::kzl::Helper::jsonToString(envelope);
}
