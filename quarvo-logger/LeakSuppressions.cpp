// Read only by LeakSanitizer in the sanitizer builds: the paho client keeps one buffer of its own
// until the process ends, which is not a leak of this program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpaho-mqtt3as\n"; }
