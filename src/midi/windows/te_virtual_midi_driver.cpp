#include "midi/windows/te_virtual_midi_driver.hpp"

#include <memory>
#include <new>

#include "base/wide_text.hpp"

namespace kvd {
namespace {

namespace tvm = te_virtual_midi;

// One open port of the driver. The virtual port's output lock serialises
// send and the handle's replacement, and the handle is destroyed once no send
// can reach it, so neither takes a lock of its own.
class TeVirtualMidiPort final : public VirtualPortHandle {
 public:
  TeVirtualMidiPort(LibraryLoader loader, HMODULE library, tvm::SendData send, tvm::ClosePort close,
                    tvm::Port port)
      : loader_(loader), library_(library), send_(send), close_(close), port_(port) {}
  TeVirtualMidiPort(const TeVirtualMidiPort&) = delete;
  TeVirtualMidiPort& operator=(const TeVirtualMidiPort&) = delete;

  ~TeVirtualMidiPort() override {
    close_(port_);
    loader_.release(library_);
  }

  void send(std::span<const std::uint8_t> message) noexcept override {
    // The driver's result is not looked at: a lost message is not reported.
    (void)send_(port_, const_cast<BYTE*>(message.data()), static_cast<DWORD>(message.size()));
  }

 private:
  LibraryLoader loader_;
  HMODULE library_;
  tvm::SendData send_;
  tvm::ClosePort close_;
  tvm::Port port_;
};

// Loads a library with the critical-error dialog suppressed for this thread,
// so a missing or broken file never stops the worker on a message box.
HMODULE load_without_dialog(const LibraryLoader& loader, const wchar_t* file) {
  DWORD previous = 0;
  const bool mode_set = loader.set_error_mode(SEM_FAILCRITICALERRORS, &previous) != FALSE;
  HMODULE library = loader.load(file, nullptr, 0);
  if (mode_set) loader.set_error_mode(previous, nullptr);
  return library;
}

template <class Entry>
Entry entry_point(FARPROC address) {
  return reinterpret_cast<Entry>(reinterpret_cast<void*>(address));
}

}  // namespace

const LibraryLoader& system_loader() {
  static const LibraryLoader loader{&LoadLibraryExW, &GetProcAddress, &GetLastError, &FreeLibrary,
                                    &SetThreadErrorMode};
  return loader;
}

PortAttempt TeVirtualMidiDriver::open(const std::string& name, PortLostCallback) {
  // The driver tells nobody when it goes away, so there is no loss to report.
  HMODULE library = nullptr;
  for (const wchar_t* file : tvm::LIBRARY_NAMES) {
    library = load_without_dialog(loader_, file);
    if (library != nullptr) break;
  }
  if (library == nullptr) return Failure{"virtualMIDI driver not installed"};

  FARPROC found[3] = {};
  const char* const names[3] = {"virtualMIDICreatePortEx2", "virtualMIDISendData",
                                "virtualMIDIClosePort"};
  for (int i = 0; i < 3; ++i) {
    found[i] = loader_.find(library, names[i]);
    if (found[i] == nullptr) {
      const DWORD error = loader_.last_error();
      loader_.release(library);
      return Failure{error != 0 ? "GetProcAddress failed"
                                : "GetProcAddress failed, but system did not report the error"};
    }
  }
  const auto create = entry_point<tvm::CreatePortEx2>(found[0]);
  const auto send = entry_point<tvm::SendData>(found[1]);
  const auto close = entry_point<tvm::ClosePort>(found[2]);

  const std::wstring wide_name = to_wide(name);  // c_str() ends in the NUL the driver expects
  tvm::Port port = create(wide_name.c_str(), nullptr, 0, tvm::MAX_SYSEX_LENGTH, tvm::PORT_FLAGS);
  if (port == nullptr) {
    loader_.release(library);
    return Failure{"virtualMIDICreatePortEx2 failed (is another copy running?)"};
  }
  try {
    return std::unique_ptr<VirtualPortHandle>(
        std::make_unique<TeVirtualMidiPort>(loader_, library, send, close, port));
  } catch (const std::bad_alloc&) {
    close(port);
    loader_.release(library);
    return Failure{"out of memory"};
  }
}

}  // namespace kvd
