/*
 * Reads a JSON text straight into a protobuf message through reflection, taking a strict subset of
 * JSON and answering false for the rest. The ReplyReader constructor walks the given message types
 * once and builds sorted name tables. TryRead then makes a Decoder for a single text, which pulls
 * tokens one at a time and recurses through objects, arrays and maps, looking names up in those
 * tables. A failure at any depth travels up as false, and TryRead then empties the message, so a
 * caller never sees a half-filled one.
 */
#include "runner/broker/reply_json.h"

#include <google/protobuf/reflection.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <limits>
#include <set>
#include <system_error>
#include <type_traits>
#include <vector>

#include "runner/json/pull_reader.h"

namespace runner::broker {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using json::Token;

// Deeper texts are the codec's, which has a depth limit of its own: the
// top object and 32 objects or arrays within one another inside it.
constexpr int kMaxDepth = 32;

constexpr std::string_view kTimestamp = "google.protobuf.Timestamp";
constexpr std::string_view kDuration = "google.protobuf.Duration";

// An empty text is not a number here, so callers need no emptiness check of their own. Only ASCII
// digits pass, whatever the locale.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer of the form the writer writes ("-12", "0"), nothing
// else.
template <class Int>
bool CanonicalInteger(std::string_view s, Int& out) {
  // The sign is taken off only for the check of the digits, which refuses "007" and "-". The parse
  // below runs over all of `s`, so for an unsigned `Int` it stops at the minus and "-5" is
  // refused.
  std::string_view digits = s;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (!Digits(digits) || (digits.size() > 1 && digits[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Reads exactly the first `n` characters and ignores what follows. Checking the digits first keeps
// from_chars from taking "-1" as a two-character number or stopping early on "1:".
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
  // Missing places count as zeros on the right: "5" gives 500000000 and "000000001" gives 1. Nine
  // digits reach 999999999 at most, which fits an int32_t.
  for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return true;
}

// Days from 1970-01-01 to the given date, which the caller must have validated. The year is
// counted from March, so that a leap day comes last. For 1970-01-01, y becomes 1969, era 4, yoe
// 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March is month 0 and February month 11. The 153 / 5 step spreads the 30 and 31 day months:
  // January, month 10, starts at day 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", a valid date from year 1 to 9999.
bool ParseTimestamp(std::string_view s, int64_t& seconds, int32_t& nanos) {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // 20 is the length of the form without a fraction. Testing it first keeps each fixed index and
  // substr below inside the text. Offsets such as "+01:00" fail on the final Z.
  if (s.size() < 20 || !TakeNumber(s, 4, year) || s[4] != '-' ||
      !TakeNumber(s.substr(5), 2, month) || s[7] != '-' || !TakeNumber(s.substr(8), 2, day) ||
      s[10] != 'T' || !TakeNumber(s.substr(11), 2, hour) || s[13] != ':' ||
      !TakeNumber(s.substr(14), 2, minute) || s[16] != ':' ||
      !TakeNumber(s.substr(17), 2, second) || s.back() != 'Z') {
    return false;
  }
  // What lies between the seconds and the Z: empty for 20 characters, ".5" for 22. A lone "." is
  // refused, since Fraction takes no empty text.
  std::string_view rest = s.substr(19, s.size() - 20);
  nanos = 0;
  if (!rest.empty() && (rest[0] != '.' || !Fraction(rest.substr(1), nanos))) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be tested before the day, because it indexes kDays. February gets its 29th day
  // from `leap`: 2000 and 2024 have one, 1900 does not. A leap second, ":60", is refused.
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
  // Without a dot, find gives npos and substr takes the whole text, so "3s" and "3.5s" share this
  // path.
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  // At most 12 digits cannot overflow an int64_t, which is why the result of from_chars below goes
  // unchecked.
  if (!Digits(whole) || whole.size() > 12 || (whole.size() > 1 && whole[0] == '0')) return false;
  nanos = 0;
  if (dot != std::string_view::npos && !Fraction(s.substr(dot + 1), nanos)) return false;
  std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (seconds > 315576000000) return false;
  // Both parts take the sign: "-1.5s" is -1 second and -500000000 nanos. For "-0.5s" the seconds
  // stay 0 and the nanos alone carry it.
  if (negative) {
    seconds = -seconds;
    nanos = -nanos;
  }
  return true;
}

// A JSON number that is an integer within the range of `Int`: no fraction,
// no exponent, no more than 64 bits' worth ("-0" is 0).
template <class Int>
bool ReadInt(std::string_view number, Int& out) {
  // The test is on the spelling, not the value, so "1.0" and "1e3" are refused although they are
  // whole numbers.
  if (number.find_first_of(".eE") != std::string_view::npos) return false;
  const bool negative = number.starts_with('-');
  uint64_t magnitude = 0;
  const char* end = number.data() + number.size();
  // The digits are parsed without their sign into 64 unsigned bits, so one path serves every
  // `Int`; the range of the type is checked afterwards.
  auto [last, ec] = std::from_chars(number.data() + (negative ? 1 : 0), end, magnitude);
  if (ec != std::errc() || last != end) return false;
  if (!negative) {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(magnitude);
    return true;
  }
  if (magnitude == 0) {
    out = 0;
    return true;
  }
  if constexpr (std::is_signed_v<Int>) {
    // The magnitude of the least value: one more than the largest's.
    const auto least = static_cast<uint64_t>(std::numeric_limits<Int>::max()) + 1;
    if (magnitude > least) return false;
    // Subtracting one before negating keeps each step in range. For -9223372036854775808 the
    // magnitude does not fit an int64_t, but 9223372036854775807 does; negated and lowered by one,
    // it is the least value.
    out = static_cast<Int>(-static_cast<int64_t>(magnitude - 1) - 1);
    return true;
  }
  // An unsigned type has no negative values but "-0", which was taken above.
  return false;
}

// The order of the tables of names: by length, then by bytes, so that a
// lookup compares the bytes of the names of its length only.
bool Before(std::string_view a, std::string_view b) {
  // "id" comes before "abc" here. Sorting and lookup must both use this order, or the binary
  // search in Find misses entries.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Equal names end up next to each other, which the constructor's search for ambiguous names relies
// on.
template <class T>
void SortByName(std::vector<std::pair<std::string, T>>& table) {
  std::sort(table.begin(), table.end(),
            [](const auto& a, const auto& b) { return Before(a.first, b.first); });
}

// The entry of `table` for `name`, or null.
template <class T>
const T* Find(const std::vector<std::pair<std::string, T>>& table, std::string_view name) {
  // lower_bound gives the first entry not before `name`, which may be another name or the end,
  // hence the comparison after it. The pointer returned is into `table` and lasts only while the
  // table is unchanged.
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const std::pair<std::string, T>& entry, std::string_view n) {
                               return Before(entry.first, n);
                             });
  return it != table.end() && it->first == name ? &it->second : nullptr;
}

}  // namespace

// State for decoding one text. It holds a reference to the reader and views into the text, so both
// must outlive it.
class ReplyReader::Decoder {
 public:
  Decoder(const ReplyReader& reader, std::string_view json)
      : reader_(reader), in_(json, kMaxDepth + 1) {
    // These are starting capacities, not limits; both vectors grow when needed.
    names_.reserve(64);
    fields_.reserve(32);
  }

  // The whole text, one object, into `m`.
  bool Read(Message& m) {
    // The steps run in this order through &&. Asking for kEnd last refuses anything after the
    // object, as in "{} {}".
    return in_.Next() == Token::kObjectBegin && ReadMessage(m) && in_.Next() == Token::kEnd;
  }

 private:
  // The members of an object, its "{" read, into `m`.
  bool ReadMessage(Message& m) {
    // A type with ambiguous names has no entry, so meeting a message of that type fails the whole
    // text.
    auto type = reader_.types_.find(m.GetDescriptor());
    if (type == reader_.types_.end()) return false;
    const Reflection* r = m.GetReflection();
    // Both vectors serve as stacks shared by all open objects. The sizes on entry mark where this
    // object's part begins, and the end of the object cuts back to them. A failure leaves them
    // uncut, since nothing is decoded after it.
    const size_t names = names_.size();
    const size_t fields = fields_.size();
    for (Token t = in_.Next(); t != Token::kObjectEnd; t = in_.Next()) {
      // A member of no name, the codec refuses.
      if (t != Token::kName || in_.Text().empty() || !NewName(names)) return false;
      const FieldDescriptor* const* field = Find(type->second, in_.Text());
      if (field == nullptr) {  // unknown: ignored, as by the codec
        // The value must still be consumed, or its tokens would be taken for the next member.
        if (!Skip(in_.Next())) return false;
        continue;
      }
      const FieldDescriptor* f = *field;
      // One field by both its names, or two members of one oneof.
      const auto* oneof = f->containing_oneof();
      // Only this message's own fields are compared. With a field known as both "userId" and
      // "user_id", both spellings find the same descriptor, which NewName cannot notice because
      // the names differ.
      for (size_t i = fields; i < fields_.size(); ++i) {
        if (fields_[i] == f || (oneof != nullptr && fields_[i]->containing_oneof() == oneof)) {
          return false;
        }
      }
      fields_.push_back(f);
      if (!ReadField(m, r, f)) return false;
    }
    names_.resize(names);
    fields_.resize(fields);
    return true;
  }

  // A null is refused for every known field, as none of the branches takes that token; only Skip
  // accepts it.
  bool ReadField(Message& m, const Reflection* r, const FieldDescriptor* f) {
    const Token t = in_.Next();
    if (f->is_map()) {
      const FieldDescriptor* key = f->message_type()->map_key();
      const FieldDescriptor* value = f->message_type()->map_value();
      if (t != Token::kObjectBegin || key->type() != FieldDescriptor::TYPE_STRING) return false;
      const size_t names = names_.size();
      for (Token k = in_.Next(); k != Token::kObjectEnd; k = in_.Next()) {
        if (k != Token::kName || !NewName(names)) return false;
        // Reflection shows a map as a repeated field of entry messages, so each member adds one.
        // NewName has already refused a repeated key, so no two entries share one. Unlike a field
        // name, a key may be empty.
        Message* entry = r->AddMessage(&m, f);
        // The key has to be copied before the next token is read for the value.
        entry->GetReflection()->SetString(entry, key, std::string(in_.Text()));
        if (!ReadSingle(in_.Next(), *entry, entry->GetReflection(), value)) return false;
      }
      names_.resize(names);
      return true;
    }
    if (f->is_repeated()) {
      if (t != Token::kArrayBegin) return false;
      // The end of the text inside an array ends the loop too, because ReadSingle takes no such
      // token for any type.
      for (Token e = in_.Next(); e != Token::kArrayEnd; e = in_.Next()) {
        if (!ReadSingle(e, m, r, f)) return false;
      }
      return true;
    }
    return ReadSingle(t, m, r, f);
  }

  // One value of field `f` (an element, for a repeated one), `t` its first
  // token.
  bool ReadSingle(Token t, Message& m, const Reflection* r, const FieldDescriptor* f) {
    // A map's value field is not repeated, so its value is set on the entry rather than added.
    const bool add = f->is_repeated();
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING: {
        if (t != Token::kString) return false;
        std::string s(in_.Text());
        add ? r->AddString(&m, f, std::move(s)) : r->SetString(&m, f, std::move(s));
        return true;
      }
      case FieldDescriptor::TYPE_BOOL:
        if (t != Token::kTrue && t != Token::kFalse) return false;
        add ? r->AddBool(&m, f, t == Token::kTrue) : r->SetBool(&m, f, t == Token::kTrue);
        return true;
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SINT32:
      case FieldDescriptor::TYPE_SFIXED32: {
        int32_t n = 0;
        if (t != Token::kNumber || !ReadInt(in_.Text(), n)) return false;
        add ? r->AddInt32(&m, f, n) : r->SetInt32(&m, f, n);
        return true;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32: {
        uint32_t n = 0;
        if (t != Token::kNumber || !ReadInt(in_.Text(), n)) return false;
        add ? r->AddUInt32(&m, f, n) : r->SetUInt32(&m, f, n);
        return true;
      }
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SINT64:
      case FieldDescriptor::TYPE_SFIXED64: {
        int64_t n = 0;
        // 64-bit integers come as numbers or as strings, since protobuf's JSON form quotes them.
        // The 32-bit cases above take numbers only.
        if (!(t == Token::kNumber ? ReadInt(in_.Text(), n)
                                  : t == Token::kString && CanonicalInteger(in_.Text(), n))) {
          return false;
        }
        add ? r->AddInt64(&m, f, n) : r->SetInt64(&m, f, n);
        return true;
      }
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64: {
        uint64_t n = 0;
        if (!(t == Token::kNumber ? ReadInt(in_.Text(), n)
                                  : t == Token::kString && CanonicalInteger(in_.Text(), n))) {
          return false;
        }
        add ? r->AddUInt64(&m, f, n) : r->SetUInt64(&m, f, n);
        return true;
      }
      case FieldDescriptor::TYPE_ENUM: {
        // The lookup needs no check: the constructor enters the enum of every field of each type
        // it visits, map entry types included, before it decides whether to keep the type.
        const ByName<int>& values = reader_.enums_.find(f->enum_type())->second;
        int number = 0;
        if (t == Token::kString) {
          const int* found = Find(values, in_.Text());
          if (found == nullptr) return false;
          number = *found;
        } else {
          // A number must be one the enum declares. The table is ordered by name, so this is a
          // scan and not a binary search.
          int32_t n = 0;
          if (t != Token::kNumber || !ReadInt(in_.Text(), n) ||
              std::none_of(values.begin(), values.end(),
                           [n](const auto& value) { return value.second == n; })) {
            return false;
          }
          number = n;
        }
        add ? r->AddEnumValue(&m, f, number) : r->SetEnumValue(&m, f, number);
        return true;
      }
      case FieldDescriptor::TYPE_MESSAGE: {
        // The submessage is created before its value is checked, so "{}" still marks the field as
        // present. If the value fails, TryRead clears it with the rest.
        Message* sub = add ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        const Descriptor* type = f->message_type();
        const auto time = std::find_if(reader_.library_types_.begin(), reader_.library_types_.end(),
                                       [type](const LibraryType& l) { return l.type == type; });
        if (time == reader_.library_types_.end()) {
          return t == Token::kObjectBegin && ReadMessage(*sub);
        }
        // Only Timestamp and Duration have `seconds` set; a field of another library type, such as
        // Struct, fails the text here.
        if (time->seconds == nullptr || t != Token::kString) return false;  // the codec's forms
        int64_t seconds = 0;
        int32_t nanos = 0;
        if (!(time->timestamp ? ParseTimestamp(in_.Text(), seconds, nanos)
                              : ParseDuration(in_.Text(), seconds, nanos))) {
          return false;
        }
        sub->GetReflection()->SetInt64(sub, time->seconds, seconds);
        sub->GetReflection()->SetInt32(sub, time->nanos, nanos);
        return true;
      }
      default:  // floating point, bytes, groups
        return false;
    }
  }

  // A value no field takes, `t` its first token; its objects' members are
  // still named once each.
  bool Skip(Token t) {
    // Recursion is bounded by the depth limit given to the token reader. Tokens that begin no
    // value, such as the end of the text, reach the default and so end the loops as failures.
    switch (t) {
      case Token::kObjectBegin: {
        const size_t names = names_.size();
        for (Token k = in_.Next(); k != Token::kObjectEnd; k = in_.Next()) {
          if (k != Token::kName || !NewName(names) || !Skip(in_.Next())) return false;
        }
        names_.resize(names);
        return true;
      }
      case Token::kArrayBegin:
        for (Token e = in_.Next(); e != Token::kArrayEnd; e = in_.Next()) {
          if (!Skip(e)) return false;
        }
        return true;
      case Token::kString:
      case Token::kNumber:
      case Token::kTrue:
      case Token::kFalse:
      case Token::kNull:
        return true;
      default:
        return false;
    }
  }

  // Whether the member name just read is new to its object, whose names
  // start at names_[first]. A name with escapes is kept in a copy: the
  // reader's is gone with its next token.
  bool NewName(size_t first) {
    std::string_view name = in_.Text();
    // The search covers only the innermost open object, so an outer object may use the same name.
    // It is linear in the number of members read so far.
    if (std::find(names_.begin() + static_cast<std::ptrdiff_t>(first), names_.end(), name) !=
        names_.end()) {
      return false;
    }
    // An unescaped name stays a view into the JSON text, without a copy.
    names_.push_back(in_.Decoded() ? kept_.emplace_front(name) : name);
    return true;
  }

  const ReplyReader& reader_;
  json::PullReader in_;
  // The member names of every open object, outermost first.
  std::vector<std::string_view> names_;
  // The fields read of every open message, outermost first.
  std::vector<const FieldDescriptor*> fields_;
  // A list, because its nodes never move: the views in names_ would dangle if the strings were
  // relocated, as a growing vector would do. Copies stay until the decoder goes, even after their
  // object is closed.
  std::forward_list<std::string> kept_;
};

// Walks from the given types to all message types reachable through their fields, with a work list
// instead of recursion. `seen` lets types that refer to themselves or to each other end the walk.
ReplyReader::ReplyReader(std::initializer_list<const Descriptor*> types) {
  std::vector<const Descriptor*> pending(types.begin(), types.end());
  std::set<const Descriptor*> seen;
  while (!pending.empty()) {
    const Descriptor* d = pending.back();
    pending.pop_back();
    if (!seen.insert(d).second) continue;
    Fields fields;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Both spellings lead to the same field; when they are equal only one entry is made, or the
      // field would look ambiguous with itself.
      fields.emplace_back(f->json_name(), f);
      if (f->name() != f->json_name()) fields.emplace_back(f->name(), f);
      const Descriptor* type = f->message_type();
      // Library types are recorded once each and not walked into, so they get no field table of
      // their own.
      if (type != nullptr && !type->full_name().starts_with("google.protobuf.")) {
        pending.push_back(type);
      } else if (type != nullptr &&
                 std::none_of(library_types_.begin(), library_types_.end(),
                              [type](const LibraryType& l) { return l.type == type; })) {
        LibraryType& l = library_types_.emplace_back();
        l.type = type;
        l.timestamp = type->full_name() == kTimestamp;
        // For other library types `seconds` and `nanos` are not filled in, which is how ReadSingle
        // tells them apart.
        if (l.timestamp || type->full_name() == kDuration) {
          l.seconds = type->FindFieldByName("seconds");
          l.nanos = type->FindFieldByName("nanos");
        }
      }
      if (const EnumDescriptor* e = f->enum_type(); e != nullptr && !enums_.contains(e)) {
        ByName<int>& values = enums_[e];
        for (int v = 0; v < e->value_count(); ++v) {
          values.emplace_back(e->value(v)->name(), e->value(v)->number());
        }
        SortByName(values);
      }
    }
    SortByName(fields);
    // A type with a name two fields answer to is read by the codec's
    // rules, not guessed at.
    const bool ambiguous =
        std::adjacent_find(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
          return a.first == b.first;
        }) != fields.end();
    // Types that contain a left-out type stay in the table and can still be read as long as the
    // text has no message of it.
    if (!ambiguous) types_.emplace(d, std::move(fields));
  }
}

// False does not mean the JSON is invalid, only that this reader does not take it. The message is
// empty after each false, including for a text over kMaxText. The tables are only read here; all
// changing state is in the local decoder.
bool ReplyReader::TryRead(std::string_view json, Message& message) const {
  message.Clear();
  if (json.size() > kMaxText) return false;
  Decoder decoder(*this, json);
  if (!decoder.Read(message)) {
    message.Clear();
    return false;
  }
  return true;
}

}  // namespace runner::broker
