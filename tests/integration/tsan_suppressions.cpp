// Built into the tests that talk to the Avahi daemon. libdbus takes its own
// internal mutexes in an order that ThreadSanitizer reports as a possible
// deadlock within the one thread that uses the connection; that order is
// libdbus's business, not ours, so only reports inside libdbus are dropped.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }
