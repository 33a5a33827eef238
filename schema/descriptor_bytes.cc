#include "schema/descriptor_bytes.h"

#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "schema/gzip.h"

namespace schema {
namespace {

struct Compressed {
  std::once_flag once;
  std::string bytes;
};

// One entry per file, made on first request; entries are never removed, so
// the references handed out stay valid.
class CompressedCache {
 public:
  Compressed& Entry(const google::protobuf::FileDescriptor* file) {
    std::lock_guard lock(mu_);
    auto& slot = entries_[{file->pool(), file->name()}];
    if (!slot) slot = std::make_unique<Compressed>();
    return *slot;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<const google::protobuf::DescriptorPool*, std::string>,
           std::unique_ptr<Compressed>>
      entries_;
};

CompressedCache& Cache() {
  static auto* cache = new CompressedCache();  // never destroyed: used until exit
  return *cache;
}

}  // namespace

std::string SerializedDescriptor(const google::protobuf::FileDescriptor* file) {
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  std::string out;
  proto.SerializeToString(&out);
  return out;
}

const std::string& CompressedDescriptor(const google::protobuf::FileDescriptor* file) {
  Compressed& entry = Cache().Entry(file);
  std::call_once(entry.once, [&] { entry.bytes = GzipStored(SerializedDescriptor(file)); });
  return entry.bytes;
}

const std::string& CompressedDescriptor(std::string_view path) {
  static const std::string kNone;
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(path));
  return file == nullptr ? kNone : CompressedDescriptor(file);
}

}  // namespace schema
