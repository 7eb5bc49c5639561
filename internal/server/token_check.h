#pragma once
// The access token's one rule, for every route and both viewer session
// kinds. serveConn judges each request's query and header before its body
// is read; the sessions add the token of a viewer's hello to that verdict.
// A TokenCheck is a small value: copied freely, used on one thread at a
// time. It holds a view of the configured token, which the server's
// configuration owns and which outlives every request.
//
// A token may come in three places: the query parameter "token" (every value
// of it), the header X-Pelora-Token (every field of it) and a viewer's hello.
// A request is let in when some place carries the right token and no place
// carries another: a wrong token anywhere refuses the request even when
// another place holds the right one, so that no two parts of the server can
// disagree about which place counts. An empty value carries nothing (a page
// opened without a token sends "?token=" and an empty hello token). With no
// token configured, every request passes and nothing is compared.
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace pelora::server {

class TokenCheck {
 public:
  explicit TokenCheck(std::string_view want) : want_(want) {}

  // Notes one place's value ("" carries nothing). Compared in constant time.
  void See(std::string_view carried);
  // Notes every "token" value of a raw query (the text after '?') and every
  // X-Pelora-Token field of the request's header.
  void SeeRequest(const boost::beast::http::fields& header, std::string_view query);

  // Some place carries a token other than the configured one.
  bool Wrong() const { return wrong_; }
  // Let in: no token configured, or the right one seen and no other.
  bool Passes() const { return want_.empty() || (right_ && !wrong_); }
  // Whether a hello carrying `hello` passes along with what this check saw.
  bool PassesWith(std::string_view hello) const {
    TokenCheck c = *this;
    c.See(hello);
    return c.Passes();
  }

 private:
  std::string_view want_;
  bool right_ = false;
  bool wrong_ = false;
};

}  // namespace pelora::server
