// Image references in the engine's grammar: name[:tag][@digest].
//
// References are always read in their normalised form: a name without a
// registry host belongs to docker.io, and a docker.io name of one component
// lives in its "library" repository ("ubuntu" is docker.io/library/ubuntu).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace runner::docker {

inline constexpr std::string_view kDefaultRegistry = "docker.io";

struct ImageReference {
  std::string domain;  // registry host, with its port when given
  std::string path;    // repository path below the host
  std::string tag;     // empty when none was given
  std::string digest;  // "algorithm:hex", empty when none was given

  // "docker.io/library/ubuntu"
  std::string Name() const;
  // The normalised reference, tag and digest included.
  std::string ToString() const;
  // The short name people write: "ubuntu", "team/app", "ghcr.io/team/app".
  std::string FamiliarName() const;
  // What the engine's pull asks for: the digest, else the tag, else "latest".
  std::string TagOrDigest() const;
};

// Parses and normalises a reference; the errors read like the engine's own
// ("invalid reference format", "... must be lowercase").
core::Result<ImageReference> ParseNormalizedNamed(std::string_view text);

}  // namespace runner::docker
