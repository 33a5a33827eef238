// The JSON form of API messages between the runner and the service: the
// canonical proto3 JSON mapping with the messages' declared JSON names.
//
// Writing leaves out fields at their default (a set oneof member and a set
// optional field are written even at zero), writes 64-bit integers as decimal
// texts, bytes in standard Base64 and enum values by name. Reading accepts the
// JSON name or the field name, ignores unknown keys and leaves a field unset
// when its enum name is unknown.
//
// Text fields must be valid UTF-8. The protobuf library would silently drop
// the bad bytes while writing and report success; a shortened text is lost
// data, so ToJson refuses such a message instead. Callers that put outside
// text into a message (an error's text, a process's output) make it valid
// first (core::ToValidUtf8).
#pragma once

#include <google/protobuf/message.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/block_buffer.h"
#include "core/error.h"

namespace schema::jsoncodec {

// Cause of every error about text that is not valid UTF-8; test with Is.
const core::Error& InvalidUtf8();

core::Result<std::string> ToJson(const google::protobuf::Message& message);

// The library's descriptions of message and enum types, made once (see
// Writer and Reader).
class DescribedTypes;

// Writes messages as ToJson does. The library describes a message's type
// to its writer anew on every call, which costs more than writing a small
// message; a Writer holds the descriptions of `types`, and of every message
// and enum type their fields reach, made once when it is made. Other types
// are described per call. Nothing in it changes once made, so one writer
// serves any number of threads.
class Writer {
 public:
  explicit Writer(std::initializer_list<const google::protobuf::Descriptor*> types);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  core::Result<std::string> ToJson(const google::protobuf::Message& message) const;

 private:
  // Not const: the library's resolver interface is not, though a lookup
  // changes nothing.
  std::unique_ptr<DescribedTypes> types_;
};

// Replaces the contents of `message` with the decoded JSON text; on an error
// `message` is left empty.
core::Status FromJson(std::string_view json, google::protobuf::Message& message);

// FromJson of a text it takes, each block freed as soon as it is read: a
// large reply is not held beside its binary form or its decoded form.
core::Status FromOwnedJson(core::BlockBuffer&& json, google::protobuf::Message& message);

// Reads messages as FromJson and FromOwnedJson do, with the descriptions
// of `types` (and of every type their fields reach) made once, as a Writer
// holds them: reading a small message costs less than describing its types
// to the library. One reader serves any number of threads.
class Reader {
 public:
  explicit Reader(std::initializer_list<const google::protobuf::Descriptor*> types);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  core::Status FromJson(std::string_view json, google::protobuf::Message& message) const;
  core::Status FromOwnedJson(core::BlockBuffer&& json, google::protobuf::Message& message) const;

 private:
  std::unique_ptr<DescribedTypes> types_;
};

template <class T>
core::Result<T> FromJson(std::string_view json) {
  T message;
  if (auto s = FromJson(json, message); !s) return std::unexpected(s.error());
  return message;
}

}  // namespace schema::jsoncodec
