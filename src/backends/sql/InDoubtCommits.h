#pragma once

#include "buffer/DbId.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The batches of a PostgreSQL or MySQL back end whose COMMIT got no answer (the connection broke,
// or the back end stopped, while the server had the COMMIT): the server may or may not have stored
// them. Each is kept by a text that names its transaction (PostgreSQL's transaction id, the MySQL
// batch's commit marker) with the buffer records it carried until the server says what became of
// the transaction. The records of a transaction it committed are left out of every later batch
// that carries them, whichever worker reads them and however the batches are cut, until a batch
// that carried them is committed and so takes them out of the buffer; those of one it did not
// commit are written again like any others.
//
// The state lives in a file beside the buffer as well, so that a run that ends before the answer
// hands the question to the next run: a server resumed after a freeze performs a COMMIT that
// waited in its socket, whoever asks afterwards. A COMMIT goes unanswered most often when the
// buffer's disk has filled during the outage, so the file must not need room when the state
// changes: it is made once with its room reserved, two slots, and every change is written in
// place into the slot not holding the newest state, with a sequence number and a checksum, so that
// a write cut short leaves the state before it. It grows (made anew) only while the disk has room.
// The file names the server and database it belongs to (the caller's text; for MySQL the database
// alone); any other one drops it. One that cannot be read is renamed aside once, with the time in
// its name.
//
// Shared by the back end's workers; every member function takes the lock.
class InDoubtCommits {
public:
    using DbId = TEV::kzl::DbId;

    // What a record of a batch is, from what the server answered so far.
    enum class Record { ToWrite, StoredAlready, InDoubt };
    // The database the batches were written to: it names the file's slots and the log lines.
    enum class Database { PostgreSQL, MySQL };

    // Takes over what the file at `path` holds for `server` (an empty path: kept in memory only),
    // and makes the file with its room reserved if there is none. Called again for the same server
    // it does nothing; for another server it forgets what it held, since a transaction id means
    // nothing there. A file of another server is logged and replaced, one that cannot be read is
    // logged and renamed aside: their records are written again, never held back. A file of an
    // earlier version is taken over: its slots may carry PostgreSQL's name whatever the database,
    // and it may name the server as `earlierServer` (empty: as `server`).
    void open(Database database, const std::string& path, const std::string& server,
              const std::string& earlierServer = {});
    bool isOpenFor(const std::string& server);

    // True while nothing is in doubt or left to leave out: the writes need not look.
    bool empty() const { return nothingHeld; }

    // The transactions the server has not answered for yet.
    std::vector<std::string> unresolved();
    // Applies the server's answer ("committed", "aborted", empty when it no longer knows the id);
    // "in progress" changes nothing. True for the call that resolved the transaction.
    bool resolve(const std::string& transaction, const std::string& status);

    // The kind of each record, in the order given.
    std::vector<Record> classify(const std::vector<DbId>& records);
    // A batch with these records committed (the written ones and those left out): the records
    // stored already leave the state.
    void committed(const std::vector<DbId>& records);
    // A batch whose COMMIT got no answer.
    void add(const std::string& transaction, const std::vector<DbId>& records);

    // The records the file's newest state holds (in doubt or to leave out); none when it cannot be
    // read.
    static std::optional<size_t> recordsIn(const std::string& path);

    // The file's name in the buffer's folder, for a PostgreSQL and a MySQL back end.
    static constexpr const char* fileName = "postgresql-commits-in-doubt.txt";
    static constexpr const char* mySqlFileName = "mysql-commits-in-doubt.txt";
    // The room reserved for each of the file's two slots when it is made.
    static constexpr size_t slotBytes = 1024 * 1024;

private:
    // Needs the lock. Writes the state into the file's older slot, or makes the file anew (larger)
    // when the state outgrows a slot or the file is missing.
    void save();
    // Needs the lock. The state as the file's slots hold it.
    std::string stateText() const;
    // Needs the lock. Makes the file with `slot` bytes reserved for each slot and `text` in the
    // first; false (said in the log) when it cannot.
    bool makeFile(const std::string& text, size_t slot, bool sayFailure = true);
    // Needs the lock. Reads the file into the members; false when it holds nothing of this form.
    // `earlierForm` says that its slots are not those this version writes for the database.
    bool readFile(const std::string& content, std::string& fileServer,
                  std::map<std::string, std::set<DbId>>& fileTransactions, std::set<DbId>& fileStored,
                  bool& earlierForm);
    // The database's name as log lines begin with it.
    const char* databaseName() const { return database == Database::MySQL ? "MySQL" : "PostgreSQL"; }
    // Needs the lock. Renames the file aside and says where.
    void setAside();
    // False when the text is not a state of this form.
    static bool parse(const std::string& text, std::string& server, std::map<std::string, std::set<DbId>>& transactions,
                      std::set<DbId>& stored);
    void updateNothingHeld() { nothingHeld = transactions.empty() && stored.empty(); }

    std::mutex mutex;
    Database database = Database::PostgreSQL;
    std::string path;
    std::string server;
    bool opened = false;
    // The file's slots: their size, the one holding the newest state and its sequence number.
    size_t slotSize = 0;
    size_t newestSlot = 0;
    uint64_t sequence = 0;
    // By transaction id: the records of a batch whose COMMIT got no answer.
    std::map<std::string, std::set<DbId>> transactions;
    // Records of committed transactions not yet carried by a later committed batch.
    std::set<DbId> stored;
    std::atomic<bool> nothingHeld{true};
};
