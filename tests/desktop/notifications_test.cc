// Notifications as a notification service receives them, over a private session bus.
#include <gtest/gtest.h>

#include <glib.h>

#include <iterator>
#include <string>

#include "desktop/headless.h"
#include "desktop/notification_server.h"
#include "desktop/notifications.h"
#include "redact/redact.h"
#include "support/sandbox.h"

namespace zantrivola::desktop {
namespace {

class NotificationsTest : public testing::SandboxTest {};

// An error text may be long Chinese (cut for display) or carry tags from a panel page: the
// body must arrive whole, valid UTF-8, and with its markup shown as text.
TEST_F(NotificationsTest, BodiesArriveAsValidEscapedText) {
  testing::SessionBus bus;
  testing::TestNotificationServer server(bus.address());
  std::string longText = "a";
  while (longText.size() < 1300) longText += "连接失败";
  struct Case {
    std::string sentence;
    std::string body;
  };
  const Case cases[] = {
      {"面板错误: <a href=\"http://x/\">点此</a> & <img src=x>",
       "面板错误: &lt;a href=&quot;http://x/&quot;&gt;点此&lt;/a&gt; &amp; &lt;img src=x&gt;"},
      {redact::sanitizeRuntimeText(longText), redact::sanitizeRuntimeText(longText)},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},  // a byte that is no UTF-8 becomes U+FFFD
  };
  Notifier notifier([] {});
  for (const Case& c : cases) notifier.Notify(c.sentence);
  ASSERT_TRUE(server.WaitForBodies(std::size(cases)));
  const auto bodies = server.bodies();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(bodies[i], cases[i].body) << i;
    EXPECT_TRUE(g_utf8_validate(bodies[i].data(), static_cast<gssize>(bodies[i].size()), nullptr));
  }
  EXPECT_TRUE(bodies[1].ends_with("...(truncated)"));
}

}  // namespace
}  // namespace zantrivola::desktop
