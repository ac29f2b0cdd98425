# Every third-party library comes from Debian 12 packages (scripts/install-deps.sh).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS filesystem thread system)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(pugixml REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

# Application library (src/): header-only JSON and UTF-8 libraries.
find_package(RapidJSON REQUIRED)
# RapidJSON's own checks (a value read as a type it does not have, operator[] on a missing member,
# a writer used out of order) throw std::logic_error through quarvo_json_assertion_failed
# (src/core/HelperJson.cpp) instead of aborting the process, or reading garbage where NDEBUG removes
# them. Every translation unit that includes RapidJSON must see the same definition, so it comes
# with this target, which the application library passes on to everything linking it. The function
# is declared inside the macro (under its link name) because RapidJSON expands it long before any
# header of ours could declare it. It is passed as an option because CMake's compile definitions
# take no function-like macros.
add_library(quarvo_rapidjson INTERFACE)
target_compile_options(quarvo_rapidjson INTERFACE
  "-DRAPIDJSON_ASSERT(x)=((x) ? (void)0 : ({ [[noreturn]] void quarvoJsonAssertionFailed(const char*, int) __asm__(\"quarvo_json_assertion_failed\")\; quarvoJsonAssertionFailed(__FILE__, __LINE__)\; }))")
find_package(utf8cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# JSON Web Tokens of the HTTP interface (header-only, over OpenSSL and nlohmann JSON).
find_package(cpp-jwt REQUIRED)

# Configuration database: SOCI 4.0 (no CMake package in Debian) over SQLite and libpq.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
foreach(component core sqlite3 postgresql)
  find_library(SOCI_${component}_LIBRARY soci_${component} REQUIRED)
endforeach()
add_library(soci_configdb INTERFACE)
target_include_directories(soci_configdb INTERFACE ${SOCI_INCLUDE_DIR})
target_link_libraries(soci_configdb INTERFACE
  ${SOCI_sqlite3_LIBRARY} ${SOCI_postgresql_LIBRARY} ${SOCI_core_LIBRARY}
  PkgConfig::SQLITE3 PkgConfig::LIBPQ ${CMAKE_DL_LIBS})

# Embedded Python for the browse filter scripts: Debian's 3.11 from /usr, found through its own
# pkg-config file so that another python3 on PATH (pyenv and the like) is never picked up.
pkg_check_modules(PYTHON_EMBED REQUIRED IMPORTED_TARGET python-3.11-embed)
set(QUARVO_PYTHON_STDLIB /usr/lib/python3.11)
set(QUARVO_PYTHON_PACKAGES /usr/lib/python3/dist-packages)
set(QUARVO_PYTHON_EXECUTABLE /usr/bin/python3.11)
# The system-call filter of the filter scripts' host.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)

# Time-series back end on MySQL/MariaDB: the MariaDB client library.
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
# Time-series back end on SQL Server: the unixODBC driver manager (FreeTDS is the driver).
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)

# Kafka back end: librdkafka's C++ API (the C library and its mock cluster come with it).
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka++ rdkafka)

# MQTT back end: paho-mqtt-cpp over the asynchronous paho C client with TLS; cpp-jwt (header-only,
# over OpenSSL) signs the token that may serve as the broker password.
find_library(PAHO_MQTTPP_LIBRARY paho-mqttpp3 REQUIRED)
find_library(PAHO_MQTT_C_LIBRARY paho-mqtt3as REQUIRED)
add_library(paho_mqtt INTERFACE)
target_link_libraries(paho_mqtt INTERFACE ${PAHO_MQTTPP_LIBRARY} ${PAHO_MQTT_C_LIBRARY} OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)
