#pragma once

#include <windows.h>
// (mmsystem.h needs windows.h first)
#include <mmsystem.h>

#include <cstddef>

namespace kvd {

// The WinMM calls the keyboard ports make, as a table so that tests can
// stand in for devices that the machine does not have.
struct WinMmApi {
  UINT(WINAPI* get_num_devs)();
  MMRESULT(WINAPI* get_dev_caps)(UINT_PTR device, LPMIDIINCAPSW caps, UINT caps_size);
  MMRESULT(WINAPI* message)(HMIDIIN device, UINT message, DWORD_PTR param1, DWORD_PTR param2);
  MMRESULT(WINAPI* open)
  (LPHMIDIIN handle, UINT device, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT(WINAPI* prepare_header)(HMIDIIN handle, LPMIDIHDR header, UINT header_size);
  MMRESULT(WINAPI* add_buffer)(HMIDIIN handle, LPMIDIHDR header, UINT header_size);
  MMRESULT(WINAPI* start)(HMIDIIN handle);
  MMRESULT(WINAPI* reset)(HMIDIIN handle);
  MMRESULT(WINAPI* stop)(HMIDIIN handle);
  MMRESULT(WINAPI* unprepare_header)(HMIDIIN handle, LPMIDIHDR header, UINT header_size);
  MMRESULT(WINAPI* close)(HMIDIIN handle);
};

// winmm.dll's own functions.
const WinMmApi& system_winmm();

// The driver messages that ask an input device for its device interface
// path: first its size in bytes, then the path itself (UTF-16, NUL-ended).
inline constexpr UINT QUERY_DEVICE_INTERFACE_SIZE = 0x80D;
inline constexpr UINT QUERY_DEVICE_INTERFACE = 0x80C;

// Each open input lends the driver this many buffers of this size for
// system-exclusive data.
inline constexpr std::size_t SYSEX_BUFFERS = 4;
inline constexpr std::size_t SYSEX_BUFFER_SIZE = 1024;

}  // namespace kvd
