#include "runner/job/record_file.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/mutex.h"
#include "core/osfile.h"
#include "core/owned_file.h"
#include "core/sync.h"

namespace runner::job {
namespace {

// A slot: magic, sequence number, content length, checksum (CRC-32 of the
// number, the length and the content), then the content; in the host's
// byte order, since only this host reads it.
constexpr std::array<char, 8> kMagic = {'T', 'M', 'R', 'E', 'C', 'O', 'R', '1'};
constexpr size_t kFileSize = 2 * kRecordFileSlotSize;

uint32_t Checksum(uint64_t sequence, uint32_t length, std::string_view content) {
  std::array<char, 12> head{};
  std::memcpy(head.data(), &sequence, 8);
  std::memcpy(head.data() + 8, &length, 4);
  uint32_t crc = libdeflate_crc32(0, head.data(), head.size());
  return libdeflate_crc32(crc, content.data(), content.size());
}

struct Slot {
  uint64_t sequence = 0;
  std::string_view content;
};

enum class SlotState { kBlank, kWhole, kTorn };

// What the slot at `at` in `data` holds.
SlotState ReadSlot(std::string_view data, size_t at, Slot& slot) {
  if (data.size() <= at) return SlotState::kBlank;
  std::string_view bytes = data.substr(at, kRecordFileSlotSize);
  if (bytes.find_first_not_of('\0') == std::string_view::npos) return SlotState::kBlank;
  if (bytes.size() < kRecordFileHeaderSize ||
      bytes.substr(0, kMagic.size()) != std::string_view(kMagic.data(), kMagic.size())) {
    return SlotState::kTorn;
  }
  uint32_t length = 0;
  uint32_t crc = 0;
  std::memcpy(&slot.sequence, bytes.data() + 8, 8);
  std::memcpy(&length, bytes.data() + 16, 4);
  std::memcpy(&crc, bytes.data() + 20, 4);
  if (length > kRecordFileMaxContent || bytes.size() < kRecordFileHeaderSize + length) {
    return SlotState::kTorn;
  }
  slot.content = bytes.substr(kRecordFileHeaderSize, length);
  if (Checksum(slot.sequence, length, slot.content) != crc) return SlotState::kTorn;
  return SlotState::kWhole;
}

// The latest whole slot of `data` (its index, -1 for none), and whether
// any slot is torn.
struct Latest {
  int index = -1;
  Slot slot;
  bool torn = false;
};

Latest LatestSlot(std::string_view data) {
  Latest latest;
  for (int i = 0; i < 2; ++i) {
    Slot slot;
    switch (ReadSlot(data, static_cast<size_t>(i) * kRecordFileSlotSize, slot)) {
      case SlotState::kBlank:
        break;
      case SlotState::kTorn:
        latest.torn = true;
        break;
      case SlotState::kWhole:
        if (latest.index < 0 || slot.sequence > latest.slot.sequence) {
          latest.index = i;
          latest.slot = slot;
        }
        break;
    }
  }
  return latest;
}

}  // namespace

const core::Error& ErrRecordTorn() {
  static const core::Error err = core::Error::New("no slot reads whole");
  return err;
}

RecordFlush SystemRecordFlush() {
  return [](int fd) -> core::Status {
    if (::fdatasync(fd) != 0) return core::Fail(core::OsError("fdatasync", "", errno));
    return core::Ok();
  };
}

struct RecordFile::Flusher {
  core::Mutex mu;
  core::CondVar changed;
  // A flush asked for and not begun; one begun on the thread; the last
  // write's flush has been awaited (or none was asked for).
  bool due GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  bool awaited GUARDED_BY(mu) = true;
  bool stop GUARDED_BY(mu) = false;
  core::Status result GUARDED_BY(mu) = core::Ok();
};

core::Result<RecordFile> RecordFile::Open(const std::string& path, core::Lasting lasting,
                                          RecordFlush flush) {
  const bool durable = lasting == core::Lasting::kNewFile;
  auto fd = core::OpenOwnedFile(path, O_RDWR);
  // A durable record that is missing, not this user's or not of two slots
  // is made afresh (flushed, with its directory): the one time its size and
  // name go to disk. What it held then is no record of this file's.
  auto usable = [&]() -> bool {
    if (!fd) return false;
    if (!durable) return true;
    struct stat st {};
    return ::fstat(fd->get(), &st) == 0 && st.st_size == static_cast<off_t>(kFileSize);
  };
  if (!usable()) {
    if (auto made = core::WriteFileReplacing(path, std::string(durable ? kFileSize : 0, '\0'), 0600,
                                             lasting);
        !made) {
      return core::Fail(made.error());
    }
    fd = core::OpenOwnedFile(path, O_RDWR);
    if (!fd) return core::Fail(fd.error());
  }
  // Just opened, so read from its start.
  auto data = core::ReadAtMost(fd->get(), path, kFileSize);
  if (!data) return core::Fail(data.error());
  Latest latest = LatestSlot(*data);
  return RecordFile(path, lasting, std::move(flush), std::move(*fd),
                    latest.index < 0 ? 0 : latest.slot.sequence, latest.index);
}

core::Status RecordFile::Write(std::string_view content) {
  if (content.size() > kRecordFileMaxContent) {
    return core::Fail("write " + path_ + ": record of " + std::to_string(content.size()) +
                      " bytes is larger than a slot");
  }
  // The other slot must be on disk before this one is torn by a crash.
  if (auto earlier = AwaitFlushed(); !earlier) return earlier;
  const uint64_t sequence = sequence_ + 1;
  const int slot = latest_slot_ == 0 ? 1 : 0;
  const auto length = static_cast<uint32_t>(content.size());
  std::string bytes(kMagic.data(), kMagic.size());
  bytes.resize(kRecordFileHeaderSize);
  const uint32_t crc = Checksum(sequence, length, content);
  std::memcpy(bytes.data() + 8, &sequence, 8);
  std::memcpy(bytes.data() + 16, &length, 4);
  std::memcpy(bytes.data() + 20, &crc, 4);
  bytes.append(content);
  const auto at = static_cast<off_t>(static_cast<size_t>(slot) * kRecordFileSlotSize);
  // Until this write is known whole, the file's slots are only known by
  // reading them.
  written_.reset();
  if (core::Written w = core::WriteFullyAt(fd_.get(), at, bytes); w.error != 0) {
    return core::Fail(core::OsError("write", path_, w.error));
  }
  sequence_ = sequence;
  latest_slot_ = slot;
  if (lasting_ != core::Lasting::kNewFile) return core::Ok();
  // Right after the write, so that another's write after it shows in the
  // times (a stat marks them read, and the next change then gets a finer
  // time of its own).
  if (struct stat st{}; ::fstat(fd_.get(), &st) == 0) {
    written_ = AfterWrite{.device = st.st_dev,
                          .inode = st.st_ino,
                          .size = st.st_size,
                          .modified = st.st_mtim,
                          .changed = st.st_ctim};
  }
  if (!FlushingThread()) {
    // Without a thread of its own the flush is done here.
    if (auto done = flush_(fd_.get()); !done) {
      written_.reset();
      return core::Fail(core::Wrap(done.error(), "flush " + path_));
    }
    return core::Ok();
  }
  {
    core::MutexLock lock(flusher_->mu);
    flusher_->due = true;
    flusher_->awaited = false;
  }
  flusher_->changed.NotifyAll();
  return core::Ok();
}

bool RecordFile::FlushingThread() {
  if (flushing_.Joinable()) return true;
  auto state = std::make_shared<Flusher>();
  auto task = core::Task::Start([s = state, flush = flush_, fd = fd_.get()] {
    core::MutexLock lock(s->mu);
    for (;;) {
      s->changed.Wait(s->mu, [&]() REQUIRES(s->mu) { return s->due || s->stop; });
      // A flush due when the file goes is done first.
      if (!s->due) return;
      s->due = false;
      s->running = true;
      lock.Unlock();
      core::Status done = flush(fd);
      lock.Lock();
      s->result = std::move(done);
      s->running = false;
      s->changed.NotifyAll();
    }
  });
  if (!task) return false;
  flusher_ = std::move(state);
  flushing_ = std::move(*task);
  return true;
}

RecordFile::~RecordFile() {
  if (!flusher_) return;
  {
    core::MutexLock lock(flusher_->mu);
    flusher_->stop = true;
  }
  flusher_->changed.NotifyAll();
  // flushing_ joins the thread before fd_ closes.
}

core::Status RecordFile::AwaitFlushed() {
  if (!flusher_) return core::Ok();
  core::Status result = core::Ok();
  {
    core::MutexLock lock(flusher_->mu);
    if (flusher_->awaited) return core::Ok();
    flusher_->awaited = true;
    if (flusher_->due) {
      // The thread has not got to it yet (on a busy host a thread waits its
      // turn for milliseconds): the flush is done here rather than waited
      // for.
      flusher_->due = false;
      lock.Unlock();
      result = flush_(fd_.get());
    } else {
      flusher_->changed.Wait(flusher_->mu,
                             [&]() REQUIRES(flusher_->mu) { return !flusher_->running; });
      result = std::move(flusher_->result);
      flusher_->result = core::Ok();
    }
  }
  if (!result) {
    written_.reset();
    return core::Fail(core::Wrap(result.error(), "flush " + path_));
  }
  return core::Ok();
}

core::Status RecordFile::Truncate() {
  if (auto earlier = AwaitFlushed(); !earlier) return earlier;
  written_.reset();
  if (::ftruncate(fd_.get(), 0) != 0) return core::Fail(core::OsError("truncate", path_, errno));
  sequence_ = 0;
  latest_slot_ = -1;
  return core::Ok();
}

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

core::Result<bool> RecordFile::Renew() {
  struct stat path_st {};
  if (::fstatat(AT_FDCWD, path_.c_str(), &path_st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The file as its last write left it: its slots are as that write knew.
  if (written_ && path_st.st_dev == written_->device && path_st.st_ino == written_->inode &&
      path_st.st_size == written_->size && SameTime(path_st.st_mtim, written_->modified) &&
      SameTime(path_st.st_ctim, written_->changed)) {
    return true;
  }
  written_.reset();
  struct stat open_st {};
  if (::fstat(fd_.get(), &open_st) != 0 || open_st.st_dev != path_st.st_dev ||
      open_st.st_ino != path_st.st_ino ||
      (lasting_ == core::Lasting::kNewFile && open_st.st_size != static_cast<off_t>(kFileSize))) {
    return false;
  }
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return core::Fail(core::OsError("seek", path_, errno));
  auto data = core::ReadAtMost(fd_.get(), path_, kFileSize);
  if (!data) return core::Fail(data.error());
  Latest latest = LatestSlot(*data);
  sequence_ = latest.index < 0 ? 0 : latest.slot.sequence;
  latest_slot_ = latest.index;
  return true;
}

core::Result<std::optional<std::string>> ReadRecordFile(const std::string& path) {
  auto data = core::ReadOwnedFile(path);
  if (!data) {
    if (core::IsFileNotFound(data.error())) return std::nullopt;
    return core::Fail(data.error());
  }
  Latest latest = LatestSlot(*data);
  if (latest.index >= 0) return std::optional<std::string>(std::string(latest.slot.content));
  if (latest.torn) return core::Fail(core::Wrap(ErrRecordTorn(), "read " + path));
  return std::nullopt;
}

}  // namespace runner::job
