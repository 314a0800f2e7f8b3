// A shared library a stand-in build is linked against and then run without.
extern "C" int kvd_absent_library_value() { return 0; }
