#pragma once
// The tunnel service's management API, as pelora-server uses it: register
// (or re-register) the server's permanent subdomain with an agent token and
// get the subdomain's tunnel token back.
//
// Calls block the calling thread (the server's tunnel start-up thread) for
// at most the context's deadline, and end early when its stop token is
// requested. A Client is not shared between threads.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/json/value.hpp>

#include "internal/base/error.h"

namespace pelora::kaviomgr {

struct Subdomain {
  std::string ID;
  std::string Subdomain;
  std::string DomainBase;
  std::string Token;
  std::string Status;
  bool Online = false;
  std::string DomainURL;
};

// An answer of status 400 or above.
struct APIError {
  int Status = 0;
  std::string Path;
  std::string Message;
  std::string Text() const;  // "kavio API <path> -> <status>: <message>"
};

// A failed call: its text, and the API's answer when there was one.
struct Failure {
  base::Error error;
  std::optional<APIError> api;
  int status() const { return api ? api->Status : 0; }
};
template <class T>
using Result = std::expected<T, Failure>;

struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
};

// Replies are read up to this size; a longer one is a failure.
inline constexpr size_t kMaxReply = 1 << 20;
// How much of an undecodable reply a message quotes.
inline constexpr size_t kQuotedReply = 200;
// Every request's overall limit.
inline constexpr std::chrono::seconds kRequestLimit{30};

class Client {
 public:
  // base: the API's base address (http or https, no trailing slash needed).
  Client(std::string base, std::string agentToken)
      : base_(std::move(base)), agentToken_(std::move(agentToken)) {}

  // POST /kavio-api/subdomain/register; an empty domainBase means the
  // service's default (the endpoints' domain base).
  Result<Subdomain> Register(const Context& ctx, const std::string& name,
                             const std::string& domainBase);

  // The one request routine: sends `body` (when given) as JSON and decodes
  // a non-empty answer into *result (when given).
  std::expected<void, Failure> Do(const Context& ctx, const std::string& method,
                                  const std::string& path, const boost::json::value* body,
                                  boost::json::value* result);

 private:
  std::string base_;
  std::string agentToken_;
};

// A reply body as an error message may quote it: token values masked, at
// most kQuotedReply bytes.
std::string ReplyExcerpt(std::string_view body);

}  // namespace pelora::kaviomgr
