// The replies read directly are what the codec reads from the same text,
// over a corpus of replies: the service's own forms (written by the codec)
// are read directly, and every other text either reads the same both ways
// or is left to the codec.
#include "runner/broker/reply_json.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/jsoncodec/jsoncodec.h"
#include "testsupport/job_service.h"
#include "testsupport/sample_job.h"
#include "varn/varn_service.pb.h"

namespace runner::broker {
namespace {

using api::varn::StartVarnJobStepLogsResponse;
using api::varn::VarnRunnerPollResponse;
using google::protobuf::util::MessageDifferencer;

const ReplyReader& Reader() {
  static const ReplyReader reader(
      {VarnRunnerPollResponse::descriptor(), StartVarnJobStepLogsResponse::descriptor()});
  return reader;
}

// Reads `json` both ways: what the reader reads, the codec reads alike.
// Whether the reader read it.
template <class M>
bool Compare(const std::string& json) {
  M direct;
  const bool read = Reader().TryRead(json, direct);
  M codec;
  auto decoded = schema::jsoncodec::FromJson(json, codec);
  if (read) {
    EXPECT_TRUE(decoded) << json << "\n" << decoded.error().Message();
    EXPECT_TRUE(MessageDifferencer::Equals(direct, codec))
        << json << "\ndirect: " << direct.ShortDebugString()
        << "\ncodec: " << codec.ShortDebugString();
  } else {
    EXPECT_EQ(direct.ByteSizeLong(), 0u) << json;
  }
  return read;
}

google::protobuf::Timestamp Time(int64_t seconds, int32_t nanos) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

std::vector<VarnRunnerPollResponse> ServiceReplies() {
  testsupport::JobService service;
  std::vector<VarnRunnerPollResponse> replies(1);  // none: nothing to do
  replies.emplace_back().set_cancel("");
  replies.emplace_back().set_cancel("runner_deleted");
  *replies.emplace_back().mutable_job() = testsupport::ShellJob(service, "job-1", "echo hi");
  *replies.emplace_back().mutable_job() = testsupport::SampleNativeJob(service, "job-2", "org-2");

  VarnRunnerPollResponse full;
  api::varn::VarnRunnerAssignedJob& a = *full.mutable_job();
  // The deprecated fields, through their JSON form.
  auto deprecated = schema::jsoncodec::FromJson<api::varn::VarnRunnerAssignedJob>(
      R"({"organization_id":"org-\u00e9\"\\\n\t\u0001","job_id":"job-3",)"
      R"("required_execution_mode":"CONTAINER",)"
      R"("execution_mode_flags":{"TOLLMARSH_RUNTIME_IMAGE":"img:1 \ud83d\ude00","":""}})");
  EXPECT_TRUE(deprecated) << deprecated.error().Message();
  if (deprecated) a.MergeFrom(*deprecated);
  a.set_job_token("eyJhbGciOiJSUzI1NiJ9.e30.sig");
  api::varn::VarnJobDefinition& d = *a.mutable_definition();
  d.mutable_timeout()->set_seconds(315576000000);
  d.add_volumes()->set_name("cache");
  d.mutable_security_context()->set_fs_group(1000);
  d.mutable_security_context()->add_supplemental_groups(-7);
  d.mutable_security_context()->add_supplemental_groups(2147483647);
  api::varn::VarnJobStep& s1 = *d.add_steps();
  s1.mutable_command()->add_command("sh");
  s1.mutable_command()->add_command("-c");
  s1.mutable_command()->add_command("printf '%s\\n' \"$A\"");
  (*s1.mutable_env()->mutable_env())["A"] = "1=2";
  s1.mutable_timeout()->set_seconds(-1);
  s1.mutable_timeout()->set_nanos(-500000000);
  api::varn::VarnJobStep& s2 = *d.add_steps();
  api::varn::VarnJobStepContainer& c = *s2.mutable_container();
  c.set_image("busybox");
  c.set_command("/bin/sh");
  c.add_args("-c");
  c.set_uid(-1);
  c.set_working_directory("/w");
  api::varn::VolumeMount& m = *c.add_volume_mounts();
  m.set_volume_name("cache");
  m.set_mount_path("/cache");
  m.set_read_only(true);
  s2.mutable_timeout()->set_nanos(1);
  d.add_steps();  // of no kind
  api::varn::VarnJob& j = *a.mutable_job();
  j.set_id("job-3");
  j.set_organization_id("org-3");
  j.add_labels("linux");
  j.add_labels("");
  j.set_state(static_cast<api::varn::VarnJobState>(2));
  j.set_result(api::varn::RESULT_TIMED_OUT);
  j.set_origin(api::varn::VARN_JOB_ORIGIN_JIRA_OPERATION);
  *j.mutable_created_at() = Time(0, 0);
  *j.mutable_assigned_at() = Time(1766023638, 120000000);
  *j.mutable_dispatched_at() = Time(1766023638, 123456000);
  *j.mutable_completed_at() = Time(-62135596800, 1);       // 0001-01-01
  *j.mutable_staged_at() = Time(253402300799, 999999999);  // 9999-12-31
  api::varn::VarnJobStepInfo& info = *j.add_steps_info();
  info.set_result(api::varn::RESULT_SUCCESS);
  *info.mutable_started_at() = Time(951782400, 0);  // 2000-02-29
  info.mutable_timeout()->set_seconds(90);
  j.add_steps_info();
  j.set_url("https://ci.example/j/3?a=b&c=<d>");
  j.set_name("A job's name");
  replies.push_back(full);
  return replies;
}

TEST(ReplyReaderTest, TheServicesRepliesReadDirectlyAsTheCodecReadsThem) {
  for (const VarnRunnerPollResponse& reply : ServiceReplies()) {
    auto json = schema::jsoncodec::ToJson(reply);
    ASSERT_TRUE(json) << json.error().Message();
    SCOPED_TRACE(*json);
    EXPECT_TRUE(Compare<VarnRunnerPollResponse>(*json));
    VarnRunnerPollResponse direct;
    ASSERT_TRUE(Reader().TryRead(*json, direct));
    EXPECT_TRUE(MessageDifferencer::Equals(direct, reply));
  }
  StartVarnJobStepLogsResponse urls;
  for (int64_t sequence : {int64_t{1}, int64_t{0}, int64_t{-3}, INT64_MAX}) {
    auto* url = urls.add_urls();
    url->set_sequence(sequence);
    url->set_url("http://127.0.0.1:9/b/k?X-Sig=a%2Fb");
  }
  auto json = schema::jsoncodec::ToJson(urls);
  ASSERT_TRUE(json);
  EXPECT_TRUE(Compare<StartVarnJobStepLogsResponse>(*json));
}

// Texts of other forms: read alike both ways, or left to the codec (which
// reads them or refuses them in its own words). The first read directly.
TEST(ReplyReaderTest, OtherTextsReadAsTheCodecReadsThemOrAreLeftToIt) {
  struct Case {
    std::string json;
    bool direct;
  };
  const std::vector<Case> cases = {
      {R"({"job":{"job_token":"t","definition":{"steps":[{"command":{"command":["a"]}}]}}})", true},
      {R"(  {"job" : {"jobToken":"t"} , "extra":[1,{"a":null},"x",1.5e300]} )", true},
      {R"({"job":{"job":{"id":"j","state":2,"origin":"VARN_JOB_ORIGIN_OTHER"}}})", true},
      {R"({"job":{"definition":{"steps":[{"container":{"volume_mounts":[{"volume_name":"v"}]}}]}}})",
       true},
      {R"({"job":{"definition":{"steps":[{"container":{"volume_mounts":[{"volumeName":"v"}]}}]}}})",
       true},
      {R"({"urls":[{"sequence":7,"url":"u"},{"sequence":"8"}]})", true},
      {R"({"cancel":"a\u00e9\ud83d\ude00\/\"\n"})", true},
      {R"({"job":{"job":{"created_at":"2026-12-18T02:07:18.5Z"}}})", true},
      {R"({"job":{"definition":{"timeout":"0.000000001s"}}})", true},
      {R"({"job":{"definition":{"security_context":{"supplemental_groups":[-2147483648]}}}})",
       true},
      // Left to the codec, or read alike.
      {R"({"job":null})", false},
      {R"({"cancel":"a","job":{}})", false},
      {R"({"cancel":"a","cancel":"b"})", false},
      {R"({"job":{"definition":{"steps":[{"container":{"volume_mounts":[{"volumeName":"v","volume_name":"w"}]}}]}}})",
       false},
      {R"({"job":{"job":{"origin":"VARN_JOB_ORIGIN_ON_MARS"}}})", false},
      {R"({"job":{"job":{"origin":99}}})", false},
      {R"({"job":{"job":{"origin":"4"}}})", false},
      {R"({"job":{"job":{"created_at":"2026-12-18T02:07:18+01:00"}}})", false},
      {R"({"job":{"job":{"created_at":"2023-02-29T00:00:00Z"}}})", false},
      {R"({"job":{"job":{"created_at":"2026-12-18t02:07:18z"}}})", false},
      {R"({"job":{"job":{"created_at":"2026-12-18T02:07:18.1234567891Z"}}})", false},
      {R"({"job":{"job":{"created_at":"0000-12-31T00:00:00Z"}}})", false},
      {R"({"job":{"job":{"created_at":1}}})", false},
      {R"({"job":{"definition":{"timeout":"1.s"}}})", false},
      {R"({"job":{"definition":{"timeout":"01s"}}})", false},
      {R"({"job":{"definition":{"timeout":"315576000001s"}}})", false},
      {R"({"job":{"definition":{"timeout":"1m"}}})", false},
      {R"({"job":{"definition":{"security_context":{"fs_group":1.0}}}})", false},
      {R"({"job":{"definition":{"security_context":{"fs_group":1e2}}}})", false},
      {R"({"job":{"definition":{"security_context":{"fs_group":2147483648}}}})", false},
      {R"({"job":{"definition":{"security_context":{"fs_group":"5"}}}})", false},
      {R"({"job":{"definition":{"security_context":{"supplemental_groups":7}}}})", false},
      {R"({"urls":[{"sequence":"08"}]})", false},
      {R"({"urls":[{"sequence":"+8"}]})", false},
      {R"({"urls":[{"sequence":9223372036854775808}]})", false},
      {R"({"urls":[null]})", false},
      {R"({"job":{"execution_mode_flags":{"a":1}}})", false},
      {R"({"job":{"execution_mode_flags":{"a":"1","a":"2"}}})", false},
      {R"({"job":{"job":{"labels":"x"}}})", false},
      {R"({"cancel":true})", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"cancel\":\"\xc3\x28\"}", false},
      {R"({"cancel":"\ud800"})", false},
      {R"({"cancel":"a"} x)", false},
      {R"({'cancel':'a'})", false},
      {R"({cancel:"a"})", false},
      {R"({"cancel":"a",})", false},
      {R"(["cancel"])", false},
      {"", false},
      {std::string(40, '[') + std::string(40, ']'), false},
      {R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const bool read = c.json.starts_with(R"({"urls")")
                          ? Compare<StartVarnJobStepLogsResponse>(c.json)
                          : Compare<VarnRunnerPollResponse>(c.json);
    EXPECT_EQ(read, c.direct);
  }
  // Larger than it reads: the codec's, which holds no tree of it.
  const std::string large = R"({"cancel":")" + std::string(ReplyReader::kMaxText, 'a') + "\"}";
  EXPECT_FALSE(Compare<VarnRunnerPollResponse>(large));
}

}  // namespace
}  // namespace runner::broker
