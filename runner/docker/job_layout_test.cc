// The container executor's job layout: sub-path resolution on a real
// directory tree, names, images, users and the fixer's shell text.
#include "runner/docker/job_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace runner::docker {
namespace {

namespace fs = std::filesystem;

// Covers both outcomes: a resolved path that exists as a directory afterwards, or the exact error
// text.
TEST(SafeResolveSubPathTest, ResolvesInsideTheRootAndRefusesTheRest) {
  struct Case {
    std::string sub_path;
    std::string want;   // relative to the root; "" for the root itself
    std::string error;  // the whole message, with <root> for the root
  };
  const Case cases[] = {
      {"", "", ""},
      {"a/b", "a/b", ""},
      {"./a//b/", "a/b", ""},
      {"a/../b", "b", ""},
      {".", "", ""},
      {"../x", "", "subPath \"../x\" escapes volume root"},
      {"a/../../x", "", "subPath \"a/../../x\" escapes volume root"},
      {"/abs", "", "subPath \"/abs\" must be relative"},
      {"link/x", "", "subPath contains symlink at \"<root>/link\""},
      {"file/x", "", "subPath component \"<root>/file\" is not a directory"},
      {"a/file", "", "subPath component \"<root>/a/file\" is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sub path " + c.sub_path);
    // Each case gets its own tree, so directories made by one case cannot help or hinder the next.
    testsupport::TempDir dir;
    std::string root = dir.str();
    fs::create_directory(dir.path() / "outside");
    // The link leads to a real directory, so a resolver that followed it would succeed and
    // "link/x" would not be refused.
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "link");
    dir.Write("file", "x");
    fs::create_directory(dir.path() / "a");
    dir.Write("a/file", "x");

    auto got = SafeResolveSubPath(root, c.sub_path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      std::string want = c.error;
      // 6 is the length of "<root>", which gives way to this case's temporary directory.
      if (auto at = want.find("<root>"); at != std::string::npos) want.replace(at, 6, root);
      EXPECT_EQ(got.error().Message(), want);
      // An error alone is not enough: this also shows that nothing was created through the link
      // before the refusal.
      EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // An empty want stands for the root itself, without a trailing slash, which is what both ""
    // and "." resolve to.
    EXPECT_EQ(*got, c.want.empty() ? root : root + "/" + c.want);
    // "a/b" and "b" are not in the prepared tree, so this proves that the call made them.
    EXPECT_TRUE(fs::is_directory(*got));
  }
}

TEST(SafeResolveSubPathTest, CreatesEachMissingDirectoryAndReusesExistingOnes) {
  testsupport::TempDir dir;
  ::mode_t old = ::umask(022);
  // The umask of 022 removes write for group and others, which 0750 does not grant, so the
  // directories keep their full mode whatever umask the test was started with. The old mask comes
  // back before the first assertion, so a failed one cannot leave it changed.
  auto first = SafeResolveSubPath(dir.str(), "a/b/c");
  auto again = SafeResolveSubPath(dir.str(), "a/b/c");
  ::umask(old);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*first, *again);
  // Checks the parents as well as the last directory, since each level is made by its own mkdir.
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(testsupport::FileMode(dir.path() / p), 0750u) << p;
  }
  // A link put in place after the first resolution is found by the next.
  fs::remove(dir.path() / "a/b/c");
  // The target "/" is an existing directory, so only a check that looks at the link itself can
  // tell it from the directory it replaced.
  fs::create_directory_symlink("/", dir.path() / "a/b/c");
  auto swapped = SafeResolveSubPath(dir.str(), "a/b/c");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Message(), "subPath contains symlink at \"" + dir.str() + "/a/b/c\"");
}

// The comparison is textual and none of these paths need to exist. "/r/../x" cleans to "/x" and
// falls outside, while "/r//a/./b" cleans to "/r/a/b" and stays inside.
TEST(IsPathUnderRootTest, ComparesCleanedPaths) {
  struct Case {
    std::string root, path;
    bool under;
  };
  const Case cases[] = {
      {"/r", "/r", true},       {"/r", "/r/a", true},      {"/r/", "/r//a/./b", true},
      {"/r", "/r/../x", false}, {"/r", "/rx", false},      {"/r", "/", false},
      {"/", "/anything", true}, {"/r", "relative", false}, {".", "a", true},
      {".", "../a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPathUnderRoot(c.root, c.path), c.under) << c.root << " " << c.path;
  }
}

TEST(JobLayoutTest, VolumeNames) {
  for (const char* ok : {"data", "data.v1_x-2", "0", "A-b.c_d"}) {
    EXPECT_TRUE(IsValidVolumeName(ok)) << ok;
  }
  // Covers a first character that is not a letter or digit, characters outside the set, and
  // newlines both inside and at the end, which a match on just one line of the name would let
  // through.
  for (const char* bad : {"", "-data", ".data", "_data", "a/b", "a b", "a\nb", "data\n", "ü"}) {
    EXPECT_FALSE(IsValidVolumeName(bad)) << bad;
  }
}

// Pins the exact text, so a change to a prefix or to the order of the parts shows up here.
TEST(JobLayoutTest, NamesAndLabelKeysOfAJob) {
  EXPECT_EQ(JobIdLabelKey(), std::string(kLabelDomain) + "/varn-job-id");
  EXPECT_EQ(StepLabelKey(), std::string(kLabelDomain) + "/varn-step");
  EXPECT_EQ(JobNetworkName("j1"), "varn-job-net-j1");
  EXPECT_EQ(JobVolumeName("j1", "data"), "varn-job-vol-j1-data");
  EXPECT_EQ(StepContainerName("j1", 12), "varn-job-j1-step-12");
  EXPECT_EQ(PermissionFixerName("j1"), "varn-job-j1-init-permissions");
  EXPECT_EQ(CleanupContainerName("j1"), "varn-job-j1-cleanup-workdir");
}

TEST(JobLayoutTest, ContainerUser) {
  struct Case {
    int32_t uid, gid;
    std::string user;
  };
  // Takes each combination of set and unset numbers once, with 0 as unset.
  const Case cases[] = {{1000, 0, "1000"}, {0, 1000, ":1000"}, {1000, 50, "1000:50"}, {0, 0, ""}};
  for (const Case& c : cases) EXPECT_EQ(ContainerUser(c.uid, c.gid), c.user);
}

TEST(JobLayoutTest, CollectContainerImagesKeepsFirstUseOrder) {
  google::protobuf::RepeatedPtrField<api::varn::VarnJobStep> steps;
  for (const char* image : {"b:1", "a:1", "", "b:1"})
    steps.Add()->mutable_container()->set_image(image);
  // A command step has no container, so it must add nothing to the list.
  steps.Add()->mutable_command()->add_command("true");
  EXPECT_EQ(CollectContainerImages(steps, {}), (std::vector<std::string>{"b:1", "a:1"}));
  // Of the extras, "a:1" is already listed by a step and "" is skipped, which leaves "fixer:1" to
  // be appended.
  EXPECT_EQ(CollectContainerImages(steps, {"a:1", "fixer:1", ""}),
            (std::vector<std::string>{"b:1", "a:1", "fixer:1"}));
}

TEST(JobLayoutTest, DetectVolumesNeedingSubPath) {
  google::protobuf::RepeatedPtrField<api::varn::VarnJobStep> steps;
  auto* c = steps.Add()->mutable_container();
  auto* m = c->add_volume_mounts();
  m->set_volume_name("plain");
  m = c->add_volume_mounts();
  m->set_volume_name("sub");
  m->set_sub_path("x");
  m = steps.Add()->mutable_container()->add_volume_mounts();
  // No volume list is passed in, so a name that only a mount mentions is still reported. "plain"
  // is left out because its mount has no sub path.
  m->set_volume_name("undeclared");
  m->set_sub_path("y");
  EXPECT_EQ(DetectVolumesNeedingSubPath(steps), (std::set<std::string>{"sub", "undeclared"}));
}

TEST(JobLayoutTest, PermissionFixerScript) {
  // Without volumes the recursive pair is dropped altogether, so chgrp -R is not run with an empty
  // list of paths.
  EXPECT_EQ(PermissionFixerScript(1000, {}, true),
            "chgrp 1000 /tollmarsh-output-file && chmod g+rw /tollmarsh-output-file");
  EXPECT_EQ(PermissionFixerScript(50, {"/volumes/a", "/volumes/b"}, false),
            "chgrp -R 50 /volumes/a /volumes/b && chmod -R g+rwXs /volumes/a /volumes/b");
  // With both present, the volumes come first and the output file follows in the same && chain, so
  // a failure on a volume also stops the commands for the file.
  EXPECT_EQ(PermissionFixerScript(7, {"/volumes/a"}, true),
            "chgrp -R 7 /volumes/a && chmod -R g+rwXs /volumes/a && chgrp 7 "
            "/tollmarsh-output-file && chmod g+rw /tollmarsh-output-file");
}

}  // namespace
}  // namespace runner::docker
