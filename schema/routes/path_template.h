// From the path template of an HTTP binding to the compiler's input.
//
// The template is split after its leading "/" at each "/": a literal word
// gives (2, its pool index); a variable {f} gives (1, 0), (4, 1), (5, index of
// f), where f may be a dotted field path ("resource.parent_id"); "*" takes one
// segment and "**" all remaining ones without binding them. The pool holds
// each distinct text once, in the order of its first appearance, so a word
// that is also a variable name is one entry. A colon after the last segment
// starts the custom verb.
#pragma once

#include <string_view>

#include "core/error.h"
#include "schema/routes/pattern.h"

namespace schema::routes {

// The compiler input of `path_template` ("/v1/resources/{id}/list"), or an
// error for a template outside the forms above: no leading "/", an empty
// segment or verb, a malformed variable, or a "{" or "}" inside a word.
core::Result<PatternInput> ParseTemplate(std::string_view path_template);

}  // namespace schema::routes
