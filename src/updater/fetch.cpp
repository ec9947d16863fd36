#include "updater/fetch.hpp"

#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "updater/config.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::updater::fetch");

namespace quorvanta::updater {
namespace {

constexpr unsigned kMostRedirects = 10;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string redirect_target(const std::string& base, const std::string& location) {
  auto from = boost::urls::parse_absolute_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!from || !ref) return {};
  boost::urls::url out;
  if (!boost::urls::resolve(*from, *ref, out)) return {};
  out.remove_fragment();
  return std::string(out.buffer());
}

utils::HttpResponse send_checked(const utils::HttpClient& client, utils::HttpRequest request,
                                 const std::string& refusal) {
  request.follow_redirects = false;
  request.max_redirects.reset();
  // A redirect's own body is dropped; only the final answer reaches the caller's sinks.
  if (request.on_body) {
    auto redirecting = std::make_shared<bool>(false);
    request.on_head = [redirecting,
                       head = std::move(request.on_head)](const utils::HttpResponse& answer) {
      *redirecting = is_redirect(answer.status);
      return *redirecting || !head || head(answer);
    };
    request.on_body = [redirecting, body = std::move(request.on_body)](std::string_view piece) {
      return *redirecting || body(piece);
    };
  }
  for (unsigned hop = 0;; ++hop) {
    utils::HttpResponse response = client.send(request);
    if (!is_redirect(response.status)) return response;
    const auto location = response.header("Location");
    if (!location) return response;
    if (hop == kMostRedirects)
      throw utils::HttpError(utils::HttpError::Kind::Other,
                             fmt::format("too many redirects (more than {})", kMostRedirects));
    std::string next = redirect_target(request.url, std::string(*location));
    if (next.empty() || !is_allowed_address(next)) {
      QLOG_WARN("拒绝跟随重定向: {}", refusal);
      throw RedirectRefused(refusal);
    }
    if (response.status == 303 && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
    }
    request.url = std::move(next);
  }
}

}  // namespace quorvanta::updater
