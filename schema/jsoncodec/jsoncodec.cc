#include "schema/jsoncodec/jsoncodec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/block_buffer.h"
#include "core/utf8.h"
#include "schema/jsoncodec/utf8_fields.h"

namespace schema::jsoncodec {

namespace {

using core::Error;
using core::Fail;

// The prefix of the type URLs the library's transcoder names types by.
constexpr char kTypeUrlPrefix[] = "type.googleapis.com";

google::protobuf::util::JsonPrintOptions PrintOptions() {
  google::protobuf::util::JsonPrintOptions o;
  o.add_whitespace = false;
  o.always_print_primitive_fields = false;  // defaults are left out
  o.always_print_enums_as_ints = false;     // enums by name
  o.preserve_proto_field_names = false;     // keys are the declared JSON names
  return o;
}

google::protobuf::util::JsonParseOptions ParseOptions() {
  google::protobuf::util::JsonParseOptions o;
  // Unknown keys and unknown enum names: a newer service may add both.
  o.ignore_unknown_fields = true;
  o.case_insensitive_enum_parsing = false;
  return o;
}

// A reader of a block buffer, which frees each block once it has moved past
// it. A buffer handed out stays valid only until the next call, and the
// library backs up only into the last one.
class BlockInput final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit BlockInput(core::BlockBuffer& blocks) : blocks_(blocks) {}
  bool Next(const void** data, int* size) override {
    const std::string_view piece = blocks_.Next();
    if (piece.empty()) return false;
    *data = piece.data();
    *size = static_cast<int>(piece.size());
    return true;
  }
  void BackUp(int count) override { blocks_.ReadBackUp(static_cast<size_t>(count)); }
  bool Skip(int count) override {
    const void* data;
    int size;
    while (count > 0 && Next(&data, &size)) {
      if (size > count) {
        BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return count == 0;
  }
  int64_t ByteCount() const override { return static_cast<int64_t>(blocks_.bytes_read()); }

 private:
  core::BlockBuffer& blocks_;
};

// The binary form of a message, written by the JSON transcoder into blocks,
// so memory grows with what is written: the library's string output doubles
// and zero-fills each new half, which for a large message (a job definition
// of megabytes) would hold twice its size beside the JSON.
class BlockOutput final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  bool Next(void** data, int* size) override {
    const std::span<char> free = blocks_.NextFree();
    *data = free.data();
    *size = static_cast<int>(free.size());
    return true;
  }
  void BackUp(int count) override { blocks_.WriteBackUp(static_cast<size_t>(count)); }
  int64_t ByteCount() const override { return static_cast<int64_t>(blocks_.size()); }

  // Parses what was written into `message`, freeing each block once the
  // parser has moved past it: the binary form shrinks as the message grows.
  bool ParseInto(google::protobuf::Message& message) {
    BlockInput input(blocks_);
    return message.ParseFromZeroCopyStream(&input);
  }

 private:
  core::BlockBuffer blocks_;
};

// The library's JsonStringToMessage, reading `input` and writing the binary
// form into blocks, with the types described by `resolver`, or by a
// resolver of the message's pool when null. The transcoder reads its input
// to the end, so a text in blocks is gone before the message is built from
// the binary form.
google::protobuf::util::Status JsonToMessage(google::protobuf::io::ZeroCopyInputStream& input,
                                             google::protobuf::Message& message,
                                             google::protobuf::util::TypeResolver* resolver) {
  std::unique_ptr<google::protobuf::util::TypeResolver> own;
  if (resolver == nullptr) {
    own.reset(google::protobuf::util::NewTypeResolverForDescriptorPool(
        kTypeUrlPrefix, message.GetDescriptor()->file()->pool()));
    resolver = own.get();
  }
  BlockOutput binary;
  auto status = google::protobuf::util::JsonToBinaryStream(
      resolver, std::string(kTypeUrlPrefix) + "/" + message.GetDescriptor()->full_name(), &input,
      &binary, ParseOptions());
  if (status.ok() && !binary.ParseInto(message)) {
    return google::protobuf::util::InvalidArgumentError(
        "JSON transcoder produced invalid protobuf output.");
  }
  return status;
}

// The library's parse errors go on, after the first line, with an excerpt of
// the input around the fault, which can hold part of a job token. Errors end
// up in logs, so only the first line is kept, made valid UTF-8.
std::string StatusText(const google::protobuf::util::Status& status) {
  std::string_view text(status.message().data(), status.message().size());
  text = text.substr(0, text.find('\n'));
  // The library puts the field path first ("runner_id: ..."); at the root
  // the path is empty and only its separator is left.
  if (text.starts_with(": ")) text.remove_prefix(2);
  return core::ToValidUtf8(text);
}

}  // namespace

const Error& InvalidUtf8() {
  static const Error e = Error::New("not valid UTF-8");
  return e;
}

namespace {

// The context of an encoding error.
std::string EncodeContext(const google::protobuf::Message& message) {
  return "encode " + message.GetDescriptor()->full_name() + " as JSON";
}

// ToJson, with the types described by `resolver`, or by the library's own
// resolver when null.
core::Result<std::string> Encode(const google::protobuf::Message& message,
                                 google::protobuf::util::TypeResolver* resolver) {
  if (auto bad = FindInvalidUtf8(message)) {
    return Fail(Error::Wrapped(
        EncodeContext(message) + ": field " + *bad + " is " + InvalidUtf8().Message(),
        InvalidUtf8()));
  }
  std::string out;
  try {
    // What MessageToJsonString does, with the given resolver.
    auto status =
        resolver == nullptr
            ? google::protobuf::util::MessageToJsonString(message, &out, PrintOptions())
            : google::protobuf::util::BinaryToJsonString(
                  resolver,
                  std::string(kTypeUrlPrefix) + "/" + message.GetDescriptor()->full_name(),
                  message.SerializeAsString(), &out, PrintOptions());
    if (!status.ok()) return Fail(EncodeContext(message) + ": " + StatusText(status));
  } catch (const std::exception& e) {
    return Fail(EncodeContext(message) + ": " + e.what());
  }
  return out;
}

}  // namespace

core::Result<std::string> ToJson(const google::protobuf::Message& message) {
  return Encode(message, nullptr);
}

// The descriptions made once; a type not among them is described by the
// pool's resolver on each call.
class DescribedTypes final : public google::protobuf::util::TypeResolver {
 public:
  explicit DescribedTypes(std::initializer_list<const google::protobuf::Descriptor*> roots)
      : pool_(google::protobuf::util::NewTypeResolverForDescriptorPool(
            kTypeUrlPrefix, google::protobuf::DescriptorPool::generated_pool())) {
    std::vector<const google::protobuf::Descriptor*> pending(roots.begin(), roots.end());
    while (!pending.empty()) {
      const google::protobuf::Descriptor* d = pending.back();
      pending.pop_back();
      const std::string url = Url(d->full_name());
      if (messages_.contains(url) || d->file()->pool() != pool()) continue;
      if (!pool_->ResolveMessageType(url, &messages_[url]).ok()) {
        messages_.erase(url);
        continue;
      }
      for (int i = 0; i < d->field_count(); ++i) {
        const google::protobuf::FieldDescriptor* f = d->field(i);
        if (f->message_type() != nullptr) pending.push_back(f->message_type());
        if (const google::protobuf::EnumDescriptor* e = f->enum_type(); e != nullptr) {
          const std::string enum_url = Url(e->full_name());
          if (!enums_.contains(enum_url) &&
              !pool_->ResolveEnumType(enum_url, &enums_[enum_url]).ok()) {
            enums_.erase(enum_url);
          }
        }
      }
    }
  }

  google::protobuf::util::Status ResolveMessageType(const std::string& type_url,
                                                    google::protobuf::Type* type) override {
    if (auto it = messages_.find(type_url); it != messages_.end()) {
      *type = it->second;
      return {};
    }
    return pool_->ResolveMessageType(type_url, type);
  }

  google::protobuf::util::Status ResolveEnumType(const std::string& type_url,
                                                 google::protobuf::Enum* type) override {
    if (auto it = enums_.find(type_url); it != enums_.end()) {
      *type = it->second;
      return {};
    }
    return pool_->ResolveEnumType(type_url, type);
  }

 private:
  static const google::protobuf::DescriptorPool* pool() {
    return google::protobuf::DescriptorPool::generated_pool();
  }
  static std::string Url(const std::string& full_name) {
    return std::string(kTypeUrlPrefix) + "/" + full_name;
  }

  std::unique_ptr<google::protobuf::util::TypeResolver> pool_;
  std::unordered_map<std::string, google::protobuf::Type> messages_;
  std::unordered_map<std::string, google::protobuf::Enum> enums_;
};

Writer::Writer(std::initializer_list<const google::protobuf::Descriptor*> types)
    : types_(std::make_unique<DescribedTypes>(types)) {}

Writer::~Writer() = default;

core::Result<std::string> Writer::ToJson(const google::protobuf::Message& message) const {
  // The resolver's calls only read its tables and the pool.
  return Encode(message, types_.get());
}

namespace {

// Decodes the text `input` reads into `message`; `valid_utf8` is whether
// that text is valid UTF-8, checked before it is read. `resolver` as for
// JsonToMessage.
core::Status Decode(google::protobuf::io::ZeroCopyInputStream& input, bool valid_utf8,
                    google::protobuf::Message& message,
                    google::protobuf::util::TypeResolver* resolver) {
  message.Clear();
  const std::string context = "decode " + message.GetDescriptor()->full_name() + " from JSON";
  if (!valid_utf8) {
    return Fail(Error::Wrapped(context + ": input is " + InvalidUtf8().Message(), InvalidUtf8()));
  }
  try {
    auto status = JsonToMessage(input, message, resolver);
    if (!status.ok()) {
      message.Clear();
      return Fail(context + ": " + StatusText(status));
    }
  } catch (const std::exception& e) {
    message.Clear();
    return Fail(context + ": " + e.what());
  }
  return core::Ok();
}

core::Status DecodeText(std::string_view json, google::protobuf::Message& message,
                        google::protobuf::util::TypeResolver* resolver) {
  google::protobuf::io::ArrayInputStream input(json.data(), static_cast<int>(json.size()));
  return Decode(input, core::IsValidUtf8(json), message, resolver);
}

core::Status DecodeOwned(core::BlockBuffer&& json, google::protobuf::Message& message,
                         google::protobuf::util::TypeResolver* resolver) {
  core::BlockBuffer text = std::move(json);
  core::Utf8Checker utf8;
  text.ForEachPiece([&](std::string_view piece) { utf8.Feed(piece); });
  BlockInput input(text);
  return Decode(input, utf8.Valid(), message, resolver);
}

}  // namespace

core::Status FromJson(std::string_view json, google::protobuf::Message& message) {
  return DecodeText(json, message, nullptr);
}

core::Status FromOwnedJson(core::BlockBuffer&& json, google::protobuf::Message& message) {
  return DecodeOwned(std::move(json), message, nullptr);
}

Reader::Reader(std::initializer_list<const google::protobuf::Descriptor*> types)
    : types_(std::make_unique<DescribedTypes>(types)) {}

Reader::~Reader() = default;

// The resolver's calls only read its tables and the pool.
core::Status Reader::FromJson(std::string_view json, google::protobuf::Message& message) const {
  return DecodeText(json, message, types_.get());
}

core::Status Reader::FromOwnedJson(core::BlockBuffer&& json,
                                   google::protobuf::Message& message) const {
  return DecodeOwned(std::move(json), message, types_.get());
}

}  // namespace schema::jsoncodec
