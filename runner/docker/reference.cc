/*
 * Parses the text of an image reference into registry, path, tag and digest, filling in the
 * default registry and the "library/" prefix where they are left out, and writes references back
 * in full or short form. ParseNormalizedNamed first splits off the registry, then the digest, then
 * the tag, and checks the parts with the small validators above it. Those work on one part each
 * and rely on the parser having cut the text correctly.
 */
#include "runner/docker/reference.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace runner::docker {

namespace {

// Another host name for the default registry. The parser replaces it, so both spellings give equal
// references.
constexpr std::string_view kLegacyDefaultRegistry = "index.docker.io";
constexpr std::string_view kOfficialRepository = "library";
// Applies to registry, slash and path together; tag and digest do not count.
constexpr size_t kNameTotalLengthMax = 255;

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The character functions of the C library are undefined for negative values, which a plain char
// can hold for bytes above 127; hence the cast.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsWord(char c) { return IsAlnum(c) || c == '_'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

core::Error InvalidFormat() { return core::Error::New("invalid reference format"); }

// A letter or digit, optionally with hyphens inside: "a", "my-host".
bool ValidDomainComponent(std::string_view c) {
  if (c.empty() || !IsAlnum(c.front()) || !IsAlnum(c.back())) return false;
  return std::all_of(c.begin(), c.end(), [](char x) { return IsAlnum(x) || x == '-'; });
}

// host[.host...][:port]
bool ValidDomain(std::string_view d) {
  // Splits at the first colon: "localhost:5000" has the port "5000". With a second colon, as in
  // "a:1:2", the port is "1:2" and fails the digit test.
  size_t colon = d.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = d.substr(colon + 1);
    if (port.empty() ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    d = d.substr(0, colon);
  }
  return std::ranges::all_of(core::SplitView(d, '.'), ValidDomainComponent);
}

// Lower-case letters and digits, separated by one ".", one "_", "__" or any
// run of "-": "my_app", "a.b", "x--y".
bool ValidPathComponent(std::string_view c) {
  size_t i = 0;
  auto alnum_run = [&] {
    size_t begin = i;
    while (i < c.size() && IsLowerAlnum(c[i])) ++i;
    return i > begin;
  };
  if (!alnum_run()) return false;
  // Each turn takes one separator and then requires a letter or digit, so "a-" and "a..b" fail. In
  // "a___b" two underscores are taken as one separator and the third is refused.
  while (i < c.size()) {
    if (c[i] == '.') {
      ++i;
    } else if (c[i] == '_') {
      i += (i + 1 < c.size() && c[i + 1] == '_') ? 2 : 1;
    } else if (c[i] == '-') {
      while (i < c.size() && c[i] == '-') ++i;
    } else {
      return false;
    }
    if (!alnum_run()) return false;
  }
  return true;
}

bool ValidPath(std::string_view p) {
  return std::ranges::all_of(core::SplitView(p, '/'), ValidPathComponent);
}

bool ValidTag(std::string_view t) {
  // The first character cannot be "." or "-", though both are allowed later on.
  if (t.empty() || t.size() > 128 || !IsWord(t.front())) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return IsWord(c) || c == '.' || c == '-'; });
}

// Algorithm components start with a letter and are joined by one of "+._-".
bool ValidDigestAlgorithm(std::string_view a) {
  size_t i = 0;
  while (true) {
    // Reached again after each separator, so "a+" fails here for lack of a next component. In
    // "sha256" the first character passes here and the loop below takes the rest.
    if (i >= a.size() || !std::isalpha(static_cast<unsigned char>(a[i]))) return false;
    while (i < a.size() && IsAlnum(a[i])) ++i;
    if (i == a.size()) return true;
    if (a[i] != '+' && a[i] != '.' && a[i] != '_' && a[i] != '-') return false;
    ++i;
  }
}

// The grammar: algorithm ":" at least 32 hex digits.
bool DigestGrammar(std::string_view d) {
  size_t colon = d.find(':');
  if (colon == std::string_view::npos || !ValidDigestAlgorithm(d.substr(0, colon))) return false;
  std::string_view hex = d.substr(colon + 1);
  // Capital hex digits pass here; ValidateDigest refuses them later with a more specific message.
  return hex.size() >= 32 && std::all_of(hex.begin(), hex.end(), IsHex);
}

// A grammatical digest must also name a known algorithm with its length.
core::Status ValidateDigest(std::string_view d) {
  // Expects text that DigestGrammar has accepted, so a colon is present.
  size_t colon = d.find(':');
  std::string_view algorithm = d.substr(0, colon);
  std::string_view hex = d.substr(colon + 1);
  size_t want = 0;
  if (algorithm == "sha256") {
    // One hex digit stands for 4 bits: 256 / 4 = 64, and likewise 96 and 128 below.
    want = 64;
  } else if (algorithm == "sha384") {
    want = 96;
  } else if (algorithm == "sha512") {
    want = 128;
  } else {
    return core::Fail("unsupported digest algorithm");
  }
  if (hex.size() != want) return core::Fail("invalid checksum digest length");
  if (!std::all_of(hex.begin(), hex.end(), IsLowerHex)) {
    return core::Fail("invalid checksum digest format");
  }
  return core::Ok();
}

}  // namespace

std::string ImageReference::Name() const { return domain + "/" + path; }

std::string ImageReference::ToString() const {
  std::string s = Name();
  if (!tag.empty()) s += ":" + tag;
  if (!digest.empty()) s += "@" + digest;
  return s;
}

std::string ImageReference::FamiliarName() const {
  if (domain != kDefaultRegistry) return Name();
  std::string_view p = path;
  std::string prefix = std::string(kOfficialRepository) + "/";
  // "library/ubuntu" shortens to "ubuntu". "library/a/b" keeps its prefix, because "a/b" would
  // parse back as a different repository.
  if (p.starts_with(prefix) && p.find('/', prefix.size()) == std::string_view::npos) {
    p.remove_prefix(prefix.size());
  }
  return std::string(p);
}

std::string ImageReference::TagOrDigest() const {
  // The digest wins when both are set, as it fixes the exact content while a tag can move.
  if (!digest.empty()) return digest;
  if (!tag.empty()) return tag;
  return "latest";
}

core::Result<ImageReference> ParseNormalizedNamed(std::string_view text) {
  // A full image ID has this form, so such a name could not be told apart from an ID.
  if (text.size() == 64 && std::all_of(text.begin(), text.end(), IsLowerHex)) {
    return core::Fail(std::string("invalid repository name (") + std::string(text) +
                      "), cannot specify 64-byte hexadecimal strings");
  }

  // The first component names a registry only when it looks like a host:
  // it has a dot or a port, is "localhost", or has capitals (which a
  // repository name never has).
  ImageReference ref;
  std::string_view remainder = text;
  size_t slash = text.find('/');
  std::string_view first = text.substr(0, slash);
  // "ubuntu" and "team/app" go to the default registry, while "localhost/app" and "reg:5000/app"
  // name their own.
  if (slash == std::string_view::npos ||
      (first.find_first_of(".:") == std::string_view::npos && first != "localhost" &&
       core::AsciiStrToLower(first) == first)) {
    ref.domain = kDefaultRegistry;
  } else {
    ref.domain = first;
    remainder = text.substr(slash + 1);
  }
  if (ref.domain == kLegacyDefaultRegistry) ref.domain = kDefaultRegistry;

  // Used only for the capitals check and its message. Cutting at the colon leaves the tag out, so
  // "app:RC1" is accepted.
  std::string remote_name(remainder.substr(0, remainder.find(':')));
  if (ref.domain == kDefaultRegistry && remainder.find('/') == std::string_view::npos) {
    remote_name = std::string(kOfficialRepository) + "/" + remote_name;
  }
  if (core::AsciiStrToLower(remote_name) != remote_name) {
    return core::Fail(std::string("invalid reference format: repository name (") + remote_name +
                      ") must be lowercase");
  }

  std::string_view name = remainder;
  bool has_digest = false;
  // The digest has to come off before the tag is sought, since its own colon would otherwise be
  // taken for the one before a tag.
  if (size_t at = name.find('@'); at != std::string_view::npos) {
    has_digest = true;
    ref.digest = name.substr(at + 1);
    name = name.substr(0, at);
  }
  size_t last_slash = name.rfind('/');
  size_t colon = name.rfind(':');
  // A colon counts as a tag separator only after the last slash. In "a.io/x:1/y" it stays in the
  // path, which ValidPath then refuses.
  if (colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || colon > last_slash)) {
    ref.tag = name.substr(colon + 1);
    if (!ValidTag(ref.tag)) return core::Fail(InvalidFormat());
    name = name.substr(0, colon);
  }
  ref.path = name;
  if (ref.domain == kDefaultRegistry && ref.path.find('/') == std::string::npos) {
    ref.path = std::string(kOfficialRepository) + "/" + ref.path;
  }
  if (!ValidDomain(ref.domain) || !ValidPath(ref.path)) return core::Fail(InvalidFormat());
  // The flag is needed besides the digest text: "app@" has an empty digest and must fail, not pass
  // as a reference without one.
  if (has_digest) {
    if (!DigestGrammar(ref.digest)) return core::Fail(InvalidFormat());
    if (auto s = ValidateDigest(ref.digest); !s) return core::Fail(s.error());
  }
  if (ref.Name().size() > kNameTotalLengthMax) {
    return core::Fail(std::string("repository name must not be more than ") +
                      std::to_string(kNameTotalLengthMax) + " characters");
  }
  return ref;
}

}  // namespace runner::docker
