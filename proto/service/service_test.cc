// The registered descriptors of service/service.proto: services and component
// statuses, and ServiceEndpoint with its REST bindings and permissions.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "testsupport/schema_rows.h"

namespace {

using google::protobuf::FileDescriptor;
using testsupport::SchemaFile;

// Holds the service schema to literal tables: each test fetches one file descriptor through
// File(), lets the testsupport helpers turn it into lists or rows of text, and compares those with
// the values written here. The tests share nothing but that descriptor and change nothing, so they
// can run in any order. Renaming, renumbering or adding a field in the schema changes a row, so
// schema and table have to be edited together. Together they cover the shape of the file, then
// types, field marks, methods and OpenAPI texts.
const FileDescriptor* File() { return SchemaFile("service/service.proto"); }

TEST(ServiceSchema, PackageImportsAndCounts) {
  const FileDescriptor* f = File();
  // An ASSERT ends the test here, which matters because the lines below dereference f; an EXPECT
  // would report the null and go on.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "api.service");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The lists are vectors, so a reordered import fails as well as a missing one. The parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(
      testsupport::Imports(f),
      (std::vector<std::string>{"google/api/field_behavior.proto", "google/api/annotations.proto",
                                "google/protobuf/empty.proto", "google/protobuf/timestamp.proto",
                                "annotations/field_behavior.proto",
                                "protoc-gen-openapiv2/options/annotations.proto"}));
  // These counts cover top-level types only. The entry type that the metadata map creates is
  // nested in ComponentStatus, so the file has 16 messages, one for each row of the message table
  // below, and not 17.
  EXPECT_EQ(f->enum_type_count(), 3);
  EXPECT_EQ(f->message_type_count(), 16);
  EXPECT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->extension_count(), 0);
  // A map field compiles to a nested message named after the field, so metadata in ComponentStatus
  // becomes MetadataEntry.
  EXPECT_EQ(testsupport::MapEntries(f),
            std::vector<std::string>{"api.service.ComponentStatus.MetadataEntry"});
  EXPECT_TRUE(testsupport::Oneofs(f).empty());
  // Under the default rule a JSON name is the lowerCamelCase form of the field name, endpoint_id
  // giving endpointId. An empty list means that no field departs from it.
  EXPECT_TRUE(testsupport::JsonNamesUnlike(f, testsupport::JsonRule::kDefault).empty());
}

TEST(ServiceSchema, EnumsAndMessagesInOrder) {
  // In proto3 an unset enum field reads as the value numbered 0. A ListServicesRequest without
  // type_filter therefore means SERVICE_WITH_REPO_FILTER, not NO_FILTER, which is 99.
  const std::vector<std::pair<std::string, std::string>> enums = {
      {"ServiceType", "COMPONENT=0 APPLICATION=1"},
      {"ListServiceTypeFilter",
       "SERVICE_WITH_REPO_FILTER=0 APPLICATION_FILTER=1 COMPONENT_FILTER=2 NO_FILTER=99"},
      {"ComponentStatusCode", "SUCCESS=0 SCM_TRIGGER_ERROR=1"},
  };
  const std::string one_service = "1 service Service";
  // A field reads "number name type", with "list" before the type of a repeated field: "9
  // linked_component_ids list string" is field 9, a repeated string. The numbers identify fields
  // on the wire, so changing one breaks peers built from the older schema even if the name stays.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"Service",
       "1 id string; 2 name string; 3 description string; 4 endpoint_id string; "
       "5 repository_url string; 6 default_branch string; 7 organization_id string; "
       "8 service_type ServiceType; 9 linked_component_ids list string; "
       "10 linked_environment_ids list string; 11 repository_href string; 12 provider string; "
       "13 varn bool; 14 service_endpoint_id string"},
      {"AddServiceRequest", "1 org_id string; 2 service Service"},
      {"AddServiceResponse", one_service},
      {"GetServiceRequest", "1 org_id string; 2 service_id string"},
      {"GetServiceResponse", one_service},
      {"ListServicesRequest", "1 org_id string; 2 type_filter ListServiceTypeFilter"},
      {"ListServicesResponse", "1 service list Service"},
      {"UpdateServiceRequest", "1 org_id string; 2 service Service; 3 service_id string"},
      {"UpdateServiceResponse", one_service},
      {"DeleteServiceRequest", "1 org_id string; 2 service_id string"},
      {"ComponentStatus",
       "1 org_id string; 2 component_id string; 3 status_code ComponentStatusCode; "
       "4 error_message string; 5 metadata map<string,string>; 6 timestamp Timestamp; "
       "7 title string"},
      {"GetServiceStatusRequest", "1 org_id string; 2 component_id string"},
      {"GetServiceStatusResponse", "1 status ComponentStatus"},
      {"ListServiceStatusesRequest", "1 org_id string"},
      {"ListServiceStatusesResponse", "1 statuses list ComponentStatus"},
      {"StreamServiceStatusEventsRequest", "1 resource_id string"},
  };
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  std::vector<std::pair<std::string, std::string>> got_enums, got_messages;
  // Descriptors are reduced to the same pairs of name and text as the tables, in the order the
  // helpers return them.
  for (const auto* e : testsupport::Enums(f)) {
    got_enums.emplace_back(e->name(), testsupport::EnumValues(e));
  }
  for (const auto* m : testsupport::Messages(f)) {
    got_messages.emplace_back(m->name(), testsupport::Signature(m));
  }
  testsupport::ExpectRows(got_enums, enums);
  testsupport::ExpectRows(got_messages, messages);
}

// Every marked field; a field not listed has no mark.
TEST(ServiceSchema, FieldMarks) {
  // Each message in the table has exactly one AUTH_ID field. Where that is org_id the row uses
  // org_auth; where another field carries it, as service_id does in GetServiceRequest, the row
  // uses org.
  const std::string org_auth = "org_id: REQUIRED AUTH_ID";
  const std::string org = "org_id: REQUIRED";
  testsupport::ExpectRowsByKey(
      testsupport::MarkedFields(File()),
      {
          {"AddServiceRequest", {org_auth, "service: REQUIRED"}},
          {"GetServiceRequest", {org, "service_id: REQUIRED AUTH_ID"}},
          {"ListServicesRequest", {org_auth}},
          {"UpdateServiceRequest", {org, "service: REQUIRED", "service_id: REQUIRED AUTH_ID"}},
          {"DeleteServiceRequest", {"service_id: AUTH_ID"}},
          {"ComponentStatus", {org, "component_id: REQUIRED AUTH_ID"}},
          {"GetServiceStatusRequest", {org, "component_id: REQUIRED AUTH_ID"}},
          {"ListServiceStatusesRequest", {org_auth}},
          {"StreamServiceStatusEventsRequest", {"resource_id: REQUIRED AUTH_ID"}},
      });
}

// Two bindings per method but DeleteService, the verbs of AddService and
// UpdateService crossed between them, and one streaming reply.
TEST(ServiceSchema, MethodsBindingsAndPermissions) {
  const std::string res = "/v1/resources/{org_id}";
  const std::string orgs = "/v1/organizations/{org_id}";
  // Every permission here is on RESOURCE, so only the action varies: rbac("READ") gives "rbac READ
  // RESOURCE".
  auto rbac = [](const std::string& action) { return "rbac " + action + " RESOURCE"; };
  using Row = testsupport::MethodRow;
  // The columns are service, method, request, reply, REST bindings and access. Bindings are joined
  // by "; ", and "body *" means that the request fields not bound by the path come from the HTTP
  // body. Each name in braces must be a field of the request, which is why the status routes say
  // {component_id} and the streaming ones {resource_id}.
  const std::vector<Row> want = {
      {"ServiceEndpoint", "AddService", "AddServiceRequest", "AddServiceResponse",
       "PUT " + res + "/services body *; POST " + orgs + "/services body *", rbac("CREATE")},
      {"ServiceEndpoint", "GetService", "GetServiceRequest", "GetServiceResponse",
       "GET " + res + "/services/{service_id}; GET " + orgs + "/services/{service_id}",
       rbac("READ")},
      {"ServiceEndpoint", "ListServices", "ListServicesRequest", "ListServicesResponse",
       "GET " + res + "/services; GET " + orgs + "/services", rbac("READ") + " classic_public"},
      {"ServiceEndpoint", "UpdateService", "UpdateServiceRequest", "UpdateServiceResponse",
       "POST " + res + "/services/{service_id} body *; PUT " + orgs +
           "/services/{service_id} body *",
       rbac("UPDATE")},
      {"ServiceEndpoint", "DeleteService", "DeleteServiceRequest", "Empty",
       "DELETE " + orgs + "/services/{service_id}", rbac("DELETE")},
      {"ServiceEndpoint", "AddServiceStatus", "ComponentStatus", "Empty",
       "POST " + res + "/services/{component_id}/statuses body *; POST " + res +
           "/components/{component_id}/statuses body *",
       rbac("UPDATE")},
      {"ServiceEndpoint", "GetServiceStatus", "GetServiceStatusRequest", "GetServiceStatusResponse",
       "GET " + res + "/services/{component_id}/statuses; GET " + res +
           "/components/{component_id}/statuses",
       rbac("READ")},
      {"ServiceEndpoint", "ListServiceStatuses", "ListServiceStatusesRequest",
       "ListServiceStatusesResponse",
       "GET " + res + "/services/statuses; GET " + res + "/components/statuses", rbac("READ")},
      {"ServiceEndpoint", "StreamServiceStatusEvents", "StreamServiceStatusEventsRequest",
       "stream ComponentStatus",
       "GET /v1/resources/{resource_id}/services/statuses/events; "
       "GET /v1/resources/{resource_id}/components/statuses/events",
       rbac("READ")},
  };
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  testsupport::ExpectRows(testsupport::MethodRows(f), want);
  // The index 4 used below is DeleteService, counting from 0 in declaration order; a method
  // inserted before it shifts that index.
  EXPECT_EQ(f->service(0)->full_name(), "api.service.ServiceEndpoint");
  // A size of zero shows that no option at all is set on the service itself, even one this test
  // has no name for.
  EXPECT_EQ(f->service(0)->options().ByteSizeLong(), 0u);
  // "Empty" is the well-known type.
  EXPECT_EQ(f->service(0)->method(4)->output_type()->full_name(), "google.protobuf.Empty");
}

// Only ListServices carries OpenAPI texts.
TEST(ServiceSchema, OpenApiOperationOfListServices) {
  const auto& ext = grpc::gateway::protoc_gen_openapiv2::options::openapiv2_operation;
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  std::vector<std::string> with;
  // All methods are visited, so an operation added to any other method fails the comparison below.
  for (int m = 0; m < f->service(0)->method_count(); ++m) {
    if (f->service(0)->method(m)->options().HasExtension(ext)) {
      with.push_back(f->service(0)->method(m)->name());
    }
  }
  EXPECT_EQ(with, std::vector<std::string>{"ListServices"});
  const auto& op = f->FindServiceByName("ServiceEndpoint")
                       ->FindMethodByName("ListServices")
                       ->options()
                       .GetExtension(ext);
  // GetExtension returns a default message when the option is absent, so a lost annotation shows
  // up here as zero tags.
  EXPECT_EQ(op.tags_size(), 1);
  EXPECT_EQ(op.tags(0), "Components");
  EXPECT_EQ(op.summary(), "List applications and components");
  // The description must be present, but its wording is left free.
  EXPECT_FALSE(op.description().empty());
  EXPECT_TRUE(op.operation_id().empty());
}

}  // namespace
