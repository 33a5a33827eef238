// The JSON of a job's small reports (a step's start and completion, a log
// chunk's confirmation), written from the message's fields directly: the
// codec's way through the library's transcoder costs more than the rest of
// a step's report. The text is byte for byte what schema::jsoncodec writes;
// a message it cannot promise that for is left to the codec.
#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>

namespace runner::broker {

// The JSON of a message of singular, implicitly present fields of text,
// integer, boolean and enum types whose texts are of plain characters;
// nothing for any other (the codec writes it).
std::optional<std::string> FlatReportJson(const google::protobuf::Message& message);

}  // namespace runner::broker
