#include "schema/descriptor_bytes.h"

#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "core/gzip.h"
#include "core/mutex.h"

namespace schema {
namespace {

struct Compressed {
  core::Mutex mu;
  std::optional<std::string> bytes GUARDED_BY(mu);
};

// One entry per file, made on first request; entries are never removed, so
// the references handed out stay valid.
class CompressedCache {
 public:
  Compressed& Entry(const google::protobuf::FileDescriptor* file) {
    core::MutexLock lock(mu_);
    auto& slot = entries_[{file->pool(), file->name()}];
    if (!slot) slot = std::make_unique<Compressed>();
    return *slot;
  }

 private:
  core::Mutex mu_;
  std::map<std::pair<const google::protobuf::DescriptorPool*, std::string>,
           std::unique_ptr<Compressed>>
      entries_ GUARDED_BY(mu_);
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

core::Result<std::string_view> CompressedDescriptor(const google::protobuf::FileDescriptor* file) {
  Compressed& entry = Cache().Entry(file);
  core::MutexLock lock(entry.mu);
  if (!entry.bytes) {
    // Readers only ever need the bytes back, and stored blocks cost no CPU.
    auto gz = core::GzipCompress(SerializedDescriptor(file), core::kGzipStored);
    if (!gz) return core::Fail(core::Wrap(gz.error(), "failed to compress " + file->name()));
    entry.bytes = *std::move(gz);
  }
  return *entry.bytes;
}

core::Result<std::string_view> CompressedDescriptor(std::string_view path) {
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(path));
  if (file == nullptr) return std::string_view();
  return CompressedDescriptor(file);
}

}  // namespace schema
