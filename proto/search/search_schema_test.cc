// The registered descriptors of the search schemas where they are easy to
// get wrong: the fixed message order, numbers that start at 2, the value and
// range filters with their bound types, the oneofs, and the run search's
// marks and bindings. Then the generated records' oneof behaviour.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "search/runs_search.pb.h"
#include "search/search.pb.h"
#include "testsupport/schema_rows.h"

namespace {

using google::protobuf::FileDescriptor;
using testsupport::MethodRow;
using Rows = std::vector<std::pair<std::string, std::string>>;

// The argument is the schema's import name, the same string under which the run search lists this
// file among its imports.
const FileDescriptor* Query() { return testsupport::SchemaFile("search/search.proto"); }
const FileDescriptor* Runs() { return testsupport::SchemaFile("search/runs_search.proto"); }

// Pairs each message name with its one-line field signature, in the order Messages yields them.
// The result is a vector rather than a map because a map would sort by name and lose the
// declaration order that the rows are meant to pin.
Rows Signatures(const FileDescriptor* f) {
  Rows out;
  for (const auto* m : testsupport::Messages(f))
    out.emplace_back(m->name(), testsupport::Signature(m));
  return out;
}

TEST(SearchSchema, PackagesImportsAndCounts) {
  // One row per schema file. The three counts cover top-level declarations, so a type nested
  // inside a message would not change them.
  struct Case {
    const FileDescriptor* file;
    std::vector<std::string> imports;
    int enums, messages, services;
  };
  // Imports are compared as a vector, so their order counts as well as their names. The message
  // counts must agree with the signature tables further down: 29 rows for the query schema and 4
  // for the run search.
  const Case cases[] = {
      {Query(),
       {"google/protobuf/timestamp.proto", "google/protobuf/any.proto", "pagination.proto"},
       2,
       29,
       0},
      {Runs(),
       {"google/api/field_behavior.proto", "google/api/annotations.proto",
        "annotations/field_behavior.proto", "pagination.proto", "resource.proto",
        "search/search.proto", "service/automation.proto"},
       0,
       4,
       1},
  };
  for (const Case& c : cases) {
    // This has to come before the trace line, which already reads the file's name. A failed ASSERT
    // leaves the whole test, so a missing first file also skips the second.
    ASSERT_NE(c.file, nullptr);
    SCOPED_TRACE(c.file->name());
    EXPECT_EQ(c.file->package(), "api.search");
    // In proto3 a plain scalar has no presence. A bound whose int32 value was left unset therefore
    // reads the same as one set to 0.
    EXPECT_EQ(c.file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(testsupport::Imports(c.file), c.imports);
    EXPECT_EQ(c.file->enum_type_count(), c.enums);
    EXPECT_EQ(c.file->message_type_count(), c.messages);
    EXPECT_EQ(c.file->service_count(), c.services);
    EXPECT_EQ(c.file->extension_count(), 0);
    // protobuf turns a map field into a nested entry message, which the top-level message count
    // above would not reveal, so maps need a check of their own.
    EXPECT_TRUE(testsupport::MapEntries(c.file).empty());
    // The default rule drops each underscore and capitalises the letter after it, so big_int_list
    // becomes bigIntList. A field with an explicit json_name that differs would show up here.
    EXPECT_TRUE(testsupport::JsonNamesUnlike(c.file, testsupport::JsonRule::kDefault).empty());
  }
}

// The declaration order is each message's index in its file; Version and
// SearchQuery have no field 1.
TEST(SearchSchema, QueryMessagesInOrder) {
  // Adds just the field number: list("ints list int32") gives "1 ints list int32". The caller
  // supplies the field name, the list label and the element type.
  auto list = [](const std::string& type) { return "1 " + type; };
  // bound("int32") gives "1 inclusive bool; 2 value int32". The five bound messages differ in the
  // type of value alone.
  auto bound = [](const std::string& type) { return "1 inclusive bool; 2 value " + type; };
  // The parameter hides the lambda of the same name above; here it is the name of a bound message.
  // range("IntBound") gives "1 lower IntBound; 2 upper IntBound". Both ends are messages and so
  // have presence, which lets a reader tell an open end from a bound of 0.
  auto range = [](const std::string& bound) { return "1 lower " + bound + "; 2 upper " + bound; };
  // Goes between a field's name and its type, so the second field of Filter reads "2 bool oneof
  // type BoolFilter". Field 1 stays outside the oneof.
  const std::string member = "oneof type ";
  // Rows stand in declaration order. A message added to the schema needs its row at the same
  // position, not at the end by habit.
  const Rows want = {
      {"Version", "2 major uint32; 3 minor uint32; 4 patch uint32"},
      {"TextQuery",
       "1 query string; 2 fields list string; 3 default_op QueryOp; "
       "4 advanced_syntax bool"},
      {"BoolFilter", "1 value bool"},
      {"IntListFilter", list("ints list int32")},
      {"BigIntListFilter", list("big_ints list int64")},
      {"FloatListFilter", list("floats list double")},
      {"TimestampListFilter", list("timestamps list Timestamp")},
      {"TermListFilter", list("terms list string")},
      {"VersionListFilter", list("versions list Version")},
      {"IntBound", bound("int32")},
      {"BigIntBound", bound("int64")},
      {"FloatBound", bound("double")},
      {"TimestampBound", bound("Timestamp")},
      {"VersionBound", bound("Version")},
      {"IntRangeFilter", range("IntBound")},
      {"BigIntRangeFilter", range("BigIntBound")},
      {"FloatRangeFilter", range("FloatBound")},
      {"TimestampRangeFilter", range("TimestampBound")},
      {"VersionRangeFilter", range("VersionBound")},
      {"Filter",
       "1 field string; 2 bool " + member + "BoolFilter; 3 int_list " + member +
           "IntListFilter; 4 big_int_list " + member + "BigIntListFilter; 5 float_list " + member +
           "FloatListFilter; 6 timestamp_list " + member + "TimestampListFilter; 7 term_list " +
           member + "TermListFilter; 8 version_list " + member + "VersionListFilter; 9 int_range " +
           member + "IntRangeFilter; 10 big_int_range " + member +
           "BigIntRangeFilter; 11 float_range " + member + "FloatRangeFilter; 12 timestamp_range " +
           member + "TimestampRangeFilter; 13 version_range " + member + "VersionRangeFilter"},
      {"Highlight", "1 fields list string; 2 pre_tag string; 3 post_tag string"},
      {"HistogramBucket", "1 value Any; 2 count int32"},
      {"Histogram", "1 buckets list HistogramBucket"},
      {"MinMax", "1 min Any; 2 max Any"},
      {"TermHistogramParams", "1 max_terms int32"},
      {"IntervalHistogramParams", "1 interval double"},
      {"Distribution",
       "1 field string; 2 type DistributionType; 3 term_histogram oneof params "
       "TermHistogramParams; 4 interval_histogram oneof params IntervalHistogramParams; "
       "5 histogram oneof data Histogram; 6 min_max oneof data MinMax"},
      {"SearchPagination",
       "1 base api.Pagination; 2 result_count uint32; 3 cursor string; "
       "4 expires_at Timestamp"},
      {"SearchQuery",
       "2 query TextQuery; 3 filters list Filter; 4 distributions list "
       "Distribution; 5 pagination SearchPagination; 6 highlight Highlight; "
       "7 must_not_filters list Filter"},
  };
  ASSERT_NE(Query(), nullptr);
  testsupport::ExpectRows(Signatures(Query()), want);
  // Numbers that start at 2 are just unused, not reserved.
  for (const char* name : {"Version", "SearchQuery"}) {
    // The name is looked up relative to the file's package, so it is given without the api.search
    // prefix.
    const auto* m = Query()->FindMessageTypeByName(name);
    ASSERT_NE(m, nullptr) << name;
    // Both checks are needed: the first shows that number 1 is not reserved, the second that no
    // field holds it. Reserving it later would fail the first, adding a field there the second.
    EXPECT_EQ(m->reserved_range_count(), 0) << name;
    EXPECT_EQ(m->FindFieldByNumber(1), nullptr) << name;
  }
}

TEST(SearchSchema, EnumsOneofsAndNoMarks) {
  Rows enums;
  for (const auto* e : testsupport::Enums(Query())) {
    // The values become one string such as "OP_DEFAULT=0 OP_OR=1 OP_AND=2", so a renamed,
    // renumbered or added value changes the row. The value numbered 0 is what an unset field reads
    // as.
    enums.emplace_back(e->name(), testsupport::EnumValues(e));
  }
  testsupport::ExpectRows(enums, Rows{{"QueryOp", "OP_DEFAULT=0 OP_OR=1 OP_AND=2"},
                                      {"DistributionType",
                                       "DIST_UNKNOWN=0 DIST_TERM_HISTOGRAM=1 "
                                       "DIST_INTERVAL_HISTOGRAM=2 DIST_MIN_MAX=3"}});
  // Each string is message, oneof name and members in braces. Filter.type has twelve members, the
  // fields numbered 2 to 13.
  EXPECT_EQ(testsupport::Oneofs(Query()),
            (std::vector<std::string>{
                "Filter.type{bool,int_list,big_int_list,float_list,timestamp_list,term_list,"
                "version_list,int_range,big_int_range,float_range,timestamp_range,version_range}",
                "Distribution.params{term_histogram,interval_histogram}",
                "Distribution.data{histogram,min_max}"}));
  EXPECT_TRUE(testsupport::MarkedFields(Query()).empty());
  EXPECT_TRUE(testsupport::Oneofs(Runs()).empty());
}

TEST(SearchSchema, RunSearchMessagesMarksAndMethods) {
  testsupport::ExpectRows(
      Signatures(Runs()),
      Rows{{"SearchRunsRequest", "1 resource_id string; 2 query SearchQuery"},
           {"SearchRunsResponse",
            "1 runs list api.service.AutomationRun; 2 distributions list "
            "Distribution; 3 pagination SearchPagination"},
           {"SearchFilterRequest",
            "1 filter api.ResourcesFilter; 2 pagination api.Pagination; 3 resource_id string"},
           {"SearchFilterResponse", "1 resources list api.Resource; 2 pagination api.Pagination"}});
  // Both requests mark the same field in the same way, though it is field 1 in one and field 3 in
  // the other; the string names the field and leaves out its number.
  const std::string id = "resource_id: REQUIRED AUTH_ID";
  testsupport::ExpectRowsByKey(testsupport::MarkedFields(Runs()),
                               {{"SearchRunsRequest", {id}}, {"SearchFilterRequest", {id}}});
  // The columns are service, method, request, response, HTTP binding and options. With "body *"
  // the POST takes resource_id from the body along with the rest, while the GET takes it from the
  // path and leaves the other fields to query parameters.
  testsupport::ExpectRows(
      testsupport::MethodRows(Runs()),
      std::vector<MethodRow>{
          {"RunsSearchService", "SearchRuns", "SearchRunsRequest", "SearchRunsResponse",
           "POST /v1/search/runs body *", "rbac READ AUTOMATION"},
          {"RunsSearchService", "SearchFilter", "SearchFilterRequest", "SearchFilterResponse",
           "GET /v1/resources/{resource_id}/search-filter", "rbac READ RESOURCE"}});
  // The rows above carry the service's short name, so its package is checked here.
  EXPECT_EQ(Runs()->service(0)->full_name(), "api.search.RunsSearchService");
}

// One member of a oneof at a time; the two oneofs of a distribution are
// independent of each other and of its type.
TEST(SearchRecords, OneofMembers) {
  api::search::Filter f;
  f.mutable_term_list()->add_terms("t");
  EXPECT_EQ(f.type_case(), api::search::Filter::kTermList);
  EXPECT_FALSE(f.has_int_list());
  // Merely reaching for the new member clears the old one, whatever is then set inside it.
  f.mutable_int_range()->mutable_lower()->set_value(3);
  EXPECT_EQ(f.type_case(), api::search::Filter::kIntRange);
  EXPECT_FALSE(f.has_term_list());
  // Reading a member that is not set yields the default instance, so zero terms here means that
  // "t" is really gone and not just hidden by the case.
  EXPECT_EQ(f.term_list().terms_size(), 0);

  api::search::Distribution d;
  // The type deliberately disagrees with the members set next: DIST_MIN_MAX beside term histogram
  // parameters and a histogram. The record accepts the mix, so code that reads it cannot infer the
  // members from the type.
  d.set_type(api::search::DIST_MIN_MAX);
  d.mutable_term_histogram()->set_max_terms(5);
  d.mutable_histogram()->add_buckets()->set_count(2);
  EXPECT_EQ(d.params_case(), api::search::Distribution::kTermHistogram);
  EXPECT_EQ(d.data_case(), api::search::Distribution::kHistogram);
  // Calling the mutable accessor is enough to select min_max, with neither min nor max filled in.
  // It replaces the histogram in data and leaves params, with its 5, untouched.
  d.mutable_min_max();
  EXPECT_EQ(d.params_case(), api::search::Distribution::kTermHistogram);
  EXPECT_EQ(d.data_case(), api::search::Distribution::kMinMax);
  EXPECT_EQ(d.term_histogram().max_terms(), 5);
}

}  // namespace
