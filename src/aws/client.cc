/*
 * Signs and sends requests to one AWS endpoint and decides which failures to try again. The
 * constructor settles clock, credentials, region and endpoint, and keeps a failure for Send to
 * return, since it has no result of its own. Send then loops: fetch credentials, build and sign a
 * new request, exchange, classify the outcome, wait. The mutex covers just the cached transport
 * pair.
 */
#include "aws/client.h"

#include <random>

#include "aws/sigv4.h"
#include "rt/task.h"

namespace qx::aws {

Client::Client(Config config, const Service& service)
    : config_(std::move(config)), service_(&service) {
  // The clock comes before the credentials because the default chain is built on it, and the
  // region before the endpoint, which depends on it.
  if (!config_.now) config_.now = SystemClock();
  if (!config_.credentials) config_.credentials = NewDefaultCredentialChain(config_.now);
  config_.region = ResolveRegion(config_.region);
  auto endpoint = ResolveEndpoint(service, config_.region);
  if (!endpoint.ok()) {
    setup_error_ = endpoint.error();
  } else {
    endpoint_ = *endpoint;
    // The region names the signature's scope even with an endpoint override.
    setup_error_ = ValidateRegion(config_.region);
  }
}

std::shared_ptr<const xnet::Transport> Client::Transport() {
  if (config_.transport) return config_.transport;
  std::shared_ptr<const xnet::Transport> base = xnet::DefaultTransport();
  if (!base->tls || !base->tls->insecure_skip_verify) return base;
  std::lock_guard<std::mutex> l(mu_);
  // The derived copy is reused until the process-wide transport is replaced by another object,
  // which the pointer comparison detects.
  if (base != base_) {
    auto t = std::make_shared<xnet::Transport>(*base);
    t->tls->insecure_skip_verify = false;
    t->pool = nullptr;  // connections made without checks are not for us
    base_ = base;
    derived_ = std::move(t);
  }
  return derived_;
}

rt::Duration Client::Delay(int retry, bool throttled) {
  rt::Duration cap = throttled ? config_.retry.throttle_base_delay : config_.retry.base_delay;
  // The delay doubles per retry: 50, 100, 200 ms by default, or 500, 1000, 2000 ms when throttled.
  // Stopping at max_delay also keeps a large retry count from overflowing the value. With a cap of
  // 1000 ms the result lies between 500 and 1000 ms.
  for (int i = 0; i < retry && cap < config_.retry.max_delay; ++i) cap *= 2;
  cap = std::min(cap, config_.retry.max_delay);
  // Half fixed, half random: spread retries of many agents without ever
  // retrying at once.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> jitter(0, cap.count() / 2);
  return rt::Duration(cap.count() / 2 + jitter(rng));
}

rt::Result<xnet::Response> Client::Send(std::string_view method, xnet::Header header,
                                        std::string body, const ErrorParser& parse) {
  if (setup_error_) return setup_error_;
  bool refreshed = false;
  rt::Error last;
  for (int attempt = 0;; ++attempt) {
    // Fetched inside the loop so that a retry after Expire does not sign with the credentials held
    // from the attempt before. The request is rebuilt too, as Sign modifies it and takes the
    // current time.
    auto creds = config_.credentials->Get();
    if (!creds.ok()) return creds.error();
    xnet::Request req;
    req.method = std::string(method);
    req.url = endpoint_ + "/";
    req.header = header;
    req.body = body;
    auto signed_req = Sign(&req, *creds, config_.region, service_->signing_name, config_.now());
    if (!signed_req.ok()) return signed_req.error();

    xnet::Client http;
    http.transport = Transport();
    http.timeout = config_.timeout;
    xnet::Exchange ex = xnet::Do(http, req);

    bool retry = false, throttled = false;
    if (ex.error) {
      last = NewRequestError(ex.error);
      retry = true;
    } else if (ex.response->status_code / 100 == 2 && !ex.response->body_error) {
      return std::move(*ex.response);
    } else if (ex.response->body_error) {
      last = NewRequestError(ex.response->body_error);
      retry = true;
    } else {
      APIError e = parse(*ex.response);
      e.status_code = ex.response->status_code;
      throttled = IsThrottleCode(e.code);
      retry = throttled || e.status_code >= 500 || e.status_code == 429;
      // The flag allows one renewal per Send; a second expiry is final unless its status or code
      // permits a retry. The renewal uses up an ordinary retry, so with max_retries 0 it is not
      // followed by another attempt.
      if (IsExpiredCredentialsCode(e.code) && !refreshed) {
        config_.credentials->Expire();
        refreshed = true;
        retry = true;
      }
      last = NewAPIError(std::move(e));
    }
    // Attempts count from 0, so max_retries 3 allows four exchanges with three waits between them.
    if (!retry || attempt >= config_.retry.max_retries) return last;
    rt::Duration d = Delay(attempt, throttled);
    if (config_.retry.sleep) {
      config_.retry.sleep(d);
    } else {
      rt::Sleep(d);
    }
  }
}

}  // namespace qx::aws
