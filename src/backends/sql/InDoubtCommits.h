#pragma once

#include "buffer/DbId.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The batches of a PostgreSQL back end whose COMMIT got no answer (the connection broke, or the
// back end stopped, while the server had the COMMIT): the server may or may not have stored them.
// Each is kept by its transaction id with the buffer records it carried until the server says
// what became of the transaction. The records of a transaction it committed are left out of every
// later batch that carries them, whichever worker reads them and however the batches are cut,
// until a batch that carried them is committed and so takes them out of the buffer; those of one
// it did not commit are written again like any others.
//
// The state lives in a file beside the buffer as well, replaced whole at every change and removed
// once nothing is left in it, so that a run that ends before the answer hands the question to the
// next run: a server resumed after a freeze performs a COMMIT that waited in its socket, whoever
// asks afterwards. The file names the server and database it belongs to; any other one drops it.
//
// Shared by the back end's workers; every member function takes the lock.
class InDoubtCommits {
public:
    using DbId = TEV::kzl::DbId;

    // What a record of a batch is, from what the server answered so far.
    enum class Record { ToWrite, StoredAlready, InDoubt };

    // Takes over what the file at `path` holds for `server` (an empty path: kept in memory only).
    // Called again for the same server it does nothing; for another server it forgets what it held,
    // since a transaction id means nothing there. A file of another server, or one that cannot be
    // read, is logged and left aside: its records are written again, never held back.
    void open(const std::string& path, const std::string& server);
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

    // The file's name in the buffer's folder.
    static constexpr const char* fileName = "postgresql-commits-in-doubt.txt";

private:
    // Needs the lock. Writes the state, or removes the file when nothing is left.
    void save();
    // Needs the lock. False when the text is not a state of this form.
    bool parse(const std::string& text, std::string& server, std::map<std::string, std::set<DbId>>& transactions,
               std::set<DbId>& stored) const;
    void updateNothingHeld() { nothingHeld = transactions.empty() && stored.empty(); }

    std::mutex mutex;
    std::string path;
    std::string server;
    bool opened = false;
    // By transaction id: the records of a batch whose COMMIT got no answer.
    std::map<std::string, std::set<DbId>> transactions;
    // Records of committed transactions not yet carried by a later committed batch.
    std::set<DbId> stored;
    std::atomic<bool> nothingHeld{true};
};
