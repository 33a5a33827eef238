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
#include <unordered_map>
#include <vector>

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

// The binary form of a message, written by the JSON transcoder into blocks
// that grow from 4 KiB to 1 MiB, so memory grows with what is written: the
// library's string output doubles and zero-fills each new half, which for a
// large message (a job definition of megabytes) would hold twice its size
// beside the JSON.
class BlockOutput final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  bool Next(void** data, int* size) override {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().size) {
      const size_t next =
          blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLastBlock);
      // Not value-initialised: a page is touched only once it is written.
      blocks_.push_back({std::unique_ptr<char[]>(new char[next]), next, 0});
    }
    Block& b = blocks_.back();
    *data = b.data.get() + b.used;
    *size = static_cast<int>(b.size - b.used);
    b.used = b.size;
    return true;
  }
  void BackUp(int count) override { blocks_.back().used -= static_cast<size_t>(count); }
  int64_t ByteCount() const override {
    int64_t n = 0;
    for (const Block& b : blocks_) n += static_cast<int64_t>(b.used);
    return n;
  }

  // Parses what was written into `message`, freeing each block once the
  // parser has moved past it: the binary form shrinks as the message grows.
  bool ParseInto(google::protobuf::Message& message) {
    Consumer input(blocks_);
    return message.ParseFromZeroCopyStream(&input);
  }

 private:
  static constexpr size_t kFirstBlock = 4 << 10;
  static constexpr size_t kLastBlock = 1 << 20;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
    size_t used;
  };

  // The blocks in order. A buffer handed out stays valid only until the next
  // call, and the parser backs up only into the last one, so each block is
  // freed as soon as the next is asked for.
  class Consumer final : public google::protobuf::io::ZeroCopyInputStream {
   public:
    explicit Consumer(std::vector<Block>& blocks) : blocks_(blocks) {}
    bool Next(const void** data, int* size) override {
      if (backed_up_ > 0) {
        const Block& b = blocks_[next_ - 1];
        *data = b.data.get() + b.used - backed_up_;
        *size = static_cast<int>(backed_up_);
        read_ += static_cast<int64_t>(backed_up_);
        backed_up_ = 0;
        return true;
      }
      if (next_ > 0) blocks_[next_ - 1].data.reset();
      while (next_ < blocks_.size() && blocks_[next_].used == 0) ++next_;
      if (next_ == blocks_.size()) return false;
      const Block& b = blocks_[next_++];
      *data = b.data.get();
      *size = static_cast<int>(b.used);
      read_ += static_cast<int64_t>(b.used);
      return true;
    }
    void BackUp(int count) override {
      backed_up_ = static_cast<size_t>(count);
      read_ -= count;
    }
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
    int64_t ByteCount() const override { return read_; }

   private:
    std::vector<Block>& blocks_;
    size_t next_ = 0;
    size_t backed_up_ = 0;
    int64_t read_ = 0;
  };

  std::vector<Block> blocks_;
};

// The library's JsonStringToMessage, with the binary form in blocks. With
// `owned`, the text (which `json` views) is freed once it is transcoded,
// before the message is built from the binary form.
google::protobuf::util::Status JsonToMessage(std::string_view json,
                                             google::protobuf::Message& message,
                                             std::string* owned) {
  std::unique_ptr<google::protobuf::util::TypeResolver> resolver(
      google::protobuf::util::NewTypeResolverForDescriptorPool(
          kTypeUrlPrefix, message.GetDescriptor()->file()->pool()));
  google::protobuf::io::ArrayInputStream input(json.data(), static_cast<int>(json.size()));
  BlockOutput binary;
  auto status = google::protobuf::util::JsonToBinaryStream(
      resolver.get(), std::string(kTypeUrlPrefix) + "/" + message.GetDescriptor()->full_name(),
      &input, &binary, ParseOptions());
  if (owned != nullptr) std::string().swap(*owned);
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
class Writer::Types final : public google::protobuf::util::TypeResolver {
 public:
  explicit Types(std::initializer_list<const google::protobuf::Descriptor*> roots)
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
    : types_(std::make_unique<Types>(types)) {}

Writer::~Writer() = default;

core::Result<std::string> Writer::ToJson(const google::protobuf::Message& message) const {
  // The resolver's calls only read its tables and the pool.
  return Encode(message, types_.get());
}

namespace {

core::Status Decode(std::string_view json, google::protobuf::Message& message, std::string* owned) {
  message.Clear();
  const std::string context = "decode " + message.GetDescriptor()->full_name() + " from JSON";
  if (!core::IsValidUtf8(json)) {
    return Fail(Error::Wrapped(context + ": input is " + InvalidUtf8().Message(), InvalidUtf8()));
  }
  try {
    auto status = JsonToMessage(json, message, owned);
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

}  // namespace

core::Status FromJson(std::string_view json, google::protobuf::Message& message) {
  return Decode(json, message, nullptr);
}

core::Status FromOwnedJson(std::string&& json, google::protobuf::Message& message) {
  std::string text = std::move(json);
  return Decode(text, message, &text);
}

}  // namespace schema::jsoncodec
