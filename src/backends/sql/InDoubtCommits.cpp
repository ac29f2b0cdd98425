#include "backends/sql/InDoubtCommits.h"

#include "core/Loggers.h"

#include <opcua/runtime/FileUtils.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

using TEV::kzl::detail::appLogger;

namespace {

// The file: this first line, "server <text>", then sections of records one a line ("<time>
// <counter>"), each opened by "transaction <id>" (in doubt) or "stored" (committed, to leave out).
constexpr const char* firstLine = "quarvo postgresql commits in doubt";

bool parseRecord(const std::string& line, TEV::kzl::DbId& record)
{
    std::istringstream stream(line);
    std::string rest;
    return static_cast<bool>(stream >> record.timestamp >> record.counter) && !(stream >> rest);
}

} // namespace

void InDoubtCommits::open(const std::string& filePath, const std::string& serverText)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (opened && server == serverText) {
        return;
    }
    if (opened && (!transactions.empty() || !stored.empty())) {
        appLogger()->warn("PostgreSQL: the back end writes to another server or database now; the batches whose "
                          "commit got no answer on the one before are written again.");
    }
    opened = true;
    path = filePath;
    server = serverText;
    transactions.clear();
    stored.clear();
    updateNothingHeld();
    std::string text;
    if (path.empty() || TEV::OpcUa::Utils::readFileToString(path, text, false) < 0) {
        // No file: nothing was left in doubt.
        return;
    }
    std::string fileServer;
    std::map<std::string, std::set<DbId>> fileTransactions;
    std::set<DbId> fileStored;
    if (!parse(text, fileServer, fileTransactions, fileStored)) {
        appLogger()->error("PostgreSQL: the file {} cannot be read and is ignored; the batches whose commit got no "
                           "answer before are written again.",
                           path);
        return;
    }
    if (fileServer != server) {
        appLogger()->warn("PostgreSQL: the file {} belongs to {}, not to {}; the batches whose commit got no answer "
                          "there are written again.",
                          path, fileServer, server);
        save();
        return;
    }
    transactions = std::move(fileTransactions);
    stored = std::move(fileStored);
    updateNothingHeld();
    appLogger()->info("PostgreSQL: {} batches whose commit got no answer in the run before are asked about before "
                      "anything is written.",
                      transactions.size());
}

bool InDoubtCommits::isOpenFor(const std::string& serverText)
{
    std::lock_guard<std::mutex> lock(mutex);
    return opened && server == serverText;
}

std::vector<std::string> InDoubtCommits::unresolved()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> ids;
    ids.reserve(transactions.size());
    for (const auto& entry : transactions) {
        ids.push_back(entry.first);
    }
    return ids;
}

bool InDoubtCommits::resolve(const std::string& transaction, const std::string& status)
{
    if (status == "in progress") {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = transactions.find(transaction);
    if (found == transactions.end()) {
        return false;
    }
    if (status == "committed") {
        stored.insert(found->second.begin(), found->second.end());
    }
    transactions.erase(found);
    updateNothingHeld();
    save();
    return true;
}

std::vector<InDoubtCommits::Record> InDoubtCommits::classify(const std::vector<DbId>& records)
{
    std::vector<Record> kinds(records.size(), Record::ToWrite);
    if (nothingHeld) {
        return kinds;
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < records.size(); ++i) {
        if (stored.count(records[i]) != 0) {
            kinds[i] = Record::StoredAlready;
            continue;
        }
        for (const auto& entry : transactions) {
            if (entry.second.count(records[i]) != 0) {
                kinds[i] = Record::InDoubt;
                break;
            }
        }
    }
    return kinds;
}

void InDoubtCommits::committed(const std::vector<DbId>& records)
{
    if (nothingHeld) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    size_t left = 0;
    for (const auto& record : records) {
        left += stored.erase(record);
    }
    if (left > 0) {
        updateNothingHeld();
        save();
    }
}

void InDoubtCommits::add(const std::string& transaction, const std::vector<DbId>& records)
{
    std::lock_guard<std::mutex> lock(mutex);
    transactions[transaction].insert(records.begin(), records.end());
    updateNothingHeld();
    save();
}

void InDoubtCommits::save()
{
    if (path.empty()) {
        return;
    }
    if (transactions.empty() && stored.empty()) {
        if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
            appLogger()->error("PostgreSQL: the file {} could not be removed: {}", path, std::strerror(errno));
        }
        return;
    }
    std::string text = fmt::format("{}\nserver {}\n", firstLine, server);
    const auto appendRecords = [&text](const std::set<DbId>& records) {
        for (const auto& record : records) {
            text += fmt::format("{} {}\n", record.timestamp, record.counter);
        }
    };
    for (const auto& [transaction, records] : transactions) {
        text += "transaction " + transaction + "\n";
        appendRecords(records);
    }
    if (!stored.empty()) {
        text += "stored\n";
        appendRecords(stored);
    }
    const std::string error = TEV::OpcUa::Utils::saveStringToFile(text, path);
    if (!error.empty()) {
        appLogger()->error("PostgreSQL: the batches whose commit got no answer could not be kept in {}: {}", path,
                           error);
    }
}

bool InDoubtCommits::parse(const std::string& text, std::string& fileServer,
                           std::map<std::string, std::set<DbId>>& fileTransactions, std::set<DbId>& fileStored) const
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != firstLine || !std::getline(lines, line) ||
        line.rfind("server ", 0) != 0) {
        return false;
    }
    fileServer = line.substr(7);
    std::set<DbId>* section = nullptr;
    while (std::getline(lines, line)) {
        DbId record;
        if (line.rfind("transaction ", 0) == 0 && line.size() > 12) {
            section = &fileTransactions[line.substr(12)];
        } else if (line == "stored") {
            section = &fileStored;
        } else if (section != nullptr && parseRecord(line, record)) {
            section->insert(record);
        } else {
            return false;
        }
    }
    return true;
}
