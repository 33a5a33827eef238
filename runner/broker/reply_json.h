// The job service's replies (a poll's job assignment, a log chunk's URLs)
// read from JSON into their messages directly, in one pass over the text
// with the runner's pull reader (no document tree): the codec's way through the library's
// transcoder costs the runner more than the rest of a job's hand-out. What it reads is what
// schema::jsoncodec reads from the same text, field for field; a text it
// cannot promise that for (null, a value of a form it does not read, an
// unknown enum name, a member named twice, too large or too deep a text,
// anything that is not well-formed) it leaves to the codec, which reads
// it or says what is wrong with it in its own words.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace runner::broker {

class ReplyReader {
 public:
  // The largest text read directly; a larger one (a job of megabytes) is
  // the codec's, which holds no tree of it.
  static constexpr size_t kMaxText = size_t{64} * 1024;

  // A reader of messages of `types` and of every message type their fields
  // reach.
  explicit ReplyReader(std::initializer_list<const google::protobuf::Descriptor*> types);

  // True with `message` replaced by what `json` holds; false, with
  // `message` cleared, when the text is left to the codec.
  bool TryRead(std::string_view json, google::protobuf::Message& message) const;

 private:
  // Sorted by name, so that a member's name is looked up as it stands in
  // the text, with no string made of it.
  template <class T>
  using ByName = std::vector<std::pair<std::string, T>>;
  using Fields = ByName<const google::protobuf::FieldDescriptor*>;

  // Each type's fields by the names a member may have: its JSON name and
  // its field name.
  std::unordered_map<const google::protobuf::Descriptor*, Fields> types_;
  // The numbers of the values of each enum type those fields have, by name.
  std::unordered_map<const google::protobuf::EnumDescriptor*, ByName<int>> enums_;

  // A type of the protobuf library a field has: a Timestamp or a Duration,
  // read from its text, or one of the codec's forms, left to it.
  struct LibraryType {
    const google::protobuf::Descriptor* type = nullptr;
    bool timestamp = false;
    // Of a Timestamp or a Duration; else null.
    const google::protobuf::FieldDescriptor* seconds = nullptr;
    const google::protobuf::FieldDescriptor* nanos = nullptr;
  };
  std::vector<LibraryType> library_types_;

  // One text's reading.
  class Decoder;
};

}  // namespace runner::broker
