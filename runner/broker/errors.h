// The job-service client's errors: the sentinels callers compare by identity,
// and the HTTP error that carries a refused call's status and body.
#pragma once

#include <string>

#include "core/error.h"

namespace runner::broker {

// "runner does not exist": the service no longer knows this runner.
const core::Error& ErrRunnerDoesNotExist();
// "server rejected request": the service refused a poll for good.
const core::Error& ErrServerRejected();
// "empty response body": a reply was expected and none came.
const core::Error& ErrEmptyResponse();

// "authentication not configured, call SetAuthInfo() first": no runner id
// or no private key.
const core::Error& ErrAuthNotConfigured();

// A reply with a status other than 200 or 204; message "HTTP %d: %s".
struct HttpErrorDetail : core::ErrorDetail {
  HttpErrorDetail(int status, std::string text) : status_code(status), body(std::move(text)) {}

  // 404 whose body names the unknown runner.
  bool IsRunnerDoesNotExist() const;
  // 400 to 499 except 401 (an expired or rejected token is worth retrying),
  // 408 and 429 (try again later).
  bool IsNonRetryableClientError() const;

  int status_code;
  std::string body;
};

core::Error HttpError(int status, std::string body);

// The HTTP error inside `err`, or null.
const HttpErrorDetail* AsHttpError(const core::Error& err);
bool IsRunnerDoesNotExist(const core::Error& err);
bool IsNonRetryableClientError(const core::Error& err);

}  // namespace runner::broker
