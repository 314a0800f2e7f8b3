// A stand-in for the teVirtualMIDI driver library, with the same entry points
// (plain C names), for tests of the port's loading. Built in variants:
//   (default)                 records every call into te_midi_record.txt next
//                             to the library and opens a port;
//   KVD_FAKE_REFUSE_CREATE    records the create call and refuses the port;
//   KVD_FAKE_WITHOUT_CLOSE    has no virtualMIDIClosePort.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

HMODULE self_module;
int dummy_port;

void record(const char* line) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(self_module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (slash == nullptr) return;
  wcscpy(slash + 1, L"te_midi_record.txt");
  FILE* f = _wfopen(path, L"ab");
  if (f == nullptr) return;
  fputs(line, f);
  fputc('\n', f);
  fclose(f);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) self_module = instance;
  return TRUE;
}

using data_callback = void(WINAPI*)(void*, BYTE*, DWORD, DWORD_PTR);

__declspec(dllexport) void* WINAPI
    virtualMIDICreatePortEx2(const wchar_t* name, data_callback callback, DWORD_PTR instance,
                             DWORD max_sysex, DWORD flags) {
  // The name as UTF-16 units in hex, up to and including its NUL.
  char line[1024];
  int at = snprintf(line, sizeof line, "create");
  for (size_t i = 0; at < static_cast<int>(sizeof line) - 8; ++i) {
    at += snprintf(line + at, sizeof line - static_cast<size_t>(at), " %04x",
                   static_cast<unsigned>(name[i]));
    if (name[i] == 0) break;
  }
  snprintf(line + at, sizeof line - static_cast<size_t>(at),
           " | callback %d instance %llu sysex %lu flags %lu", callback != nullptr,
           static_cast<unsigned long long>(instance), static_cast<unsigned long>(max_sysex),
           static_cast<unsigned long>(flags));
  record(line);
#ifdef KVD_FAKE_REFUSE_CREATE
  return nullptr;
#else
  return &dummy_port;
#endif
}

__declspec(dllexport) BOOL WINAPI virtualMIDISendData(void* port, BYTE* bytes, DWORD length) {
  char line[64 + 3 * 16];
  int at = snprintf(line, sizeof line, "send%s", port == &dummy_port ? "" : " (unknown port)");
  for (DWORD i = 0; i < length && i < 16; ++i) {
    at += snprintf(line + at, sizeof line - static_cast<size_t>(at), " %02X", bytes[i]);
  }
  if (length > 16) {
    // A long message (a tuning table) by its start, its end and its length.
    snprintf(line + at, sizeof line - static_cast<size_t>(at), " .. %02X (%lu bytes)",
             bytes[length - 1], static_cast<unsigned long>(length));
  }
  record(line);
  return TRUE;
}

#ifndef KVD_FAKE_WITHOUT_CLOSE
__declspec(dllexport) void WINAPI virtualMIDIClosePort(void* port) {
  record(port == &dummy_port ? "close" : "close (unknown port)");
}
#endif

}  // extern "C"
