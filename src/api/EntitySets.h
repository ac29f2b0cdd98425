#pragma once

#include "api/EntityRequest.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The entity sets of the REST API, each in a file of its own, and the two tables that the GET and
// POST handlers try in order. A row without a branch names a set that is not part of this build:
// it answers like an unknown set.

// The status of the reply; the branch fills the response body.
using GetBranch = unsigned (*)(EntityRequest& request, std::string& responseBody);
// As GetBranch; no status when the branch declines a request it does not handle, and the later
// rows are tried.
using PostBranch = std::optional<unsigned> (*)(EntityRequest& request, std::string& responseBody);

struct GetEntitySet {
    // Takes the entity-set name (the key removed).
    bool (*matches)(std::string_view name);
    GetBranch branch;
    // The names the row serves, each accepted by `matches`: what the API reference documents.
    std::vector<std::string_view> names;
};

struct PostEntitySet {
    // Takes path element 0 as received.
    bool (*matches)(std::string_view element);
    PostBranch branch;
    // As GetEntitySet::names.
    std::vector<std::string_view> names;
};

const std::vector<GetEntitySet>& getEntitySets();
const std::vector<PostEntitySet>& postEntitySets();

// ---- Branches ----
unsigned getPing(EntityRequest& request, std::string& responseBody);
unsigned getLogLevels(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postLogin(EntityRequest& request, std::string& responseBody);
unsigned getUsers(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postUsers(EntityRequest& request, std::string& responseBody);
unsigned getStatusData(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postStatusData(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postDiscover(EntityRequest& request, std::string& responseBody);
unsigned getInstances(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postInstances(EntityRequest& request, std::string& responseBody);
unsigned getAppConfigs(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postAppConfigs(EntityRequest& request, std::string& responseBody);
unsigned getScripts(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postScripts(EntityRequest& request, std::string& responseBody);
unsigned getTsdbs(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postTsdbs(EntityRequest& request, std::string& responseBody);
unsigned getConfigDb(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postConfigDb(EntityRequest& request, std::string& responseBody);
unsigned getTreeNodes(EntityRequest& request, std::string& responseBody);
unsigned getLoggingNodes(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postTreeNodes(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postLoggingNodes(EntityRequest& request, std::string& responseBody);
unsigned getServers(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postServers(EntityRequest& request, std::string& responseBody);
unsigned getVariableGroups(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postVariableGroups(EntityRequest& request, std::string& responseBody);
unsigned getVariableByGroupId(EntityRequest& request, std::string& responseBody);
unsigned getCertificates(EntityRequest& request, std::string& responseBody);
std::optional<unsigned> postCertificates(EntityRequest& request, std::string& responseBody);
// The uploads "certificatesTrusted", "certificatesIssuer" and "crl", after the access check of
// postCertificates.
std::optional<unsigned> postCertificateUpload(EntityRequest& request, std::string& responseBody);
