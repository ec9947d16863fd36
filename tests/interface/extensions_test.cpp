// The extensions screen end to end in headless Chromium against the program with --headless:
// API integrations tested against Debian's httpbin, webhooks delivered to the project's
// receiver (which checks each signature), plugins and automation rules through their forms.

#include <gtest/gtest.h>

#include <string>

#include "integration/extension_peers.hpp"
#include "interface/interface_fixture.hpp"

namespace quorvanta {
namespace {

using namespace interface_tests;

constexpr const char* kWebhookSecret = "qv-webhook-secret-5e1f";

TEST(InterfaceInChromium, ExtensionsWithHttpbinAndAWebhookReceiver) {
  if (!have_browser()) GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps installs it)";
  if (!interface_has_screens()) GTEST_SKIP() << "the built interface has no screens yet";
  peers::Httpbin httpbin;
  peers::WebhookReceiver receiver(kWebhookSecret);

  peers::TempDir home;
  Program program(home, peers::free_loopback_port());
  auto env = base_env(program, home);
  env["QV_HTTPBIN_PORT"] = std::to_string(httpbin.port());
  env["QV_WEBHOOK_PORT"] = std::to_string(receiver.port());
  env["QV_WEBHOOK_SECRET"] = kWebhookSecret;
  // Nothing listens there: a test that cannot connect.
  env["QV_CLOSED_PORT"] = std::to_string(peers::free_loopback_port());
  EXPECT_TRUE(script_passes("extensions.e2e.mjs", env, program));
}

}  // namespace
}  // namespace quorvanta
