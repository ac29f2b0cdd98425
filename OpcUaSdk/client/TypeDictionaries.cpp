/*
 * Reads the XML type dictionaries below the server's OPC Binary node and feeds them to the
 * NamespaceManager, together with a map from binary encoding nodes to type names. The work is a
 * chain of asynchronous requests: browse the type system, read the dictionaries, browse their
 * children, read and browse those children, follow continuation points, then parse. One
 * DictionaryStep, held by the callbacks through a shared pointer, carries the state along the
 * chain. Its lists are paired by position, so entries must be added together. The chain ends by
 * calling done, be it with success, a failure or a refused request.
 */
#include "TypeDiscovery.h"

#include <opcua/runtime/FileUtils.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/TextUtils.h>

#include <filesystem>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa::TypeDiscovery {

namespace {

constexpr uint32_t opcBinaryTypeSystem = 93;
constexpr uint32_t hierarchicalReferences = 33;
constexpr uint32_t hasComponentReference = 47;
constexpr uint32_t hasDescriptionReference = 39;
// Length limit passed to Variant::toString for the namespace URIs and type names that come from
// the server.
constexpr std::size_t typeNameMaxLength = 256;

// The state of one reading of the server's dictionaries, carried from answer to answer.
struct DictionaryStep {
    TypeDiscoveryServicesPtr services;
    std::shared_ptr<const ClientConfiguration> configuration;
    std::shared_ptr<NamespaceManager> manager;
    TypeWalkDone done;
    // Starts as the result of the discovery so far. fail and each parsed dictionary overwrite it,
    // and done receives it unless a request was refused.
    OperationResult result;

    // XML text by dictionary node. A dictionary whose value could not be read has no entry, or an
    // empty one once mapEncodings has looked it up.
    std::map<NodeId, std::string> dictionaries;
    // Display names in the order of dictionaryRead->nodesToRead; entry i names the debug file of
    // dictionary i.
    std::vector<std::string> names;
    std::shared_ptr<ReadRequest> dictionaryRead = std::make_shared<ReadRequest>();
    std::shared_ptr<BrowseRequest> dictionaryBrowse = std::make_shared<BrowseRequest>();

    // From a type description to the dictionary that lists it, needed to find the namespace of the
    // type's name.
    std::map<NodeId, NodeId> dictionaryOfDescription;
    std::set<NodeId> namespaceUriNodes;
    // From a dictionary to the index of its NamespaceUri child in descriptionRead and in its
    // results.
    std::map<NodeId, int32_t> uriPositions;
    std::map<NodeId, uint16_t> dictionaryNamespaces;
    // Number of children collected so far, equal to the size of descriptionRead->nodesToRead and
    // of descriptionBrowse->nodesToBrowse.
    int32_t positions = 0;
    std::shared_ptr<ReadRequest> descriptionRead = std::make_shared<ReadRequest>();
    std::shared_ptr<BrowseRequest> descriptionBrowse = std::make_shared<BrowseRequest>();
    // Kept until the last BrowseNext pass, because mapDescription takes the type names from it.
    std::shared_ptr<ReadResponse> descriptionValues;
    std::map<NodeId, std::size_t> readPositionOf;
    std::shared_ptr<BrowseNextRequest> browseNext = std::make_shared<BrowseNextRequest>();
    // The descriptions still waiting for more references: pending[j] belongs to
    // browseNext->continuationPoints[j].
    std::vector<NodeId> pending;

    const std::string& name() const { return services->connectionName; }

    // Ends the whole step, since it calls done; a caller has to return right after it, or done
    // would run twice.
    void fail(const std::string& text)
    {
        result = OperationResult(StatusCode::BadUnexpectedError, text);
        spdlog::critical("{}: {}", name(), result.toString());
        done(result);
    }
    void shutdown() { done(shutdownResult(name(), "readXmlTypeDictionaries")); }
};

using StepPtr = std::shared_ptr<DictionaryStep>;

void readDescriptions(const StepPtr& step);
void mapEncodings(const StepPtr& step, const std::shared_ptr<BrowseResponse>& browsed);
void continueDescriptions(const StepPtr& step);
void parseDictionaries(const StepPtr& step);

// Only letters, digits, '.', '_' and '-' of a display name reach a file name.
std::string fileNamePart(const std::string& text)
{
    // Works byte by byte: "Plant/Types 1" becomes "Plant_Types_1", and a letter that takes two
    // bytes in UTF-8 becomes two underscores.
    std::string result = text;
    for (char& c : result) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (!kept) {
            c = '_';
        }
    }
    return result;
}

// Writes a dictionary beside the library's log for inspection; nothing is written outside that folder.
void writeDebugFile(const DictionaryStep& step, const std::string& folder, const std::string& displayName,
                    const std::string& text)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // Both paths are made canonical before they are compared, so that links and ".." are resolved
    // first. The target itself need not exist, which is why weakly_canonical is used.
    const fs::path base = fs::weakly_canonical(fs::path(folder), error);
    if (error) {
        return;
    }
    const fs::path target =
        fs::weakly_canonical(base / fmt::format("{}.{}.xml", step.name(), fileNamePart(displayName)), error);
    // The connection name goes into the file name unfiltered: with the name "a/b" the target's
    // parent would be the folder a below base, and the file is refused.
    if (error || target.parent_path() != base) {
        spdlog::warn("{}: type dictionary {} not written: its file would lie outside the log folder.", step.name(),
                     displayName);
        return;
    }
    Utils::saveStringToFile(text, target.string());
}

// Stores the text of each dictionary that was read well. No error here ends the step: a failed
// read is logged, and the chain goes on with the dictionaries it has, if any.
void onDictionaryValues(DictionaryStep& step, const ReadResponse& response)
{
    const std::size_t expected = step.dictionaryRead->nodesToRead.size();
    if (isBad(response.header.serviceResult) || response.results.size() != expected) {
        spdlog::error("{}: Failed to read the XML type dictionaries, error: {}, {} results for {} nodes.", step.name(),
                      Utils::toString(response.header.serviceResult), response.results.size(), expected);
        return;
    }
    const std::string folder = Utils::getLogFolder();
    const bool writeFiles = !folder.empty() && spdlog::default_logger()->level() <= spdlog::level::debug;
    for (std::size_t i = 0; i < response.results.size(); ++i) {
        const NodeId& node = step.dictionaryRead->nodesToRead[i].nodeId;
        const DataValue& value = response.results[i];
        if (isBad(value.statusCode)) {
            spdlog::error("{}: Failed to read the XML type dictionary {}, error: {}.", step.name(), node.toString(),
                          Utils::toString(value.statusCode));
            continue;
        }
        // Checked before byteString is touched, as only a scalar ByteString carries the XML text.
        if (value.value.type != Variant::T_ByteString || value.value.isArray) {
            spdlog::error("{}: value of the node {} has data type {} different than expected type {}.", step.name(),
                          node.toString(), Utils::toString(static_cast<Variant::dataType>(value.value.type)),
                          Utils::toString(Variant::T_ByteString));
            continue;
        }
        const ByteString& bytes = value.value.value.byteString;
        std::string text(bytes.begin(), bytes.end());
        if (writeFiles) {
            writeDebugFile(step, folder, step.names[i], text);
        }
        step.dictionaries[node] = std::move(text);
    }
}

// Turns the children of each dictionary into one read and one browse entry per child. The caller
// has checked that there is one result per dictionary, so result i belongs to nodesToBrowse[i]. A
// Bad result for one dictionary fails the whole step.
void collectDescriptions(const StepPtr& step, const BrowseResponse& response)
{
    DictionaryStep& s = *step;
    for (std::size_t i = 0; i < response.results.size(); ++i) {
        const BrowseResult& result = response.results[i];
        const NodeId& dictionary = s.dictionaryBrowse->nodesToBrowse[i].nodeId;
        if (isBad(result.statusCode)) {
            s.fail(fmt::format("Failed to browse child node [{}] of the OPC Binary node, error: [{}].",
                               dictionary.toString(), Utils::toString(result.statusCode)));
            return;
        }
        for (const ReferenceDesciption& reference : result.references) {
            const NodeId& target = reference.nodeId.nodeId;
            const bool isDescription =
                reference.isForward && isNumericInNamespaceZero(reference.referenceTypeId, hasComponentReference);
            if (!isDescription && reference.browseName.name != "NamespaceUri") {
                continue;
            }
            // The index is taken before the lists grow. With the children NamespaceUri, T1 and T2
            // of a first dictionary D, uriPositions[D] is 0 and readPositionOf gives 1 for T1 and
            // 2 for T2. A node listed twice keeps its first position, as emplace does not
            // overwrite.
            s.readPositionOf.emplace(target, s.descriptionRead->nodesToRead.size());
            s.descriptionRead->nodesToRead.emplace_back(target, valueAttributeId);
            BrowseDescription description(target);
            description.browseDirection = BrowseDirection::both;
            description.referenceTypeId = NodeId(hasDescriptionReference, 0);
            description.includeSubtypes = true;
            // NamespaceUri nodes are browsed too, although that answer is not used, so that entry
            // n of the read and of the browse mean the same node.
            s.descriptionBrowse->nodesToBrowse.push_back(description);
            if (isDescription) {
                s.dictionaryOfDescription[target] = dictionary;
            } else {
                s.namespaceUriNodes.insert(target);
                s.uriPositions[dictionary] = s.positions;
            }
            ++s.positions;
        }
    }
    if (isBad(s.result.code)) {
        // A type discovery that failed before: the step ends here, reported by the run.
        s.done(s.result);
        return;
    }
    // Without children there are no encodings to map, but the dictionaries themselves are still
    // parsed.
    if (s.descriptionBrowse->nodesToBrowse.empty()) {
        parseDictionaries(step);
        return;
    }
    readDescriptions(step);
}

// Reads the values of the children, then browses them. Both answers are judged together in the
// inner callback: the browse is sent even after a failed read, and a failed browse is the error
// reported first.
void readDescriptions(const StepPtr& step)
{
    DictionaryStep& s = *step;
    s.descriptionBrowse->requestedMaxReferencesPerNode = s.configuration->connectionSettings.maxReferencesPerNode;
    const bool sent = s.services->read(s.descriptionRead, [step](std::shared_ptr<ReadResponse> values) {
        step->descriptionValues = std::move(values);
        const bool browseSent =
            step->services->browse(step->descriptionBrowse, [step](std::shared_ptr<BrowseResponse> browsed) {
                DictionaryStep& s = *step;
                const ReadResponse& values = *s.descriptionValues;
                const std::size_t entries = s.descriptionBrowse->nodesToBrowse.size();
                if (isBad(browsed->header.serviceResult)) {
                    s.fail(fmt::format("Failed to browse child nodes of the OPC Binary node's children, error: [{}].",
                                       Utils::toString(browsed->header.serviceResult)));
                } else if (isBad(values.header.serviceResult)) {
                    s.fail(fmt::format(
                        "Failed to read values of child nodes of the OPC Binary node's children, error: [{}].",
                        Utils::toString(values.header.serviceResult)));
                } else if (browsed->results.size() != values.results.size() || browsed->results.size() != entries) {
                    // Never paired by position past the shorter list.
                    s.fail(fmt::format("Inconsistency detected while reading values and browsing of child nodes of "
                                       "the OPC Binary node's children, browse results size {} not equal to read "
                                       "results size {}{}.",
                                       browsed->results.size(), values.results.size(),
                                       browsed->results.size() == values.results.size()
                                           ? fmt::format(" (nodes requested {})", entries)
                                           : std::string()));
                } else {
                    // From here the read results, browse results and requested nodes have equal
                    // length, which mapEncodings and mapDescription rely on when they index
                    // without a check.
                    mapEncodings(step, browsed);
                }
            });
        // A false return is taken to mean that no answer will come, so done has to be called here.
        if (!browseSent) {
            step->shutdown();
        }
    });
    if (!sent) {
        s.shutdown();
    }
}

// Records the encoding node of one type description found in a browse result; a continuation
// point of a Good result is kept for the next pass.
void mapDescription(DictionaryStep& s, const NodeId& description, const BrowseResult& result,
                    std::vector<NodeId>& nextPending)
{
    // One description that fails is logged and left out; the others are still mapped.
    if (isBad(result.statusCode)) {
        spdlog::critical("{}: Browsing type node failed for node {} at {}.", s.name(), description.toString(),
                         __LINE__);
        return;
    }
    // HasDescription leads from an encoding to its description, so the encoding is found at the
    // other end of an inverse reference. The first one counts.
    const ReferenceDesciption* encoding = nullptr;
    for (const ReferenceDesciption& reference : result.references) {
        if (!reference.isForward && isNumericInNamespaceZero(reference.referenceTypeId, hasDescriptionReference)) {
            encoding = &reference;
            break;
        }
    }
    if (encoding) {
        // Stays 0 when the dictionary's namespace is unknown; the entry is then still added, under
        // namespace 0.
        uint16_t namespaceIndex = 0;
        const auto dictionary = s.dictionaryOfDescription.find(description);
        const auto found = dictionary == s.dictionaryOfDescription.end()
                               ? s.dictionaryNamespaces.end()
                               : s.dictionaryNamespaces.find(dictionary->second);
        if (found == s.dictionaryNamespaces.end()) {
            spdlog::critical("{}: Could not figure out namespace index for node {} at {}.", s.name(),
                             description.toString(), __LINE__);
        } else {
            namespaceIndex = found->second;
        }
        std::string typeName;
        const auto position = s.readPositionOf.find(description);
        if (position != s.readPositionOf.end()) {
            typeName = s.descriptionValues->results[position->second].value.toString(typeNameMaxLength);
        }
        const QualifiedName qualified(typeName, namespaceIndex);
        s.manager->addEntryToMapObjectTypeIdToTypeName(encoding->nodeId, qualified);
        spdlog::info("{}: added entry to map Default Binary encoding {} to type name {} at {}.", s.name(),
                     encoding->nodeId.nodeId.toString(), qualified.toString(), __LINE__);
    } else {
        spdlog::critical("{}: Type description node not found for node {} at {}.", s.name(), description.toString(),
                         __LINE__);
    }
    // Also taken when no encoding was found above, so a later pass can still find it. Both lists
    // grow together to keep the point and its description at the same index.
    if (!result.continuationPoint.empty()) {
        s.browseNext->continuationPoints.push_back(result.continuationPoint);
        nextPending.push_back(description);
    }
}

// Maps encodings once the namespaces are known: the first loop must finish before the second,
// because mapDescription looks up dictionaryNamespaces. A dictionary without a NamespaceUri child
// gets no entry there.
void mapEncodings(const StepPtr& step, const std::shared_ptr<BrowseResponse>& browsed)
{
    DictionaryStep& s = *step;
    for (const auto& [dictionary, position] : s.uriPositions) {
        // operator[] adds an empty text for a dictionary whose value was not read;
        // parseDictionaries later skips it with a warning.
        std::string& text = s.dictionaries[dictionary];
        if (!text.empty()) {
            s.manager->parseNamespacesFromXmlTypeDefinition(text);
        }
        const DataValue& uri = s.descriptionValues->results[static_cast<std::size_t>(position)];
        if (!isBad(uri.statusCode)) {
            s.dictionaryNamespaces[dictionary] = s.manager->getIndexByUri(uri.value.toString(typeNameMaxLength));
        }
    }
    // False asks the server for the next references; true would only free the continuation points.
    s.browseNext->releaseContinuationPoints = false;
    std::vector<NodeId> pending;
    for (std::size_t j = 0; j < browsed->results.size(); ++j) {
        const NodeId& description = s.descriptionBrowse->nodesToBrowse[j].nodeId;
        if (s.namespaceUriNodes.count(description) != 0) {
            continue;
        }
        mapDescription(s, description, browsed->results[j], pending);
    }
    s.pending = std::move(pending);
    continueDescriptions(step);
}

// Runs one BrowseNext pass and calls itself from the answer until no continuation point is left;
// then the dictionaries are parsed.
void continueDescriptions(const StepPtr& step)
{
    DictionaryStep& s = *step;
    if (isBad(s.result.code) || s.browseNext->continuationPoints.empty()) {
        parseDictionaries(step);
        return;
    }
    const bool sent = s.services->browseNext(s.browseNext, [step](std::shared_ptr<BrowseNextResponse> response) {
        DictionaryStep& s = *step;
        // The points just used are dropped before mapDescription appends new ones to the same
        // request, or they would be sent again.
        s.browseNext->continuationPoints.clear();
        // A separate list, since s.pending is still read in the loop below while new entries are
        // collected. After a failed pass it stays empty, as do the points, so the next call goes
        // on to parsing.
        std::vector<NodeId> pending;
        if (isBad(response->header.serviceResult) || response->results.size() != s.pending.size()) {
            spdlog::error("{}: BrowseNext of type description nodes failed, error: {}, {} results for {} continuation "
                          "points; the passes end.",
                          s.name(), Utils::toString(response->header.serviceResult), response->results.size(),
                          s.pending.size());
        } else {
            for (std::size_t j = 0; j < response->results.size(); ++j) {
                mapDescription(s, s.pending[j], response->results[j], pending);
            }
        }
        s.pending = std::move(pending);
        continueDescriptions(step);
    });
    if (!sent) {
        s.shutdown();
    }
}

// Last link of the chain. Dictionaries are parsed in the order of their node ids, not in that of
// the server's answer, and the first failure stops the loop and becomes the result. With no
// dictionaries the result handed in passes through unchanged.
void parseDictionaries(const StepPtr& step)
{
    DictionaryStep& s = *step;
    int32_t number = 0;
    for (const auto& [node, text] : s.dictionaries) {
        if (isBad(s.result.code)) {
            break;
        }
        if (!text.empty()) {
            s.result = s.manager->parseXmlTypeDefinition(text, false);
            spdlog::trace("{}: {} XML data type definition #{} ({}).", s.name(),
                          isBad(s.result.code) ? "Failed to parse" : "Parsed", number, node.toString());
        } else {
            spdlog::warn("{}: Skipped parsing of XML data type definition #{} ({}), content is empty.", s.name(),
                         number, node.toString());
        }
        ++number;
    }
    if (isBad(s.result.code)) {
        spdlog::critical("{}: Failed to parse XML data type definition #{}, error: [{}]", s.name(), number,
                         s.result.toString());
        s.done(s.result);
        return;
    }
    spdlog::info("{}: Successfully processed {} XML data type definitions.", s.name(), s.dictionaries.size());
    s.done(s.result);
}

} // namespace

// Entry of the chain; the outcome comes through done, not as a return value. A Bad resultSoFar
// does not stop the first requests, but collectDescriptions or parseDictionaries then ends the
// step with it.
void readXmlTypeDictionaries(TypeDiscoveryServicesPtr services,
                             std::shared_ptr<const ClientConfiguration> configuration,
                             std::shared_ptr<NamespaceManager> manager, OperationResult resultSoFar, TypeWalkDone done)
{
    auto step = std::make_shared<DictionaryStep>();
    step->services = std::move(services);
    step->configuration = std::move(configuration);
    step->manager = std::move(manager);
    step->done = std::move(done);
    step->result = std::move(resultSoFar);
    spdlog::info("{}: Reading XML Type Dictionaries under node 'Types / Data Types / OPC Binary'.", step->name());

    auto typeSystem = std::make_shared<BrowseRequest>();
    BrowseDescription description(NodeId(opcBinaryTypeSystem, 0));
    description.browseDirection = BrowseDirection::forward;
    description.referenceTypeId = NodeId(hierarchicalReferences, 0);
    description.includeSubtypes = true;
    typeSystem->nodesToBrowse.push_back(description);

    const bool sent = step->services->browse(typeSystem, [step](std::shared_ptr<BrowseResponse> response) {
        DictionaryStep& s = *step;
        if (isBad(response->header.serviceResult) || response->results.size() != 1) {
            s.fail(fmt::format("Failed to browse OPC Binary node, error: {}.",
                               Utils::toString(response->header.serviceResult)));
            return;
        }
        // The three lists are filled in step, so index i means the same dictionary in names, in
        // the read and in the browse.
        for (const ReferenceDesciption& reference : response->results[0].references) {
            s.names.push_back(reference.displayName.text);
            s.dictionaryRead->nodesToRead.emplace_back(reference.nodeId.nodeId, valueAttributeId);
            s.dictionaryBrowse->nodesToBrowse.emplace_back(reference.nodeId.nodeId);
        }
        if (s.dictionaryRead->nodesToRead.empty()) {
            spdlog::info("{}: OPC Binary node has no XML type dictionary nodes below.", s.name());
            parseDictionaries(step);
            return;
        }
        const bool readSent = s.services->read(s.dictionaryRead, [step](std::shared_ptr<ReadResponse> values) {
            onDictionaryValues(*step, *values);
            const bool browseSent =
                step->services->browse(step->dictionaryBrowse, [step](std::shared_ptr<BrowseResponse> children) {
                    DictionaryStep& s = *step;
                    if (isBad(children->header.serviceResult) ||
                        children->results.size() != s.dictionaryBrowse->nodesToBrowse.size()) {
                        s.fail(
                            fmt::format("Failed to browse child nodes of the OPC Binary node, error: [{}].{}",
                                        Utils::toString(children->header.serviceResult),
                                        isBad(children->header.serviceResult)
                                            ? std::string()
                                            : fmt::format(" {} results for {} dictionaries.", children->results.size(),
                                                          s.dictionaryBrowse->nodesToBrowse.size())));
                        return;
                    }
                    collectDescriptions(step, *children);
                });
            if (!browseSent) {
                step->shutdown();
            }
        });
        if (!readSent) {
            s.shutdown();
        }
    });
    if (!sent) {
        step->shutdown();
    }
}

} // namespace TEV::OpcUa::TypeDiscovery
