// The notifier slot and the forwarding of enable and disable requests before the control service
// exists (dropped without a word) and the outcomes that are only logged.
#include "mpcore/accnotify/acc_notifier.h"

#include <gtest/gtest.h>

namespace mpcore::accnotify {
namespace {

TEST(AccNotifier, SlotIsEmptyUntilInitialised) {
  EXPECT_EQ(AccNotifyServiceSlot(), nullptr);
  InitAccNotifyService(true);
  ASSERT_NE(AccNotifyServiceSlot(), nullptr);
  // Without a control service every call returns at once and nothing is queued anywhere.
  auto* n = AccNotifyServiceSlot();
  n->NotifyEnableAcc({1, true, 2, "up", "{}"});
  n->NotifyDisableAcc({2, false, 3, "down"});
  n->NotifyMetricOutput({100, "eth0", 1, 1700000000000, "a", "b", "c", 12});
  n->NotifyStatus(-1, "add acc mode Global is invalid");
  n->NotifyBestProbeAddr({"1.2.3.4:8888", "Direct-eth0"});
}

}  // namespace
}  // namespace mpcore::accnotify
