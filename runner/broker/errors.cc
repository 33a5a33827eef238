/*
 * Makes the job-service client's errors and sorts HTTP errors by whether a caller may retry. Each
 * fixed error is a function-local static returned by reference, so repeated calls yield the same
 * object to compare with. The free predicates look up the HTTP detail through AsHttpError and
 * answer false for an error without one.
 */
#include "runner/broker/errors.h"

#include <memory>

namespace runner::broker {

const core::Error& ErrRunnerDoesNotExist() {
  static const core::Error e = core::Error::New("runner does not exist");
  return e;
}

const core::Error& ErrServerRejected() {
  static const core::Error e = core::Error::New("server rejected request");
  return e;
}

const core::Error& ErrEmptyResponse() {
  static const core::Error e = core::Error::New("empty response body");
  return e;
}

const core::Error& ErrAuthNotConfigured() {
  static const core::Error e =
      core::Error::New("authentication not configured, call SetAuthInfo() first");
  return e;
}

bool HttpErrorDetail::IsRunnerDoesNotExist() const {
  // The text match is case-sensitive. A 404 with another body fails here but still counts as
  // non-retryable below.
  return status_code == 404 && body.find("runner does not exist") != std::string::npos;
}

bool HttpErrorDetail::IsNonRetryableClientError() const {
  // 408 and 429 say "try again later" (a proxy's time-out or rate limit):
  // stopping on them would end every runner behind that proxy.
  return status_code >= 400 && status_code <= 499 && status_code != 401 && status_code != 408 &&
         status_code != 429;
}

core::Error HttpError(int status, std::string body) {
  // Built before `body` is moved from. Status 503 with body "busy" gives "HTTP 503: busy".
  std::string message = "HTTP " + std::to_string(status) + ": " + body;
  return core::Error::WithDetail(std::move(message),
                                 std::make_shared<HttpErrorDetail>(status, std::move(body)));
}

const HttpErrorDetail* AsHttpError(const core::Error& err) { return err.As<HttpErrorDetail>(); }

bool IsRunnerDoesNotExist(const core::Error& err) {
  const HttpErrorDetail* h = AsHttpError(err);
  return h != nullptr && h->IsRunnerDoesNotExist();
}

bool IsNonRetryableClientError(const core::Error& err) {
  const HttpErrorDetail* h = AsHttpError(err);
  return h != nullptr && h->IsNonRetryableClientError();
}

}  // namespace runner::broker
