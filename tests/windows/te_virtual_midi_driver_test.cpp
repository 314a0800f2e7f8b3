#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "midi/windows/te_virtual_midi_driver.hpp"

namespace kvd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// The driver against a loader of the test's own: every decision, including
// the ones the system never takes on demand (a failed lookup that reports no
// error).

// What the fake loader offers and what it was asked; one test at a time.
struct FakeLoaderState {
  // Matched exactly, case and extension included.
  std::set<std::wstring> present;             // libraries that load
  std::set<std::string> missing;              // entry points that are not found
  // Handed out whenever the driver asks for the last error; 0 plays a system that failed without
  // saying why.
  DWORD lookup_error = ERROR_PROC_NOT_FOUND;  // GetLastError after a failed lookup
  bool refuse_create = false;
  // 0x8000 is 32768 in decimal, the form in which the restoring call shows up in the log.
  DWORD error_mode = 0x8000;  // the thread's mode before the driver changes it

  // One log shared by the fakes, so a test can check the order between loading, lookups, port
  // calls and release.
  std::vector<std::string> calls;
  std::wstring created_name;  // up to and including the NUL
  // This and the fields below start at values the driver is not expected to pass, so a create call
  // that never happened cannot satisfy the checks.
  bool created_with_callback = true;
  DWORD_PTR created_instance = 99;
  DWORD created_sysex = 0;
  DWORD created_flags = 0;
  std::vector<std::vector<BYTE>> sent;
};
// The fakes are plain functions and captureless lambdas with no context argument, so they can
// reach the test's state only through a global.
FakeLoaderState* g_loader = nullptr;

// Only the address is compared; the value is never read.
int g_port;  // its address is the fake port
// The handle is a bare number that is never dereferenced. It makes the log tell the libraries
// apart: "in 64" for the newer name, "in 32" for any other.
HMODULE fake_module(const std::wstring& file) {
  return reinterpret_cast<HMODULE>(static_cast<UINT_PTR>(file == L"teVirtualMIDI64.dll" ? 64 : 32));
}
// Converts character by character, which is right only for ASCII text such as the library names
// here.
std::string narrow(std::wstring_view w) { return std::string(w.begin(), w.end()); }

// Records its arguments before deciding on refusal, so a refused attempt still leaves "create" in
// the log. The name is copied, because the caller's buffer need not outlive the call.
void* WINAPI fake_create(LPCWSTR name, te_virtual_midi::DataCallback callback, DWORD_PTR instance,
                         DWORD sysex, DWORD flags) {
  g_loader->calls.push_back("create");
  const std::size_t n = std::wcslen(name);
  g_loader->created_name.assign(name, name + n + 1);
  g_loader->created_with_callback = callback != nullptr;
  g_loader->created_instance = instance;
  g_loader->created_sysex = sysex;
  g_loader->created_flags = flags;
  return g_loader->refuse_create ? nullptr : &g_port;
}
// Copies the bytes during the call. A wrong port pointer changes the logged text, which makes a
// comparison of the whole log fail.
BOOL WINAPI fake_send(void* port, BYTE* bytes, DWORD length) {
  g_loader->calls.push_back(port == &g_port ? "send" : "send to an unknown port");
  g_loader->sent.emplace_back(bytes, bytes + length);
  return FALSE;  // a failure the driver must not care about
}
void WINAPI fake_close(void* port) {
  g_loader->calls.push_back(port == &g_port ? "close" : "close an unknown port");
}

// The entries are positional and must keep the member order of LibraryLoader: load, find, last
// error, release, error mode. Asking for the last error is not logged, so the logs say nothing
// about when that happens.
const LibraryLoader FAKE_LOADER = {
    [](LPCWSTR file, HANDLE reserved, DWORD flags) -> HMODULE {
      // A reserved handle or any load flag marks the entry, so the plain "load ..." text in the
      // expectations also proves that both were null and zero.
      g_loader->calls.push_back("load " + narrow(file) +
                                (reserved == nullptr && flags == 0 ? "" : " (odd arguments)"));
      return g_loader->present.contains(file) ? fake_module(file) : nullptr;
    },
    [](HMODULE library, LPCSTR name) -> FARPROC {
      // Logged before the outcome is known, so failed lookups appear too.
      g_loader->calls.push_back("find " + std::string(name) + " in " +
                                std::to_string(reinterpret_cast<UINT_PTR>(library)));
      if (g_loader->missing.contains(name)) return nullptr;
      const std::map<std::string, void*> entries = {
          {"virtualMIDICreatePortEx2", reinterpret_cast<void*>(&fake_create)},
          {"virtualMIDISendData", reinterpret_cast<void*>(&fake_send)},
          {"virtualMIDIClosePort", reinterpret_cast<void*>(&fake_close)}};
      // A name outside the table gives null, just like one listed as missing, so a misspelt entry
      // point cannot pass.
      const auto it = entries.find(name);
      return it == entries.end() ? nullptr : reinterpret_cast<FARPROC>(it->second);
    },
    []() -> DWORD { return g_loader->lookup_error; },
    [](HMODULE library) -> BOOL {
      g_loader->calls.push_back("release " + std::to_string(reinterpret_cast<UINT_PTR>(library)));
      return TRUE;
    },
    [](DWORD mode, LPDWORD previous) -> BOOL {
      g_loader->calls.push_back("error mode " + std::to_string(mode));
      // The old mode has to be handed back before it is overwritten; otherwise the driver would
      // restore the mode it has just set.
      if (previous != nullptr) *previous = g_loader->error_mode;
      g_loader->error_mode = mode;
      return TRUE;
    },
};

// Points the global at this test's own state for as long as the fixture lives. A port still held
// by a test body is a local there, so it is destroyed before the fixture and its closing calls
// still find the state.
class TeVirtualMidiDecisions : public ::testing::Test {
 protected:
  TeVirtualMidiDecisions() { g_loader = &state; }
  ~TeVirtualMidiDecisions() override { g_loader = nullptr; }

  // The driver is a temporary that is gone when this returns, so the opened port has to work
  // without it. The loader table has static lifetime and stays valid for the port's later release.
  PortAttempt open() { return TeVirtualMidiDriver(FAKE_LOADER).open("Korvanda", {}); }

  FakeLoaderState state;
};

// Each load runs with critical-error dialogs off, and the mode is put back.
std::vector<std::string> quiet_load(const std::string& file) {
  // Mode 1 is SEM_FAILCRITICALERRORS, and 32768 is the fake's starting mode of 0x8000 being put
  // back. The same three entries are expected whether or not the library loads.
  return {"error mode 1", "load " + file, "error mode 32768"};
}
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Both names are present, yet the log shows a single load: the 64 name is tried first and its
// success ends the search. The port is closed before the library is released, since the close
// function lives in that library.
TEST_F(TeVirtualMidiDecisions, OpensThePortWithTheDriversArgumentsAndClosesItOnDestruction) {
  state.present = {L"teVirtualMIDI64.dll", L"teVirtualMIDI.dll"};
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.failure().description;
  // Eight letters and the terminator make nine; without the explicit length the literal would lose
  // its NUL and the comparison would fail.
  EXPECT_EQ(state.created_name, std::wstring(L"Korvanda", 9));  // with its NUL
  EXPECT_FALSE(state.created_with_callback);
  EXPECT_EQ(state.created_instance, 0u);
  EXPECT_EQ(state.created_sysex, 65535u);
  EXPECT_EQ(state.created_flags, 1u);

  const std::uint8_t note_on[] = {0x90, 0x3C, 0x64};
  // The fake send reports failure here, and the test still expects the later close and release as
  // usual.
  opened.value()->send(note_on);
  EXPECT_THAT(state.sent, ElementsAre(std::vector<BYTE>{0x90, 0x3C, 0x64}));
  // Destroyed by hand so that "close" and "release 64" are in the log before it is compared; at
  // the end of the scope they would come too late.
  opened.value().reset();

  EXPECT_EQ(state.calls,
            concat({quiet_load("teVirtualMIDI64.dll"),
                    {"find virtualMIDICreatePortEx2 in 64", "find virtualMIDISendData in 64",
                     "find virtualMIDIClosePort in 64", "create", "send", "close", "release 64"}}));
}

// The first name fails and its error mode is restored before the second name gets a full quiet
// load of its own. Lookups and release then use handle 32.
TEST_F(TeVirtualMidiDecisions, OnlyTheOlderLibraryNamePresentIsUsed) {
  state.present = {L"teVirtualMIDI.dll"};
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  opened.value().reset();
  EXPECT_EQ(state.calls,
            concat({quiet_load("teVirtualMIDI64.dll"),
                    quiet_load("teVirtualMIDI.dll"),
                    {"find virtualMIDICreatePortEx2 in 32", "find virtualMIDISendData in 32",
                     "find virtualMIDIClosePort in 32", "create", "close", "release 32"}}));
}

// The log ends after the two failed loads, which shows that no lookup or release is tried on a
// null handle.
TEST_F(TeVirtualMidiDecisions, NoLibraryAtAllLeavesNothingToRelease) {
  auto opened = open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.failure().description, "virtualMIDI driver not installed");
  EXPECT_EQ(state.calls,
            concat({quiet_load("teVirtualMIDI64.dll"), quiet_load("teVirtualMIDI.dll")}));
}

struct LookupCase {
  std::string missing;
  // What the last-error call returns; 0 selects the longer failure text.
  DWORD error;
  std::string text;
  std::vector<std::string> lookups;  // the lookups made, in order, before giving up
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LookupCase. It gives failure output a readable case name.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << "missing " << c.missing; }

class TeVirtualMidiLookups : public TeVirtualMidiDecisions,
                             public ::testing::WithParamInterface<LookupCase> {};

// The expected log is built from the case: one quiet load, the lookups up to and including the
// missing one, then the release. As "create" is absent, a partly resolved library must never be
// asked for a port.
TEST_P(TeVirtualMidiLookups, StopAtTheFirstMissingEntryAndReleaseTheLibrary) {
  const LookupCase& c = GetParam();
  state.present = {L"teVirtualMIDI64.dll"};
  state.missing = {c.missing};
  state.lookup_error = c.error;
  auto opened = open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.failure().description, c.text);
  std::vector<std::string> expected = quiet_load("teVirtualMIDI64.dll");
  for (const auto& name : c.lookups) expected.push_back("find " + name + " in 64");
  expected.push_back("release 64");
  EXPECT_EQ(state.calls, expected);
}

// Each case fails one entry later than the one before, so the lookups grow from one to three. The
// last also reports error 0 to reach the second failure text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TeVirtualMidiLookups,
    ::testing::Values(LookupCase{"virtualMIDICreatePortEx2",
                                 ERROR_PROC_NOT_FOUND,
                                 "GetProcAddress failed",
                                 {"virtualMIDICreatePortEx2"}},
                      LookupCase{"virtualMIDISendData",
                                 ERROR_PROC_NOT_FOUND,
                                 "GetProcAddress failed",
                                 {"virtualMIDICreatePortEx2", "virtualMIDISendData"}},
                      LookupCase{"virtualMIDIClosePort",
                                 0,
                                 "GetProcAddress failed, but system did not report the error",
                                 {"virtualMIDICreatePortEx2", "virtualMIDISendData",
                                  "virtualMIDIClosePort"}}));

TEST_F(TeVirtualMidiDecisions, RefusedPortReleasesTheLibrary) {
  state.present = {L"teVirtualMIDI64.dll"};
  state.refuse_create = true;
  auto opened = open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.failure().description,
            "virtualMIDICreatePortEx2 failed (is another copy running?)");
  // Guards the iterator arithmetic below, as end() - 2 is invalid on a shorter log.
  ASSERT_GE(state.calls.size(), 2u);
  // Only the tail matters here: no "close" may come between the refusal and the release, because
  // there is no port to close.
  EXPECT_THAT(std::vector(state.calls.end() - 2, state.calls.end()),
              ElementsAre("create", "release 64"));
}

// ---------------------------------------------------------------------------
// The driver with the system's own loader: a probe program runs it in a
// folder of its own, with a stand-in library under the driver's file name,
// or with none.

std::filesystem::path own_folder() {
  // The call returns the length without the NUL when the path fits, so the string is built from
  // that count.
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n)).parent_path();
}

// A file that cannot be opened gives an empty list, which is what the cases without a library
// expect of the record. Binary mode keeps any carriage return, so it would show as a difference.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One probe run: the probe and the library (if any) copied into a fresh
// folder, the probe started there, its result and the library's record read.
struct ProbeRun {
  std::vector<std::string> result;
  std::vector<std::string> record;
  // The probe itself returns 0 or 2, so 1000 left in place means that no exit code was read.
  DWORD exit_code = 1000;
};

// Each test gets a folder of its own, so libraries and result files from one run cannot be picked
// up by another.
class TeVirtualMidiProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    std::error_code ec;
    for (int i = 0; i < 1000; ++i) {
      folder_ = std::filesystem::path(temp) /
                ("kvd-te-probe-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i));
      // create_directory returns false for a folder that already exists, so leftovers under the
      // same process id are skipped and the next number is tried.
      if (std::filesystem::create_directory(folder_, ec)) return;
    }
    FAIL() << "no temporary folder";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed deletion without throwing, so cleaning up cannot
    // fail the test.
    std::filesystem::remove_all(folder_, ec);
  }

  // library: a stand-in built next to this test, installed as installed_as.
  ProbeRun run(const std::string& mode, const std::string& library = "",
               const std::wstring& installed_as = L"teVirtualMIDI64.dll") {
    const auto here = own_folder();
    // copy_file throws if the target exists, so run can be called only once per test.
    std::filesystem::copy_file(here / "te_virtual_midi_probe.exe", folder_ / "probe.exe");
    if (!library.empty()) std::filesystem::copy_file(here / library, folder_ / installed_as);

    // Quoted because the temporary path may contain spaces.
    std::wstring command = L"\"" + (folder_ / "probe.exe").wstring() + L"\" ";
    command += std::wstring(mode.begin(), mode.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ProbeRun r;
    // CreateProcessW may write into the command line, hence the mutable buffer. The folder is also
    // the working directory, and the library is found there because the system searches the
    // program's own directory.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder_.wstring().c_str(), &startup, &process)) {
      ADD_FAILURE() << "probe did not start: " << GetLastError();
      return r;
    }
    // A probe still running after 60 seconds is ended by force. ADD_FAILURE does not return, so
    // the handles are still closed below.
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 1);
      ADD_FAILURE() << "probe did not end";
    }
    GetExitCodeProcess(process.hProcess, &r.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Read only after the wait, when the probe has finished writing.
    r.result = lines_of(folder_ / "probe_result.txt");
    r.record = lines_of(folder_ / "te_midi_record.txt");
    return r;
  }

  std::filesystem::path folder_;
};

// The name is listed as UTF-16 units in hex, from 004b for K to the closing 0000.
const std::string KORVANDA_CREATE =
    "create 004b 006f 0072 0076 0061 006e 0064 0061 0000 | callback 0 instance 0 sysex 65535 "
    "flags 1";

struct LibraryCase {
  std::string name;
  std::string library;  // built next to the test; empty: none installed
  std::wstring installed_as;
  std::vector<std::string> result;
  std::vector<std::string> record;
};

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class TeVirtualMidiLibraries : public TeVirtualMidiProbe,
                               public ::testing::WithParamInterface<LibraryCase> {};

// Compares both sides of a run: what the driver told the probe and what the library saw. "library
// loaded: no" comes from asking the system, so a leaked library reference would show even when the
// open failed.
TEST_P(TeVirtualMidiLibraries, OpenGivesTheDriversResultAndReleasesTheLibrary) {
  const LibraryCase& c = GetParam();
  const ProbeRun r = run("open", c.library, c.installed_as);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.result, c.result);
  EXPECT_EQ(r.record, c.record);
}

// The lambda at the end turns each name into part of the test's name, so names must be unique and
// use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TeVirtualMidiLibraries,
    ::testing::Values(
        LibraryCase{"NoLibrary",
                    "",
                    L"",
                    {"failure: virtualMIDI driver not installed", "library loaded: no"},
                    {}},
        LibraryCase{"Library64",
                    "kvd_fake_te_virtual_midi.dll",
                    L"teVirtualMIDI64.dll",
                    {"open", "library loaded: no"},
                    {KORVANDA_CREATE, "send 90 3C 64", "close"}},
        LibraryCase{"OnlyTheOlderName",
                    "kvd_fake_te_virtual_midi.dll",
                    L"teVirtualMIDI.dll",
                    {"open", "library loaded: no"},
                    {KORVANDA_CREATE, "send 90 3C 64", "close"}},
        LibraryCase{"CloseEntryMissing",
                    "kvd_fake_te_virtual_midi_without_close.dll",
                    L"teVirtualMIDI64.dll",
                    {"failure: GetProcAddress failed", "library loaded: no"},
                    {}},
        LibraryCase{"PortRefused",
                    "kvd_fake_te_virtual_midi_refusing.dll",
                    L"teVirtualMIDI64.dll",
                    {"failure: virtualMIDICreatePortEx2 failed (is another copy running?)",
                     "library loaded: no"},
                    {KORVANDA_CREATE}}),
    [](const auto& info) { return info.param.name; });

// The result may hold event lines as well, so it is searched, while the record must match
// entirely. Parameter 0 is the bend range: 06 02 sets two semitones and 26 00 adds no cents. The
// key is note 60 (3C) at velocity 100 (64), after a centred bend.
TEST_F(TeVirtualMidiProbe, WorkerBringsThePortUpWithTheBendRangeBeforeAnyKey) {
  const ProbeRun r = run("worker", "kvd_fake_te_virtual_midi.dll");
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_THAT(r.result, ::testing::Contains("up"));
  EXPECT_THAT(r.result, ::testing::Contains("library loaded: yes"));  // the port stays open
  EXPECT_THAT(r.record, ElementsAre(KORVANDA_CREATE, "send B0 65 00", "send B0 64 00",
                                    "send B0 06 02", "send B0 26 00",
                                    // the key, as keyboard translation plays it
                                    "send E0 00 40", "send 90 3C 64",
                                    // the probe's end releases the last reference
                                    "close"));
}

// In the MPE mode the port's set-up is the zone's (configuration on channel 1,
// bend ranges 2 and 48) and a quarter-flat key plays on a member channel.
TEST_F(TeVirtualMidiProbe, WorkerSetsUpTheMpeZoneBeforeAKeyOnAMemberChannel) {
  const ProbeRun r = run("worker-mpe", "kvd_fake_te_virtual_midi.dll");
  EXPECT_EQ(r.exit_code, 0u);
  // Each parameter by CC 6 alone, then the null parameter.
  std::vector<std::string> expected = {KORVANDA_CREATE, "send B0 65 00", "send B0 64 06",
                                       "send B0 06 0F", "send B0 65 7F", "send B0 64 7F"};
  // Five messages for each of the 16 channels. Channel 0 here is MIDI channel 1 and gets range 2;
  // the other fifteen, matching the 0F in the configuration above, get 0x30, which is 48.
  for (int channel = 0; channel < 16; ++channel) {
    char status[4];
    std::snprintf(status, sizeof status, "B%X", channel);
    const std::string s(status);
    expected.push_back("send " + s + " 65 00");
    expected.push_back("send " + s + " 64 00");
    expected.push_back(channel == 0 ? "send " + s + " 06 02" : "send " + s + " 06 30");
    expected.push_back("send " + s + " 65 7F");
    expected.push_back("send " + s + " 64 7F");
  }
  // E, 50 cents flat at a range of 48 semitones, then its note-on.
  expected.push_back("send E1 2B 3F");
  // Status 91 is channel 2, the first member channel. The bend before it is 8192 - 8192 * 0.5 /
  // 48, about 8107, which splits into 43 (2B) and 63 (3F).
  expected.push_back("send 91 40 64");
  expected.push_back("close");
  EXPECT_EQ(r.record, expected);
}

// In the MIDI Tuning Standard mode channel 1 chooses tuning bank 0 and
// program 0, the whole table follows in two messages, and a quarter-flat key
// sends its note's entry just before its note-on.
TEST_F(TeVirtualMidiProbe, WorkerChoosesTheTuningThenSendsTheTableAndEachKeysEntry) {
  const ProbeRun r = run("worker-mts", "kvd_fake_te_virtual_midi.dll");
  EXPECT_EQ(r.exit_code, 0u);
  // Parameter 4 takes the bank and parameter 3 the program; the closing 7F 7F deselects both, so
  // later data entry changes neither.
  const std::vector<std::string> selection = {KORVANDA_CREATE, "send B0 65 00", "send B0 64 04",
                                              "send B0 06 00", "send B0 65 00", "send B0 64 03",
                                              "send B0 06 00", "send B0 65 7F", "send B0 64 7F"};
  // Nine selection lines, two table messages, one key entry, the note-on and the close make 14.
  // The check must be fatal because fixed indices up to 13 follow.
  ASSERT_EQ(r.record.size(), selection.size() + 5);
  EXPECT_EQ(std::vector<std::string>(r.record.begin(), r.record.begin() + 9), selection);
  // Notes 0 to 63, then 64 to 127, each in equal temperament.
  EXPECT_EQ(r.record[9], "send F0 7F 7F 08 02 00 40 00 00 00 00 01 01 00 00 02 .. F7 (264 bytes)");
  // The first 40 after the program byte is the count, 64 entries; the next is the starting note,
  // 64. Seven header bytes, 64 entries of four bytes and F7 give 264.
  EXPECT_EQ(r.record[10], "send F0 7F 7F 08 02 00 40 40 40 00 00 41 41 00 00 42 .. F7 (264 bytes)");
  // E (note 64), 50 cents flat: semitone 63 and half of the next.
  EXPECT_EQ(r.record[11], "send F0 7F 7F 08 02 00 01 40 3F 40 00 F7");
  // The note-on stays on channel 1 with no bend before it, since the entry already carries the
  // pitch: key 40, semitone 3F (63), fraction 40 00, which is 8192 of 16384.
  EXPECT_EQ(r.record[12], "send 90 40 64");
  EXPECT_EQ(r.record[13], "close");
}

// No library is installed, so no record file is written and the record reads as empty. The failure
// reaches the result through the engine's event emitter.
TEST_F(TeVirtualMidiProbe, WorkerReportsAMissingDriver) {
  const ProbeRun r = run("worker");
  EXPECT_THAT(
      r.result,
      ::testing::Contains(
          "event log \"virtual port error: virtualMIDI driver not installed - retrying...\""));
  EXPECT_THAT(r.result, ::testing::Contains("down"));
  EXPECT_THAT(r.record, IsEmpty());
}

}  // namespace
}  // namespace kvd
