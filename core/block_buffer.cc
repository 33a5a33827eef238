/*
 * Keeps written bytes in a list of blocks, filled at the back and read from the front. NextFree
 * claims all the free space of the last block and WriteBackUp returns what was not used; Append is
 * built on that pair. Next hands out one block's unread bytes and frees the blocks behind it on
 * the following call, so a piece must be used, or partly returned through ReadBackUp, before then.
 */
#include "core/block_buffer.h"

#include <algorithm>
#include <cstring>

namespace core {

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& other) noexcept {
  if (this == &other) return *this;
  // The exchanges also zero the source's counters, so its size() agrees with its empty block list.
  blocks_ = std::exchange(other.blocks_, {});
  written_ = std::exchange(other.written_, 0);
  read_ = std::exchange(other.read_, 0);
  next_block_ = std::exchange(other.next_block_, 0);
  next_offset_ = std::exchange(other.next_offset_, 0);
  freed_ = std::exchange(other.freed_, 0);
  return *this;
}

std::span<char> BlockBuffer::NextFree() {
  // A block the reader has been handed is never written again: the reader
  // frees it as it moves on.
  if (blocks_.empty() || blocks_.back().used == blocks_.back().size ||
      next_block_ >= blocks_.size()) {
    const size_t next =
        blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLastBlock);
    // Not value-initialised: a page is touched only once it is written.
    blocks_.push_back({std::unique_ptr<char[]>(new char[next]), next, 0});
  }
  Block& b = blocks_.back();
  std::span<char> free(b.data.get() + b.used, b.size - b.used);
  b.used = b.size;
  written_ += free.size();
  return free;
}

void BlockBuffer::WriteBackUp(size_t count) {
  // The count must not exceed what the latest NextFree returned, or these unsigned totals wrap.
  blocks_.back().used -= count;
  written_ -= count;
}

void BlockBuffer::Append(std::string_view piece) {
  while (!piece.empty()) {
    std::span<char> free = NextFree();
    const size_t n = std::min(free.size(), piece.size());
    std::memcpy(free.data(), piece.data(), n);
    WriteBackUp(free.size() - n);
    piece.remove_prefix(n);
  }
}

std::string BlockBuffer::ToString() const {
  std::string out;
  out.reserve(size());
  ForEachPiece([&](std::string_view piece) { out.append(piece); });
  return out;
}

std::string_view BlockBuffer::Next() {
  // Whatever lies before the block to read has been read.
  for (; freed_ < next_block_; ++freed_) blocks_[freed_].data.reset();
  // Skips a block whose space was all given back: an empty piece would look like the end.
  while (next_block_ < blocks_.size() && blocks_[next_block_].used == next_offset_) {
    ++next_block_;
    next_offset_ = 0;
  }
  if (next_block_ == blocks_.size()) return {};
  const Block& b = blocks_[next_block_++];
  std::string_view piece(b.data.get() + next_offset_, b.used - next_offset_);
  next_offset_ = 0;
  read_ += piece.size();
  return piece;
}

void BlockBuffer::ReadBackUp(size_t count) {
  // After an empty Next there may be no block to step back to.
  if (count == 0) return;
  --next_block_;
  // Counted from the block's end: with 100 bytes used, returning 30 resumes at offset 70.
  next_offset_ = blocks_[next_block_].used - count;
  read_ -= count;
}

}  // namespace core
