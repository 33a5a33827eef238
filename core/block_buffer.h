// Bytes held in a chain of blocks, for data of megabytes that is written once
// and read once: a reply's text, its binary form.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// Blocks grow from 4 KiB to 1 MiB, so memory grows with what is written:
// nothing held is ever moved, where a growing string copies itself into
// twice the space and, for a resize, zero-fills the new half. The reader
// takes the blocks in order and frees each once it has moved past it, so
// what was read is gone while the rest is read.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  // What is moved from is left empty.
  BlockBuffer(BlockBuffer&& other) noexcept { *this = std::move(other); }
  BlockBuffer& operator=(BlockBuffer&& other) noexcept;

  // Writing.
  void Append(std::string_view piece);
  // The free end of the last block, or a new block: all of it counts as
  // written until WriteBackUp gives the unused rest back.
  std::span<char> NextFree();
  void WriteBackUp(size_t count);

  // Bytes written and not yet read past.
  size_t size() const { return written_ - read_; }
  bool empty() const { return size() == 0; }
  // Calls `f(std::string_view)` on each unread piece in order.
  template <class F>
  void ForEachPiece(F&& f) const;
  std::string ToString() const;

  // Reading, which frees: the next unread bytes, empty at the end. What an
  // earlier Next handed out is freed now, except the block that ReadBackUp
  // returned bytes to.
  std::string_view Next();
  // The last `count` bytes of what Next returned are read again next time.
  void ReadBackUp(size_t count);
  size_t bytes_read() const { return read_; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t used = 0;
  };
  static constexpr size_t kFirstBlock = 4 << 10;
  static constexpr size_t kLastBlock = 1 << 20;

  std::vector<Block> blocks_;
  size_t written_ = 0;
  size_t read_ = 0;
  // The block Next reads from next, and how far into it.
  size_t next_block_ = 0;
  size_t next_offset_ = 0;
  // Blocks before this one are freed.
  size_t freed_ = 0;
};

template <class F>
void BlockBuffer::ForEachPiece(F&& f) const {
  for (size_t i = next_block_; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    const size_t from = i == next_block_ ? next_offset_ : 0;
    if (b.used > from) f(std::string_view(b.data.get() + from, b.used - from));
  }
}

}  // namespace core
