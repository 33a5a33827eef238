/*
 * Checks the writer in three steps: the layout of a whole document, the written form of single
 * scalars, and the classification of plain texts. The scalar cases run each text through
 * YamlScalar and then through yaml-cpp, so both the exact output and its reading by an independent
 * parser are held. ResolvePlain is tested directly, since it tells which bare texts would be read
 * as a null, bool or number.
 */
#include "runner/config/yaml_writer.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "runner/config/yaml_scalar.h"

namespace runner::config {
namespace {

TEST(YamlWriter, LayoutIndentsByFourAndWritesEmptyListsInline) {
  YamlWriter w;
  w.Text("server", "https://s");
  w.Int("count", -3);
  w.Bool("flag", true);
  w.List("modes", {"docker", "native"});
  w.BeginMapping("section");
  w.Text("path", "/run/x.sock");
  w.List("empty", {});
  w.List("items", {"a"});
  // Closing the mapping must bring the next key back to column zero; "after" below would otherwise
  // load as a member of "section".
  w.EndMapping();
  w.Text("after", "z");
  EXPECT_EQ(w.str(),
            "server: https://s\n"
            "count: -3\n"
            "flag: true\n"
            "modes:\n"
            "    - docker\n"
            "    - native\n"
            "section:\n"
            "    path: /run/x.sock\n"
            "    empty: []\n"
            "    items:\n"
            "        - a\n"
            "after: z\n");
}

// One row: the raw text and the exact characters expected after "key: ", quotes and escapes
// included.
struct ScalarCase {
  std::string text;
  std::string written;
};

class Scalars : public ::testing::TestWithParam<ScalarCase> {};

// Each text is written as expected and reads back through a YAML reader as
// the same text.
TEST_P(Scalars, WrittenFormReadsBackAsTheSameText) {
  const ScalarCase& tc = GetParam();
  EXPECT_EQ(YamlScalar(tc.text), tc.written);
  // Parsed as a mapping value, because that is where a text such as "a: b" or "end:" would change
  // the structure if left bare.
  YAML::Node doc = YAML::Load("k: " + YamlScalar(tc.text) + "\n");
  // A bare "[x]" would load as a sequence and a bare "~" as null, so the node's kind is checked
  // before its text.
  ASSERT_TRUE(doc["k"].IsScalar()) << tc.written;
  // Scalar() gives the raw text without its type, so a bare 123 would pass here too; only the
  // comparison with tc.written catches missing quotes.
  EXPECT_EQ(doc["k"].Scalar(), tc.text);
}

// A colon or hash needs quotes only where YAML gives it a meaning: "busybox:1.38.0" stays bare,
// "end:" and "a #c" do not. A backslash is an escape only inside double quotes, so "back\\slash"
// stays bare.
const ScalarCase kScalars[] = {
    {"docker", "docker"},
    {"https://vanto.example.com:8443/x", "https://vanto.example.com:8443/x"},
    {"no-new-privileges:true", "no-new-privileges:true"},
    {"busybox:1.38.0", "busybox:1.38.0"},
    {"1.2.3", "1.2.3"},
    {"0193a5b2-7c1d", "0193a5b2-7c1d"},
    {"55s", "55s"},
    {"a b", "a b"},
    {"123", "\"123\""},
    {"-1", "\"-1\""},
    {"+1", "\"+1\""},
    {"3.25", "\"3.25\""},
    {"1e3", "\"1e3\""},
    {".5", "\".5\""},
    {"0x1F", "\"0x1F\""},
    {"0o17", "\"0o17\""},
    {"0755", "\"0755\""},
    {"1_000", "\"1_000\""},
    {"1:30", "\"1:30\""},
    {".inf", "\".inf\""},
    {"-.Inf", "\"-.Inf\""},
    {".NaN", "\".NaN\""},
    {"true", "\"true\""},
    {"False", "\"False\""},
    {"yes", "\"yes\""},
    {"off", "\"off\""},
    {"y", "\"y\""},
    {"~", "\"~\""},
    {"null", "\"null\""},
    {"", "\"\""},
    {"2025-01-31", "\"2025-01-31\""},
    {"- a", "\"- a\""},
    {"-a", "\"-a\""},
    {": x", "\": x\""},
    {"a: b", "\"a: b\""},
    {"end:", "\"end:\""},
    {"#c", "\"#c\""},
    {"a #c", "\"a #c\""},
    {"[x]", "\"[x]\""},
    {"{x}", "\"{x}\""},
    {"*ref", "\"*ref\""},
    {"&a", "\"&a\""},
    {"!t", "\"!t\""},
    {"|", "\"|\""},
    {">", "\">\""},
    {"'s'", "\"'s'\""},
    {"\"d\"", "\"\\\"d\\\"\""},
    {"%d", "\"%d\""},
    {"@a", "\"@a\""},
    {"`t", "\"`t\""},
    {",x", "\",x\""},
    {"?x", "\"?x\""},
    {" lead", "\" lead\""},
    {"trail ", "\"trail \""},
    {"tab\tx", "\"tab\\tx\""},
    {"line\nbreak", "\"line\\nbreak\""},
    {"cr\rx", "\"cr\\rx\""},
    {"back\\slash", "back\\slash"},
    {"bell\x07", "\"bell\\x07\""},
    {"ünï", "ünï"},
};

INSTANTIATE_TEST_SUITE_P(Yaml, Scalars, ::testing::ValuesIn(kScalars));

// Digits with a trailing unit ("55s") and a lone sign ("-") are texts, while "On" counts as a bool
// whatever its case suggests.
TEST(ResolvePlain, TellsNumbersFromTexts) {
  EXPECT_EQ(ResolvePlain("55"), ScalarKind::kInt);
  EXPECT_EQ(ResolvePlain("-0"), ScalarKind::kInt);
  EXPECT_EQ(ResolvePlain("1.5"), ScalarKind::kFloat);
  EXPECT_EQ(ResolvePlain("~"), ScalarKind::kNull);
  EXPECT_EQ(ResolvePlain("On"), ScalarKind::kBool);
  EXPECT_EQ(ResolvePlain("55s"), ScalarKind::kText);
  EXPECT_EQ(ResolvePlain("1m0s"), ScalarKind::kText);
  EXPECT_EQ(ResolvePlain("-"), ScalarKind::kText);
}

}  // namespace
}  // namespace runner::config
