/*
 * Keeps bytes in a temporary file that loses its name as soon as it is open, so closing the
 * descriptor frees the space. Create picks the name and opens the file; the other methods work at
 * explicit offsets through that descriptor. The stored path then serves only error messages.
 */
#include "runner/output/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "core/osfile.h"
#include "core/random.h"

namespace runner::output {

namespace {

// Keeps the name well under the 255-byte limit of a file name.
constexpr size_t kMaxJobPart = 64;

}  // namespace

// Makes an id usable inside a file name: "a/b:1" becomes "a_b_1". Different ids can give the same
// part; the random suffix in Create keeps their files apart.
std::string SpillFileJobPart(std::string_view job_id) {
  std::string part;
  for (char c : job_id.substr(0, kMaxJobPart)) {
    // std::isalnum is undefined for negative values, which a plain char may hold.
    bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    part.push_back(keep ? c : '_');
  }
  return part;
}

core::Result<std::unique_ptr<SpillFile>> SpillFile::Create(const std::filesystem::path& dir,
                                                           std::string_view job_id,
                                                           int32_t step_index) {
  std::filesystem::path base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  std::string prefix = "s3log-" + SpillFileJobPart(job_id) + "-" + std::to_string(step_index) + "-";
  core::Random& random = core::SystemRandom();
  std::filesystem::path path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // Fraction() stays below 1, so the product fits in 32 bits.
    const auto digits = static_cast<uint32_t>(random.Fraction() * 0x1p32);
    path = base / (prefix + std::to_string(digits));
    // O_EXCL makes a taken name fail with EEXIST instead of opening another's file.
    core::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.ok()) {
      // Nameless from here on: the file goes with the descriptor, also when
      // the runner is killed before it could remove it.
      ::unlink(path.c_str());
      return std::unique_ptr<SpillFile>(new SpillFile(std::move(fd), path));
    }
    // Only a name clash is worth another number; a missing directory or denied access would fail
    // again.
    if (errno != EEXIST) return core::Fail(core::OsError("open", path.string(), errno));
  }
  return core::Fail(core::OsError("open", path.string(), EEXIST));
}

core::Status SpillFile::WriteAt(std::string_view data, int64_t offset) {
  if (core::Written w = core::WriteFullyAt(fd_.get(), static_cast<off_t>(offset), data);
      w.error != 0) {
    return core::Fail(core::OsError("write", path_.string(), w.error));
  }
  return core::Ok();
}

// Fills all of `into` or fails. If 100 bytes are wanted at offset 500 and pread returns 60, the
// next round asks for 40 at 560.
core::Status SpillFile::ReadAt(int64_t offset, std::span<char> into) const {
  size_t done = 0;
  while (done < into.size()) {
    ssize_t r = ::pread(fd_.get(), into.data() + done, into.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::OsError("read", path_.string(), errno));
    }
    // Without this, a range past the end would loop forever.
    if (r == 0) return core::Fail("read " + path_.string() + ": unexpected end of file");
    done += static_cast<size_t>(r);
  }
  return core::Ok();
}

// Gives the range's disk blocks back while the file size and all other offsets stay valid; the
// range then reads as zeros.
core::Status SpillFile::PunchHole(int64_t offset, int64_t length) {
  // fallocate rejects a length of zero with EINVAL.
  if (length <= 0) return core::Ok();
  for (;;) {
    if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) {
      return core::Ok();
    }
    if (errno != EINTR) return core::Fail(core::OsError("fallocate", path_.string(), errno));
  }
}

}  // namespace runner::output
