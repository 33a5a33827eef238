// Protobuf messages among the arguments of a formatting operation are
// logged from sanitized copies, never from the caller's message.
#pragma once

#include "structlog/args.h"

namespace structlog {

// A message argument becomes the single-line text form of a sanitized deep
// copy when its type has secrets to mask, and a plain deep copy otherwise;
// every other argument (null included) comes back unchanged.
Arg Sanitize(const Arg& value);

// Replaces each argument of `args`, in place, by Sanitize of it.
void SanitizeArgs(Args& args);

}  // namespace structlog
