/*
 * Checks how secrets are hidden when an API integration is listed and how they return when the
 * listed form is sent back. The first test covers the helpers alone: which header names count as
 * secret, how userinfo and query or fragment values in an address are masked, and when two
 * addresses share an origin. The second takes one integration through list_form, a JSON round trip
 * and restore_masked_secrets, then changes the endpoint or the id to show that the masks then stay
 * in place.
 */
#include <gtest/gtest.h>

#include <limits>

#include "services/extensions/api_integrations.hpp"
#include "services/extensions/extension_secrets.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;

TEST(ExtensionSecrets, HeadersAndAddressesThatCarrySecrets) {
  // The lower-case proxy-authorization must match just as the capitalised names around it do.
  for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "X-Api-Key",
                           "X-Auth-Token", "X-Webhook-Signature", "Client-Secret", "X-Password"})
    EXPECT_TRUE(is_secret_header(name)) << name;
  for (const char* name : {"X-Trace", "Content-Type", "Accept", "User-Agent"})
    EXPECT_FALSE(is_secret_header(name)) << name;

  // Only the @ that ends the userinfo counts. Those in the path a@b and the query c=@ must
  // survive, so the mask cannot simply run to the last @ in the text.
  EXPECT_EQ(mask_userinfo("https://u:p@host:8443/a@b?c=@"), "https://***@host:8443/a@b?c=@");
  EXPECT_EQ(mask_userinfo("http://host/path?x=1"), "http://host/path?x=1");
  EXPECT_EQ(mask_userinfo("not a url"), "not a url");
  EXPECT_EQ(mask_userinfo("http://us er:p w@host"), "http://***@host");

  struct Address {
    const char* url;
    const char* full;
    const char* origin_only;
  };
  for (const auto& a : std::vector<Address>{
           {"https://api.example/v1/push?token=t0k&x=1&key=k3y&sig=s1g&access_token=a&empty=",
            "https://api.example/v1/push?token=********&x=1&key=********&sig=********"
            "&access_token=********&empty=",
            "https://api.example/********"},
           {"https://u:p@chat.example/hooks/T000/B111/XXXXSECRET",
            "https://***@chat.example/hooks/T000/B111/XXXXSECRET",
            "https://***@chat.example/********"},
           {"http://host:8/cb#access_token=abc&state=1",
            "http://host:8/cb#access_token=********&state=1", "http://host:8/********"},
           {"http://host:8", "http://host:8", "http://host:8"},
           {"http://host:8/", "http://host:8/", "http://host:8/"},
           {"http://host/?Signature=abc&X-Amz-Credential=c&code=42&page=2",
            "http://host/?Signature=********&X-Amz-Credential=********&code=********&page=2",
            "http://host/********"},
           {"not a url?token=x", "not a url?token=x", "not a url?token=x"},
       }) {
    // The full form masks single values and keeps an empty one empty, while OriginOnly replaces
    // what follows the host and port. An address with no path, or with just a slash, has nothing
    // to hide and stays whole in both.
    EXPECT_EQ(mask_address(a.url), a.full) << a.url;
    EXPECT_EQ(mask_address(a.url, AddressShown::OriginOnly), a.origin_only) << a.url;
  }

  EXPECT_TRUE(same_origin("http://Host:80/a", "http://host:80/b?x"));
  EXPECT_TRUE(same_origin("http://u:p@host/a", "http://host/b"));
  EXPECT_FALSE(same_origin("http://host/a", "https://host/a"));
  EXPECT_FALSE(same_origin("http://host:1/a", "http://host:2/a"));
  // Without a scheme there is no origin to compare, so even identical texts do not share one.
  EXPECT_FALSE(same_origin("host/a", "host/a"));
}

models::APIIntegration integration() {
  models::APIIntegration i;
  i.id = "i1";
  i.name = "Push";
  i.endpoint = "http://me:pw@127.0.0.1:8/write";
  // The empty value must stay empty in the listing, not turn into a mask that would claim a secret
  // is stored.
  i.authentication = {"basic", {{"username", "me"}, {"password", "pw"}, {"unused", ""}}};
  i.headers = {{"X-Api-Key", "k3y"}, {"X-Trace", "1"}};
  i.enabled = true;
  return i;
}

TEST(ExtensionSecrets, ApiIntegrationListingAndRestore) {
  const auto stored = integration();
  EXPECT_EQ(
      json::write(list_form(stored)),
      R"({"id":"i1","name":"Push","integration_type":"","endpoint":"http://***@127.0.0.1:8/write",)"
      R"("authentication":{"auth_type":"basic","credentials":{"password":"********",)"
      R"("unused":"","username":"********"}},"headers":{"X-Api-Key":"********","X-Trace":"1"},)"
      R"("enabled":true,"has_credentials":true})");

  // Sent back as listed: every secret comes back; a changed value stays as sent.
  auto sent = json::from_value<models::APIIntegration>(json::to_value(list_form(stored)));
  sent.headers["X-Trace"] = "2";
  restore_masked_secrets(sent, stored);
  auto expected = stored;
  expected.headers["X-Trace"] = "2";
  // Comparing the written JSON covers the endpoint too, where me:pw has to come back in place of
  // the mask.
  EXPECT_EQ(json::write(sent), json::write(expected));

  auto elsewhere = json::from_value<models::APIIntegration>(json::to_value(list_form(stored)));
  // The port changes from 8 to 9, so the origin differs and the stored password and key must not
  // follow to the new address.
  elsewhere.endpoint = "http://127.0.0.1:9/write";
  restore_masked_secrets(elsewhere, stored);
  EXPECT_EQ(elsewhere.authentication.credentials.at("password"), kMaskedSecret);
  EXPECT_EQ(elsewhere.headers.at("X-Api-Key"), kMaskedSecret);

  auto other_id = json::from_value<models::APIIntegration>(json::to_value(list_form(stored)));
  other_id.id = "i2";
  restore_masked_secrets(other_id, stored);
  EXPECT_EQ(other_id.authentication.credentials.at("password"), kMaskedSecret);

  // A token in the query is masked in the list and comes back on the round trip.
  auto with_query = stored;
  with_query.endpoint = "http://127.0.0.1:8/write?db=x&api_key=qk3y";
  const auto listed = list_form(with_query);
  EXPECT_EQ(listed.endpoint, "http://127.0.0.1:8/write?db=x&api_key=********");
  auto back = json::from_value<models::APIIntegration>(json::to_value(listed));
  restore_masked_secrets(back, with_query);
  EXPECT_EQ(back.endpoint, with_query.endpoint);

  models::APIIntegration none;
  // A credential that is present but empty does not count as having credentials.
  none.authentication.credentials = {{"token", ""}};
  EXPECT_FALSE(list_form(none).has_credentials);
}

}  // namespace
}  // namespace quorvanta::services
