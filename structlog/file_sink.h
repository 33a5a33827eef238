// File sinks: records appended to "<name>.log" in a directory, the file
// reopened at every SIGHUP so that a log rotator can move it away.
//
// The directory and its missing parents are made with mode 0755, the file
// opened write-only for appending and made with mode 0644. The SIGHUP
// handling (hup.h) starts with the first file sink. At a SIGHUP each file
// sink writes "Received HUP on <dir>/<name>" to standard error and, while
// it is open, opens its path again: new records go to the new file, and a
// failed reopen keeps the old one. A closed file sink drops its events and
// is never reopened. A record that fails partway (a full disk) is taken
// back whole, so it cannot run into the next one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "structlog/sink.h"

namespace structlog {

// `name` with ".log" appended unless it already ends so.
std::string LogFilename(std::string_view name);

// Opens the log file of `name` in `dir` as above. A failure is reported on
// standard error and returned.
core::Result<std::shared_ptr<WriteCloser>> OpenFileForSink(std::string_view name,
                                                           std::string_view dir);

// A sink named `name` (as given, without ".log") on its log file in `dir`
// (cleaned as a slash-separated path), reopened at every SIGHUP. Nothing is
// made or started when the file cannot be opened.
core::Result<std::shared_ptr<SinkImpl>> OpenFileSink(std::string name, std::string_view dir,
                                                     api::log::Format format);

// One sink's part of a SIGHUP, with the way it opens its file again.
using FileOpener = std::function<core::Result<std::shared_ptr<WriteCloser>>()>;
void ReopenAfterHup(SinkImpl& sink, std::string_view dir, std::string_view name,
                    const FileOpener& open);

}  // namespace structlog
