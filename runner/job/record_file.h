// A small record kept in one file that is made once and then overwritten
// in place, for what must be on disk before something else happens and
// must cost little each time: no new file, rename or directory flush per
// write, and a flush that may run while the writer does other work.
//
// The file holds two slots. Each write goes to the slot that does not hold
// the latest record, with the next sequence number and a checksum over the
// number and the content, and the next write waits until this one is on
// disk: a write that a power loss or a kill tore leaves the other slot
// whole, and the reader takes the whole slot with the higher number. The
// file keeps its size (two slots) from its making on, so a flush writes
// its data alone, never the file system's metadata.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/durable_file.h"
#include "core/error.h"
#include "core/osfile.h"
#include "core/sync.h"

namespace runner::job {

// A slot's size, and that of the header before its content: magic,
// sequence number, content length and checksum.
inline constexpr size_t kRecordFileSlotSize = size_t{8} * 1024;
inline constexpr size_t kRecordFileHeaderSize = 8 + 8 + 4 + 4;
// The largest record a slot holds.
inline constexpr size_t kRecordFileMaxContent = kRecordFileSlotSize - kRecordFileHeaderSize;

// What makes a write last: fdatasync(2) of the descriptor, replaced by
// tests that watch or hold it.
using RecordFlush = std::function<core::Status(int fd)>;
RecordFlush SystemRecordFlush();

class RecordFile {
 public:
  // Opens the record at `path`, making it when there is none (or when what
  // is there is not a regular file of this user's, nor one of two slots,
  // which is replaced, never written through). With Lasting::kNewFile the
  // file is made durably and every write is flushed; with kUntilPowerLoss
  // nothing is flushed, and Truncate may empty the file.
  static core::Result<RecordFile> Open(const std::string& path, core::Lasting lasting,
                                       RecordFlush flush = SystemRecordFlush());
  RecordFile(RecordFile&&) noexcept = default;
  RecordFile& operator=(RecordFile&&) = delete;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  // A flush still due or running is waited for.
  ~RecordFile();

  // Writes `content` over the older slot, once the write before it is on
  // disk; a durable record's flush then starts in the background
  // (AwaitFlushed waits for it). Errors name the file.
  core::Status Write(std::string_view content);
  // Waits for the last write's flush (a disk's flush, as bounded as any
  // write to it), doing it on the caller's thread when its own has not
  // begun yet: its error, if any, once.
  core::Status AwaitFlushed();
  // Empties the file (a record that is not flushed only).
  core::Status Truncate();
  // Takes up the file again as Open would find it, its flushing thread kept:
  // its slots read again, once the last write's flush has been awaited.
  // False when the path no longer names this file (or, for a durable
  // record, one of two slots), which then wants an Open. A durable file
  // that the path names as this one's last write left it (its size and
  // times unchanged) holds the slots as that write left them: it is not
  // read. Telling that relies on a write by anyone else changing the times
  // a stat reads, as it does where a change after a stat gets a time of its
  // own (the multigrain timestamps of Linux 6.13 on, on the common local
  // file systems); with coarse ones, another's write within the same clock
  // tick as this file's own goes unnoticed. The job's record has no other
  // writer while the run lock is held.
  core::Result<bool> Renew();

  const std::string& path() const { return path_; }

 private:
  // The file as this one's last write left it, by what a stat tells.
  struct AfterWrite {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;
  };

  RecordFile(std::string path, core::Lasting lasting, RecordFlush flush, core::UniqueFd fd,
             uint64_t sequence, int latest_slot)
      : path_(std::move(path)),
        lasting_(lasting),
        flush_(std::move(flush)),
        fd_(std::move(fd)),
        sequence_(sequence),
        latest_slot_(latest_slot) {}

  std::string path_;
  core::Lasting lasting_;
  RecordFlush flush_;
  core::UniqueFd fd_;
  // The latest whole slot's number and index (-1: none).
  uint64_t sequence_;
  int latest_slot_;
  // Known after a durable write that went whole; nothing before it, or
  // when anything since may have changed the file without this one's
  // knowing (a write or flush that failed, a truncation).
  std::optional<AfterWrite> written_;
  // A write's flush, done on the file's flushing thread (started at its
  // first durable write, kept for the file's life) or, when that has not
  // begun it yet, by AwaitFlushed: whichever claims it first.
  struct Flusher;
  // Whether the thread runs (started now if need be).
  bool FlushingThread();

  std::shared_ptr<Flusher> flusher_;
  // Ended (a flush due done first) before the descriptor closes.
  core::Task flushing_;
};

// "no slot reads whole": a record file of which neither slot is whole. The
// error a read returns for one wraps it with the file's path ("read <path>:
// no slot reads whole").
const core::Error& ErrRecordTorn();

// What a record file holds at `path`, from its latest whole slot: nothing
// when there is no file, or none written in it yet (an empty file, or one
// only of blank slots). A file where neither slot reads whole is an error
// (ErrRecordTorn), as is one that is not a regular file of this user's.
core::Result<std::optional<std::string>> ReadRecordFile(const std::string& path);

}  // namespace runner::job
