// The Windows update path under Wine: WinHTTP against the local HTTPS server
// of run_update_tests.sh (in the test's own network namespace), the update
// check with the signed installer, and one real start of a stand-in installer.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/fakes.hpp"
#include "base/os_error.hpp"
#include "fixture.hpp"
#include "update/https_fetch.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"
#include "update/restart.hpp"
#include "update/update_check.hpp"

namespace kvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fixture;
using testing::read_bytes;
using testing::RecordingEmitter;
using testing::served;

constexpr std::size_t MIB = 1024 * 1024;
const FetchLimits LIMITS{MIB, 2s, 10s};

// The expected key ids are read from the key files themselves, so new fixture keys need no change
// in the tests. A key file that does not parse has no value to take, so these must be good ones.
std::string key_id_of(const std::string& key_file) {
  return key_id_text(parse_minisign_public_key(read_bytes(fixture(key_file))).value().key_id);
}

// The paths the test server was asked for since the last call.
class RequestLog {
 public:
  // The server answers with its whole list as a JSON array, and seen_ remembers how long that list
  // was last time. With seen_ at 3 and five paths in the answer, the last two are returned and
  // seen_ becomes 5. The list must only grow while a RequestLog is in use, or the start of the
  // slice would lie past its end.
  std::vector<std::string> since_last() {
    auto text = fetch_https(served("/_requests"), LIMITS, fixture("ca.pem"));
    // A fatal gtest assertion returns without a value, which a function returning a vector cannot
    // do, so a failed fetch is thrown and gtest reports it as the test's failure.
    if (!text.ok()) throw std::runtime_error(text.failure().description);
    const auto all = nlohmann::json::parse(text.value()).get<std::vector<std::string>>();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  std::size_t seen_ = 0;
};

// The folders the updater made under the temporary folder.
std::size_t update_folders() {
  // Only the difference between two counts matters: the tests compare a later count with
  // folders_before, so folders that an earlier run left behind do no harm.
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("korvanda-update-")) ++n;
  }
  return n;
}

class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    // The process id keeps two test programs apart and the counter keeps two folders of one
    // program apart, so no test finds another's files.
    path_ = fs::temp_directory_path() /
            ("kvd-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The overload with an error code does not throw for a file that is still held open; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Must run before anything starts a real installer in this process.
TEST(WindowsRestart, WithoutAStartedInstallerFailsAndReturns) {
  // Without shuffling, gtest runs suites in the order they are defined, so the place of this test
  // at the top of the file is what keeps the rule above.
  const Failure failure = restart_executable("C:\\Korvanda\\korvanda.exe");
  EXPECT_EQ(failure.description,
            "cannot restart C:\\Korvanda\\korvanda.exe: no installer has been started");
}

TEST(WinHttpFetch, FetchesBodiesAndFollowsHttpsRedirects) {
  const std::string package = read_bytes(fixture("package.exe"));
  struct Case {
    std::string path;
    FetchLimits limits;
    std::function<void(const std::string&)> check;
  };
  const auto is_good_manifest = [](const std::string& body) {
    EXPECT_EQ(nlohmann::json::parse(body).at("version"), "1.2.0") << body;
  };
  // Two cases sit right at a limit whose other side is in the next test. Five redirects are
  // followed here and /chain/6 is refused there; the MIB + 1 bytes of /pkg/big-declared pass here
  // under a cap of that size and are refused there under LIMITS.
  const std::vector<Case> cases = {
      {"/pkg/Korvanda-Setup-1.2.0-x64.exe", LIMITS,
       [&package](const std::string& body) { EXPECT_EQ(body, package); }},
      {"/redirect/relative", LIMITS, is_good_manifest},
      {"/redirect/absolute", LIMITS, is_good_manifest},
      {"/chain/5", LIMITS, [](const std::string& body) { EXPECT_EQ(body, "end of chain"); }},
      // Exactly at the cap is still whole.
      {"/pkg/big-declared",
       {MIB + 1, 2s, 10s},
       [](const std::string& body) { EXPECT_EQ(body, std::string(MIB + 1, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto body = fetch_https(served(c.path), c.limits, fixture("ca.pem"));
    // The body exists only after a good fetch, so a failed one ends the test here instead of going
    // on to value().
    ASSERT_TRUE(body.ok()) << body.failure().description;
    c.check(body.value());
  }
}

TEST(WinHttpFetch, RefusesWhatItMustNotTrustOrTake) {
  struct Case {
    std::string url;
    std::string ca;  // fixture file name, empty: the system's store
    FetchLimits limits;
    // The whole text, or its start when it ends with "..."; "|" between
    // alternatives.
    std::string failure;
  };
  // Tries the alternatives from left to right. For "a...|b" the first bar is at 4, so the first
  // piece is "a...", which accepts any text starting with "a"; the search goes on from 5, where
  // the piece "b" has to equal the whole text.
  const auto matches = [](const std::string& text, const std::string& expected) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t bar = expected.find('|', from);
      // For the last alternative bar is npos, so the count is huge and substr simply stops at the
      // end of the text.
      const std::string one = expected.substr(from, bar - from);
      if (one.ends_with("...") ? text.starts_with(one.substr(0, one.size() - 3)) : text == one) {
        return true;
      }
      if (bar == std::string::npos) return false;
      from = bar + 1;
    }
  };
  const std::string manifest = served("/good/korvanda-latest.json");
  // A refused certificate: WinHTTP on Windows reports it as such; Wine's
  // refuses the whole secure channel.
  const auto refused = [](const std::string& url) {
    return "cannot fetch " + url + ": SSL certificate problem...|cannot fetch " + url +
           ": TLS failed...";
  };
  // Every text names the URL the caller asked for, even when the trouble lies in a redirect's
  // target. The last two cases tell the time limits apart: /drip gets 2 s for a single step but
  // 800 ms for the whole, so only the whole can run out. The cap in the texts is MIB written out,
  // 1024 * 1024 = 1048576, and has to change with it.
  const std::vector<Case> cases = {
      {"http://localhost:8444/x", "ca.pem", LIMITS,
       "refusing to fetch http://localhost:8444/x: not an https URL"},
      {"ftp://localhost/x", "ca.pem", LIMITS,
       "refusing to fetch ftp://localhost/x: not an https URL"},
      {served("/nothing"), "ca.pem", LIMITS,
       "cannot fetch " + served("/nothing") + ": HTTP status 404"},
      {served("/status/500"), "ca.pem", LIMITS,
       "cannot fetch " + served("/status/500") + ": HTTP status 500"},
      {served("/redirect/no-location"), "ca.pem", LIMITS,
       "cannot fetch " + served("/redirect/no-location") + ": HTTP status 302"},
      {served("/pkg/big"), "ca.pem", LIMITS,
       "cannot fetch " + served("/pkg/big") + ": larger than 1048576 bytes"},
      {served("/pkg/big-declared"), "ca.pem", LIMITS,
       "cannot fetch " + served("/pkg/big-declared") + ": larger than 1048576 bytes"},
      {served("/redirect/to-http"), "ca.pem", LIMITS,
       "cannot fetch " + served("/redirect/to-http") +
           ": redirected to http://localhost:8444/m.json, which is not https"},
      {served("/chain/6"), "ca.pem", LIMITS,
       "cannot fetch " + served("/chain/6") + ": more than 5 redirects"},
      {manifest, "stranger-ca.pem", LIMITS, refused(manifest)},
      // The system's store does not know the test CA.
      {manifest, "", LIMITS, refused(manifest)},
      // The certificate names localhost only.
      {"https://127.0.0.1:8443/good/korvanda-latest.json", "ca.pem", LIMITS,
       refused("https://127.0.0.1:8443/good/korvanda-latest.json")},
      {manifest, "missing.pem", LIMITS,
       "cannot fetch " + manifest + ": cannot read the CA file " + fixture("missing.pem")},
      {"https://localhost:1/m.json", "ca.pem", LIMITS,
       "cannot fetch https://localhost:1/m.json: Failed to connect to localhost port 1..."},
      // Connected, but the TLS handshake never comes.
      {"https://localhost:8445/m.json",
       "ca.pem",
       {4096, 500ms, 800ms},
       "cannot fetch https://localhost:8445/m.json: timed out (..."},
      // A byte every 100 ms: each read is quick, the whole is not.
      {served("/drip"),
       "ca.pem",
       {4096, 2s, 800ms},
       "cannot fetch " + served("/drip") + ": timed out (..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = fetch_https(c.url, c.limits, c.ca.empty() ? "" : fixture(c.ca));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(matches(result.failure().description, c.failure))
        << result.failure().description << "\n  expected: " << c.failure;
  }
  // The plain-http redirect was refused before anything connected there.
  const auto plain = fetch_https(served("/_plain"), LIMITS, fixture("ca.pem"));
  ASSERT_TRUE(plain.ok()) << plain.failure().description;
  // The count also covers the first case of the table, whose http URL has the same port as the
  // redirect's target.
  EXPECT_EQ(plain.value(), "0");
}

// Stands in for running the installer: records what would run and what the
// file held at that moment, and writes the new build when it "succeeds" (a
// failing one may leave half a file).
struct InstallerRecorder {
  struct Start {
    std::string installer;
    std::string arguments;
    std::string bytes;
  };
  std::vector<Start> starts;
  // Left as it is constructed, this is a success, which the tests of a good update rely on; a test
  // assigns a Failure to make the installer fail.
  Result<void> answer;
  // The function keeps a pointer to this recorder, so the recorder has to stay in place for as
  // long as the updater may call it. The timeout it is handed is ignored.
  StartInstallerFn fn() {
    return [this](const std::string& installer, const std::string& arguments,
                  std::chrono::milliseconds) -> Result<void> {
      // The bytes are read during the call because the updater deletes the installer afterwards; a
      // test could no longer read them from the disk.
      starts.push_back({installer, arguments, read_bytes(installer)});
      // The folder is everything after "/D=", with no quotes to strip. In "/S /D=C:\app" the mark
      // is found at 3, so the folder starts at 6 and reads "C:\app", and a folder with spaces
      // comes out whole.
      const std::string folder = arguments.substr(arguments.find("/D=") + 3);
      // Even a refusing recorder overwrites the program, so a test that finds "old build"
      // afterwards has shown that the updater put it back.
      write_bytes(folder + "\\korvanda.exe", answer.ok() ? "new build" : "half a build");
      return answer;
    };
  }
  static void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// Runs the update check with the fetches, the signature check and the files being real, while the
// installer and the restart are replaced by recorders. A test changes settings, calls run(), and
// then reads what was logged, started, restarted and requested.
class WindowsUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.endpoint = served("/good/korvanda-latest.json");
    settings.public_key = testing::base64(read_bytes(fixture("publisher.pub")));
    settings.current_version = "1.1.1";
    settings.target = update_target();
    settings.executable = app.str() + "\\korvanda.exe";
    // The manifest and the package have separate caps. A manifest may take 4096 bytes and a
    // package 1 MiB, and the "big" case further down runs into the second one.
    settings.manifest_limits = {4096, 2s, 10s};
    settings.package_limits = LIMITS;
    settings.test_ca_file = fixture("ca.pem");
    settings.start_installer = installer.fn();
    // The program starts with known contents, so a test can tell a replaced build from a kept one.
    InstallerRecorder::write_bytes(settings.executable, "old build");
    (void)requests.since_last();
    // Both baselines are taken once the rest is ready. The server lives on between tests while
    // requests starts from zero, so the call above swallows the paths that earlier tests asked
    // for.
    folders_before = update_folders();
  }

  // The restart is only noted and reported as a success, so this process lives on and the check
  // can return Restarted to the test.
  UpdateCheckEnd run() {
    return run_update_check(*engine, settings, [this](const std::string& exe) -> Result<void> {
      restarted.push_back(exe);
      return {};
    });
  }
  std::vector<std::string> log() {
    // The events are drained first, so that lines still queued in the engine reach the emitter
    // before it is read. Clearing the emitter at the end makes the next call return only newer
    // lines, which the loops over several cases need.
    engine->drain_ui_events();
    std::vector<std::string> lines;
    for (const auto& p : emitter->payloads_of("log")) {
      lines.push_back(nlohmann::json::parse(p).get<std::string>());
    }
    emitter->clear();
    return lines;
  }
  void expect_nothing_ran() {
    EXPECT_TRUE(installer.starts.empty());
    EXPECT_TRUE(restarted.empty());
    EXPECT_EQ(update_folders(), folders_before) << "a file of the update was left behind";
  }

  TempFolder app;
  UpdateSettings settings;
  InstallerRecorder installer;
  std::vector<std::string> restarted;
  RequestLog requests;
  std::size_t folders_before = 0;
  // Members are built in the order they are declared, and the engine is created from the emitter,
  // so the emitter has to stay above it.
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<Engine> engine = Engine::create(emitter);
};

TEST_F(WindowsUpdateCheck, TargetIsWindowsOnX64) { EXPECT_EQ(update_target(), "windows-x86_64"); }

TEST_F(WindowsUpdateCheck, NewerSignedInstallerIsStartedSilentlyThenTheProgramRestarts) {
  struct Case {
    std::string endpoint;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"/good/korvanda-latest.json", "1.2.0"},
      {"/legacy/korvanda-latest.json", "v1.2.0"},  // top-level form, legacy signature
      {"/redirect/relative", "1.2.0"},
  };
  const std::string package = read_bytes(fixture("package.exe"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // SetUp runs once for the test and not for each case, so the records of the round before are
    // dropped by hand.
    installer.starts.clear();
    restarted.clear();
    settings.endpoint = served(c.endpoint);

    EXPECT_EQ(run(), UpdateCheckEnd::Restarted);

    EXPECT_EQ(log(),
              (std::vector<std::string>{"Update " + c.version + " available - downloading...",
                                        "Update installed - restarting..."}));
    ASSERT_EQ(installer.starts.size(), 1u);
    const auto& start = installer.starts[0];
    const fs::path file(start.installer);
    // The local file is named after the version in the manifest and not after the URL. The legacy
    // manifest says "v1.2.0" and gives Korvanda-Setup-v1.2.0-x64.exe, although the path fetched
    // below has no "v".
    EXPECT_EQ(file.filename().string(), "Korvanda-Setup-" + c.version + "-x64.exe");
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("korvanda-update-"));
    EXPECT_TRUE(start.installer.starts_with(fs::temp_directory_path().string()))
        << "not in the temporary folder: " << start.installer;
    EXPECT_EQ(start.bytes, package);
    EXPECT_EQ(start.arguments, "/S /D=" + app.str());
    EXPECT_EQ(read_bytes(settings.executable), "new build");
    EXPECT_FALSE(fs::exists(start.installer)) << "the installer was left behind";
    EXPECT_EQ(restarted, std::vector<std::string>{settings.executable});
    const auto asked = requests.since_last();
    ASSERT_FALSE(asked.empty());
    // Only the last request is compared, because a redirected manifest takes more than one request
    // before the package is asked for.
    EXPECT_EQ(asked.back(), "/pkg/Korvanda-Setup-1.2.0-x64.exe");
    // Without the old build put back, the next round would find "new build" even if its installer
    // had written nothing.
    InstallerRecorder::write_bytes(settings.executable, "old build");
  }
}

TEST_F(WindowsUpdateCheck, SameOrOlderVersionSaysNothingAndFetchesNoPackage) {
  for (const char* name : {"same", "older", "prerelease"}) {
    SCOPED_TRACE(name);
    settings.endpoint = served("/" + std::string(name) + "/korvanda-latest.json");
    EXPECT_EQ(run(), UpdateCheckEnd::UpToDate);
    EXPECT_TRUE(log().empty());
    expect_nothing_ran();
    // Comparing the whole list shows that the manifest was the one thing asked for. The call also
    // moves the mark on, so the next round starts with an empty list.
    EXPECT_EQ(requests.since_last(),
              std::vector<std::string>{"/" + std::string(name) + "/korvanda-latest.json"});
  }
}

TEST_F(WindowsUpdateCheck, EveryFailureIsOneSkipLineAndNothingRuns) {
  struct Case {
    std::string manifest;  // folder on the server
    std::string reason;
    bool found_first;  // "Update 1.2.0 available" comes before the skip line
  };
  const auto pkg = [](const std::string& path) { return served("/pkg/" + path); };
  // found_first splits the failures by when they happen. A manifest that cannot be fetched, read
  // or matched to this target ends the check before the update is announced; a package that cannot
  // be fetched or does not fit its signature ends it after.
  const std::vector<Case> cases = {
      {"tampered", "signature does not match the package", true},
      {"stranger",
       "signature was made by key " + key_id_of("stranger.pub") + ", not by the configured key " +
           key_id_of("publisher.pub"),
       true},
      {"gone", "cannot fetch " + pkg("gone.exe") + ": HTTP status 404", true},
      {"big", "cannot fetch " + pkg("big") + ": larger than 1048576 bytes", true},
      {"plain", "refusing to fetch http://localhost:8444/pkg.exe: not an https URL", true},
      {"nowindows", "manifest has no package for windows-x86_64", false},
      {"badversion", "manifest version \"1.2.0-\" is not a semantic version", false},
      {"notjson", "manifest is not valid JSON", false},
      {"missing", "cannot fetch " + served("/missing/korvanda-latest.json") + ": HTTP status 404",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    settings.endpoint = served("/" + c.manifest + "/korvanda-latest.json");
    EXPECT_EQ(run(), UpdateCheckEnd::Skipped);
    std::vector<std::string> expected;
    if (c.found_first) expected.push_back("Update 1.2.0 available - downloading...");
    expected.push_back("update check skipped (" + c.reason + ")");
    // The whole list is compared, so a second skip line or a stray message fails the test as well.
    EXPECT_EQ(log(), expected);
    expect_nothing_ran();
  }
}

// An installer that fails (a locked file, an antivirus) or cannot start
// leaves this copy running the old build, says so once, and leaves no file.
TEST_F(WindowsUpdateCheck, AFailedInstallerKeepsTheOldBuildAndLeavesNoFile) {
  for (const char* reason :
       {"cannot start the installer: refused by the test", "the installer failed (exit code 2)"}) {
    SCOPED_TRACE(reason);
    installer.starts.clear();
    // The reason has to come out unchanged between the brackets of the skip line. With a failure
    // set, the recorder also leaves "half a build" in place of the program, so the check for "old
    // build" below tests that it is restored.
    installer.answer = Failure{reason};
    EXPECT_EQ(run(), UpdateCheckEnd::Skipped);
    EXPECT_EQ(log(),
              (std::vector<std::string>{"Update 1.2.0 available - downloading...",
                                        "update check skipped (" + std::string(reason) + ")"}));
    ASSERT_EQ(installer.starts.size(), 1u);
    EXPECT_FALSE(fs::exists(installer.starts[0].installer));
    EXPECT_EQ(read_bytes(settings.executable), "old build");
    // No copy of the program may stay beside it under this name either.
    EXPECT_FALSE(fs::exists(settings.executable + ".old"));
    EXPECT_TRUE(restarted.empty());
    EXPECT_EQ(update_folders(), folders_before);
  }
}

TEST(WindowsInstaller, StartingAMissingProgramSaysWhy) {
  const auto failure = start_detached("C:\\no-such-folder\\setup.exe", "/S");
  ASSERT_FALSE(failure.ok());
  EXPECT_TRUE(
      failure.failure().description.starts_with("cannot start the installer "
                                                "C:\\no-such-folder\\setup.exe: "))
      << failure.failure().description;
  // On Windows 3 means that the path and 2 that the file was not found. Here both the folder and
  // the file are missing, so either number is accepted.
  EXPECT_TRUE(failure.failure().description.ends_with("(os error 3)") ||
              failure.failure().description.ends_with("(os error 2)"))
      << failure.failure().description;
}

// The published package is the stand-in installer: the updater runs it for
// real and waits for it. It writes down how it was started, then ends with
// the exit code the test left for it in installer-exit-code.txt, writing the
// new build only when that is 0.
TEST_F(WindowsUpdateCheck, RunsTheRealInstallerAndGoesByItsExitCode) {
  // With no function set, the updater starts the downloaded file itself. The restart is still the
  // recorder from run(), so the test program is not replaced.
  settings.start_installer = nullptr;
  // The failing case has to come first. Nothing rewrites the program between the rounds, so after
  // a good update the "old build" that the failing case expects would be gone.
  const struct {
    const char* exit_code;
    UpdateCheckEnd end;
    std::vector<std::string> log;
    const char* program;
  } cases[] = {
      {"2",
       UpdateCheckEnd::Skipped,
       {"Update 1.2.0 available - downloading...",
        "update check skipped (the installer failed (exit code 2))"},
       "old build"},
      {"0",
       UpdateCheckEnd::Restarted,
       {"Update 1.2.0 available - downloading...", "Update installed - restarting..."},
       "new build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    const std::string record = app.str() + "\\installer-ran.txt";
    // The record of the round before is removed, so finding one afterwards proves that this
    // round's installer ran.
    fs::remove(record);
    InstallerRecorder::write_bytes(app.str() + "\\installer-exit-code.txt", c.exit_code);

    EXPECT_EQ(run(), c.end);
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(read_bytes(settings.executable), c.program);
    EXPECT_EQ(update_folders(), folders_before) << "the installer was left behind";

    // It had run, and ended, before the check said anything.
    ASSERT_TRUE(fs::exists(record)) << "the installer did not run";
    const std::string text = read_bytes(record);
    const std::size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, nl), "/S /D=" + app.str());
    // The second line of the record is the path the installer ran from. For "/S\nC:\x\n" nl is 2
    // and the next line break is at 7, so 7 - 2 - 1 = 4 characters are taken from 3 on, giving
    // "C:\x".
    const fs::path ran(text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1));
    EXPECT_EQ(ran.filename().string(), "Korvanda-Setup-1.2.0-x64.exe");
    EXPECT_TRUE(ran.parent_path().filename().string().starts_with("korvanda-update-"));
  }
}

// System messages keep their own full stop before the number.
TEST(WindowsOsError, KeepsTheSystemMessagesFullStop) {
  for (const int code : {2, 5}) {
    // The number has to follow the full stop after a single space, so a line break left at the end
    // of the system's message fails the check.
    const std::string text = OsError{code}.text();
    EXPECT_TRUE(text.ends_with(". (os error " + std::to_string(code) + ")")) << text;
  }
}

}  // namespace
}  // namespace kvd
