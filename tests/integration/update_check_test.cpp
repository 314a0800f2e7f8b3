// The update check against a local HTTPS server (certificate from a CA the
// test makes), with packages signed by the minisign tool. Every test runs in a
// private network namespace of its own.
#include "update/update_check.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../unit/fakes.hpp"
#include "elf_image.hpp"
#include "https_test_server.hpp"
#include "minisign_tool.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "update/build_config.hpp"
#include "update/minisign.hpp"

namespace kvd {
namespace {

using namespace std::chrono_literals;
using testing::base64;
using testing::HttpsTestServer;
using testing::MinisignTool;
using testing::read_file;
using testing::RecordingEmitter;
using testing::Reply;
using testing::SilentListener;
using testing::TempDir;
using testing::write_file;

// The old build as far as the updater reads it: an ELF header for this
// machine. The new one is a real program, run with --version before it is
// installed, which answers 1.2.0.
const std::string OLD_BUILD = testing::elf_image(testing::ELF_DYN, "old build");
// KVD_NEW_BUILD_ANSWERS is the path of a built program. Its bytes are read once, at static
// initialisation, and serve both as the package on offer and as the expected content after an
// install.
const std::string NEW_BUILD = read_file(KVD_NEW_BUILD_ANSWERS);
const std::string OLD_MODULE = testing::elf_image(testing::ELF_DYN, "old window module");
const std::string NEW_MODULE = testing::elf_image(testing::ELF_DYN, "new window module 1.2.0");
// The test server records requests by these paths, so the tests can tell from them what was
// fetched and in which order.
const std::string MANIFEST_PATH = "/downloads/korvanda-latest.json";
const std::string PACKAGE_PATH = "/downloads/korvanda-1.2.0";
const std::string MODULE_PATH = "/downloads/korvanda-window-1.2.0.so";

// Stands in for the shell's restart: records the path it was asked to start.
struct RestartRecorder {
  // Needed when the check runs on its own thread: the test polls started while that thread may be
  // appending to it.
  std::mutex mutex;
  std::vector<std::string> started;
  // The returned function keeps a pointer to this recorder, which therefore has to outlive any
  // check that was given it. It reports success, so run_update_check ends with Restarted.
  RestartFn fn() {
    return [this](const std::string& executable) -> Result<void> {
      std::lock_guard lock(mutex);
      started.push_back(executable);
      return {};
    };
  }
};

// The key's id in the text form the skip line uses when a signature names another key.
std::string key_id(const MinisignTool& tool) {
  return key_id_text(parse_minisign_public_key_base64(tool.public_key_base64()).value().key_id);
}

// Public members: the tables of bad cases below reach into the fixture.
class UpdateCheckTest : public ::testing::Test {
 public:
  // Leaves a complete installation of 1.1.1 and the settings to update it, but publishes nothing:
  // each test puts its own manifest on the server.
  void SetUp() override {
    write_file(executable, OLD_BUILD, true);
    // publish_signed() and many of the cases sign this file as it stands, so the signature fits
    // NEW_BUILD unless a test rewrites the file first.
    write_file(package_file, NEW_BUILD);
    settings.endpoint = server.url(MANIFEST_PATH);
    settings.public_key = publisher.public_key_base64();
    settings.current_version = "1.1.1";
    settings.target = update_target();
    settings.executable = executable;
    // Small limits keep the tests short and let them be exceeded cheaply: 4096 bytes for a
    // manifest, 1048576 for a package. NEW_BUILD itself has to stay below the second.
    settings.manifest_limits = {4096, 2s, 10s};
    settings.package_limits = {1024 * 1024, 2s, 10s};
    // The server's certificate comes from this test CA, which no system store knows.
    settings.test_ca_file = pki.ca_file;
  }

  // The manifest in its platforms form, signed package and all.
  nlohmann::json manifest(const std::string& version, const std::string& signature_file) {
    // signature_file is the text of a minisign signature file, which the manifest carries
    // base64-encoded once more. The Windows entry has an unusable signature on purpose: entries
    // for other targets must not matter. A different version changes the version field alone; the
    // package path stays the same.
    return {{"version", version},
            {"notes", "test build"},
            {"pub_date", "2026-12-15T05:00:00Z"},
            {"platforms",
             {{"windows-x86_64", {{"url", server.url("/downloads/k.msi")}, {"signature", "x"}}},
              {update_target(),
               {{"url", server.url(PACKAGE_PATH)}, {"signature", base64(signature_file)}}}}}};
  }
  // The served package is a separate argument from the signed file, so a test can serve bytes that
  // the signature does not cover.
  void publish(const nlohmann::json& doc, const std::string& package = NEW_BUILD) {
    server.set(MANIFEST_PATH, {200, doc.dump()});
    server.set(PACKAGE_PATH, {200, package});
  }
  // Publishes package, signed, as the build, with module as its window module.
  void publish_with_module(const std::string& package, const std::string& module) {
    // Both files must be on disk before they are signed, since the tool signs what it finds there.
    write_file(package_file, package);
    write_file(module_file, module);
    auto doc = manifest("1.2.0", publisher.sign(package_file));
    // The module's entry sits inside this target's entry, beside the url and signature of the
    // program, and has a signature of its own.
    doc["platforms"][update_target()]["window_module"] = {
        {"url", server.url(MODULE_PATH)}, {"signature", base64(publisher.sign(module_file))}};
    publish(doc, package);
    server.set(MODULE_PATH, {200, module});
  }
  void publish_signed(const std::string& version = "1.2.0") {
    publish(manifest(version, publisher.sign(package_file)));
  }

  UpdateCheckEnd run() { return run_update_check(*engine, settings, restart.fn()); }
  // Log lines wait in the engine's queue until drain_ui_events() hands them to the emitter, where
  // each is a JSON string. The emitter keeps them, so repeated calls return everything since its
  // last clear().
  std::vector<std::string> log() {
    engine->drain_ui_events();
    std::vector<std::string> lines;
    for (const auto& p : emitter->payloads_of("log")) {
      lines.push_back(nlohmann::json::parse(p).get<std::string>());
    }
    return lines;
  }
  void expect_untouched() {
    // Compared as a whole: a build's bytes make no readable message.
    EXPECT_TRUE(read_file(executable) == OLD_BUILD) << "the program was replaced";
    EXPECT_TRUE(restart.started.empty());
    // The program must be the directory's sole entry, so a staged download left behind would make
    // the count 2. Tests that need further files keep them in other directories.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_dir.path()), {}), 1)
        << "a stray file was left beside the program";
  }

  // Declaration order is construction order here: the keys directory comes before the certificates
  // and key pairs written into it, the certificates before the server that uses them, and the
  // emitter before the engine.
  TempDir keys;
  TempDir app_dir;
  testing::TestPki pki = testing::make_test_pki(keys.path().string());
  MinisignTool publisher{keys.path().string(), "publisher"};
  // A second, valid key pair that the settings do not name, for signatures that are sound but made
  // by the wrong key.
  MinisignTool stranger{keys.path().string(), "stranger"};
  HttpsTestServer server{pki};
  std::string executable = app_dir / "korvanda";
  std::string package_file = keys / "korvanda-1.2.0";
  std::string module_file = keys / "korvanda-window-1.2.0.so";
  UpdateSettings settings;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<Engine> engine = Engine::create(emitter);
  RestartRecorder restart;
};

TEST_F(UpdateCheckTest, NewerSignedBuildIsInstalledAndRestarted) {
  publish_signed();

  EXPECT_EQ(run(), UpdateCheckEnd::Restarted);

  EXPECT_EQ(log(), (std::vector<std::string>{"Update 1.2.0 available - downloading...",
                                             "Update installed - restarting..."}));
  EXPECT_TRUE(read_file(executable) == NEW_BUILD);
  EXPECT_EQ(restart.started, std::vector<std::string>{executable});
  // No module request: settings.window_module is not set, so the program is fetched alone.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{MANIFEST_PATH, PACKAGE_PATH}));
  // The engine itself is left alone: no status event, nothing else said.
  engine->drain_ui_events();
  EXPECT_TRUE(emitter->payloads_of("status").empty());
}

// A restarted copy keeps its window: the module it loads comes with it.
TEST_F(UpdateCheckTest, TheWindowModuleIsInstalledWithTheProgram) {
  // A directory of its own, since the module is installed at its own path and need not lie beside
  // the program.
  TempDir lib_dir;
  settings.window_module = lib_dir / "korvanda-window.so";
  write_file(settings.window_module, OLD_MODULE);
  publish_with_module(NEW_BUILD, NEW_MODULE);

  EXPECT_EQ(run(), UpdateCheckEnd::Restarted);

  EXPECT_EQ(log(), (std::vector<std::string>{"Update 1.2.0 available - downloading...",
                                             "Update installed - restarting..."}));
  EXPECT_TRUE(read_file(executable) == NEW_BUILD);
  EXPECT_EQ(read_file(settings.window_module), NEW_MODULE);
  // The order counts as well: manifest, program, then module.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{MANIFEST_PATH, PACKAGE_PATH, MODULE_PATH}));

  // An installation without a module gets none, and fetches none.
  settings.window_module.clear();
  // settings.current_version is still 1.1.1, so the same manifest counts as an update again. It
  // still lists the module; the empty path is what must keep it from being fetched.
  write_file(executable, OLD_BUILD, true);
  EXPECT_EQ(run(), UpdateCheckEnd::Restarted);
  EXPECT_TRUE(read_file(executable) == NEW_BUILD);
  EXPECT_NE(server.requests().back(), MODULE_PATH);
}

TEST_F(UpdateCheckTest, AcceptsTheTopLevelFormTheLegacyAlgorithmAndALeadingV) {
  const std::string sig = publisher.sign(package_file, MinisignTool::Mode::Legacy);
  // This form has no platforms table: url and signature stand beside the version. The leading v is
  // ignored in the comparison, yet the log line shows the version as the manifest wrote it.
  publish({{"version", "v1.2.0"}, {"url", server.url(PACKAGE_PATH)}, {"signature", base64(sig)}});

  EXPECT_EQ(run(), UpdateCheckEnd::Restarted);

  EXPECT_EQ(log(), (std::vector<std::string>{"Update v1.2.0 available - downloading...",
                                             "Update installed - restarting..."}));
  EXPECT_TRUE(read_file(executable) == NEW_BUILD);
}

TEST_F(UpdateCheckTest, FollowsAnHttpsRedirect) {
  publish_signed();
  // The third field of the reply is the redirect's target. The check has to end at the real
  // manifest and go on from there as usual.
  server.set("/latest", {302, "", server.url(MANIFEST_PATH)});
  settings.endpoint = server.url("/latest");

  EXPECT_EQ(run(), UpdateCheckEnd::Restarted);
  EXPECT_TRUE(read_file(executable) == NEW_BUILD);
}

TEST_F(UpdateCheckTest, SameOrLowerVersionSaysNothingAndFetchesNoPackage) {
  // Two of these follow from semantic versioning: build metadata such as +rebuild does not count,
  // so 1.1.1+rebuild equals 1.1.1, and the pre-release 1.1.1-rc.2 ranks below 1.1.1.
  for (const char* version :
       {"1.1.1", "v1.1.1", "1.1.1+rebuild", "1.1.0", "1.0.9", "0.9.0", "1.1.1-rc.2"}) {
    SCOPED_TRACE(version);
    publish_signed(version);
    EXPECT_EQ(run(), UpdateCheckEnd::UpToDate);
    EXPECT_TRUE(log().empty());
    expect_untouched();
  }
  for (const auto& path : server.requests()) EXPECT_EQ(path, MANIFEST_PATH);
}

TEST_F(UpdateCheckTest, UpToDateNeedsNoPackageForThisTarget) {
  // The version is compared before the target is looked up. With a newer version, the same gap is
  // a fault, as ManifestFaults shows.
  server.set(MANIFEST_PATH, {200, R"({"version":"1.1.1","platforms":{}})"});
  EXPECT_EQ(run(), UpdateCheckEnd::UpToDate);
  EXPECT_TRUE(log().empty());
}

// One bad case: how to spoil the publication, the skip line's reason, and
// whether the "Update ... available" line comes before it.
struct BadCase {
  std::string name;
  // Runs right before the check and is handed the fixture, so it can change the server's replies,
  // the settings or the files to be signed.
  std::function<void(UpdateCheckTest&)> spoil;
  std::string reason;
  // True for faults that show after the manifest was accepted, in the package, its signature or
  // the module; false for faults in the manifest or the settings.
  bool found_first;
};

class UpdateCheckBadCase : public UpdateCheckTest {
 protected:
  // Does not call spoil itself; the caller has done that and has emptied the log. The lines are
  // compared as a whole list, so a second skip line or any other message fails the case too.
  void expect_one_skip(const BadCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(), UpdateCheckEnd::Skipped);
    std::vector<std::string> expected;
    if (c.found_first) expected.push_back("Update 1.2.0 available - downloading...");
    expected.push_back("update check skipped (" + c.reason + ")");
    EXPECT_EQ(log(), expected);
    expect_untouched();
  }
};

TEST_F(UpdateCheckBadCase, PackageAndSignatureFaults) {
  // The expected reasons hold full addresses, and the server's port is known at run time, so they
  // are put together while the table is built.
  const auto url = [this](const std::string& path) { return server.url(path); };
  const std::vector<BadCase> cases = {
      {"signed by another key",
       [](UpdateCheckTest& t) { t.publish(t.manifest("1.2.0", t.stranger.sign(t.package_file))); },
       "signature was made by key " + key_id(stranger) + ", not by the configured key " +
           key_id(publisher),
       true},
      {"tampered package",
       [](UpdateCheckTest& t) {
         // The signature covers NEW_BUILD, while the server hands out NEW_BUILD with extra bytes
         // at the end.
         t.publish(t.manifest("1.2.0", t.publisher.sign(t.package_file)), NEW_BUILD + "rm -rf ~\n");
       },
       "signature does not match the package", true},
      {"truncated signature",
       [](UpdateCheckTest& t) {
         // The global signature is the last line of a minisign file, 88 base64 characters for 64
         // bytes. Cutting 40 off the end breaks that line and leaves the ones before it whole.
         const std::string sig = t.publisher.sign(t.package_file);
         t.publish(t.manifest("1.2.0", sig.substr(0, sig.size() - 40)));
       },
       "global signature line is not a base64 signature", true},
      {"altered trusted comment",
       [](UpdateCheckTest& t) {
         std::string sig =
             t.publisher.sign(t.package_file, MinisignTool::Mode::Prehashed, "version 1.2.0");
         // Both texts are 13 characters long, so nothing else in the file moves. The package's own
         // signature still fits; the global signature, which covers the trusted comment, does not.
         sig.replace(sig.find("version 1.2.0"), 13, "version 9.9.9");
         t.publish(t.manifest("1.2.0", sig));
       },
       "signature's trusted comment has been altered", true},
      {"package 404",
       [](UpdateCheckTest& t) {
         t.publish_signed();
         // Replaces the good package that publish_signed() has just put there; the manifest stays
         // valid.
         t.server.set(PACKAGE_PATH, {404, "gone"});
       },
       "cannot fetch " + url(PACKAGE_PATH) + ": HTTP status 404", true},
      {"package over the size limit, no length given",
       [](UpdateCheckTest& t) {
         t.publish_signed();
         // One byte over the limit, 1048577 against 1048576. With no length given in the reply,
         // the excess can be noticed only while the body is being read.
         t.server.set(PACKAGE_PATH, {200, std::string(1024 * 1024 + 1, 'x'), "", false});
       },
       "cannot fetch " + url(PACKAGE_PATH) + ": larger than 1048576 bytes", true},
      {"package over http",
       [](UpdateCheckTest& t) {
         auto doc = t.manifest("1.2.0", t.publisher.sign(t.package_file));
         // The reason must name the scheme. A connection failure here would mean that the address
         // had been tried.
         doc["platforms"][update_target()]["url"] = "http://127.0.0.1:1/korvanda";
         t.publish(doc);
       },
       "refusing to fetch http://127.0.0.1:1/korvanda: not an https URL", true},
  };
  for (const auto& c : cases) {
    write_file(executable, OLD_BUILD, true);
    // Drain first, then clear: an event still queued from the case before would otherwise reach
    // the emitter after the clear and turn up in this case's log.
    engine->drain_ui_events();
    emitter->clear();
    c.spoil(*this);
    expect_one_skip(c);
  }
}

// A signature says who made a package, not that it runs here: whatever is not
// a program for this computer never replaces the program (nor a module that
// is not a library it can load, the module).
TEST_F(UpdateCheckBadCase, PackagesThatDoNotRunHereAreRefused) {
  TempDir lib_dir;
  settings.window_module = lib_dir / "korvanda-window.so";
  // A processor this machine is not: ARM on x86-64, x86-64 anywhere else.
  const std::uint16_t elsewhere =
      testing::elf_this_machine() == testing::ELF_X86_64 ? testing::ELF_ARM : testing::ELF_X86_64;
  const auto program_only = [](std::string package) {
    return [package](UpdateCheckTest& t) {
      write_file(t.package_file, package);
      // The package is properly signed by the configured key, so the refusal must come from
      // looking at the package itself.
      t.publish(t.manifest("1.2.0", t.publisher.sign(t.package_file)), package);
    };
  };
  const auto with_module = [](std::string module) {
    // The program in these cases is good and the module is not. expect_one_skip() still wants the
    // old program in place, so the module has to pass before either file is replaced.
    return [module](UpdateCheckTest& t) { t.publish_with_module(NEW_BUILD, module); };
  };
  const std::vector<BadCase> cases = {
      {"a signed text file", program_only("#!/bin/sh\necho I am not a program\n"),
       "the package is not a program for this computer: not an ELF file", true},
      {"a program for another processor",
       program_only(testing::elf_image(testing::ELF_EXEC, "elsewhere", elsewhere)),
       "the package is not a program for this computer: built for machine " +
           std::to_string(elsewhere) + ", not " + std::to_string(testing::elf_this_machine()),
       true},
      {"a window module that is a text file", with_module("not a library"),
       "the window module is not a library for this computer: not an ELF file", true},
      {"a window module changed after it was signed",
       [](UpdateCheckTest& t) {
         t.publish_with_module(NEW_BUILD, NEW_MODULE);
         // The signature was made for NEW_MODULE, so the longer text served now no longer fits it.
         // The prefix in the reason tells this from a fault in the program's signature.
         t.server.set(MODULE_PATH, {200, NEW_MODULE + "changed"});
       },
       "window module: signature does not match the package", true},
  };
  for (const auto& c : cases) {
    write_file(executable, OLD_BUILD, true);
    // Put back for each case, so that one case's replaced module cannot hide behind the next.
    write_file(settings.window_module, OLD_MODULE);
    engine->drain_ui_events();
    emitter->clear();
    c.spoil(*this);
    expect_one_skip(c);
    EXPECT_EQ(read_file(settings.window_module), OLD_MODULE) << c.name;
  }
}

// Whether this process has a child, running or not yet reaped; nothing is
// reaped by asking.
bool any_child_process() {
  siginfo_t info{};
  // With WNOHANG the call also returns 0 when a child exists but has not ended. It fails, with
  // ECHILD, when there is no child at all, which is the case reported as false.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A signed program for this machine may still not start here: the loader
// refuses it, or it is not the build the manifest offers. It is run from its
// staged place before anything is replaced, and the old program stays.
TEST_F(UpdateCheckBadCase, NewBuildsThatDoNotStartAreRefused) {
  const auto offering = [](const char* stand_in, std::chrono::milliseconds limit = 5s) {
    return [package = read_file(stand_in), limit](UpdateCheckTest& t) {
      // Set in every case, the 5 s default included, so a short limit from one case does not carry
      // over to the next.
      t.settings.new_build_answer_limit = limit;
      write_file(t.package_file, package);
      t.publish(t.manifest("1.2.0", t.publisher.sign(t.package_file)), package);
    };
  };
  // The first two fail at different points. With a library missing, the process starts and the
  // dynamic loader ends it with code 127; with the interpreter missing, exec itself fails with
  // error 2 although the package file is there.
  const std::vector<BadCase> cases = {
      {"linked against a library that is not installed", offering(KVD_NEW_BUILD_NO_LIBRARY),
       "the new build does not start: it ended with exit code 127 (error while loading shared "
       "libraries: libkvd_absent_library.so: cannot open shared object file: No such file or "
       "directory)",
       true},
      {"an interpreter that does not exist", offering(KVD_NEW_BUILD_NO_LOADER),
       "the new build does not start: cannot run it: No such file or directory (os error 2)", true},
      {"answers another version", offering(KVD_NEW_BUILD_OTHER_VERSION),
       "the new build does not start: it answered \"Korvanda 1.1.9\", not version 1.2.0", true},
      {"never answers", offering(KVD_NEW_BUILD_NEVER_ANSWERS, 300ms),
       "the new build does not start: no answer to --version within 300 ms", true},
  };
  for (const auto& c : cases) {
    write_file(executable, OLD_BUILD, true);
    engine->drain_ui_events();
    emitter->clear();
    c.spoil(*this);
    expect_one_skip(c);
    EXPECT_FALSE(any_child_process()) << c.name << ": the new build was left running or unreaped";
  }

  // The same check passes the right build, which then goes in.
  write_file(executable, OLD_BUILD, true);
  // Called directly, outside the table. It also sets the answer limit back from 300 ms to 5 s.
  offering(KVD_NEW_BUILD_ANSWERS)(*this);
  EXPECT_EQ(run(), UpdateCheckEnd::Restarted);
  EXPECT_TRUE(read_file(executable) == NEW_BUILD);
  EXPECT_FALSE(any_child_process());
}

TEST_F(UpdateCheckBadCase, ManifestFaults) {
  // Kept apart from settings.endpoint because one case changes that; the loop restores it from
  // here.
  const std::string manifest_url = server.url(MANIFEST_PATH);
  const std::vector<BadCase> cases = {
      {"no package for this target",
       [](UpdateCheckTest& t) {
         auto doc = t.manifest("1.2.0", t.publisher.sign(t.package_file));
         // The Windows entry stays in the manifest, so the table is not empty, yet it holds
         // nothing for this target.
         doc["platforms"].erase(update_target());
         t.publish(doc);
       },
       "manifest has no package for " + update_target(), false},
      {"manifest 404", [](UpdateCheckTest&) {},
       "cannot fetch " + manifest_url + ": HTTP status 404", false},
      {"manifest 500",
       [](UpdateCheckTest& t) {
         // The body is a manifest offering a higher version, which must not be read when the
         // status is an error.
         t.server.set(MANIFEST_PATH, {500, "{\"version\":\"9.0.0\"}"});
       },
       "cannot fetch " + manifest_url + ": HTTP status 500", false},
      {"version that is not a semantic version",
       [](UpdateCheckTest& t) { t.publish_signed("1.2.0-"); },
       "manifest version \"1.2.0-\" is not a semantic version", false},
      {"manifest not JSON",
       [](UpdateCheckTest& t) {
         t.server.set(MANIFEST_PATH, {200, "<html>hello</html>"});
       },
       "manifest is not valid JSON", false},
      {"manifest over the size limit",
       [](UpdateCheckTest& t) {
         // Valid JSON with a newer version, padded by 5000 spaces, so the 4096-byte limit is the
         // one thing wrong with it.
         t.server.set(MANIFEST_PATH,
                      {200, "{\"version\":\"1.2.0\",\"pad\":\"" + std::string(5000, ' ') + "\"}"});
       },
       "cannot fetch " + manifest_url + ": larger than 4096 bytes", false},
      {"endpoint over http",
       [](UpdateCheckTest& t) {
         // The server does listen on this port, so the refusal must rest on the scheme, not on a
         // failed connection.
         t.settings.endpoint =
             "http://127.0.0.1:" + std::to_string(t.server.port()) + MANIFEST_PATH;
       },
       "refusing to fetch http://127.0.0.1:" + std::to_string(server.port()) + MANIFEST_PATH +
           ": not an https URL",
       false},
  };
  for (const auto& c : cases) {
    // Every case starts with no manifest on the server. The "manifest 404" case relies on this and
    // spoils nothing further.
    server.set(MANIFEST_PATH, {404, "not here"});
    settings.endpoint = manifest_url;
    engine->drain_ui_events();
    emitter->clear();
    c.spoil(*this);
    expect_one_skip(c);
  }
  // Not one package was asked for.
  for (const auto& path : server.requests()) EXPECT_EQ(path, MANIFEST_PATH);
}

TEST_F(UpdateCheckBadCase, RedirectToPlainHttpIsRefusedBeforeAnyConnection) {
  // A real listener at the redirect's target, so that a connection to it would be noticed. The
  // refusal must come before one is made.
  SilentListener plain;
  const std::string target = "http://127.0.0.1:" + std::to_string(plain.port()) + "/m.json";
  server.set(MANIFEST_PATH, {302, "", target});

  EXPECT_EQ(run(), UpdateCheckEnd::Skipped);

  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  // Just the start is compared: the rest is the HTTP library's own wording. The address named is
  // the configured one, not the redirect's target.
  EXPECT_TRUE(lines[0].starts_with("update check skipped (cannot fetch " +
                                   server.url(MANIFEST_PATH) + ": "))
      << lines[0];
  EXPECT_FALSE(plain.anyone_connected());
  expect_untouched();
}

TEST_F(UpdateCheckBadCase, NoServerAtAllIsOneSkipLine) {
  // Nothing listens on port 1 of this namespace's loopback: as with no network.
  settings.endpoint = "https://127.0.0.1:1" + MANIFEST_PATH;

  EXPECT_EQ(run(), UpdateCheckEnd::Skipped);

  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("update check skipped (cannot fetch " + settings.endpoint +
                                   ": Failed to connect to 127.0.0.1 port 1"))
      << lines[0];
  expect_untouched();
}

TEST_F(UpdateCheckBadCase, CertificateFromAnUntrustedCaIsRefused) {
  publish_signed();
  // Trusts a CA that did not sign the server's certificate. The TLS handshake then fails before
  // any HTTP request is sent, which is why the server must have recorded none.
  settings.test_ca_file = pki.stranger_ca_file;

  EXPECT_EQ(run(), UpdateCheckEnd::Skipped);

  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("update check skipped (cannot fetch " +
                                   server.url(MANIFEST_PATH) + ": SSL certificate problem"))
      << lines[0];
  EXPECT_TRUE(server.requests().empty());
  expect_untouched();
}

TEST_F(UpdateCheckBadCase, AServerThatNeverAnswersTimesOut) {
  SilentListener silent;
  settings.endpoint = "https://127.0.0.1:" + std::to_string(silent.port()) + MANIFEST_PATH;
  // Shorter time limits than the fixture's 2 s and 10 s, since this test has to wait until one of
  // them runs out.
  settings.manifest_limits = {4096, 500ms, 800ms};

  EXPECT_EQ(run(), UpdateCheckEnd::Skipped);

  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("update check skipped (cannot fetch " + settings.endpoint +
                                   ": timed out ("))
      << lines[0];
  expect_untouched();
}

TEST_F(UpdateCheckBadCase, MissingSettingsContactNothing) {
  // A good update is on offer, so the empty request list at the end shows that the settings
  // stopped the check and not a missing manifest.
  publish_signed();
  struct Case {
    std::string endpoint;
    std::string key;
    std::string reason;
  };
  // Built before the loop, so the entries hold copies of the fixture's good endpoint and key,
  // which the loop then overwrites. The last key is valid base64 but does not decode to a minisign
  // key.
  const std::vector<Case> cases = {
      {"", settings.public_key, "no update endpoint configured (KVD_UPDATE_ENDPOINT is empty)"},
      {settings.endpoint, "", "no update public key configured (KVD_UPDATE_PUBLIC_KEY is empty)"},
      {settings.endpoint, base64("not a key"),
       "unusable update public key (KVD_UPDATE_PUBLIC_KEY): public key is not a minisign key "
       "file"},
  };
  for (const auto& c : cases) {
    settings.endpoint = c.endpoint;
    settings.public_key = c.key;
    engine->drain_ui_events();
    emitter->clear();
    // There is nothing to spoil, as the loop has already set the bad values; the null function is
    // not called. The reason doubles as the case's name.
    expect_one_skip({c.reason, nullptr, c.reason, false});
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(UpdateCheckDefaultBuild, HasNoEndpointAndSaysSoOnce) {
  // The expected line holds for a build without an endpoint. One configured with an endpoint would
  // contact it here, so the test is skipped.
  if (!UPDATE_ENDPOINT.empty()) GTEST_SKIP() << "this build was configured with an endpoint";
  auto emitter = std::make_shared<RecordingEmitter>();
  auto engine = Engine::create(emitter);
  bool restarted = false;

  const auto end = run_update_check(*engine, build_time_update_settings(),
                                    [&](const std::string&) -> Result<void> {
                                      restarted = true;
                                      return {};
                                    });

  EXPECT_EQ(end, UpdateCheckEnd::Skipped);
  engine->drain_ui_events();
  // These are the raw payloads, not passed through the fixture's log(), hence the JSON quotes
  // around the text.
  EXPECT_EQ(emitter->payloads_of("log"),
            std::vector<std::string>{
                "\"update check skipped (no update endpoint configured (KVD_UPDATE_ENDPOINT is "
                "empty))\""});
  EXPECT_FALSE(restarted);
}

TEST_F(UpdateCheckTest, RunsOnItsOwnThreadWithoutDelayingTheCaller) {
  publish_signed();
  server.hold();  // the manifest request is read but not answered yet

  start_update_check(engine, settings, restart.fn());

  // The caller is back while the check still waits on the server.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_TRUE(log().empty());
  server.release();
  // The restart is the thread's last step; after it the thread touches nothing.
  const auto restarted = [&] {
    // Returns a copy made under the lock, so the test can compare it while the other thread may
    // still be writing.
    std::lock_guard lock(restart.mutex);
    return restart.started;
  };
  // At most 800 waits of 25 ms, 20 s in all. When they run out, the assertion below fails instead
  // of the test hanging.
  for (int i = 0; i < 800 && restarted().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(restarted(), std::vector<std::string>{executable});
  EXPECT_EQ(log(), (std::vector<std::string>{"Update 1.2.0 available - downloading...",
                                             "Update installed - restarting..."}));
}

TEST_F(UpdateCheckTest, NothingThrownEscapesTheThread) {
  publish_signed();
  std::atomic<bool> thrown{false};

  // The callback refers to a local variable, so the test must not return before the thread has
  // called it. The wait for the third log line, which follows the throw, sees to that.
  start_update_check(engine, settings, [&thrown](const std::string&) -> Result<void> {
    thrown = true;
    throw std::runtime_error("restart exploded");
  });

  // log() drains the engine's queue on each turn, so lines written by the other thread show up as
  // the loop goes round.
  for (int i = 0; i < 800 && log().size() < 3; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(thrown);
  // The restart comes after the install, so both update lines are already out when it throws. The
  // exception's text then becomes the reason in the skip line.
  EXPECT_EQ(log(), (std::vector<std::string>{"Update 1.2.0 available - downloading...",
                                             "Update installed - restarting...",
                                             "update check skipped (restart exploded)"}));
}

TEST_F(UpdateCheckTest, AFailedRestartIsReportedAndTheNewBuildStaysInstalled) {
  publish_signed();

  const auto end = run_update_check(*engine, settings, [](const std::string& exe) {
    return Result<void>(Failure{"cannot restart " + exe + ": Permission denied (os error 13)"});
  });

  // The log line has the form of a skip, but the result is a value of its own: the files have
  // already been replaced.
  EXPECT_EQ(end, UpdateCheckEnd::RestartFailed);
  EXPECT_EQ(log(), (std::vector<std::string>{"Update 1.2.0 available - downloading...",
                                             "Update installed - restarting...",
                                             "update check skipped (cannot restart " + executable +
                                                 ": Permission denied (os error 13))"}));
  // A failed restart does not bring the old program back; the new one waits for the next start.
  EXPECT_TRUE(read_file(executable) == NEW_BUILD);
}

}  // namespace
}  // namespace kvd
