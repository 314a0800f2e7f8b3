// Loaded into the program with LD_PRELOAD by the sequencer tests: when the
// program creates its port named KVD_HOLD_PORT, the call returns only once
// some client has subscribed to read from it (or after KVD_HOLD_SECONDS, 10 by
// default). The program sends its set-up messages right after creating the
// port, to whoever is subscribed at that moment; holding the call lets a test
// client connect first, as a DAW that was waiting for the port would, without
// racing the program.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using CreateSimplePort = int (*)(snd_seq_t*, const char*, unsigned int, unsigned int);

bool has_reader(snd_seq_t* seq, int port) {
  snd_seq_query_subscribe_t* query = nullptr;
  snd_seq_query_subscribe_alloca(&query);
  snd_seq_addr_t root{};
  root.client = static_cast<unsigned char>(snd_seq_client_id(seq));
  root.port = static_cast<unsigned char>(port);
  snd_seq_query_subscribe_set_root(query, &root);
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, 0);
  return snd_seq_query_port_subscribers(seq, query) >= 0;
}

}  // namespace

extern "C" int snd_seq_create_simple_port(snd_seq_t* seq, const char* name, unsigned int caps,
                                          unsigned int type) {
  static const auto real =
      reinterpret_cast<CreateSimplePort>(dlsym(RTLD_NEXT, "snd_seq_create_simple_port"));
  if (real == nullptr) return -ENOSYS;
  const int port = real(seq, name, caps, type);
  const char* held = std::getenv("KVD_HOLD_PORT");
  if (port < 0 || held == nullptr || name == nullptr || std::strcmp(name, held) != 0) return port;
  const char* limit_text = std::getenv("KVD_HOLD_SECONDS");
  const int limit_ms = (limit_text != nullptr ? std::atoi(limit_text) : 10) * 1000;
  std::fprintf(stderr, "hold_port: %d:%d waits for a subscriber\n", snd_seq_client_id(seq), port);
  for (int waited = 0; !has_reader(seq, port); waited += 5) {
    if (waited >= limit_ms) {
      std::fprintf(stderr, "hold_port: nobody subscribed\n");
      break;
    }
    usleep(5000);
  }
  return port;
}
