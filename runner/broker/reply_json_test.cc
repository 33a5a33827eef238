// The replies read directly are what the codec reads from the same text,
// over a corpus of replies: the service's own forms (written by the codec)
// are read directly, and every other text either reads the same both ways
// or is left to the codec.
#include "runner/broker/reply_json.h"

#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/random.h"
#include "schema/jsoncodec/jsoncodec.h"
#include "testsupport/job_service.h"
#include "testsupport/sample_job.h"
#include "varn/varn_service.pb.h"

namespace runner::broker {
namespace {

using api::varn::StartVarnJobStepLogsResponse;
using api::varn::VarnRunnerPollResponse;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::TimeUtil;

// Built at the first call and then shared by the tests. Naming the two reply types is enough,
// since the reader takes in the message types their fields reach. TryRead is const and takes its
// output as an argument, so one reader serves for many texts.
const ReplyReader& Reader() {
  static const ReplyReader reader(
      {VarnRunnerPollResponse::descriptor(), StartVarnJobStepLogsResponse::descriptor()});
  return reader;
}

// Reads `json` both ways: what the reader reads, the codec reads alike.
// Whether the reader read it.
template <class M>
bool Compare(const std::string& json) {
  // Both readings start from a new message, and the codec runs whether or not the reader took the
  // text.
  M direct;
  const bool read = Reader().TryRead(json, direct);
  M codec;
  auto decoded = schema::jsoncodec::FromJson(json, codec);
  // The check goes one way: a text read directly must also be one the codec accepts, with an equal
  // result. A text left to the codec may be good or bad, so `decoded` is not looked at then.
  if (read) {
    EXPECT_TRUE(decoded) << json << "\n" << decoded.error().Message();
    // Equals, unlike Equivalent, tells a field that is unset from one set to its default, so a
    // lost presence shows as a difference.
    EXPECT_TRUE(MessageDifferencer::Equals(direct, codec))
        << json << "\ndirect: " << direct.ShortDebugString()
        << "\ncodec: " << codec.ShortDebugString();
  } else {
    // A size of 0 shows that nothing read before the reader gave up stays behind. In
    // {"cancel":"a"} x, for one, the trouble comes only after a whole good object.
    EXPECT_EQ(direct.ByteSizeLong(), 0u) << json;
  }
  return read;
}

// Sets the parts unchecked, so callers must keep to a Timestamp's range. Nanos count forward even
// before 1970: Time(-62135596800, 1) is one nanosecond after the start of year 1, not before it.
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
  // This and the references below point into `full`, so it is copied into the list only once the
  // last of them has been used.
  api::varn::VarnRunnerAssignedJob& a = *full.mutable_job();
  // The deprecated fields, through their JSON form.
  auto deprecated = schema::jsoncodec::FromJson<api::varn::VarnRunnerAssignedJob>(
      R"({"organization_id":"org-\u00e9\"\\\n\t\u0001","job_id":"job-3",)"
      R"("required_execution_mode":"CONTAINER",)"
      R"("execution_mode_flags":{"TOLLMARSH_RUNTIME_IMAGE":"img:1 \ud83d\ude00","":""}})");
  // EXPECT does not stop the function, so the merge has its own test; without it a failed parse
  // would be dereferenced. The text holds escapes for a quote, a backslash, controls and a
  // surrogate pair, which ToJson has to write again.
  EXPECT_TRUE(deprecated) << deprecated.error().Message();
  if (deprecated) a.MergeFrom(*deprecated);
  a.set_job_token("eyJhbGciOiJSUzI1NiJ9.e30.sig");
  api::varn::VarnJobDefinition& d = *a.mutable_definition();
  // The largest count of seconds a Duration may have, about 10,000 years; the tables below take
  // one second more as a bad value.
  d.mutable_timeout()->set_seconds(315576000000);
  d.add_volumes()->set_name("cache");
  d.mutable_security_context()->set_fs_group(1000);
  d.mutable_security_context()->add_supplemental_groups(-7);
  // The upper limit of an int32; the lower one, -2147483648, is among the texts of the next test.
  d.mutable_security_context()->add_supplemental_groups(2147483647);
  api::varn::VarnJobStep& s1 = *d.add_steps();
  s1.mutable_command()->add_command("sh");
  s1.mutable_command()->add_command("-c");
  // The string holds a backslash and two double quotes, which have to be escaped in JSON.
  s1.mutable_command()->add_command("printf '%s\\n' \"$A\"");
  (*s1.mutable_env()->mutable_env())["A"] = "1=2";
  // Together with the nanos this is -1.5 seconds. A Duration's two parts must not differ in sign,
  // so both are negative.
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
  // With no seconds set, this is the smallest positive Duration: 0.000000001s.
  s2.mutable_timeout()->set_nanos(1);
  d.add_steps();  // of no kind
  api::varn::VarnJob& j = *a.mutable_job();
  j.set_id("job-3");
  j.set_organization_id("org-3");
  j.add_labels("linux");
  // An empty string in a repeated field is still an element, so the list must come back with two
  // labels.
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
  // An entry with nothing set, which must still count as the list's second element.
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
    // Compare also passes a text that is left to the codec, so its result is checked too: these
    // replies must be read directly.
    EXPECT_TRUE(Compare<VarnRunnerPollResponse>(*json));
    VarnRunnerPollResponse direct;
    // Compare keeps its messages to itself, so the text is read once more. Holding the result
    // against the reply that was written catches a mistake that the reader and the codec would
    // both make.
    ASSERT_TRUE(Reader().TryRead(*json, direct));
    EXPECT_TRUE(MessageDifferencer::Equals(direct, reply));
  }
  StartVarnJobStepLogsResponse urls;
  // Protobuf's JSON writes an int64 as a string. INT64_MAX is beyond what a double holds exactly,
  // so a way through floating point would show here.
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
    // True asks for a direct reading equal to the codec's. False asks only that the reader leaves
    // the text, whatever the codec then makes of it.
    bool direct;
  };
  // Many of the texts lie just past a limit: 2147483648 is one more than an int32 holds, and
  // 9223372036854775808 one more than an int64. volumeName beside volume_name counts as one member
  // given twice. The NUL is appended to a std::string because a plain literal would end at it.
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
      {std::string(R"({"cancel":"a"})") + '\0', false},
      {R"({"cancel":"a","":1})", false},
      {R"({"urls":[{"url":"u","":{}}]})", false},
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
    // The message type is told by the text's first bytes, so a new case for the URLs must begin
    // with exactly {"urls" and no space before it. Any other text is read as a poll reply.
    const bool read = c.json.starts_with(R"({"urls")")
                          ? Compare<StartVarnJobStepLogsResponse>(c.json)
                          : Compare<VarnRunnerPollResponse>(c.json);
    EXPECT_EQ(read, c.direct);
  }
  // Larger than it reads: the codec's, which holds no tree of it.
  const std::string large = R"({"cancel":")" + std::string(ReplyReader::kMaxText, 'a') + "\"}";
  // The value alone is kMaxText bytes and the 13 around it make 65549. The text is otherwise
  // plain, so only its size can be the reason it is left.
  EXPECT_FALSE(Compare<VarnRunnerPollResponse>(large));
}

// Reply texts from a seed. A clean text holds only forms the service's
// codec writes or reads alike (either name of a field, escapes, white
// space, unknown members, values at their limits); a faulty one has a
// value of a bad form (out of range, of another form or type), and each
// other choice may go wrong with some chance: nulls, a member twice, deep
// nesting, bad escapes and bytes, and then cut short or broken at a byte.
class ReplyTexts {
 public:
  // The seed fixes the whole run of texts. One generator serves them all, so a draw added or taken
  // away anywhere changes every text after it.
  explicit ReplyTexts(uint64_t seed) : random_(seed) {}

  std::string Make(const Descriptor* d, bool faulty) {
    // One bad value, alone or among a few faults of other kinds or many.
    static constexpr double kRates[] = {0, 0.01, 0.04};
    // A rate of 0 can be drawn for a faulty text too; then the one bad value, and perhaps a break
    // at the end, are all that can be wrong with it.
    fault_ = faulty ? kRates[Below(std::size(kRates))] : 0;
    value_faults_ = faulty ? 1 : 0;
    out_.clear();
    Space();
    Message(d, 0);
    Space();
    // Message has written at least {} by now, so Break has bytes to cut or replace.
    if (faulty && Chance(0.3)) Break();
    return out_;
  }

 private:
  // A number from 0 to n - 1: a fraction of 0.7 with n = 4 gives 2. The min holds the result below
  // n should the product come out as n. n must be at least 1, since for 0 there is no index to
  // give.
  size_t Below(size_t n) {
    return std::min(n - 1, static_cast<size_t>(random_.Fraction() * static_cast<double>(n)));
  }
  bool Chance(double p) { return random_.Fraction() < p; }
  // In a clean text the rate is 0 and no fraction lies below it, so one call serves both kinds of
  // text.
  bool Fault() { return Chance(fault_); }
  // Whether a value is to be of a bad form: of one value in a faulty text,
  // which tells whether that form alone is read as the codec reads it.
  bool ValueFault() {
    // The chance is drawn only while a bad value is still due. A faulty text with few values may
    // end without one, and so can turn out to be good.
    if (value_faults_ == 0 || !Chance(0.2)) return false;
    --value_faults_;
    return true;
  }
  // One of `good`, or one of `bad` for a bad value.
  std::string_view Pick(std::initializer_list<std::string_view> good,
                        std::initializer_list<std::string_view> bad = {}) {
    // The size is tested first, so a call with no `bad` list does not use up the text's one bad
    // value. The views returned point at string literals and outlast the lists.
    if (bad.size() > 0 && ValueFault()) return bad.begin()[Below(bad.size())];
    return good.begin()[Below(good.size())];
  }

  void Space() {
    if (Chance(0.15)) out_ += Pick({" ", "\n", "\t", "\r\n  "});
  }

  void Message(const Descriptor* d, int depth) {
    out_ += '{';
    bool first = true;
    // Writes a member up to its colon, with the comma that parts it from the one before; the
    // caller must write the value next. `first` is shared by the known and the unknown members.
    auto member = [&](std::string_view name) {
      if (!first) out_ += ',';
      first = false;
      Space();
      String(name);
      Space();
      out_ += ':';
      Space();
    };
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
    // A Fisher-Yates shuffle: each step swaps the last open place with one drawn from those up to
    // and including it. Members thus come in an order other than the descriptor's.
    for (size_t i = fields.size(); i > 1; --i) std::swap(fields[i - 1], fields[Below(i)]);
    std::vector<const google::protobuf::OneofDescriptor*> oneofs;
    for (const FieldDescriptor* f : fields) {
      if (!Chance(depth == 0 ? 0.9 : 0.7)) continue;
      const auto* oneof = f->containing_oneof();
      if (oneof != nullptr) {
        // A clean text sets at most one field of a oneof, since one with two, as in
        // {"cancel":"a","job":{}}, is not read directly. The oneof that protobuf makes for an
        // optional field has just that field, so it holds nothing back.
        if (std::find(oneofs.begin(), oneofs.end(), oneof) != oneofs.end() && !Fault()) continue;
        oneofs.push_back(oneof);
      }
      // The name is drawn anew for each writing, so a doubled member may come under its JSON name
      // once and its field name once.
      for (int times = Fault() ? 2 : 1; times > 0; --times) {
        member(Chance(0.5) ? f->json_name() : f->name());
        Field(f, depth);
        Space();
      }
    }
    std::vector<std::string_view> unknowns;
    for (int unknown = Chance(0.3) ? 1 + static_cast<int>(Below(2)) : 0; unknown > 0; --unknown) {
      // Some of these differ from a real name only in case, so they must be passed over as
      // unknown. The empty name counts as a bad value here, yet it may stand as a map's key or
      // inside an unknown member's object.
      const std::string_view name =
          Pick({"extra", "JOB", "jobtoken", "Cancel", "x\ty", "\xC3\xA9"}, {""});
      if (std::find(unknowns.begin(), unknowns.end(), name) != unknowns.end() && !Fault()) continue;
      unknowns.push_back(name);
      member(name);
      Any(depth + 1);
    }
    out_ += '}';
  }

  void Field(const FieldDescriptor* f, int depth) {
    // The value is drawn without regard to the field, so it may happen to fit: 1 for an integer,
    // or [] for a repeated field.
    if (Fault()) {
      out_ += Pick({"null", "1", "\"x\"", "[]", "{}", "true", "[null]", "{\"a\":null}"});
      return;
    }
    // Asked before is_repeated, because a map is a repeated field to the descriptor and would
    // otherwise be written as an array. Keys are written as any text, which suits maps keyed by
    // strings.
    if (f->is_map()) {
      out_ += '{';
      const std::vector<std::string> keys = Keys();
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out_ += ',';
        String(keys[i]);
        out_ += ':';
        Single(f->message_type()->map_value(), depth + 1);
      }
      out_ += '}';
    } else if (f->is_repeated()) {
      out_ += '[';
      // From none to three elements, so empty arrays come up too.
      for (size_t n = Below(4), i = 0; i < n; ++i) {
        if (i > 0) out_ += ',';
        Space();
        Single(f, depth + 1);
      }
      out_ += ']';
    } else {
      Single(f, depth);
    }
  }

  void Single(const FieldDescriptor* f, int depth) {
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING:
        String(Text());
        return;
      case FieldDescriptor::TYPE_BOOL:
        out_ += Pick({"true", "false"}, {"\"true\"", "1", "True"});
        return;
      case FieldDescriptor::TYPE_INT32:
        // The good values include both ends of the range and -0, which a clean text may hold and
        // which must therefore be read directly.
        out_ += Pick({"0", "-0", "1", "-1", "2147483647", "-2147483648", "1000"},
                     {"2147483648", "-2147483649", "1.0", "1e2", "-0.0", "00", "\"5\"", "1E400",
                      "9223372036854775807", "18446744073709551616", "0x10", "+1"});
        return;
      case FieldDescriptor::TYPE_INT64:
        // An int64 may stand bare or in quotes. The bad ones in quotes keep to forms JSON's own
        // numbers do not have, such as 08 and +1, or that are no plain integer, such as 1e3.
        out_ += Pick({"0", "-0", "7", "9223372036854775807", "-9223372036854775808",
                      "\"9223372036854775807\"", "\"-9223372036854775808\"", "\"0\"", "\"-12\""},
                     {"9223372036854775808", "-9223372036854775809", "\"-0\"", "\"08\"", "\"+1\"",
                      "\"1.0\"", "\" 1\"", "1.5", "\"\"", "18446744073709551615", "\"1e3\"",
                      "\"9223372036854775808\""});
        return;
      case FieldDescriptor::TYPE_ENUM: {
        const auto* e = f->enum_type();
        // Drawn by place in the enum, not by number, so gaps between the numbers do no harm.
        const auto* v = e->value(static_cast<int>(Below(static_cast<size_t>(e->value_count()))));
        if (ValueFault()) {
          out_ += Pick({"\"NOT_A_VALUE\"", "99", "-1", "\"1\"", "1.0", "\"\""});
        } else if (Chance(0.5)) {
          String(v->name());
        } else {
          out_ += std::to_string(v->number());
        }
        return;
      }
      case FieldDescriptor::TYPE_MESSAGE:
        // Timestamp and Duration are JSON strings, so they are taken out here; further down they
        // would be written as objects with seconds and nanos.
        if (f->message_type()->full_name() == "google.protobuf.Timestamp") {
          google::protobuf::Timestamp t;
          // Below stops one short of its argument, so the latest second drawn is 253402300798. The
          // very last one, 9999-12-31T23:59:59, comes from the list of texts.
          t.set_seconds(-62135596800 + static_cast<int64_t>(Below(253402300799 + 62135596800)));
          // One of 0, 333333333, 666666666 and 999999999, the last being the most nanos may be.
          t.set_nanos(static_cast<int32_t>(Below(4) * 333333333));
          String(Chance(0.5) ? TimeUtil::ToString(t)
                             : std::string(Pick(
                                   {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
                                    "1970-01-01T00:00:00.1Z", "2000-02-29T12:00:00.000001Z",
                                    "2026-12-18T02:07:18.123456789Z", "1969-12-31T23:59:59.5Z"},
                                   {"1900-02-29T00:00:00Z", "2026-12-18T02:07:18+01:00",
                                    "2026-12-18T02:07:18.1234567891Z", "2026-12-18 02:07:18Z",
                                    "2026-12-18T24:00:00Z", "2026-12-18T23:59:60Z",
                                    "10000-01-01T00:00:00Z", "2026-12-18T02:07:18.Z",
                                    "2026-1-18T02:07:18Z", "", "0000-01-01T00:00:00Z",
                                    "2026-12-18T02:07:18z", "2026-12-18T02:07:18-00:00"})));
          return;
        }
        if (f->message_type()->full_name() == "google.protobuf.Duration") {
          google::protobuf::Duration t;
          t.set_seconds(static_cast<int64_t>(Below(2000)) - 1000);
          // The nanos take the sign of the seconds, as a Duration requires. For 0 seconds they are
          // not negative, so values between -1s and 0 come from the list, such as -0.5s.
          t.set_nanos(t.seconds() < 0 ? -static_cast<int32_t>(Below(1000000000))
                                      : static_cast<int32_t>(Below(1000000000)));
          String(Chance(0.5)
                     ? TimeUtil::ToString(t)
                     : std::string(Pick(
                           {"0s", "0.000000001s", "-0.5s", "315576000000s", "-315576000000s",
                            "315576000000.999999999s", "1.5s", "-0.000000001s", "3600s"},
                           {"315576000001s", "1.s", ".5s", "01s", "1m", "1", "+1s", "1.0000000001s",
                            "-315576000001s", "s", "-s", "1e3s", "1.5S", "-0s", " 1s"})));
          return;
        }
        // Ends the nesting for message types that hold themselves. An empty object is a good value
        // for a message, so a clean text stays clean.
        if (depth > 8) {
          out_ += "{}";
        } else {
          Message(f->message_type(), depth + 1);
        }
        return;
      default:
        // 0 suits the other number types. A field of a type that does not take it, such as bytes,
        // would need a case of its own, or clean texts holding it would no longer be good.
        out_ += "0";
        return;
    }
  }

  // A value no field takes.
  void Any(int depth) {
    if (Fault()) {  // nested beyond what is read directly, or just short of it
      // From 28 to 37 levels, every third an object and the others arrays. The closing loop goes
      // through the same indexes backwards, so each bracket meets its own kind.
      const size_t n = 28 + Below(10);
      for (size_t i = 0; i < n; ++i) out_ += i % 3 == 0 ? "{\"a\":" : "[";
      for (size_t i = n; i > 0; --i) out_ += (i - 1) % 3 == 0 ? "}" : "]";
      return;
    }
    // Past depth 4 only plain values are written, which ends the recursion. Of the five draws two
    // make an object.
    switch (depth > 4 ? 0 : Below(5)) {
      case 0:
        // An unknown member's number must be good JSON but need not fit an integer: the one of 30
        // digits is clean, as is -1E-400, which is merely too small for a double. 1e400 is too
        // large for one and counts as bad.
        out_ += Pick({"0", "-0", "1.5e300", "-1E-400", "0.0001", "true", "false", "null",
                      "123456789012345678901234567890", "1e+2"},
                     {"1e400", "-", "01", "tru", "1.", "NaN"});
        return;
      case 1:
        String(Text());
        return;
      case 2:
        out_ += '[';
        for (size_t n = Below(3), i = 0; i < n; ++i) {
          if (i > 0) out_ += ',';
          Any(depth + 1);
        }
        out_ += ']';
        return;
      default: {
        out_ += '{';
        const std::vector<std::string> names = Keys();
        for (size_t i = 0; i < names.size(); ++i) {
          if (i > 0) out_ += ',';
          String(names[i]);
          out_ += ':';
          Any(depth + 1);
        }
        out_ += '}';
        return;
      }
    }
  }

  // The names of an object's members, none twice unless a fault is due.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (size_t n = Below(4), i = 0; i < n; ++i) {
      std::string key = Fault() && !keys.empty() ? keys.front() : Text();
      // In a clean text a key that comes up again is dropped, so there may be fewer than n. With a
      // fault rate above 0 it is kept, also when two texts are alike by chance.
      if (std::find(keys.begin(), keys.end(), key) == keys.end() || fault_ > 0) {
        keys.push_back(std::move(key));
      }
    }
    return keys;
  }

  // A text of a few characters: letters, JSON's special ones, controls,
  // non-ASCII of every length.
  std::string Text() {
    std::string text;
    for (size_t n = Below(6), i = 0; i < n; ++i) {
      // The characters are raw; String does the escaping. NUL needs a view with its length given,
      // as a plain literal would end before it and add nothing.
      text += Pick({"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1F", "\x7F",
                    std::string_view("\0", 1), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                    "\xE2\x80\xA8", "<>&", "jobToken"});
    }
    return text;
  }

  // `text` as a JSON string: each character as it is or escaped, in
  // whichever of its forms; a fault puts in a bad escape or byte.
  void String(std::string_view text) {
    out_ += '"';
    for (size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      // The length in bytes is told from the first byte alone, so `text` must be valid UTF-8.
      const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      const std::string_view ch = text.substr(i, n);
      i += n;
      // The bad piece goes in before the character and does not replace it.
      if (Fault()) {
        out_ += Pick({"\\ud800", "\\udc00", "\\ud83d\\u0041", "\x01", "\xC3\x28", "\xED\xA0\x80",
                      "\xC0\xAF", "\\x", "\\u12", "\\U0041", "\xEF\xBB\xBF"});
      }
      char32_t code = c;
      if (n > 1) {
        // Takes the payload bits of the first byte, then six from each that follows. For é, bytes
        // C3 A9, the mask is 0x1F, leaving 3, and 3 << 6 | 0x29 is 0xE9.
        code = c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) code = code << 6 | (ch[k] & 0x3F);
      }
      // JSON does not allow these to stand unescaped in a string, so they go on to one of the
      // escaped forms below.
      const bool must = c < 0x20 || c == '"' || c == '\\';
      if (!must && Chance(0.7)) {
        out_ += ch;
        continue;
      }
      const std::string_view letters = "\"\\/\b\f\n\r\t";
      if (n == 1 && letters.find(static_cast<char>(c)) != std::string_view::npos && Chance(0.6)) {
        out_ += '\\';
        out_ += "\"\\/bfnrt"[letters.find(static_cast<char>(c))];
        continue;
      }
      auto hex = [&](char32_t unit) {
        const char* digits = Chance(0.5) ? "0123456789abcdef" : "0123456789ABCDEF";
        out_ += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out_ += digits[(unit >> shift) & 0xF];
      };
      if (code >= 0x10000) {
        hex(0xD800 + ((code - 0x10000) >> 10));
        hex(0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        hex(code);
      }
    }
    out_ += '"';
  }

  // Cuts the text short, or puts a byte in it, or something after it.
  void Break() {
    switch (Below(4)) {
      case 0:
        // The new length is below the old one, so at least a byte goes. If that was only white
        // space at the end, the text is still good.
        out_.resize(Below(out_.size()));
        return;
      case 1:
        // Each choice is one byte long, so its first byte is all of it. Put inside a string, it
        // may leave the text well-formed.
        out_[Below(out_.size())] = Pick({"\"", "{", "}", "[", "]", ",", ":", "\\", "\x80", "x", " ",
                                         std::string_view("\0", 1)})[0];
        return;
      case 2:
        out_ += Pick({" x", "{}", ",", std::string_view("\0", 1), "\xEF\xBB\xBF"});
        return;
      default:
        out_.insert(0, "\xEF\xBB\xBF");
        return;
    }
  }

  core::PseudoRandom random_;
  // Make sets this and the two fields below anew for each text; only the generator above carries
  // on from one to the next.
  double fault_ = 0;
  int value_faults_ = 0;
  std::string out_;
};

// Replies of every form from a seed, clean and faulty, both ways: what is
// read directly is what the codec reads, and every clean text is read
// directly, as is the codec's own writing of what it read.
TEST(ReplyReaderTest, GeneratedRepliesReadAsTheCodecReadsThem) {
  ReplyTexts texts(20261218);
  int faulty_read = 0;
  int faulty_left = 0;
  for (int i = 0; i < 4000; ++i) {
    const bool faulty = i % 2 == 1;
    // Of the 4000 texts 800 are log URLs. As 5 is odd, their indexes are even and odd by turns (4,
    // 9, 14), so half of them are faulty.
    const bool urls = i % 5 == 4;
    const std::string json = texts.Make(
        urls ? StartVarnJobStepLogsResponse::descriptor() : VarnRunnerPollResponse::descriptor(),
        faulty);
    // PrintToString shows control characters and stray bytes as escapes, so a failing text can be
    // copied from the log.
    SCOPED_TRACE(testing::PrintToString(json));
    const bool read =
        urls ? Compare<StartVarnJobStepLogsResponse>(json) : Compare<VarnRunnerPollResponse>(json);
    if (faulty) {
      ++(read ? faulty_read : faulty_left);
    } else {
      // Without this a reader that left everything to the codec would pass, as Compare accepts a
      // text that is left.
      EXPECT_TRUE(read);
    }
    // The codec's form of what it read.
    std::unique_ptr<google::protobuf::Message> codec(
        urls ? static_cast<google::protobuf::Message*>(new StartVarnJobStepLogsResponse)
             : new VarnRunnerPollResponse);
    // A text the codec refuses has no message to write again; for a faulty one that is an allowed
    // outcome.
    if (!schema::jsoncodec::FromJson(json, *codec)) continue;
    auto written = schema::jsoncodec::ToJson(*codec);
    ASSERT_TRUE(written) << written.error().Message();
    if (faulty) continue;  // a faulty text's unknown enum numbers and the like are the codec's
    // New gives an empty message of the same type as `codec`, so this one path serves both
    // replies.
    std::unique_ptr<google::protobuf::Message> direct(codec->New());
    EXPECT_TRUE(Reader().TryRead(*written, *direct)) << *written;
    EXPECT_TRUE(MessageDifferencer::Equals(*direct, *codec)) << *written;
  }
  // Faulty texts both read and left to the codec, often enough to tell.
  EXPECT_GT(faulty_read, 100);
  EXPECT_GT(faulty_left, 400);
}

}  // namespace
}  // namespace runner::broker
