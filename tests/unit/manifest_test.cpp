/*
 * Checks reading an update manifest in two steps: parse_manifest judges the version and the
 * overall shape, then package_for picks the package for one target and judges its fields. The
 * packages are listed by target under "platforms", or a single one stands at the top level. Since
 * a package is judged only when asked for, a bad entry does not spoil the others. A failure
 * describes what is wrong in exact words, which the tests compare in full.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvd {
namespace {

TEST(Manifest, PlatformsFormGivesTheTargetsPackage) {
  const auto m = parse_manifest(R"({
    "version": "1.2.0", "notes": "Faster scans", "pub_date": "2026-12-01T10:00:00Z",
    "platforms": {
      "linux-x86_64": {"signature": "c2ln", "url": "https://dl.example/k-1.2.0"},
      "windows-x86_64": {"signature": "d2lu", "url": "https://dl.example/k-1.2.0.msi"}
    }})");
  ASSERT_TRUE(m.ok()) << m.failure().description;
  EXPECT_EQ(m.value().version, "1.2.0");
  const auto p = package_for(m.value(), "linux-x86_64");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().url, "https://dl.example/k-1.2.0");
  EXPECT_EQ(p.value().signature, "c2ln");

  // A target that is not listed is no fault of the manifest: parsing has passed, and only this
  // request fails, naming the target.
  const auto missing = package_for(m.value(), "linux-aarch64");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().description, "manifest has no package for linux-aarch64");
}

TEST(Manifest, TopLevelFormServesEveryTarget) {
  const auto m =
      parse_manifest(R"({"version":"v2.0.0","url":"https://dl.example/k","signature":"c2ln"})");
  ASSERT_TRUE(m.ok());
  // The version is kept as written, with its leading "v".
  EXPECT_EQ(m.value().version, "v2.0.0");
  const auto p = package_for(m.value(), "linux-x86_64");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().url, "https://dl.example/k");
}

// The second entry has the number 7 for its url, yet parsing succeeds and the first entry is
// served. The fault shows only when that target is asked for, and the text names both the platform
// and the field.
TEST(Manifest, ABrokenEntryForAnotherTargetDoesNotMatter) {
  const auto m = parse_manifest(R"({"version":"1.2.0","platforms":{
      "linux-x86_64": {"url":"https://dl.example/k","signature":"c2ln"},
      "darwin-aarch64": {"url": 7}}})");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(package_for(m.value(), "linux-x86_64").ok());
  const auto broken = package_for(m.value(), "darwin-aarch64");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.failure().description,
            "manifest platform \"darwin-aarch64\" \"url\" is not a string");
}

// The module is optional and has a url and signature of its own. A package without one is still
// good and just leaves the optional empty.
TEST(Manifest, APackageMayNameTheWindowModuleBuiltWithIt) {
  const auto m = parse_manifest(R"({"version":"1.2.0","platforms":{
      "linux-x86_64": {"url":"https://dl.example/k","signature":"c2ln",
                       "window_module":{"url":"https://dl.example/k-window.so","signature":"bW9k"}},
      "linux-aarch64": {"url":"https://dl.example/k-arm","signature":"c2ln"}}})");
  ASSERT_TRUE(m.ok());
  const auto with = package_for(m.value(), "linux-x86_64");
  ASSERT_TRUE(with.ok()) << with.failure().description;
  // This has to stop the test, since reading through an empty optional below would be undefined.
  ASSERT_TRUE(with.value().window_module.has_value());
  EXPECT_EQ(with.value().window_module->url, "https://dl.example/k-window.so");
  EXPECT_EQ(with.value().window_module->signature, "bW9k");
  const auto without = package_for(m.value(), "linux-aarch64");
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without.value().window_module.has_value());

  // In the top-level form the module sits beside the package's own url and signature.
  const auto top = parse_manifest(R"({"version":"1.2.0","url":"https://k","signature":"c2ln",
      "window_module":{"url":"https://w","signature":"bW9k"}})");
  ASSERT_TRUE(top.ok());
  ASSERT_TRUE(package_for(top.value(), "linux-x86_64").value().window_module.has_value());
  EXPECT_EQ(package_for(top.value(), "linux-x86_64").value().window_module->url, "https://w");
}

// One row of a table of refusals, where failure is the whole expected text and not a part of it.
// Two tests share it: one for manifests that fail in parse_manifest, one for those that fail later
// in package_for.
struct Bad {
  const char* json;
  const char* failure;
};

TEST(Manifest, RefusesManifestsItCannotRead) {
  // A missing field and a field of the wrong type read differently: {} has no "version", while 120
  // is a version that is not a string.
  const std::vector<Bad> cases = {
      {"", "manifest is not valid JSON"},
      {"{\"version\":\"1.2.0\"", "manifest is not valid JSON"},
      {"<html>404</html>", "manifest is not valid JSON"},
      {"[\"1.2.0\"]", "manifest is not a JSON object"},
      {"{}", "manifest has no \"version\""},
      {R"({"version":120})", "manifest \"version\" is not a string"},
      {R"({"version":"1.2.0","platforms":[]})", "manifest \"platforms\" is not an object"},
  };
  for (const auto& c : cases) {
    const auto m = parse_manifest(c.json);
    ASSERT_FALSE(m.ok()) << c.json;
    EXPECT_EQ(m.failure().description, c.failure) << c.json;
  }
}

TEST(Manifest, TopLevelPackageFieldsAreCheckedWhenThePackageIsAskedFor) {
  // Each of these has a good version, so parsing must pass and the fault must wait for
  // package_for. With both fields absent, "url" is the one reported. A null url counts as present
  // but not a string. A bad "window_module" refuses the whole package, even though a package may
  // leave the module out.
  const std::vector<Bad> cases = {
      {R"({"version":"1.2.0"})", "manifest has no \"url\""},
      {R"({"version":"1.2.0","url":"https://x"})", "manifest has no \"signature\""},
      {R"({"version":"1.2.0","url":null,"signature":"c2ln"})", "manifest \"url\" is not a string"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":"https://x"}})",
       "manifest platform \"linux-x86_64\" is not an object"},
      {R"({"version":"1.2.0","url":"https://x","signature":"c2ln","window_module":"https://w"})",
       "manifest \"window_module\" is not an object"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://x","signature":"c2ln",
          "window_module":{"url":"https://w"}}}})",
       "manifest platform \"linux-x86_64\" \"window_module\" has no \"signature\""},
  };
  for (const auto& c : cases) {
    const auto m = parse_manifest(c.json);
    ASSERT_TRUE(m.ok()) << c.json;
    const auto p = package_for(m.value(), "linux-x86_64");
    ASSERT_FALSE(p.ok()) << c.json;
    EXPECT_EQ(p.failure().description, c.failure) << c.json;
  }
}

}  // namespace
}  // namespace kvd
