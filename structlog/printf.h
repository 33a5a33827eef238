// The printf-style formatter of the formatting operations, in the form the
// rest of the system writes its messages:
//
//   %v   a value in its plain form: numbers in decimal (floating point in
//        the shortest form that reads back, with an exponent from 1e+06 and
//        below 1e-04), true/false, texts as they are, an error's message, a
//        duration as "1m30s", a message's single-line text form, <nil>
//   %+v  the same
//   %s   a text, an error's message, a duration's or a message's text
//   %d   an integer (a duration: its nanoseconds) in decimal
//   %x   an integer in lower-case hexadecimal ("-ff"); a text as the hex of
//        its bytes
//   %q   a text in double quotes with escapes
//   %w   an error's message
//   %%   a percent sign
//
// A width ("%8d", "%-8s", "%*s" and "%-*s" with the width taken from an
// integer argument) pads with blanks, on the left unless "-" is given; "0"
// pads numbers with zeros after the sign and "+" always shows a number's
// sign. A verb that does not fit its argument shows as "%!d(string=hi)", a
// missing argument as "%!d(MISSING)", surplus arguments as
// "%!(EXTRA int=1, string=a)".
#pragma once

#include <string>
#include <string_view>

#include "structlog/args.h"

namespace structlog {

std::string Sprintf(std::string_view format, const Args& args);

// The plain text form of one argument, as %v writes it.
std::string PlainText(const Arg& arg);

}  // namespace structlog
