/*
 * Pins the JSON form of the device and upload records in both directions. Encoding is compared as
 * exact text, so member order, omit rules and time format are all part of what is checked.
 * Decoding is checked for key case, unknown and missing members, time offsets and error texts, and
 * one nested record goes through both ways and must compare equal. The cases need no portal and
 * share no state.
 */
#include "internal/uploadapi/uploadapi.h"

#include <gtest/gtest.h>

namespace uploadapi {
namespace {

using namespace std::chrono;

// Gives the encoder a short name for the case table and lets the template deduce the record type.
template <class R>
std::string J(const R& r) {
  return Encode(r);
}

TEST(Records, OmitRulesAndFieldOrder) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Info is left unset here, and the expected text has no trace of it, while wait is written as 0.
  PollRequest noInfo;
  noInfo.Status.State = "idle";
  DeviceStatus idle;
  idle.State = "idle";
  LastBackup failed;
  failed.Message = "boom";
  RegisterRequest reg;
  // The device info is a member in C++, but its fields are expected at the top level of the body,
  // ahead of enrollToken, with no nested object.
  reg.Info = {.Computer = "PC1", .OS = "Windows 11", .Disk = "Disk 1 TB", .ClientVersion = "0.16.2", .Arch = "amd64"};
  reg.EnrollToken = "tok";
  UpgradeOffer up;
  up.Manifest = {.Version = "0.17.0", .Arch = "amd64", .SHA256 = "ab", .Size = 5, .Signature = "sig"};
  // A half second and a +01:00 offset must come out as they went in: .5 is not padded with zeros
  // and the time is not turned into UTC.
  up.Manifest.Published = *base::ParseRFC3339("2026-01-02T03:04:05.5+01:00");
  up.URL = "/r/x.exe";
  CreateResponse owned;
  owned.ID = "u1";
  StatusResponse st;
  st.Status = "ready";
  DiagnosticResult diag;
  // HardwareIDs stays unset, and its list has no omit mark, so null is expected. The two empty
  // reports above it in the table expect [] instead.
  MissingDevice md{.InstanceID = "PCI\\1", .Name = "n"};
  PartResponse pr{.URL = "https://s/p", .Headers = {{"Content-MD5", "x"}}};
  Case cases[] = {
      {"poll without info", J(noInfo), R"({"status":{"state":"idle"},"wait":0})"},
      {"idle status", J(idle), R"({"state":"idle"})"},
      {"failed backup", J(failed), R"({"finished":"0001-01-01T00:00:00Z","ok":false,"message":"boom"})"},
      {"embedded device info", J(reg),
       R"({"computer":"PC1","os":"Windows 11","disk":"Disk 1 TB","clientVersion":"0.16.2","arch":"amd64","enrollToken":"tok"})"},
      {"embedded release manifest", J(up),
       R"({"version":"0.17.0","arch":"amd64","sha256":"ab","size":5,"published":"2026-01-02T03:04:05.5+01:00","signature":"sig","url":"/r/x.exe"})"},
      {"create reply of an owned upload", J(owned),
       R"({"id":"u1","code":"","codeDisplay":"","claimUrl":"","token":"","expiresAt":"0001-01-01T00:00:00Z","anonymousLimitBytes":0})"},
      {"status omitzero", J(st),
       R"({"status":"ready","claimed":false,"bytesUploaded":0,"size":0,"records":0,"capturedBytes":0})"},
      {"diagnostic output always written", J(diag), R"({"ok":false,"output":""})"},
      {"empty missing report", J(MissingReport{}), R"({"devices":[]})"},
      {"empty scan report", J(ScanReport{}), R"({"devices":[]})"},
      {"absent list without a mark", J(md), R"({"instanceId":"PCI\\1","name":"n","hardwareIds":null})"},
      {"empty suggestions", J(MissingResponse{}), R"({"suggestions":null})"},
      {"part reply", J(pr), R"({"url":"https://s/p","headers":{"Content-MD5":"x"}})"},
  };
  // The case name is printed on a mismatch, since the loop gives each failure the same source
  // line.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Records, ReadsKeysWithoutCaseAndIgnoresUnknown) {
  // OWNER, Command and ID differ in case from the written keys, extra and unknown belong to no
  // record, and diagnostics is null where a list is expected.
  auto r = Decode<PollResponse>(
      R"({"OWNER":"ann","Command":{"ID":"c1","type":"backup","extra":1},"assignments":[{"id":"a","kind":"printer",
      "printer":{"name":"P","driverName":"D","port":{"name":"IP_1","host":"10.0.0.9","portNumber":9100,"protocol":"raw"}}}],
      "unknown":{"deep":[1,2]},"diagnostics":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Owner, "ann");
  // ASSERT rather than EXPECT, because the next lines dereference the optional and would be
  // undefined on an empty one.
  ASSERT_TRUE(r->Command);
  EXPECT_EQ(r->Command->ID, "c1");
  EXPECT_EQ(r->Command->Type, "backup");
  ASSERT_EQ(r->Assignments.size(), 1u);
  ASSERT_TRUE(r->Assignments[0].Printer);
  EXPECT_EQ(r->Assignments[0].Printer->Port.PortNumber, 9100);
  EXPECT_FALSE(r->Upgrade);
  EXPECT_TRUE(r->Diagnostics.empty());
}

TEST(Records, MissingMembersLeaveZero) {
  // The body lacks expiresAt and anonymousLimitBytes, as if the portal had left them out; decoding
  // must still succeed.
  auto r = Decode<CreateResponse>(R"({"id":"u","token":"t","incremental":true,"parent":"p0"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ExpiresAt.IsZero());  // the upload belongs to an account
  EXPECT_EQ(r->AnonymousLimitBytes, 0);
  EXPECT_TRUE(r->Incremental);
}

TEST(Records, TimesKeepOffsetAndNanoseconds) {
  auto r = Decode<LastBackup>(R"({"finished":"2026-12-31T06:31:41.123456789+01:00","ok":true,"size":7})");
  ASSERT_TRUE(r) << r.error();
  // The offset is held in seconds: +01:00 is 1 * 3600. Encoding again must give the input text,
  // down to all nine fraction digits.
  EXPECT_EQ(r->Finished.offset, 3600);
  EXPECT_EQ(J(*r), R"({"finished":"2026-12-31T06:31:41.123456789+01:00","ok":true,"size":7})");
}

TEST(Records, RoundTrip) {
  DeviceStatus s;
  s.State = "imaging";
  s.Phase = "Uploading";
  s.Done = 5;
  s.Total = 10;
  s.StartedAt = *base::ParseRFC3339("2026-05-01T10:00:00Z");
  s.Last = LastBackup{.Finished = s.StartedAt, .OK = true, .Size = 3, .Origin = "web"};
  s.USB = {{.ID = "d1", .Name = "Stick", .Refused = "too small"}};
  s.USBWrite = USBWrite{.State = "writing", .Done = 1, .Total = 4};
  auto back = Decode<DeviceStatus>(J(s));
  ASSERT_TRUE(back) << back.error();
  // The comparison is member by member, through the nested optionals and the stick list, so a
  // member missing from a field table would show here if it was set above.
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(back->USBBusy());
  // 1 of 4 bytes is 25 percent.
  EXPECT_EQ(back->USBWrite->Percent(), 25);
}

TEST(Records, WrongTypesAreErrors) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"partSize":"big"})", "json: member \"partSize\": expected an integer"},
      {R"([1])", "json: expected an object"},
      {R"({"partSize":1.5})", "json: member \"partSize\": expected an integer"},
  };
  for (const Case& c : cases) {
    auto r = Decode<BeginResponse>(c.body);
    ASSERT_FALSE(r) << c.body;
    // The whole message is compared, so the wording of these errors is fixed by this test. A body
    // that is no object has no member to name.
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_FALSE(Decode<StatusResponse>(R"({"expiresAt":"yesterday"})"));
}

}  // namespace
}  // namespace uploadapi
