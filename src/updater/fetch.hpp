#pragma once
// The updater's requests: every redirect is followed only after its target has passed the
// address rule (https, or http on a loopback address), hop by hop.

#include <stdexcept>
#include <string>

#include "utils/http_client.hpp"

namespace quorvanta::updater {

// A redirect whose target the address rule refuses; what() is the updater's text for it.
class RedirectRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The absolute target of a Location header given on an answer to `base`; empty when it does
// not parse.
std::string redirect_target(const std::string& base, const std::string& location);

// Sends the request following at most 10 redirects itself. on_body and on_head only ever see
// the final answer. A refused target throws RedirectRefused with
// `refusal`; more redirects than that throw utils::HttpError.
utils::HttpResponse send_checked(const utils::HttpClient& client, utils::HttpRequest request,
                                 const std::string& refusal);

}  // namespace quorvanta::updater
