// Libraries that keep memory of their own until the process ends: the embedded interpreter and
// the MQTT client.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11\nleak:libpaho-mqtt3as\n"; }
