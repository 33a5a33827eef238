#include "runner/broker/reply_json.h"

#include <google/protobuf/reflection.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include "core/utf8.h"
#include "runner/json/json.h"

namespace runner::broker {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using json::Value;

// Deeper texts are the codec's, which has a depth limit of its own.
constexpr int kMaxDepth = 32;

constexpr std::string_view kTimestamp = "google.protobuf.Timestamp";
constexpr std::string_view kDuration = "google.protobuf.Duration";

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer of the form the writer writes ("-12", "0"), nothing
// else.
template <class Int>
bool CanonicalInteger(std::string_view s, Int& out) {
  std::string_view digits = s;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (!Digits(digits) || (digits.size() > 1 && digits[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

template <class Int>
bool TakeNumber(std::string_view s, size_t n, Int& out) {
  if (s.size() < n) return false;
  const std::string_view part = s.substr(0, n);
  if (!Digits(part)) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

// Nanoseconds from 1 to 9 fraction digits.
bool Fraction(std::string_view digits, int32_t& nanos) {
  if (digits.empty() || digits.size() > 9 || !Digits(digits)) return false;
  nanos = 0;
  for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return true;
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", a valid date from year 1 to 9999.
bool ParseTimestamp(std::string_view s, int64_t& seconds, int32_t& nanos) {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (s.size() < 20 || !TakeNumber(s, 4, year) || s[4] != '-' ||
      !TakeNumber(s.substr(5), 2, month) || s[7] != '-' || !TakeNumber(s.substr(8), 2, day) ||
      s[10] != 'T' || !TakeNumber(s.substr(11), 2, hour) || s[13] != ':' ||
      !TakeNumber(s.substr(14), 2, minute) || s[16] != ':' ||
      !TakeNumber(s.substr(17), 2, second) || s.back() != 'Z') {
    return false;
  }
  std::string_view rest = s.substr(19, s.size() - 20);
  nanos = 0;
  if (!rest.empty() && (rest[0] != '.' || !Fraction(rest.substr(1), nanos))) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

// "[-]S[.fraction]s" within the type's range.
bool ParseDuration(std::string_view s, int64_t& seconds, int32_t& nanos) {
  if (!s.ends_with('s')) return false;
  s.remove_suffix(1);
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  if (!Digits(whole) || whole.size() > 12 || (whole.size() > 1 && whole[0] == '0')) return false;
  nanos = 0;
  if (dot != std::string_view::npos && !Fraction(s.substr(dot + 1), nanos)) return false;
  std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (seconds > 315576000000) return false;
  if (negative) {
    seconds = -seconds;
    nanos = -nanos;
  }
  return true;
}

class Decoder {
 public:
  explicit Decoder(
      const std::unordered_map<const Descriptor*,
                               std::unordered_map<std::string, const FieldDescriptor*>>& types)
      : types_(types) {}

  bool ReadMessage(const Value& v, Message& m, int depth) {
    if (!v.is_object() || depth > kMaxDepth) return false;
    const Descriptor* d = m.GetDescriptor();
    auto type = types_.find(d);
    if (type == types_.end()) return false;
    const Reflection* r = m.GetReflection();
    std::vector<const google::protobuf::OneofDescriptor*> oneofs;
    std::vector<const FieldDescriptor*> read;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto field = type->second.find(it.key());
      if (field == type->second.end()) continue;  // unknown: ignored, as by the codec
      const FieldDescriptor* f = field->second;
      // One field by both its names, or two members of one oneof.
      if (std::find(read.begin(), read.end(), f) != read.end()) return false;
      read.push_back(f);
      if (const auto* oneof = f->containing_oneof(); oneof != nullptr) {
        if (std::find(oneofs.begin(), oneofs.end(), oneof) != oneofs.end()) return false;
        oneofs.push_back(oneof);
      }
      if (!ReadField(it.value(), m, r, f, depth)) return false;
    }
    return true;
  }

 private:
  bool ReadField(const Value& v, Message& m, const Reflection* r, const FieldDescriptor* f,
                 int depth) {
    if (f->is_map()) {
      if (!v.is_object()) return false;
      const FieldDescriptor* key = f->message_type()->map_key();
      const FieldDescriptor* value = f->message_type()->map_value();
      if (key->type() != FieldDescriptor::TYPE_STRING) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        Message* entry = r->AddMessage(&m, f);
        entry->GetReflection()->SetString(entry, key, it.key());
        if (!ReadSingle(it.value(), *entry, entry->GetReflection(), value, depth + 1)) return false;
      }
      return true;
    }
    if (f->is_repeated()) {
      if (!v.is_array()) return false;
      for (const Value& e : v) {
        if (!ReadSingle(e, m, r, f, depth + 1)) return false;
      }
      return true;
    }
    return ReadSingle(v, m, r, f, depth);
  }

  // One value of field `f` (an element, for a repeated one).
  bool ReadSingle(const Value& v, Message& m, const Reflection* r, const FieldDescriptor* f,
                  int depth) {
    const bool add = f->is_repeated();
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING:
        if (!v.is_string()) return false;
        add ? r->AddString(&m, f, v.get<std::string>()) : r->SetString(&m, f, v.get<std::string>());
        return true;
      case FieldDescriptor::TYPE_BOOL:
        if (!v.is_boolean()) return false;
        add ? r->AddBool(&m, f, v.get<bool>()) : r->SetBool(&m, f, v.get<bool>());
        return true;
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SINT32:
      case FieldDescriptor::TYPE_SFIXED32: {
        int32_t n = 0;
        if (!ReadInt(v, n)) return false;
        add ? r->AddInt32(&m, f, n) : r->SetInt32(&m, f, n);
        return true;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32: {
        uint32_t n = 0;
        if (!ReadInt(v, n)) return false;
        add ? r->AddUInt32(&m, f, n) : r->SetUInt32(&m, f, n);
        return true;
      }
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SINT64:
      case FieldDescriptor::TYPE_SFIXED64: {
        int64_t n = 0;
        if (!ReadInt(v, n) &&
            !(v.is_string() && CanonicalInteger(v.get_ref<const std::string&>(), n))) {
          return false;
        }
        add ? r->AddInt64(&m, f, n) : r->SetInt64(&m, f, n);
        return true;
      }
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64: {
        uint64_t n = 0;
        if (!ReadInt(v, n) &&
            !(v.is_string() && CanonicalInteger(v.get_ref<const std::string&>(), n))) {
          return false;
        }
        add ? r->AddUInt64(&m, f, n) : r->SetUInt64(&m, f, n);
        return true;
      }
      case FieldDescriptor::TYPE_ENUM: {
        const google::protobuf::EnumValueDescriptor* value = nullptr;
        if (v.is_string()) {
          value = f->enum_type()->FindValueByName(v.get_ref<const std::string&>());
        } else {
          int32_t n = 0;
          if (ReadInt(v, n)) value = f->enum_type()->FindValueByNumber(n);
        }
        if (value == nullptr) return false;
        add ? r->AddEnumValue(&m, f, value->number()) : r->SetEnumValue(&m, f, value->number());
        return true;
      }
      case FieldDescriptor::TYPE_MESSAGE: {
        Message* sub = add ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        const std::string& name = f->message_type()->full_name();
        if (name == kTimestamp || name == kDuration) {
          if (!v.is_string()) return false;
          int64_t seconds = 0;
          int32_t nanos = 0;
          const auto& text = v.get_ref<const std::string&>();
          if (!(name == kTimestamp ? ParseTimestamp(text, seconds, nanos)
                                   : ParseDuration(text, seconds, nanos))) {
            return false;
          }
          const Descriptor* d = sub->GetDescriptor();
          sub->GetReflection()->SetInt64(sub, d->FindFieldByName("seconds"), seconds);
          sub->GetReflection()->SetInt32(sub, d->FindFieldByName("nanos"), nanos);
          return true;
        }
        if (name.starts_with("google.protobuf.")) return false;  // the codec's forms
        return ReadMessage(v, *sub, depth + 1);
      }
      default:  // floating point, bytes, groups
        return false;
    }
  }

  // A JSON integer within the range of `Int`; no fraction, no exponent.
  template <class Int>
  static bool ReadInt(const Value& v, Int& out) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
      out = static_cast<Int>(n);
      return true;
    }
    if (v.is_number_integer()) {
      const auto n = v.get<int64_t>();
      if constexpr (std::is_signed_v<Int>) {
        if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
          return false;
      } else {
        if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<Int>::max()) return false;
      }
      out = static_cast<Int>(n);
      return true;
    }
    return false;
  }

  const std::unordered_map<const Descriptor*,
                           std::unordered_map<std::string, const FieldDescriptor*>>& types_;
};

}  // namespace

ReplyReader::ReplyReader(std::initializer_list<const Descriptor*> types) {
  std::vector<const Descriptor*> pending(types.begin(), types.end());
  std::set<const Descriptor*> seen;
  while (!pending.empty()) {
    const Descriptor* d = pending.back();
    pending.pop_back();
    if (!seen.insert(d).second) continue;
    Fields& fields = types_[d];
    std::set<std::string> ambiguous;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      for (const std::string& name : {f->json_name(), f->name()}) {
        auto [it, added] = fields.emplace(name, f);
        if (!added && it->second != f) ambiguous.insert(name);
      }
      if (f->message_type() != nullptr) pending.push_back(f->message_type());
    }
    // A type with a name two fields answer to is read by the codec's
    // rules, not guessed at.
    if (!ambiguous.empty()) types_.erase(d);
  }
}

bool ReplyReader::TryRead(std::string_view json, Message& message) const {
  message.Clear();
  // The JSON reader passes over a byte order mark, which the codec does not.
  if (json.size() > kMaxText || json.starts_with("\xEF\xBB\xBF") || !core::IsValidUtf8(json)) {
    return false;
  }
  // A member named twice in one object, or a text nested too deep, is the
  // codec's.
  bool doubled = false;
  std::vector<std::set<std::string>> keys;
  auto watch = [&](int depth, nlohmann::ordered_json::parse_event_t event, Value& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        keys.emplace_back();
        if (depth > kMaxDepth) doubled = true;
        break;
      case Event::object_end:
      case Event::array_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Event::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) doubled = true;
        break;
      case Event::value:
        break;
    }
    return true;
  };
  Value v = Value::parse(json, watch, /*allow_exceptions=*/false);
  if (v.is_discarded() || doubled) return false;
  Decoder decoder(types_);
  if (!decoder.ReadMessage(v, message, 0)) {
    message.Clear();
    return false;
  }
  return true;
}

}  // namespace runner::broker
