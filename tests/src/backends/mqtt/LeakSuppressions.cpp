// The paho client keeps one buffer of its own until the process ends. The sanitizer looks the
// function up by this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_suppressions() { return "leak:libpaho-mqtt3as\n"; }
