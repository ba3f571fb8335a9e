// The PATHS frame tells the peer the paths' states as they are when a path takes it.
#include <gtest/gtest.h>

#include "rodudo/stream_framer.h"
#include "rodudo/test/stream_test_support.h"

namespace rodudo {
namespace {

using namespace std::chrono_literals;
using namespace rodudo::testing;

// Path 1 was in high-loss state ("1800 s") when the frame was asked for; the peer then restored
// it, which asks for no new frame. The frame that goes out must not put the peer's path 1, now
// in use, back into high-loss state; the other way round, a path that fell meanwhile is reported
// as it is now.
TEST(FramerPathsViewTest, EntriesAreReadWhenAPathTakesTheFrame) {
  struct Case {
    const char* name;
    int health_asked, health_taken;
    common::Duration want;
  };
  for (const Case& c : {Case{"restored by the peer meanwhile", 30, 100, 20ms},
                        Case{"enabled meanwhile", -2, 100, 20ms},
                        Case{"failed meanwhile", 100, 60, 3600s}}) {
    SCOPED_TRACE(c.name);
    StreamWorld w(protocol::PerspectiveClient, StreamWorld::Big());
    w.session.framer_paths = {{0, 100, 20ms}, {1, c.health_asked, 20ms}, {5, 100, 60ms}};
    w.framer.AddPathsFrameForTransmission(0);
    w.session.framer_paths[1].health = c.health_taken;
    auto f = w.framer.PopPathsFrame(5);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->PathIDs, (std::vector<protocol::PathID>{0, 1, 5}));
    EXPECT_EQ(f->RemoteRTTs.at(1), c.want);
    EXPECT_FALSE(w.framer.PopPathsFrame(5).has_value()) << "one request, one frame";
  }
}

}  // namespace
}  // namespace rodudo
