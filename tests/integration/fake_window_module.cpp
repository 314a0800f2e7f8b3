// Stand-ins for korvanda-window.so that the loader must tell apart: one of
// this version (KVD_FAKE_VERSION_OFFSET 0), one of another version, and one
// without the entry point (KVD_FAKE_NO_ENTRY). None touches a display.
#include <cstddef>

#include "shell/window_module.hpp"

namespace {

void set_identity(const char*, const char*, const unsigned char*, std::size_t) {}
int available() { return 0; }
int run(const KvdWindowRequest*) { return 0; }
void quit() {}
int message_dialog(const char*, const char*) { return 0; }

const KvdWindowModule MODULE{kvd::WINDOW_MODULE_VERSION + KVD_FAKE_VERSION_OFFSET,
                             set_identity,
                             available,
                             run,
                             quit,
                             message_dialog};

}  // namespace

#ifdef KVD_FAKE_NO_ENTRY
extern "C" __attribute__((visibility("default"))) const KvdWindowModule* kvd_some_other_name() {
  return &MODULE;
}
#else
extern "C" __attribute__((visibility("default"))) const KvdWindowModule* kvd_window_module() {
  return &MODULE;
}
#endif
