/*
 * Cuts a byte stream that arrives in arbitrary pieces back into frames and gives each payload to
 * one of two writers. Feed is a small state machine: while header_len_ is below 8 it gathers a
 * header, and at 8 it passes payload on while remaining_ counts down. The first failure goes into
 * failed_, which later calls return before touching any other state. Finish belongs after the last
 * piece, since an engine error cut short is reported only there.
 */
#include "runner/docker/log_stream.h"

#include <algorithm>
#include <utility>

namespace runner::docker {

namespace {
// Kinds 0 (standard input, which engines use for output too) and 1 go to
// standard output.
constexpr uint8_t kStderr = 2;
constexpr uint8_t kSystemError = 3;
}  // namespace

LogStreamDecoder::LogStreamDecoder(Writer stdout_writer, Writer stderr_writer)
    : stdout_(std::move(stdout_writer)), stderr_(std::move(stderr_writer)) {}

core::Status LogStreamDecoder::Fail(core::Error err) {
  failed_ = err;
  return core::Fail(std::move(err));
}

core::Status LogStreamDecoder::EngineError() { return Fail(core::Error::New(error_text_)); }

core::Status LogStreamDecoder::Feed(std::string_view piece) {
  if (failed_) return core::Fail(*failed_);
  while (!piece.empty()) {
    if (header_len_ < kHeaderSize) {
      size_t take = std::min(kHeaderSize - header_len_, piece.size());
      std::copy_n(piece.begin(), take, header_.begin() + header_len_);
      header_len_ += take;
      piece.remove_prefix(take);
      if (header_len_ < kHeaderSize) break;
      kind_ = header_[0];
      // Widening before the shift keeps a first length byte of 0x80 or more out of the sign bit of
      // int. Bytes 0, 0, 1, 4 give 260.
      remaining_ = (uint64_t{header_[4]} << 24) | (uint64_t{header_[5]} << 16) |
                   (uint64_t{header_[6]} << 8) | uint64_t{header_[7]};
      if (kind_ > kSystemError) {
        return Fail(core::Error::New(std::string("unrecognized stream kind ") +
                                     std::to_string(kind_) + " in log stream"));
      }
      error_text_.clear();
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, piece.size()));
    std::string_view payload = piece.substr(0, take);
    piece.remove_prefix(take);
    remaining_ -= take;
    if (!payload.empty()) {
      if (kind_ == kSystemError) {
        // The inner min stops the subtraction from wrapping once the cap is reached; the rest of
        // the text is then dropped while remaining_ still counts down.
        error_text_.append(
            payload.substr(0, kMaxErrorText - std::min(kMaxErrorText, error_text_.size())));
      } else {
        const Writer& w = (kind_ == kStderr) ? stderr_ : stdout_;
        if (auto s = w(payload); !s) return Fail(s.error());
      }
    }
    // Also reached directly after a header with length zero, so an empty frame completes without
    // calling a writer.
    if (remaining_ == 0) {
      header_len_ = 0;
      if (kind_ == kSystemError) return EngineError();
    }
  }
  return core::Ok();
}

core::Status LogStreamDecoder::Finish() {
  if (failed_) return core::Fail(*failed_);
  if (header_len_ == kHeaderSize && kind_ == kSystemError) return EngineError();
  return core::Ok();
}

}  // namespace runner::docker
