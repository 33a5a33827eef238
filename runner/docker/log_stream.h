// The decoder of the engine's multiplexed output stream.
//
// A container without a terminal sends its output as frames: an 8-byte
// header (byte 0 the stream kind, bytes 4..7 the payload length, big-endian)
// and then the payload. Kinds 0 and 1 are standard output, 2 standard error,
// 3 an error of the engine that ends the stream; any other kind is a broken
// stream. Reads split headers and payloads anywhere, so the decoder keeps its
// place between pieces and hands payload bytes on as soon as they arrive,
// which also passes on the part of a truncated last frame that did arrive.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace runner::docker {

class LogStreamDecoder {
 public:
  using Writer = std::function<core::Status(std::string_view)>;

  LogStreamDecoder(Writer stdout_writer, Writer stderr_writer);

  // Decodes the next piece of the stream. A writer's error, an engine error
  // frame or an unknown kind ends the stream: this and every later call
  // return that error.
  core::Status Feed(std::string_view piece);
  // The stream ended. A truncated engine error frame still fails with what
  // arrived of it; any other truncated tail has been handed on already.
  core::Status Finish();

 private:
  static constexpr size_t kHeaderSize = 8;
  // How much of an engine error text is kept.
  static constexpr size_t kMaxErrorText = 64 << 10;

  core::Status Fail(core::Error err);
  core::Status EngineError();

  Writer stdout_;
  Writer stderr_;
  std::array<unsigned char, kHeaderSize> header_{};
  size_t header_len_ = 0;
  uint8_t kind_ = 0;
  uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  std::string error_text_;
  std::optional<core::Error> failed_;
};

}  // namespace runner::docker
