// A configuration database that was lost: made anew at the start of a pass without the public
// administrator password and with the configuration file's back ends, or lost while a pass runs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include <boost/filesystem.hpp>

#include <botan/auto_rng.h>

#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "app/RestartLoop.h"
#include "app/RestartLoopPass.h"

using restart_loop::reportCritical;
using TEV::kzl::Helper;

namespace {

constexpr const char* administratorPasswordFile = "./data/administrator-password.txt";

std::string randomPassword()
{
    // Letters and digits only, without those that are easily mistaken for each other when read
    // off a console.
    static const std::string alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    Botan::AutoSeeded_RNG random;
    std::string password;
    for (int index = 0; index < 20; ++index) {
        uint32_t value = 0;
        // Values beyond the last whole multiple of the alphabet's size would favour its first letters.
        const uint32_t limit = UINT32_MAX - UINT32_MAX % static_cast<uint32_t>(alphabet.size());
        do {
            random.randomize(reinterpret_cast<uint8_t*>(&value), sizeof(value));
        } while (value >= limit);
        password += alphabet[value % alphabet.size()];
    }
    return password;
}

// Readable by the owner only, also when the file was there before with a wider mode.
std::string writeOwnerOnlyFile(const std::string& path, const std::string& content)
{
    boost::system::error_code ignored;
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path(), ignored);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (file < 0) {
        return std::strerror(errno);
    }
    std::string error;
    if (::fchmod(file, S_IRUSR | S_IWUSR) != 0 ||
        ::write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        error = std::strerror(errno);
    }
    ::close(file);
    return error;
}

// The file of a SQLite database, the server and name of any other.
std::string databaseName(const DbSettings& settings)
{
    if (settings.type == "SQLite") {
        return "file [" + settings.path + "]";
    }
    return "[" + settings.type + " " + settings.host + ":" + std::to_string(settings.port) + "/" + settings.path + "]";
}

} // namespace

void RestartLoop::prepareNewAdministrator(ConfigDbManager& dbManager)
{
    bool setUpBefore = false;
    {
        auto lock = globalConfig.getLock();
        setUpBefore = !globalConfig.instanceFileMade;
    }
    // A database made on the first start of an instance keeps the documented default password,
    // which must be changed at the first login.
    if (!setUpBefore) {
        dbManager.setNewAdministratorPassword({});
        return;
    }
    std::string password = Helper::getEnvironmentVariable("KZL_USER_PASSWORD", std::string(), true);
    if (password.empty()) {
        if (randomAdministratorPassword.empty()) {
            randomAdministratorPassword = randomPassword();
        }
        password = randomAdministratorPassword;
    }
    dbManager.setNewAdministratorPassword(password);
}

void RestartLoop::prepareSwitchedConfigDb(ConfigDbManager& dbManager)
{
    // Whoever saved the settings may have made the database himself: an administrator found in it
    // is its own, but one that the program creates never gets the public default password.
    std::string password = Helper::getEnvironmentVariable("KZL_USER_PASSWORD", std::string(), true);
    if (password.empty()) {
        if (randomAdministratorPassword.empty()) {
            randomAdministratorPassword = randomPassword();
        }
        password = randomAdministratorPassword;
    }
    dbManager.setNewAdministratorPassword(password);
    switchedConfigDbPending = true;
}

void RestartLoop::reportSwitchedConfigDb(ConfigDbManager& dbManager, const DbSettings& settings)
{
    if (!switchedConfigDbPending || !dbManager.isInitialized()) {
        return;
    }
    switchedConfigDbPending = false;
    configDbName = databaseName(settings);
    if (!dbManager.createdAdministrator()) {
        randomAdministratorPassword.clear();
        reportCritical("The program switched to configuration database " + configDbName +
                           ", which has its own user accounts.",
                       std::cerr);
        return;
    }
    reportCritical("The program switched to configuration database " + configDbName +
                       ", which was new: its administrator account [" + GlobalConfig::getDefaultUserId() +
                       "] was created.",
                   std::cerr);
    reportNewAdministratorPassword();
}

void RestartLoop::reportReplacedConfigDb(ConfigDbManager& dbManager, const DbSettings& settings)
{
    configDbName = databaseName(settings);
    if (!dbManager.createdAdministrator()) {
        // A database that the sync loop opens later in this pass is another matter: the random
        // password would never be shown for it.
        if (!randomAdministratorPassword.empty()) {
            dbManager.setNewAdministratorPassword({});
        }
        return;
    }
    std::string instanceId;
    std::string instanceFileName;
    std::string configFileName;
    {
        auto lock = globalConfig.getLock();
        if (globalConfig.instanceFileMade) {
            return;
        }
        instanceId = globalConfig.instanceSettings.id;
        instanceFileName = globalConfig.instanceConfigFileName;
        configFileName = globalConfig.configFileName;
        // The ids of the instance file belong to the lost database: the back ends come from the
        // configuration file again.
        if (!globalConfig.readBackEndsForNewDatabase()) {
            reportCritical("Failed to read the back ends of configuration file [" + configFileName +
                               "] for the new configuration database: " + globalConfig.getErrorMessage(),
                           std::cerr);
        }
    }
    reportCritical("Configuration database " + configDbName + " was missing although instance [" + instanceId +
                       "] was set up before (its instance file [" + instanceFileName +
                       "] exists). A new one was made from the settings of configuration file [" + configFileName +
                       "].",
                   std::cerr);
    reportNewAdministratorPassword();
}

void RestartLoop::reportNewAdministratorPassword()
{
    if (randomAdministratorPassword.empty()) {
        reportCritical("The administrator account [" + GlobalConfig::getDefaultUserId() +
                           "] of the new configuration database has the password of KZL_USER_PASSWORD.",
                       std::cerr);
        return;
    }
    // The password goes to the console and the file only, never into a log file.
    std::cerr << "The administrator account [" << GlobalConfig::getDefaultUserId()
              << "] of the new configuration database has the password [" << randomAdministratorPassword << "]."
              << std::endl;
    const std::string error =
        writeOwnerOnlyFile(administratorPasswordFile, "login: " + GlobalConfig::getDefaultUserId() +
                                                          "\npassword: " + randomAdministratorPassword + "\n");
    if (error.empty()) {
        reportCritical(std::string("The administrator password of the new configuration database is kept in [") +
                           administratorPasswordFile + "], readable by its owner only.",
                       std::cerr);
    } else {
        reportCritical(std::string("Failed to write the administrator password into [") + administratorPasswordFile +
                           "], error: [" + error + "].",
                       std::cerr);
    }
    randomAdministratorPassword.clear();
}

bool RestartLoop::configDbLost(ConfigDbManager& dbManager)
{
    if (!dbManager.isLost()) {
        configDbLostReported.reset();
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!configDbLostReported || now - *configDbLostReported >= std::chrono::minutes(1)) {
        configDbLostReported = now;
        reportCritical("Configuration database " + configDbName +
                           " was removed or replaced while the program runs: no change can be saved and the REST "
                           "API answers 503. Restart the program to make a new one from the configuration file.",
                       std::cerr);
    }
    return true;
}
