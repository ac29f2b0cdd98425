// GET "loggingNodes": the logged variables of a collector configuration's servers with their
// settings, the names the back end gives them and, while collection runs, their last values; or,
// with the filter "keys", only the last values of listed variables with the collection's
// statistics and server statuses.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "backends/TimeSeriesDb.h"
#include "collection/OpcUaManager.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/LoggingVariableFilter.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"
#include "http/ReplyStream.h"

#include <opcua/runtime/TextUtils.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <memory>
#include <optional>

using TEV::kzl::Helper;
using TEV::OpcUa::StatusCode;

namespace {

using Allocator = rapidjson::Document::AllocatorType;

// ---- Filter and order texts ----

// The pieces of a filter or order text: outside quotes and quoted texts with their quotes (a
// quote inside a quoted text is written twice), alternating, starting outside.
std::vector<std::string> quotedPieces(const std::string& query)
{
    // Even indexes hold text outside quotes and odd ones quoted text, which the functions below
    // rely on when they step by two. For example, name eq 'O''Neil' and active gives "name eq ",
    // "'O''Neil'" and " and active".
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (size_t index = 0; index < query.size(); ++index) {
        const char character = query[index];
        if (!quoted && character == '\'') {
            pieces.emplace_back(1, character);
            quoted = true;
        } else if (quoted && character == '\'') {
            // A doubled quote is kept as two characters and does not end the text, so joining the
            // pieces gives back the query unchanged. The extra increment steps over the second
            // quote, which would otherwise be read as the closing one.
            if (index + 1 < query.size() && query[index + 1] == '\'') {
                pieces.back() += "''";
                ++index;
            } else {
                pieces.back() += character;
                // The piece after a closing quote is started even when nothing follows, and may
                // stay empty; this keeps the alternation when two quoted texts stand side by side.
                // A text whose quote is never closed ends with a quoted piece.
                pieces.emplace_back();
                quoted = false;
            }
        } else {
            pieces.back() += character;
        }
    }
    return pieces;
}

bool occursOutsideQuotes(const std::vector<std::string>& pieces, std::string_view word)
{
    // Only the even pieces are searched, as a plain substring, so a display name compared with
    // 'value' in quotes does not count as naming the member.
    for (size_t index = 0; index < pieces.size(); index += 2) {
        if (pieces[index].find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool isWordCharacter(char character)
{
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(character)) != 0 || character == '_';
}

// Replaces `from` by `to` where it stands as words of its own outside quoted texts.
void replaceOutsideQuotes(std::vector<std::string>& pieces, std::string_view from, std::string_view to)
{
    for (size_t index = 0; index < pieces.size(); index += 2) {
        std::string& piece = pieces[index];
        size_t position = 0;
        while ((position = piece.find(from, position)) != std::string::npos) {
            const size_t end = position + from.size();
            // Both neighbours must be no word characters, or the edges of the piece. So "server_id
            // eq 0" is replaced when a blank or a bracket follows, but left alone in "server_id eq
            // 05".
            const bool startsWord = position == 0 || !isWordCharacter(piece[position - 1]);
            const bool endsWord = end == piece.size() || !isWordCharacter(piece[end]);
            if (startsWord && endsWord) {
                piece.replace(position, from.size(), to);
                // The search goes on behind the inserted text, so a replacement that contained the
                // searched words could not be replaced again without end.
                position += to.size();
            } else {
                position = end;
            }
        }
    }
}

std::string joined(const std::vector<std::string>& pieces)
{
    std::string result;
    for (const auto& piece : pieces) {
        result += piece;
    }
    return result;
}

// The filter and order the list reads with. "timestamp" and "value" name members of the reply,
// not columns: a text naming them is dropped. Server id 0 stands for every server.
void rewriteQuery(std::string& filter, std::string& order)
{
    auto filterPieces = quotedPieces(filter);
    const auto orderPieces = quotedPieces(order);
    for (const char* member : {"timestamp", "value"}) {
        if (occursOutsideQuotes(filterPieces, member)) {
            // The whole filter goes, not just the condition with the member. One empty piece
            // remains, so the list still starts with text outside quotes and the replacements
            // below find nothing to change.
            filterPieces = {std::string()};
        }
        if (occursOutsideQuotes(orderPieces, member)) {
            order.clear();
        }
    }
    // "NaN" is what a client sends for no server: it counts as 0 before 0 is read as every server.
    replaceOutsideQuotes(filterPieces, "NaN", "0");
    // With both steps "server_id eq NaN" becomes "server_id eq 0" and then "server_id ne 0", while
    // "server_id eq 7" passes through both unchanged.
    replaceOutsideQuotes(filterPieces, "server_id eq 0", "server_id ne 0");
    filter = joined(filterPieces);
}

// ---- Values ----

const char* statusIcon(StatusCode code)
{
    // Just the plain Good code gets the first icon; other codes that count as good, and
    // BadInvalidState, fall through to the warning. The results are string literals, which lets
    // callers put them into the JSON by reference without a copy.
    if (code == StatusCode::Good) {
        return "pic/okCyrcle.svg";
    }
    return TEV::OpcUa::Utils::isGood(code) || code == StatusCode::BadInvalidState ? "pic/warning.svg"
                                                                                  : "pic/errorCyrcle.svg";
}

const char* serverIcon(const ServerStatus& status)
{
    // Tested before the connection state, so an inactive server is blue whatever state it last
    // reported.
    if (!status.isActive) {
        return "pic/serverBlue.png";
    }
    return status.state == TEV::OpcUa::ConnectionState::Connected ? "pic/serverGreen.png" : "pic/serverRed.png";
}

// The value a reply shows: the one this session wrote, until the cache holds a newer one.
const TEV::OpcUa::Variant& shownValue(const VariableValueAndDeadband& entry, uint32_t variableId,
                                      const std::pair<uint32_t, TEV::OpcUa::DataValue>& written)
{
    // The written value wins if it is newer than either cached timestamp, so the cache takes over
    // only when both of its times have caught up. Written at 100 with a cached server time of 120
    // and source time of 90, the written value is still shown, as 100 > 90. The result refers into
    // one of the arguments, so both must outlive its use.
    if (written.first == variableId && (written.second.serverTimestamp.value > entry.dataValue.serverTimestamp.value ||
                                        written.second.serverTimestamp.value > entry.dataValue.sourceTimestamp.value)) {
        return written.second.value;
    }
    return entry.dataValue.value;
}

std::string statusText(StatusCode code) { return TEV::OpcUa::StatusCodeUtil::toNameString(code, true); }

std::string withDeadbandSpelled(std::string filters)
{
    constexpr std::string_view misspelt = "deadbane_value";
    size_t position = 0;
    // The position is not moved past a replacement; the loop still ends, because the corrected
    // word does not contain the misspelt one.
    while ((position = filters.find(misspelt, position)) != std::string::npos) {
        filters.replace(position, misspelt.size(), "deadband_value");
    }
    return filters;
}

// A signed 32-bit number from the text's leading characters (blanks and a sign allowed).
std::optional<int32_t> leadingInt32(const std::string& text)
{
    // std::from_chars skips no blanks and takes no plus sign, so both are stepped over here; it
    // reads a minus sign itself.
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])) != 0) {
        ++start;
    }
    if (start < text.size() && text[start] == '+') {
        ++start;
    }
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    // Text without leading digits and numbers beyond 32 bits both give no value. Whatever follows
    // the digits is ignored: "12.abc" gives 12.
    if (error != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// What the rows of one listing share, gathered once by listVariables and kept for the later
// batches. The exception is backEnd, which readBatch sets at the start of a batch and drops at its
// end.
struct ListContext {
    std::map<uint32_t, Server> servers;
    std::map<unsigned int, VariableGroup> groups;
    std::shared_ptr<TimeSeriesDb> backEnd;
    std::string backEndType;
    std::string baseUrl;
    std::pair<uint32_t, TEV::OpcUa::DataValue> written;
};

// Renders one variable as a JSON object whose memory comes from the given allocator, so the result
// must be used before that allocator is cleared. A null entry means that no collection is running:
// the status and value members are then left out altogether.
rapidjson::Value listEntry(const LoggingVariable& variable, const ListContext& context,
                           const VariableValueAndDeadband* entry, Allocator& allocator)
{
    rapidjson::Value item(rapidjson::kObjectType);
    const std::string url = context.baseUrl + "(" + std::to_string(variable.id) + ")";
    rapidjson::Value metadata(rapidjson::kObjectType);
    metadata.AddMember("id", Helper::jsonText(url, allocator), allocator);
    metadata.AddMember("uri", Helper::jsonText(url, allocator), allocator);
    metadata.AddMember("type", "loggingNodes", allocator);
    item.AddMember("__metadata", metadata, allocator);
    item.AddMember("id", variable.id, allocator);
    item.AddMember("server_id", variable.serverId, allocator);
    item.AddMember("display_name", Helper::jsonText(variable.displayName, allocator), allocator);
    item.AddMember("opc_node_id", Helper::jsonText(variable.opcNodeId, allocator), allocator);
    item.AddMember("publishing_interval", variable.publishingInterval, allocator);
    item.AddMember("sampling_interval", variable.samplingInterval, allocator);
    item.AddMember("discard_oldest", variable.discardOldest, allocator);
    item.AddMember("queue_size", static_cast<unsigned>(variable.queueSize), allocator);
    item.AddMember("data_change_trigger", static_cast<int>(variable.dataCollectionType), allocator);
    item.AddMember("deadband_type", static_cast<int>(variable.deadbandType), allocator);
    item.AddMember("deadband_value", static_cast<double>(variable.deadbandValue), allocator);
    item.AddMember("eu_range", variable.euRange, allocator);
    item.AddMember("active", variable.active, allocator);
    item.AddMember("historizing", variable.historizing, allocator);
    item.AddMember("readfrom", static_cast<unsigned>(variable.readFrom), allocator);
    item.AddMember("readtype", static_cast<unsigned>(variable.readType), allocator);
    item.AddMember("group_id", variable.groupId, allocator);
    const auto group = context.groups.find(variable.groupId);
    // Topic, tag and partition depend on the back end's naming and need the variable's group, so a
    // variable with an unknown group goes without them. The at() call throws for an unknown
    // server; the server ids handed to the database come from the same servers as this map.
    if (context.backEnd && group != context.groups.end()) {
        const Server& server = context.servers.at(variable.serverId);
        const std::string topic = context.backEnd->getTopicName(server, group->second, variable, true);
        item.AddMember("topic", Helper::jsonText(topic, allocator), allocator);
        if (context.backEndType != "MQTT") {
            const std::string tag = context.backEnd->getKey(server, group->second, variable, true);
            item.AddMember("tag", Helper::jsonText(tag, allocator), allocator);
        }
        if (context.backEndType == "Kafka" || context.backEndType == "Confluent") {
            item.AddMember("partition", variable.partition, allocator);
        }
    }
    item.AddMember("variableTag", Helper::jsonText(variable.tag, allocator), allocator);
    item.AddMember("browse_name", Helper::jsonText(variable.browseName, allocator), allocator);
    item.AddMember("browse_path", Helper::jsonText(variable.browsePath, allocator), allocator);
    // Declared outside the block because the member filters further down are derived from it as
    // well.
    std::shared_ptr<TEV::OpcUa::ExpandedComplexValue> expanded;
    if (entry != nullptr) {
        const StatusCode code = entry->dataValue.statusCode;
        item.AddMember("status", rapidjson::StringRef(statusIcon(code)), allocator);
        item.AddMember("status_string", Helper::jsonText(statusText(code), allocator), allocator);
        // Only the value can come from the session's own write; the status and the timestamp are
        // those of the cache entry.
        const TEV::OpcUa::Variant& value = shownValue(*entry, variable.id, context.written);
        expanded = value.expand(entry->nsManager);
        // Either expanded_value or value carries the content and the other is an empty string, so
        // a client finds both members in each row that has an entry.
        if (expanded) {
            item.AddMember("expanded_value", Helper::jsonText(value.toJson(entry->nsManager, 0), allocator), allocator);
            item.AddMember("value", "", allocator);
        } else {
            item.AddMember("expanded_value", "", allocator);
            item.AddMember("value", Helper::jsonText(value.toString(256), allocator), allocator);
        }
        item.AddMember("is_complex_type", entry->dataValue.value.isExtensionObject(), allocator);
        if (entry->dataValue.sourceTimestamp.isSet()) {
            item.AddMember("timestamp", entry->dataValue.sourceTimestamp.toMillisecondsSinceUnixEpoch(), allocator);
        }
    }
    std::string memberFilters = variable.memberFilters;
    // Stored member filters take precedence. Without them a configuration is composed from the
    // members of the current value, which is possible only when there was an entry and its value
    // could be expanded.
    if (memberFilters.empty() && expanded) {
        memberFilters = Helper::composeJsonConfigForMembers(expanded);
    }
    item.AddMember("member_filters", Helper::jsonText(withDeadbandSpelled(memberFilters), allocator), allocator);
    item.AddMember("store_expanded_values", variable.storeExpandedValues, allocator);
    return item;
}

// A list of logged variables read and rendered a batch of rows at a time, so that neither the
// rows nor their entries are ever all held: the first batch makes the start of the reply, the
// others are made while it is written. The cache entries of a batch are copied under the
// collection's lock, which every collected value takes, after the database's lock is released,
// and rendered after that.
class LoggingNodesListing final : public ReplyStream {
public:
    static constexpr uint64_t batchSize = 5000;

    // Reads and renders the next batch onto `out`: 200, or the status of a failure with its
    // error body in `out`.
    unsigned readBatch(std::string& out)
    {
        auto app = TEV::kzl::namedLogger("app");
        // Clears what was already put into the piece, so that the error body does not follow half
        // a list.
        const auto readFailure = [&out](const std::runtime_error& error) {
            out.clear();
            return Helper::odataErrorMessage(
                fmt::format("Failed to read data from configuration database, error: [{}]", error.what()), 500, out);
        };
        // The managers are held by shared pointers for this one batch only, and are free to go
        // away between batches.
        const auto database = configDb.lock();
        const auto values = collection.lock();
        context.backEnd = backEnd.lock();
        // A collection or back end that was absent from the start is no failure; only one that was
        // there when the list began and has since gone ends it. The database is needed in either
        // case.
        if (!database || (withValues && !values) || (withBackEnd && !context.backEnd)) {
            out.clear();
            return Helper::odataErrorMessage("The program stopped while the list was read", 500, out);
        }
        // No remaining count means no limit, so a full batch is asked for. With a top of 12000 the
        // batches are 5000, 5000 and 2000 rows.
        const uint64_t wanted = remaining == 0 ? batchSize : std::min(remaining, batchSize);
        batch.clear();
        uint64_t total = 0;
        bool variablesRead = true;
        // Without the right to read, the batch stays empty and the total 0, which makes the reply
        // a complete, empty list instead of an error.
        if (canRead) {
            try {
                // The total is asked for in the first batch only, when the list writer does not
                // exist yet. The last id is passed only for lists in id order; it is 0 for the
                // first batch, and 0 is passed each time for a list with an order of its own.
                variablesRead = database->ListLoggingVariables(
                    serverIds, filter, order, wanted, offset, list ? nullptr : &total,
                    [this](const LoggingVariable& variable) { batch.push_back(variable); }, byId ? lastId : 0);
            } catch (const std::runtime_error& error) {
                return readFailure(error);
            }
        }
        if (!variablesRead) {
            app->critical("Failed to read variables from configuration database at {}/{}", __FILE__, __LINE__);
            out.clear();
            return Helper::odataErrorMessage("Failed to read variables from configuration database", 500, out);
        }
        if (!list) {
            // The writer takes the total at its creation, so it can be made only after the first
            // read. A skip beyond the end reports 0: skip 20 of 12 rows gives 0, but skip 12 of 12
            // still gives 12.
            list.emplace(out, skip != 0 && skip > total ? 0 : total);
        }
        // Each batch can arrive with a different string, so the writer, which lives through the
        // whole listing, is pointed at the current one before anything is appended.
        list->writeTo(out);
        entries.clear();
        if (withValues) {
            // Room is made before the lock is taken, so the vector does not have to grow while
            // collected values wait.
            entries.reserve(batch.size());
            auto lock = values->getLock();
            for (const auto& variable : batch) {
                // One entry is added for each row, in row order, because the rendering below pairs
                // the two vectors by index.
                entries.push_back(values->getLastValue(variable.id));
            }
        }
        for (size_t index = 0; index < batch.size(); ++index) {
            list->append(listEntry(batch[index], context, withValues ? &entries[index] : nullptr, allocator));
        }
        // Frees the JSON memory of the rendered rows, so it does not pile up over the batches.
        // This must come after the last append of the batch.
        allocator.Clear();
        context.backEnd.reset();
        offset += batch.size();
        if (!batch.empty()) {
            lastId = batch.back().id;
        }
        if (remaining != 0) {
            remaining -= batch.size();
        }
        // A batch smaller than asked for means that the rows have run out. With no limit, 5000
        // rows in all take a second, empty batch to find that out. The test of top tells a used-up
        // limit from none, since remaining is 0 in both cases.
        finished = batch.size() != wanted || (top != 0 && remaining == 0);
        if (finished) {
            list->finish();
        }
        return 200;
    }

    // Called for the batches after the first, which listVariables reads itself. On failure the
    // piece holds the error body instead of rows.
    Step next(std::string& piece) override
    {
        if (readBatch(piece) != 200) {
            return Step::Failed;
        }
        return finished ? Step::Last : Step::More;
    }

    // Weak: a reply written to a slow client keeps no manager alive.
    std::weak_ptr<ConfigDbManager> configDb;
    std::weak_ptr<OpcUaManager> collection;
    // Records whether a collection existed when the list began, since an expired weak pointer
    // alone cannot tell "never there" from "gone since". withBackEnd does the same for the back
    // end.
    bool withValues = false;
    std::weak_ptr<TimeSeriesDb> backEnd;
    bool withBackEnd = false;
    // The caller's right to read, determined once by listVariables and not asked again for later
    // batches.
    bool canRead = false;
    std::vector<uint32_t> serverIds;
    std::string filter;
    std::string order;
    bool byId = true;
    // The limit as requested, 0 for none. It stays unchanged while remaining counts down and
    // offset moves on from skip.
    uint64_t top = 0;
    uint64_t skip = 0;
    uint64_t offset = 0;
    uint64_t remaining = 0;
    uint32_t lastId = 0;
    ListContext context;
    bool finished = false;

private:
    std::vector<LoggingVariable> batch;
    std::vector<VariableValueAndDeadband> entries;
    // Empty until the first batch has been read, which is also how readBatch recognises the first
    // batch.
    std::optional<ListEnvelopeWriter> list;
    rapidjson::MemoryPoolAllocator<> allocator;
};

// Checks the query, reads servers and groups, and renders the first batch before returning, so
// failures up to there still get their own status code. Longer lists are then handed to the
// session, which fetches the other batches through LoggingNodesListing::next.
unsigned listVariables(EntityRequest& request, std::string& responseBody)
{
    HttpServer& session = request.session;
    auto app = TEV::kzl::namedLogger("app");
    std::string serverText;
    if (const auto found = request.filters.find("server_id"); found != request.filters.end()) {
        serverText = found->second == "NaN" ? std::string("0") : found->second;
    }
    uint32_t serverId = 0;
    if (!serverText.empty()) {
        // Text without a usable number is logged and leaves the id at 0; the request goes on.
        if (const auto number = leadingInt32(serverText)) {
            serverId = static_cast<uint32_t>(*number);
        } else {
            app->critical("Received invalid GET request with serverId = [{}], causing error [{}] at {}/{}", serverText,
                          "not a 32-bit integer", __FILE__, __LINE__);
        }
    }
    // Decided by the text, not by the parsed number: an absent filter, "0" and "NaN" mean all
    // servers of the configuration, anything else asks for one.
    const bool oneServer = !serverText.empty() && serverText != "0";
    uint32_t configId = 0;
    if (const auto found = request.queryFields.find("$configId"); found != request.queryFields.end()) {
        configId = Helper::toUInt32(found->second);
    }
    // A missing or zero configuration id falls back to the one in the global configuration.
    if (configId == 0) {
        configId = globalConfig.getConfigId();
    }
    std::string filter = request.filterText;
    std::string order = request.orderText;
    rewriteQuery(filter, order);
    // Evaluated after the rewriting, so a query whose texts were both dropped is handled like one
    // that had none.
    const bool queried = !filter.empty() || !order.empty();
    if (queried && filter.empty()) {
        // An order without a filter still needs a condition to go with it; this is the same text
        // that rewriteQuery uses for every server.
        filter = "server_id ne 0";
    }
    if (queried) {
        // Refused before anything is read: no text of the caller's reaches the database.
        std::string condition;
        std::string refusal;
        // Serves as a check only: the translated condition is not used further, and the listing
        // receives the filter and order texts.
        if (!LoggingVariableFilter::translate(filter, order, 0, condition, refusal)) {
            return Helper::odataErrorMessage("Invalid $filter or $orderby: " + refusal, 400, responseBody);
        }
    }

    ListContext context;
    std::vector<Server> servers;
    bool groupsRead = true;
    bool serversRead = true;
    const bool canRead = session.CanUserRead(request.identity);
    ConfigDbManager& configDb = *request.configDb;
    const auto readFailure = [&responseBody](const std::runtime_error& error) {
        return Helper::odataErrorMessage(
            fmt::format("Failed to read data from configuration database, error: [{}]", error.what()), 500,
            responseBody);
    };
    if (canRead) {
        // The lock is declared before the transaction and so is released after it. If a read
        // throws, the transaction goes out of scope without a commit.
        auto databaseLock = configDb.getLock();
        auto transaction = configDb.getTransaction();
        try {
            serversRead = configDb.GetServersByConfigId(configId, servers, oneServer, serverId);
            groupsRead = configDb.GetVariableGroups(context.groups);
            if (transaction) {
                transaction->commit();
            }
        } catch (const std::runtime_error& error) {
            return readFailure(error);
        }
    }
    if (!groupsRead) {
        app->critical("Failed to read variable groups from configuration database at {}/{}", __FILE__, __LINE__);
        return Helper::odataErrorMessage("Failed to read variable groups from configuration database", 500,
                                         responseBody);
    }
    if (!serversRead) {
        app->critical("Failed to read list of servers from configuration database at {}/{}", __FILE__, __LINE__);
        return Helper::odataErrorMessage("Failed to read list of servers from configuration database", 500,
                                         responseBody);
    }
    // Variables of servers outside the configuration are never listed, whatever the filter said.
    std::vector<uint32_t> serverIds;
    serverIds.reserve(servers.size());
    for (auto& server : servers) {
        // The id is copied before the server is moved into the map.
        const uint32_t id = server.id;
        serverIds.push_back(id);
        context.servers.emplace(id, std::move(server));
    }
    const auto collection = session.getOpcUaManager();
    context.backEnd = session.getTsdbManager();
    if (context.backEnd) {
        context.backEndType = context.backEnd->getType();
    }
    context.baseUrl = fmt::format("http://localhost:{}/odata/loggingNodes", session.localPort());
    context.written = session.getLastWrittenValue();

    auto listing = std::make_unique<LoggingNodesListing>();
    listing->configDb = request.configDb;
    listing->collection = collection;
    listing->withValues = collection != nullptr;
    listing->backEnd = context.backEnd;
    listing->withBackEnd = context.backEnd != nullptr;
    // The strong reference is dropped before the context moves into the listing, which would
    // otherwise keep the back end alive between batches. withBackEnd has to be set before this.
    context.backEnd.reset();
    listing->canRead = canRead;
    listing->serverIds = std::move(serverIds);
    if (queried) {
        listing->filter = std::move(filter);
        listing->order = std::move(order);
    }
    // Without an order the rows come by id: each batch after the first starts after the last id.
    listing->byId = !queried || listing->order.empty();
    listing->top = request.top;
    listing->skip = request.skip;
    listing->offset = request.skip;
    listing->remaining = request.top;
    listing->context = std::move(context);
    const unsigned status = listing->readBatch(responseBody);
    // A short list is already complete in the response body, and its listing is simply destroyed
    // here.
    if (status == 200 && !listing->finished) {
        // The rest is read while the reply is written.
        session.continueReplyWith(std::move(listing));
    }
    return status;
}

// Answers a list of variable ids, in the order given and with repeated ids repeated. Filters,
// order and page options play no part here.
unsigned lastValues(EntityRequest& request, const std::string& keysText, std::string& responseBody)
{
    HttpServer& session = request.session;
    std::string keys = keysText;
    remove_quotes(keys);
    const auto collection = session.getOpcUaManager();
    if (!collection) {
        // With the collector agent switched off, having no collection is normal and gives an empty
        // list. With it switched on, this is a failure, answered with status 500 and an empty
        // body.
        if (!globalConfig.isCollectorAgentEnabled()) {
            ListEnvelope empty(0, 0);
            responseBody = empty.text(0);
            return 200;
        }
        return 500;
    }
    const auto written = session.getLastWrittenValue();
    // The keys to answer, and under the collection's lock (which every collected value takes) only
    // copies of what they show; the entries are rendered after it is released.
    struct Key {
        int32_t id;
        bool withPoint;
        // Set for the key at the very start of the text, whose item carries the statistics and
        // server statuses. For "17,18.x" that is 17, and 18 has withPoint set. For "0,17" the 0 is
        // dropped below and no item carries them.
        bool first;
    };
    std::vector<Key> wanted;
    if (session.CanUserRead(request.identity)) {
        const auto parts = Helper::splitString(keys, ',');
        for (size_t position = 0; position < parts.size(); ++position) {
            const int32_t id = leadingInt32(parts[position]).value_or(0);
            // Texts without a number, zero and negative ids are skipped without an error, so the
            // reply can hold fewer items than there were keys.
            if (id > 0) {
                wanted.push_back({id, parts[position].find('.') != std::string::npos, position == 0});
            }
        }
    }
    std::vector<VariableValueAndDeadband> entries;
    entries.reserve(wanted.size());
    CollectionStats stats;
    std::map<uint32_t, ServerStatus> statuses;
    {
        auto lock = collection->getLock();
        for (const auto& key : wanted) {
            entries.push_back(collection->getLastValue(static_cast<uint32_t>(key.id)));
        }
        // Dropped keys never enter the list, so a key marked as first can only be at its front.
        // Without one, the statistics are not copied and the lock is held for less time.
        if (!wanted.empty() && wanted.front().first) {
            stats = collection->getCollectionStats();
            statuses = collection->getServerStatuses();
        }
    }
    ListEnvelope list(0, 0);
    auto& allocator = list.allocator();
    for (size_t index = 0; index < wanted.size(); ++index) {
        const Key& key = wanted[index];
        const VariableValueAndDeadband& entry = entries[index];
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("id", key.id, allocator);
        if (key.first) {
            item.AddMember("totalBadVariables", stats.badVariables, allocator);
            item.AddMember("totalGoodVariables", stats.goodVariables, allocator);
            item.AddMember("totalActiveVariables", stats.allVariables, allocator);
            rapidjson::Value serverStatuses(rapidjson::kArrayType);
            for (const auto& [serverId, status] : statuses) {
                rapidjson::Value server(rapidjson::kObjectType);
                server.AddMember("id", serverId, allocator);
                server.AddMember("state", static_cast<unsigned>(status.state), allocator);
                server.AddMember("status", Helper::jsonText(status.result.toString(), allocator), allocator);
                server.AddMember("icon", rapidjson::StringRef(serverIcon(status)), allocator);
                serverStatuses.PushBack(server, allocator);
            }
            item.AddMember("serverStatuses", serverStatuses, allocator);
        }
        const StatusCode code = entry.dataValue.statusCode;
        item.AddMember("status", rapidjson::StringRef(statusIcon(code)), allocator);
        item.AddMember("statusString", Helper::jsonText(statusText(code), allocator), allocator);
        item.AddMember("revised_sampling_interval", entry.revisedSamplingInterval, allocator);
        item.AddMember("revised_queue_size", entry.revisedQueueSize, allocator);
        const TEV::OpcUa::Variant& value = shownValue(entry, static_cast<uint32_t>(key.id), written);
        std::shared_ptr<TEV::OpcUa::ExpandedComplexValue> expanded;
        if (value.isExtensionObject()) {
            item.AddMember("expanded_value", Helper::jsonText(value.toJson(entry.nsManager, 0), allocator), allocator);
            item.AddMember("value", "", allocator);
            // The value is expanded only for keys written with a point, and only their items get
            // member_filters; the other items avoid that work.
            if (key.withPoint) {
                expanded = value.expand(entry.nsManager);
            }
        } else {
            item.AddMember("expanded_value", "", allocator);
            item.AddMember("value", Helper::jsonText(value.toString(256), allocator), allocator);
        }
        item.AddMember("is_complex_type", entry.dataValue.value.isExtensionObject(), allocator);
        if (expanded) {
            item.AddMember("member_filters", Helper::jsonText(Helper::composeJsonConfigForMembers(expanded), allocator),
                           allocator);
        }
        if (entry.dataValue.sourceTimestamp.isSet()) {
            item.AddMember("timestamp", entry.dataValue.sourceTimestamp.toMillisecondsSinceUnixEpoch(), allocator);
        }
        list.append(std::move(item));
    }
    // The count is that of the accepted keys, which equals the number of items.
    responseBody = list.text(wanted.size());
    return 200;
}

} // namespace

unsigned getLoggingNodes(EntityRequest& request, std::string& responseBody)
{
    // Cleared up front because a path that returns only a status, as in lastValues, must not leave
    // earlier text in the body.
    responseBody.clear();
    const auto keys = request.filters.find("keys");
    // An empty "keys" filter counts as none and leads to the full list.
    if (keys != request.filters.end() && !keys->second.empty()) {
        return lastValues(request, keys->second, responseBody);
    }
    return listVariables(request, responseBody);
}
