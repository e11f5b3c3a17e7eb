// The stand-in panel over HTTPS with a CA made for the test, and a panel client that trusts
// only that CA in addition to the system's. Shared by the account-service tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/client.h"
#include "panel_double.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace zantrivola::testing {

// A sandboxed test with a running HTTPS panel double built from `Scenario()`.
class HttpsPanelTest : public SandboxTest {
 protected:
  virtual std::string Scenario() const = 0;

  void SetUp() override {
    SandboxTest::SetUp();
    pki_ = MakeTestPKI(root(), "panel");
    auto panel = paneldouble::PanelDouble::New(Scenario());
    ASSERT_TRUE(panel.ok()) << panel.error().text();
    panel_ = std::move(*panel);
    paneldouble::ListenOptions listen;
    listen.cert_file = pki_.server_cert.string();
    listen.key_file = pki_.server_key.string();
    auto st = panel_->Start(listen);
    ASSERT_TRUE(st.ok()) << st.error().text();
    client_ = NewClient();
  }

  void TearDown() override {
    if (panel_) panel_->Stop();
  }

  // A fresh client for the panel (no token).
  std::shared_ptr<api::Client> NewClient() const {
    api::ClientOptions options;
    options.extra_ca_file = pki_.ca_cert.string();
    options.timeout = std::chrono::seconds(5);
    return api::NewClient(panel_->base_url(), options);
  }

  // The requests the panel saw on `path`, in order.
  std::vector<paneldouble::RecordedRequest> RequestsTo(const std::string& path) const {
    std::vector<paneldouble::RecordedRequest> out;
    for (auto& r : panel_->Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  TestPKI pki_;
  std::unique_ptr<paneldouble::PanelDouble> panel_;
  std::shared_ptr<api::Client> client_;
};

}  // namespace zantrivola::testing
