// Runs the real teVirtualMIDI port driver in its own folder, where a test has
// put a library of its choice (or none), and writes what happened into
// probe_result.txt next to it, one fact a line:
//   probe open    open the port, play one note-on into it, destroy it
//   probe worker  run the virtual port worker once (no retry), then play a
//                 key through keyboard translation
//   probe worker-mpe  the same in the MPE output mode, a quarter-flat key
//   probe worker-mts  the same in the MIDI Tuning Standard mode
// After each, "library loaded: yes|no" says whether the driver library is
// still in the process.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/event_emitter.hpp"
#include "engine/translation.hpp"
#include "midi/virtual_port.hpp"
#include "midi/virtual_port_worker.hpp"
#include "midi/windows/te_virtual_midi_driver.hpp"

namespace {

std::wstring own_folder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.rfind(L'\\') + 1);
}

bool library_loaded() {
  return GetModuleHandleW(L"teVirtualMIDI64.dll") != nullptr ||
         GetModuleHandleW(L"teVirtualMIDI.dll") != nullptr;
}

class LineEmitter final : public kvd::EventEmitter {
 public:
  explicit LineEmitter(std::ofstream& out) : out_(out) {}
  bool emit(std::string_view event, std::string_view payload) override {
    out_ << "event " << event << ' ' << payload << '\n';
    return true;
  }

 private:
  std::ofstream& out_;
};

int open_port(std::ofstream& out) {
  kvd::TeVirtualMidiDriver driver;
  auto opened = driver.open("Korvanda", {});
  if (!opened.ok()) {
    out << "failure: " << opened.failure().description << '\n';
  } else {
    const std::uint8_t note_on[] = {0x90, 0x3C, 0x64};
    opened.value()->send(note_on);
    opened.value().reset();
    out << "open\n";
  }
  out << "library loaded: " << (library_loaded() ? "yes" : "no") << '\n';
  return 0;
}

int run_worker(std::ofstream& out, kvd::OutputMode mode = kvd::OutputMode::Single) {
  auto engine = kvd::Engine::create(std::make_shared<LineEmitter>(out));
  auto port = std::make_shared<kvd::VirtualPort>();
  engine->start_with_settings({mode, kvd::FLAT_CENTS_DEFAULT});
  engine->connect_output(port);
  if (mode != kvd::OutputMode::Single) (void)engine->set_maqam("rast");
  auto driver = std::make_shared<kvd::TeVirtualMidiDriver>();
  kvd::virtual_port_worker(engine, driver, port,
                           {std::chrono::milliseconds(1), [](auto) { return false; }});
  engine->drain_ui_events();
  out << (port->up() ? "up" : "down") << '\n';
  const std::uint8_t key[] = {
      0x90, static_cast<std::uint8_t>(mode == kvd::OutputMode::Single ? 60 : 64), 100};
  engine->handle_keyboard_message(key, *port);
  out << "library loaded: " << (library_loaded() ? "yes" : "no") << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ofstream out(std::filesystem::path(own_folder() + L"probe_result.txt"), std::ios::binary);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "open") return open_port(out);
  if (mode == "worker") return run_worker(out);
  if (mode == "worker-mpe") return run_worker(out, kvd::OutputMode::Mpe);
  if (mode == "worker-mts") return run_worker(out, kvd::OutputMode::Mts);
  out << "usage: probe open|worker|worker-mpe|worker-mts\n";
  return 2;
}
