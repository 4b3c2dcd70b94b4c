/*
 * Pins down how a Git artifact manifest is written, parsed and checked. One valid identity, one
 * valid manifest and its exact JSON text are built from the same values; the tests then spoil one
 * thing at a time and compare the error text. Parsing and validation are separate steps: parsing
 * judges the encoding alone, while validation compares the parsed fields with an expected identity
 * and with limits that were normalized beforehand.
 */
#include "gitartifact/manifest.h"

#include <gtest/gtest.h>

#include "testkit/table.h"

namespace {

using gitartifact::Identity;
using gitartifact::Limits;
using gitartifact::Manifest;

// Forty digits is the length of a sha1 object ID. Base and head must differ, because an identity
// whose head equals its base is refused.
const std::string kBase1(40, 'a');
const std::string kHead1(40, 'b');

// The values are given by position, so they depend on the order in which Identity declares its
// fields. They repeat those of validManifest(), which lets the unchanged pair pass validation.
Identity validIdentity() {
  return {"art-1", "org-1", "repo-1", "work-1", "del-1", "ses-1", "exe-1", "lease-1", "sha1", kBase1, kHead1};
}

// The numbers lie well inside the default limits, so a row that changes one field can fail for
// that field alone.
Manifest validManifest() {
  Manifest m;
  m.schema_version = 1;
  m.artifact_uuid = "art-1";
  m.organization_uuid = "org-1";
  m.repository_uuid = "repo-1";
  m.work_uuid = "work-1";
  m.delivery_uuid = "del-1";
  m.session_uuid = "ses-1";
  m.execution_uuid = "exe-1";
  m.workspace_lease_uuid = "lease-1";
  m.format = "git_bundle_v3";
  m.object_format = "sha1";
  m.base_oid = kBase1;
  m.head_oid = kHead1;
  m.bundle_sha256 = std::string(64, 'c');
  m.bundle_size_bytes = 10;
  m.object_count = 3;
  m.uncompressed_bytes = 300;
  return m;
}

// The exact bytes expected for validManifest(), with keys in this order and no blanks between
// tokens. The parse test cuts this text at fixed offsets and at key names, so a change to the
// beginning of it must be carried over there.
const std::string kCanonical =
    R"({"schema_version":1,"artifact_uuid":"art-1","organization_uuid":"org-1","repository_uuid":"repo-1",)"
    R"("work_uuid":"work-1","delivery_uuid":"del-1","session_uuid":"ses-1","execution_uuid":"exe-1",)"
    R"("workspace_lease_uuid":"lease-1","format":"git_bundle_v3","object_format":"sha1",)"
    R"("base_oid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","head_oid":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("bundle_sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
    R"("bundle_size_bytes":10,"object_count":3,"uncompressed_bytes":300})";

// Each row changes a fresh aspect of the valid identity and names the one error expected; an empty
// text means the identity is accepted. The rows tell two ID errors apart: 39 digits is no object
// ID at all, while 40 digits under sha256 is a proper ID of the wrong format.
TEST(IdentityTest, RefusesEachMalformedField) {
  testkit::checkRows<Identity>(
      validIdentity(),
      {{"valid", [](auto&) {}, ""},
       {"sha256 ids",
        [](auto& id) {
          // All three change together, since sha256 IDs have 64 digits and 40-digit ones would be
          // refused as not matching the format.
          id.ObjectFormat = "sha256";
          id.BaseOID = std::string(64, 'a');
          id.HeadOID = std::string(64, 'b');
        },
        ""},
       {"empty work", [](auto& id) { id.WorkUUID.clear(); }, "work_uuid is missing or invalid"},
       {"lease starts with dash", [](auto& id) { id.WorkspaceLeaseUUID = "-x"; },
        "workspace_lease_uuid is missing or invalid"},
       {"format", [](auto& id) { id.ObjectFormat = "SHA1"; }, "object_format must be sha1 or sha256"},
       {"upper-case head", [](auto& id) { id.HeadOID = std::string(40, 'B'); },
        "base_oid and head_oid must be exact Git object IDs"},
       {"short base", [](auto& id) { id.BaseOID = std::string(39, 'a'); },
        "base_oid and head_oid must be exact Git object IDs"},
       {"sha256 with 40 digits", [](auto& id) { id.ObjectFormat = "sha256"; },
        "git object IDs do not match object_format"},
       {"unchanged head", [](auto& id) { id.HeadOID = id.BaseOID; }, "portable Git artifact requires a changed head"}},
      [](const Identity& id) { return id.validate(); });
}

// A zero field means that the default is wanted, so Limits{} normalizes to the three defaults. The
// defaults are also the upper bounds, and inclusive: 536870912 bundle bytes pass and 536870913 are
// refused, rather than cut down to the bound.
TEST(LimitsTest, ZeroTakesDefaultsAndOutOfRangeIsRefused) {
  auto defaults = Limits{}.normalized();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->MaxBundleBytes, 536870912);
  EXPECT_EQ(defaults->MaxObjectCount, 200000);
  EXPECT_EQ(defaults->MaxUncompressedBytes, 2147483648);
  const std::string refused = "git artifact limits must be positive and no larger than defaults";
  testkit::checkRows<Limits>(
      Limits{},
      {{"at defaults",
        [](auto& l) {
          l = {536870912, 200000, 2147483648};
        },
        ""},
       {"negative", [](auto& l) { l.MaxObjectCount = -1; }, refused},
       {"bundle above default", [](auto& l) { l.MaxBundleBytes = 536870913; }, refused},
       {"expanded above default", [](auto& l) { l.MaxUncompressedBytes = 2147483649; }, refused}},
      [](const Limits& l) { return l.normalized(); });
}

TEST(ManifestTest, CanonicalFormIsCompactOrderedAndRoundTrips) {
  auto json = validManifest().CanonicalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, kCanonical);
  auto parsed = gitartifact::ParseManifest(kCanonical);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->head_oid, kHead1);
  EXPECT_EQ(gitartifact::digestBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ManifestTest, ParseRefusesEveryOtherEncoding) {
  // Without its opening brace the canonical text can follow another first key, which gives an
  // object that is complete except for the one key too many.
  const std::string body = kCanonical.substr(1);
  // The three messages mark how far parsing got: text that does not decode, a second value after
  // the first, and text that decodes but differs from the canonical bytes. Blanks around the
  // object belong to the last group. Offset 17 is the colon after the first key (one brace and 16
  // characters of quoted key), so the key in other case keeps its value 1.
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty", "", "git artifact manifest is invalid"},
      {"syntax", "{", "git artifact manifest is invalid"},
      {"extra key", R"({"extra":1,)" + body, "git artifact manifest is invalid"},
      {"wrong type", R"({"schema_version":"1",)" + kCanonical.substr(19), "git artifact manifest is invalid"},
      {"second value", kCanonical + " {}", "git artifact manifest has trailing data"},
      {"trailing newline", kCanonical + "\n", "git artifact manifest is not canonical"},
      {"leading blank", " " + kCanonical, "git artifact manifest is not canonical"},
      {"missing key", R"({"artifact_uuid")" + kCanonical.substr(kCanonical.find(R"(:"art-1")")),
       "git artifact manifest is not canonical"},
      {"key in other case", R"({"Schema_Version")" + kCanonical.substr(17), "git artifact manifest is not canonical"},
      {"escaped letter",
       R"({"schema_version":1,"artifact_uuid":"\u0061rt-1")" +
           kCanonical.substr(kCanonical.find(R"(,"organization_uuid")")),
       "git artifact manifest is not canonical"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::errorText(gitartifact::ParseManifest(c.input)), c.want) << c.name;
  }
}

TEST(ManifestTest, ValidateComparesIdentityExactlyAndBounds) {
  const Limits limits = *Limits{}.normalized();
  testkit::checkRows<Manifest>(
      validManifest(),
      {{"valid", [](auto&) {}, ""},
       {"schema", [](auto& m) { m.schema_version = 2; }, "unsupported Git artifact manifest"},
       {"format", [](auto& m) { m.format = "git_bundle_v2"; }, "unsupported Git artifact manifest"},
       {"identifier case", [](auto& m) { m.work_uuid = "WORK-1"; }, "git artifact manifest identity mismatch"},
       {"other base", [](auto& m) { m.base_oid = std::string(40, 'd'); }, "git artifact manifest identity mismatch"},
       {"digest case", [](auto& m) { m.bundle_sha256 = std::string(64, 'C'); }, "bundle_sha256 is invalid"},
       {"empty bundle", [](auto& m) { m.bundle_size_bytes = 0; }, "git artifact bundle size exceeds its bound"},
       {"oversized bundle", [](auto& m) { m.bundle_size_bytes = 536870913; },
        "git artifact bundle size exceeds its bound"},
       {"objects", [](auto& m) { m.object_count = 200001; }, "git artifact object count exceeds its bound"},
       {"expanded", [](auto& m) { m.uncompressed_bytes = 0; }, "git artifact expanded size exceeds its bound"}},
      [&](const Manifest& m) { return m.validate(limits, validIdentity()); });
  // The manifest's head differs from this identity's head too, yet the error is the identity's
  // own: the expected identity is validated before the manifest is compared with it.
  Identity bad = validIdentity();
  bad.HeadOID = bad.BaseOID;
  EXPECT_EQ(testkit::errorText(validManifest().validate(limits, bad)), "portable Git artifact requires a changed head");
}

}  // namespace
