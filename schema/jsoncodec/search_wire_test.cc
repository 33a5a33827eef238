// The wire form of the search and job-search messages where it is easy to get
// wrong: 64-bit run numbers as text, a version value whose numbers start at
// 2, histogram values of any message type, the two oneofs of a distribution
// side by side, and the job-service enums of a hit by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/jsoncodec/jsoncodec.h"
#include "schema/jsoncodec/wire_form_testing.h"
#include "search/search.pb.h"

namespace schema::jsoncodec {
namespace {

using testing::WireCase;
using testing::WireCaseName;
using testing::WireForm;

// Supplies the table of search messages that the shared WireForm test runs, and checks separately
// that JSON naming two members of one oneof is refused. Each row gives a case name, a message
// type, JSON to read, the same message in protobuf text form and the JSON to write. The text form
// is the pivot: the read JSON must decode to it, and it must encode to the written JSON, so a
// mistake in one direction cannot be hidden by the same mistake in the other. The rows reach the
// test through the instantiation below the table.
const std::vector<WireCase>& SearchCases() {
  // The long numbers are chosen to break a lossy path: 9007199254740993 is 2^53 + 1, which a
  // double rounds, 4294967297 is 2^32 + 1, and -9223372036854775808 is the lowest int64. In the
  // first row the read JSON has mustNotFilters before highlight and pagination while the written
  // one has it last, so reading must not depend on key order. Inside an Any, a Version puts its
  // fields beside "@type", but a Timestamp, which has its own JSON form, goes under "value". A
  // type without a point gets the "api.varn." prefix, so search types need their full name.
  static const std::vector<WireCase> cases = {
      {"a query with text, filters and a page", "api.search.SearchQuery",
       R"({"query":{"query":"fail","fields":["name"],"defaultOp":"OP_AND","advancedSyntax":true},
           "filters":[{"field":"n","bigIntList":{"bigInts":["9007199254740993"]}},
                      {"field":"v","versionRange":{"lower":{"inclusive":true,
                                                            "value":{"major":1,"patch":2}}}}],
           "mustNotFilters":[{"field":"b","bool":{"value":true}}],
           "highlight":{"fields":["name"],"preTag":"<b>","postTag":"</b>"},
           "pagination":{"base":{"page":2},"resultCount":7,"cursor":"c",
                         "expiresAt":"2024-05-01T10:00:00Z"}})",
       R"(query { query: "fail" fields: "name" default_op: OP_AND advanced_syntax: true }
          filters { field: "n" big_int_list { big_ints: 9007199254740993 } }
          filters { field: "v" version_range { lower { inclusive: true
                                                       value { major: 1 patch: 2 } } } }
          pagination { base { page: 2 } result_count: 7 cursor: "c"
                       expires_at { seconds: 1714557600 } }
          highlight { fields: "name" pre_tag: "<b>" post_tag: "</b>" }
          must_not_filters { field: "b" bool { value: true } })",
       R"({"query":{"query":"fail","fields":["name"],"defaultOp":"OP_AND","advancedSyntax":true},
           "filters":[{"field":"n","bigIntList":{"bigInts":["9007199254740993"]}},
                      {"field":"v","versionRange":{"lower":{"inclusive":true,
                                                            "value":{"major":1,"patch":2}}}}],
           "pagination":{"base":{"page":2},"resultCount":7,"cursor":"c",
                         "expiresAt":"2024-05-01T10:00:00Z"},
           "highlight":{"fields":["name"],"preTag":"<b>","postTag":"</b>"},
           "mustNotFilters":[{"field":"b","bool":{"value":true}}]})"},
      {"an empty member is still the member that is set", "api.search.Filter",
       R"({"field":"f","intRange":{}})", R"(field: "f" int_range { })",
       R"({"field":"f","intRange":{}})"},
      {"parameters and result of one distribution", "api.search.Distribution",
       R"({"field":"dur","type":"DIST_INTERVAL_HISTOGRAM","intervalHistogram":{"interval":0.5},
           "minMax":{"min":{"@type":"type.googleapis.com/api.search.Version","major":1},
                     "max":{"@type":"type.googleapis.com/api.search.Version","minor":3}}})",
       R"(field: "dur" type: DIST_INTERVAL_HISTOGRAM interval_histogram { interval: 0.5 }
          min_max { min { [type.googleapis.com/api.search.Version] { major: 1 } }
                    max { [type.googleapis.com/api.search.Version] { minor: 3 } } })",
       R"({"field":"dur","type":"DIST_INTERVAL_HISTOGRAM","intervalHistogram":{"interval":0.5},
           "minMax":{"min":{"@type":"type.googleapis.com/api.search.Version","major":1},
                     "max":{"@type":"type.googleapis.com/api.search.Version","minor":3}}})"},
      {"histogram buckets of terms", "api.search.Histogram",
       R"({"buckets":[{"value":{"@type":"type.googleapis.com/google.protobuf.Timestamp",
                                "value":"1970-01-01T00:00:01Z"},"count":4},{}]})",
       R"(buckets { value { [type.googleapis.com/google.protobuf.Timestamp] { seconds: 1 } }
                    count: 4 } buckets { })",
       R"({"buckets":[{"value":{"@type":"type.googleapis.com/google.protobuf.Timestamp",
                                "value":"1970-01-01T00:00:01Z"},"count":4},{}]})"},
      {"the run search reads its resource id from the body", "api.search.SearchRunsRequest",
       R"({"resourceId":"r","query":{"filters":[{"field":"s","termList":{"terms":["ok"]}}]}})",
       R"(resource_id: "r" query { filters { field: "s" term_list { terms: "ok" } } })",
       R"({"resourceId":"r","query":{"filters":[{"field":"s","termList":{"terms":["ok"]}}]}})"},
      {"a job hit: job-service enums by name, times, runner and run", "VarnJobSearchResult",
       R"({"id":"j","organizationId":"o","labels":["gpu"],"state":"VARN_JOB_COMPLETED",
           "result":"RESULT_TIMED_OUT","requiredExecutionMode":"CONTAINER",
           "origin":"VARN_JOB_ORIGIN_SCM_OPERATION","createdAt":"2024-05-01T10:00:00Z",
           "stagedAt":"2024-05-01T10:00:00.500Z",
           "runner":{"id":"r","executionModes":["docker","native"]},
           "run":{"id":"u","attempt":"4294967297","number":"-9223372036854775808",
                  "automation":{"target":{"type":"RESOURCE_TYPE_BRANCH"}}},"name":"build"})",
       R"(id: "j" organization_id: "o" labels: "gpu" state: VARN_JOB_COMPLETED
          result: RESULT_TIMED_OUT required_execution_mode: CONTAINER
          origin: VARN_JOB_ORIGIN_SCM_OPERATION created_at { seconds: 1714557600 }
          staged_at { seconds: 1714557600 nanos: 500000000 }
          runner { id: "r" execution_modes: "docker" execution_modes: "native" }
          run { id: "u" attempt: 4294967297 number: -9223372036854775808
                automation { target { type: RESOURCE_TYPE_BRANCH } } } name: "build")",
       R"({"id":"j","organizationId":"o","labels":["gpu"],"state":"VARN_JOB_COMPLETED",
           "result":"RESULT_TIMED_OUT","requiredExecutionMode":"CONTAINER",
           "origin":"VARN_JOB_ORIGIN_SCM_OPERATION","createdAt":"2024-05-01T10:00:00Z",
           "stagedAt":"2024-05-01T10:00:00.500Z",
           "runner":{"id":"r","executionModes":["docker","native"]},
           "run":{"id":"u","attempt":"4294967297","number":"-9223372036854775808",
                  "automation":{"target":{"type":"RESOURCE_TYPE_BRANCH"}}},"name":"build"})"},
      {"an unknown job has no enum keys", "VarnJobSearchResult",
       R"({"state":"VARN_JOB_UNKNOWN","result":"RESULT_UNKNOWN","origin":"VARN_JOB_ORIGIN_OTHER",
           "requiredExecutionMode":"MODE_UNKNOWN","id":"j"})",
       R"(id: "j")", R"({"id":"j"})"},
      {"a job search request", "SearchVarnJobsRequest",
       R"({"organizationId":"o","query":{"query":{"query":"x"}}})",
       R"(organization_id: "o" query { query { query: "x" } })",
       R"({"organizationId":"o","query":{"query":{"query":"x"}}})"},
  };
  // The table is built on the first call and lives until the process ends, so the reference stays
  // valid and does not depend on initialization order between source files.
  return cases;
}

// WireCaseName turns each character of a case name that is not a letter or digit into an
// underscore, so "a job search request" runs as a_job_search_request. Case names must therefore
// still differ after that change, because gtest refuses duplicate parameter names. The prefix
// Search keeps these rows apart from other instantiations of WireForm.
INSTANTIATE_TEST_SUITE_P(Search, WireForm, ::testing::ValuesIn(SearchCases()), WireCaseName);

// A filter that names two members is refused, as any oneof is.
TEST(SearchWire, AFilterHoldsOneMemberAtMost) {
  // Refusals are tested outside the table because a row can only describe JSON that decodes. The
  // message is just a target here; its content after the failed call is not checked.
  api::search::Filter both;
  // Either list alone would be a normal filter, as termList is in the run search row, so it is the
  // pair that must cause the refusal.
  EXPECT_FALSE(FromJson(R"({"termList":{"terms":["a"]},"intList":{"ints":[1]}})", both));
  // A distribution has one oneof for its parameters and another for its result. The table shows
  // intervalHistogram and minMax accepted together, one from each; this case takes two from the
  // parameters.
  api::search::Distribution two_params;
  // No type is given, so the refusal cannot come from a type that disagrees with the parameters.
  EXPECT_FALSE(FromJson(R"({"termHistogram":{"maxTerms":1},"intervalHistogram":{"interval":2}})",
                        two_params));
}

}  // namespace
}  // namespace schema::jsoncodec
