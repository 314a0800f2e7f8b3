// Stands in for a new build that is asked "--version" before it may replace
// the program. Built several ways (tests/integration/CMakeLists.txt): one that
// answers the offered version, one that answers another, one that never
// answers, and two the loader cannot start (a shared library that is not
// there, an interpreter that does not exist).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#ifdef KVD_NEEDS_ABSENT_LIBRARY
extern "C" int kvd_absent_library_value();
#endif

int main(int argc, char** argv) {
#ifdef KVD_NEEDS_ABSENT_LIBRARY
  if (kvd_absent_library_value() != 0) return 3;
#endif
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return 2;
#ifdef KVD_NEVER_ANSWERS
  for (;;) ::pause();
#else
  std::printf("Korvanda %s\n", KVD_ANSWER_VERSION);
  return 0;
#endif
}
