#pragma once

#include <windows.h>

#include <string>

#include "midi/virtual_port_driver.hpp"

namespace kvd {

// The system calls that load a library at run time, as a table so that tests
// can stand in for the system's loader.
struct LibraryLoader {
  HMODULE(WINAPI* load)(LPCWSTR file, HANDLE reserved, DWORD flags);
  FARPROC(WINAPI* find)(HMODULE library, LPCSTR name);
  DWORD(WINAPI* last_error)();
  BOOL(WINAPI* release)(HMODULE library);
  BOOL(WINAPI* set_error_mode)(DWORD mode, LPDWORD previous);
};

// Kernel32's own loader.
const LibraryLoader& system_loader();

// The entry points of the teVirtualMIDI driver library that the port uses.
// The library is the driver vendor's; it is loaded by name at every attempt,
// never linked.
namespace te_virtual_midi {
using Port = void*;
using DataCallback = void(WINAPI*)(Port port, BYTE* bytes, DWORD length, DWORD_PTR instance);
using CreatePortEx2 = Port(WINAPI*)(LPCWSTR name, DataCallback callback, DWORD_PTR instance,
                                    DWORD max_sysex_length, DWORD flags);
using SendData = BOOL(WINAPI*)(Port port, BYTE* bytes, DWORD length);
using ClosePort = void(WINAPI*)(Port port);

inline constexpr const wchar_t* LIBRARY_NAMES[] = {L"teVirtualMIDI64.dll", L"teVirtualMIDI.dll"};
inline constexpr DWORD MAX_SYSEX_LENGTH = 65535;
inline constexpr DWORD PORT_FLAGS = 1;
}  // namespace te_virtual_midi

// The "Korvanda" port on Windows: a port of the teVirtualMIDI driver. Each
// open loads the library afresh; the handle it gives closes the port and
// releases the library when destroyed.
class TeVirtualMidiDriver final : public VirtualPortDriver {
 public:
  TeVirtualMidiDriver() : loader_(system_loader()) {}
  explicit TeVirtualMidiDriver(LibraryLoader loader) : loader_(loader) {}

  PortAttempt open(const std::string& name, PortLostCallback on_lost) override;

 private:
  LibraryLoader loader_;
};

}  // namespace kvd
