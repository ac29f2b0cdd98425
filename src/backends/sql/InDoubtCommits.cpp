/*
 * Keeps, in memory and in a two-slot file, the records of batches whose COMMIT went unanswered,
 * and sorts later records by what the server has said since. open loads the file through readFile,
 * readSlot and parse, and must come before the other calls if the file is to take part. add puts a
 * transaction in, unresolved lists the ids to ask about, resolve moves a committed one's records
 * to stored or drops them, classify looks in both sets and committed empties stored. In add,
 * resolve and committed a change is followed by updateNothingHeld, which feeds the lock-free
 * shortcut, and by save, which writes the whole state anew.
 */
#include "backends/sql/InDoubtCommits.h"

#include "core/Loggers.h"

#include <opcua/runtime/FileUtils.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <sstream>
#include <string_view>

using TEV::kzl::detail::appLogger;

namespace {

// A slot of the file: "<slot line> <sequence> <length> <checksum>\n", then the state of that many
// bytes: "of <server>" (earlier versions: "server <server>"), then sections of records, each opened
// by "transaction <id>" (in doubt) or "stored" (committed, to leave out), a line for each run of
// records of one store time with consecutive counters ("<time> <counter>", or "<time> <first
// counter> <count>"). The rest of the slot is whatever was there before. The file of earlier
// versions held the state alone, under `firstLine`; it is still read. Earlier versions named every
// file's slots after PostgreSQL.
constexpr const char* firstLine = "quarvo postgresql commits in doubt";
// Starts with the same words as firstLine, so readFile tells the two forms apart by the newline
// that follows those words in the earlier one.
constexpr const char* postgresSlotLine = "quarvo postgresql commits in doubt, slot";
constexpr const char* mySqlSlotLine = "quarvo mysql commits in doubt, slot";
// A header never runs longer.
constexpr size_t headerRoom = 128;

uint64_t checksum(std::string_view text)
{
    // FNV-1a: a write cut short or a stray change shows.
    uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        // The cast keeps bytes above 127 from being sign-extended, which would change the hash on
        // platforms where char is signed, and with it the sums already in files.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return hash;
}

const char* slotLineOf(InDoubtCommits::Database database)
{
    return database == InDoubtCommits::Database::MySQL ? mySqlSlotLine : postgresSlotLine;
}

// The length and the checksum are taken from the state alone. readSlot needs the length to find
// where the state ends, since older and longer text may still follow it in the slot.
std::string slotText(InDoubtCommits::Database database, uint64_t sequence, const std::string& state)
{
    return fmt::format("{} {} {} {:016x}\n{}", slotLineOf(database), sequence, state.size(), checksum(state), state);
}

enum class Slot { Empty, Valid, Broken };

// What a slot of the file holds; the state, its sequence number and the slot line it began with
// when it is valid.
Slot readSlot(std::string_view slot, uint64_t& sequence, std::string& state, std::string_view& slotLine)
{
    // Reserved bytes that were never written read as zero, so a leading zero byte marks a slot not
    // used yet rather than a damaged one.
    if (slot.empty() || slot.front() == '\0') {
        return Slot::Empty;
    }
    const size_t end = slot.find('\n');
    if (end == std::string_view::npos || end > headerRoom) {
        return Slot::Broken;
    }
    std::string_view prefix;
    for (const std::string_view known : {std::string_view(postgresSlotLine), std::string_view(mySqlSlotLine)}) {
        // The size is compared before the character after the name is read, so a slot that ends
        // right at the name is not read past its end.
        if (slot.substr(0, known.size()) == known && slot.size() > known.size() && slot[known.size()] == ' ') {
            prefix = known;
        }
    }
    if (prefix.empty()) {
        return Slot::Broken;
    }
    slotLine = prefix;
    std::istringstream header{std::string(slot.substr(prefix.size(), end - prefix.size()))};
    size_t length = 0;
    std::string sum;
    std::string rest;
    // Exactly three fields may stand in the header; a fourth makes the slot Broken. The length is
    // checked against the bytes after the newline before substr takes them, because substr would
    // quietly shorten a state that runs past the slot. The subtraction cannot wrap, as end is a
    // position inside the slot.
    if (!(header >> sequence >> length >> sum) || header >> rest || length > slot.size() - end - 1) {
        return Slot::Broken;
    }
    const std::string_view text = slot.substr(end + 1, length);
    // The sum is compared as text, so the format must stay the one slotText writes: sixteen
    // hexadecimal digits with leading zeros.
    if (fmt::format("{:016x}", checksum(text)) != sum) {
        return Slot::Broken;
    }
    state.assign(text);
    return Slot::Valid;
}

// Writes at a given offset, so the other slot's bytes stay untouched. A short write continues from
// where it stopped, and a call interrupted by a signal is repeated. True is returned only after
// fdatasync, which makeFile relies on before it renames the new file into place.
bool writeAll(int file, const std::string& text, off_t offset)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written =
            ::pwrite(file, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return ::fdatasync(file) == 0;
}

// Turns one line back into records: "500 7" gives counter 7 of time 500, and "500 7 3" gives
// counters 7, 8 and 9. On false nothing has been inserted, since the checks come before the loop.
bool parseRecords(const std::string& line, std::set<TEV::kzl::DbId>& section)
{
    std::istringstream stream(line);
    TEV::kzl::DbId record;
    if (!(stream >> record.timestamp >> record.counter)) {
        return false;
    }
    uint64_t count = 1;
    std::string rest;
    // After two numbers that end the line the stream is at its end and count stays 1; otherwise a
    // third number must follow, and nothing after it. The upper limit bounds the loop below, and
    // the sum catches a count that would wrap the counter round.
    if ((!stream.eof() && !(stream >> count)) || stream >> rest || count == 0 || count > 10000000 ||
        record.counter + count < record.counter) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        section.insert({record.timestamp, record.counter + i});
    }
    return true;
}

// Joins only neighbours in the set's order, so it depends on DbId sorting consecutive counters of
// one time side by side. The records (500, 7), (500, 8), (500, 9) and (600, 1) become the lines
// "500 7 3" and "600 1".
void appendRecords(std::string& text, const std::set<TEV::kzl::DbId>& records)
{
    for (auto run = records.begin(); run != records.end();) {
        auto next = std::next(run);
        uint64_t count = 1;
        // run stays on the first record while count grows, so the counter expected next is the
        // first one plus the count so far.
        while (next != records.end() && next->timestamp == run->timestamp && next->counter == run->counter + count) {
            ++next;
            ++count;
        }
        text += count == 1 ? fmt::format("{} {}\n", run->timestamp, run->counter)
                           : fmt::format("{} {} {}\n", run->timestamp, run->counter, count);
        run = next;
    }
}

} // namespace

void InDoubtCommits::open(Database databaseOfFile, const std::string& filePath, const std::string& serverText,
                          const std::string& earlierServerText)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Only the server text is compared: a call with the same text returns here even if the path or
    // the database differs.
    if (opened && server == serverText) {
        return;
    }
    if (opened && (!transactions.empty() || !stored.empty())) {
        appLogger()->warn("{}: the back end writes to another server or database now; the batches whose commit got "
                          "no answer on the one before are written again.",
                          databaseName());
    }
    // Has to be worked out before path is overwritten below.
    const bool samePath = opened && path == filePath;
    database = databaseOfFile;
    opened = true;
    path = filePath;
    server = serverText;
    transactions.clear();
    stored.clear();
    updateNothingHeld();
    // The sets are empty by now, so this writes an empty state under the new server's name.
    // Without it the next run would find the former server's records as the newest state.
    if (samePath && slotSize > 0) {
        // The file was read when it was opened first; it now holds the other server's state.
        save();
        return;
    }
    // Zero means that no slot layout is known, and makes save build the file. readFile sets the
    // size only once it has accepted a file with slots.
    slotSize = 0;
    std::string content;
    if (path.empty()) {
        return;
    }
    if (TEV::OpcUa::Utils::readFileToString(path, content, false) < 0) {
        // No file: nothing was left in doubt.
        makeFile(stateText(), slotBytes);
        return;
    }
    std::string fileServer;
    std::map<std::string, std::set<DbId>> fileTransactions;
    std::set<DbId> fileStored;
    bool earlierForm = false;
    // The file is read into locals, so its records reach the members only after the server's name
    // has been compared. The sequence number and the newest slot do go into the members at once,
    // because the next save has to count on from them.
    if (!readFile(content, fileServer, fileTransactions, fileStored, earlierForm)) {
        setAside();
        makeFile(stateText(), slotBytes);
        return;
    }
    if (fileServer.empty()) {
        // Made, never written.
        return;
    }
    const bool sameServer = fileServer == server || (!earlierServerText.empty() && fileServer == earlierServerText);
    // The state saved here carries a higher sequence number than the other server's, so it is the
    // one a later readFile picks, even while the old slot is still there.
    if (!sameServer) {
        appLogger()->warn("{}: the file {} belongs to {}, not to {}; the batches whose commit got no answer there "
                          "are written again.",
                          databaseName(), path, fileServer, server);
        save();
        return;
    }
    transactions = std::move(fileTransactions);
    stored = std::move(fileStored);
    updateNothingHeld();
    // When the slots are usable the state goes into the one not holding the newest; with slotSize
    // still 0, save makes the file instead.
    if (slotSize == 0 || earlierForm || fileServer != server) {
        // A file of an earlier form: written anew in this one, with its room reserved.
        save();
    }
    if (!transactions.empty()) {
        appLogger()->info("{}: {} batches whose commit got no answer in the run before are asked about before "
                          "anything is written.",
                          databaseName(), transactions.size());
    }
}

bool InDoubtCommits::readFile(const std::string& content, std::string& fileServer,
                              std::map<std::string, std::set<DbId>>& fileTransactions, std::set<DbId>& fileStored,
                              bool& earlierForm)
{
    earlierForm = false;
    if (content.rfind(std::string(firstLine) + "\n", 0) == 0) {
        // The earlier form, written whole at every change.
        earlierForm = true;
        return parse(content.substr(std::strlen(firstLine) + 1), fileServer, fileTransactions, fileStored);
    }
    // Two slots of equal size always add up to an even number of bytes, so an odd size means the
    // file was cut or changed.
    if (content.empty() || content.size() % 2 != 0) {
        return false;
    }
    const size_t size = content.size() / 2;
    bool found = false;
    bool broken = false;
    for (size_t slot = 0; slot < 2; ++slot) {
        uint64_t slotSequence = 0;
        std::string state;
        std::string_view slotLine;
        switch (readSlot(std::string_view(content).substr(slot * size, size), slotSequence, state, slotLine)) {
        case Slot::Empty:
            break;
        case Slot::Broken:
            broken = true;
            break;
        case Slot::Valid:
            // The higher sequence number wins whatever the order of the slots: with 8 in the first
            // and 7 in the second, the second is passed over here.
            if (found && slotSequence < sequence) {
                break;
            }
            // The first slot may have filled these already; without clearing, its older records
            // would mix with the newer state.
            fileServer.clear();
            fileTransactions.clear();
            fileStored.clear();
            // A slot whose checksum fits but whose text does not parse makes the whole file
            // unreadable; the other slot is not used in its place.
            if (!parse(state, fileServer, fileTransactions, fileStored)) {
                return false;
            }
            found = true;
            sequence = slotSequence;
            newestSlot = slot;
            earlierForm = slotLine != slotLineOf(database);
            break;
        }
    }
    // A broken slot beside a valid one is accepted, as a write cut short leaves just that, and the
    // valid state stands. Broken with no valid slot must not pass for a file never written.
    if (!found && broken) {
        return false;
    }
    slotSize = size;
    if (!found) {
        sequence = 0;
        // Naming the second slot as the newest sends the first save to the first slot.
        newestSlot = 1;
    }
    return true;
}

void InDoubtCommits::setAside()
{
    const std::string aside = fmt::format("{}.unreadable-{:%Y%m%dT%H%M%SZ}", path, fmt::gmtime(std::time(nullptr)));
    // If this rename fails, the unreadable file keeps its path, and the makeFile call that follows
    // in open replaces it if it succeeds.
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        appLogger()->error("{}: the file {} cannot be read, nor renamed to {}: {}; the batches whose commit got no "
                           "answer before are written again.",
                           databaseName(), path, aside, std::strerror(errno));
        return;
    }
    appLogger()->error("{}: the file {} cannot be read and is set aside as {}; the batches whose commit got no "
                       "answer before are written again.",
                       databaseName(), path, aside);
}

std::optional<size_t> InDoubtCommits::recordsIn(const std::string& filePath)
{
    // A separate object does the reading, so an instance already in use is not disturbed and the
    // file is not written. Its database stays at the default, which affects only earlierForm, and
    // that is not used here.
    InDoubtCommits reader;
    std::lock_guard<std::mutex> lock(reader.mutex);
    std::string content;
    std::string fileServer;
    bool earlierForm = false;
    if (TEV::OpcUa::Utils::readFileToString(filePath, content, false) < 0 ||
        !reader.readFile(content, fileServer, reader.transactions, reader.stored, earlierForm)) {
        return std::nullopt;
    }
    size_t records = reader.stored.size();
    for (const auto& entry : reader.transactions) {
        records += entry.second.size();
    }
    return records;
}

bool InDoubtCommits::isOpenFor(const std::string& serverText)
{
    std::lock_guard<std::mutex> lock(mutex);
    return opened && server == serverText;
}

// Returns copies of the ids, so the caller can question the server without holding the lock and
// then pass each answer to resolve.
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
    // Another worker may have resolved the transaction since unresolved listed it; only the call
    // that finds it returns true.
    if (found == transactions.end()) {
        return false;
    }
    // The records must be copied before the erase below destroys their set. For any other status
    // they are dropped, so classify reports them as ToWrite again unless they are held elsewhere.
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
        // stored is looked at first, so a record that is in stored and also in an open transaction
        // counts as StoredAlready.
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
        // erase returns 0 or 1, so left counts the records that really were in stored. An ordinary
        // batch takes none out and costs no file write.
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
    // A second call with the same transaction adds to its records instead of replacing them.
    transactions[transaction].insert(records.begin(), records.end());
    updateNothingHeld();
    save();
}

std::string InDoubtCommits::stateText() const
{
    std::string text = fmt::format("of {}\n", server);
    for (const auto& [transaction, records] : transactions) {
        text += "transaction " + transaction + "\n";
        appendRecords(text, records);
    }
    if (!stored.empty()) {
        text += "stored\n";
        appendRecords(text, stored);
    }
    return text;
}

void InDoubtCommits::save()
{
    if (path.empty()) {
        return;
    }
    const std::string state = stateText();
    // Counts the longest header allowed, so a state that passes the check fits whatever the number
    // of digits in its sequence and length.
    const size_t needed = state.size() + headerRoom;
    if (slotSize == 0 || needed > slotSize) {
        makeFile(state, std::max(slotBytes, 2 * needed));
        return;
    }
    // With slots of 1048576 bytes, a state of 600000 needs 600128, which is over half, so slots of
    // 1200256 bytes are tried. If that fails nothing is logged, and the state still goes into the
    // present slot below.
    if (needed > slotSize / 2 && makeFile(state, 2 * needed, false)) {
        // Grown while the disk has room, before a change finds none.
        return;
    }
    const size_t slot = 1 - newestSlot;
    const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written =
        file >= 0 && writeAll(file, slotText(database, sequence + 1, state), static_cast<off_t>(slot * slotSize));
    // Taken before close, which may change errno.
    const int error = errno;
    if (file >= 0) {
        ::close(file);
    }
    if (!written) {
        appLogger()->error("{}: the batches whose commit got no answer could not be kept in {}: {}", databaseName(),
                           path, std::strerror(error));
        // Missing or spoilt: made anew if there is room.
        slotSize = 0;
        return;
    }
    ++sequence;
    newestSlot = slot;
}

// Builds the file under another name and renames it over the old one last, so until then the old
// file keeps its state. The members change only on success; after a failure the old slot layout
// still applies.
bool InDoubtCommits::makeFile(const std::string& state, size_t slot, bool sayFailure)
{
    const std::string made = path + ".new";
    const int file = ::open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // posix_fallocate returns its error number and does not set errno, unlike the calls around it.
    int error = file < 0 ? errno : ::posix_fallocate(file, 0, static_cast<off_t>(2 * slot));
    if (error == 0 && !writeAll(file, slotText(database, sequence + 1, state), 0)) {
        error = errno;
    }
    if (file >= 0) {
        ::close(file);
    }
    if (error == 0 && std::rename(made.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        std::remove(made.c_str());
        if (!sayFailure) {
            return false;
        }
        appLogger()->error("{}: the file {} for the batches whose commit got no answer could not be made with {} "
                           "bytes reserved: {}",
                           databaseName(), path, 2 * slot, std::strerror(error));
        return false;
    }
    ++sequence;
    // The state went to offset 0 and the second slot is still all zeros, so the next save in place
    // goes there.
    newestSlot = 0;
    slotSize = slot;
    return true;
}

bool InDoubtCommits::parse(const std::string& text, std::string& fileServer,
                           std::map<std::string, std::set<DbId>>& fileTransactions, std::set<DbId>& fileStored)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line)) {
        return false;
    }
    if (line.rfind("of ", 0) == 0) {
        fileServer = line.substr(3);
    } else if (line.rfind("server ", 0) == 0) {
        fileServer = line.substr(7);
    } else {
        return false;
    }
    std::set<DbId>* section = nullptr;
    while (std::getline(lines, line)) {
        if (line.rfind("transaction ", 0) == 0 && line.size() > 12) {
            // The entry is created even if no record lines follow, so a transaction added without
            // records survives being saved and read.
            section = &fileTransactions[line.substr(12)];
        } else if (line == "stored") {
            section = &fileStored;
        } else if (section == nullptr || !parseRecords(line, *section)) {
            return false;
        }
    }
    return true;
}
