// The waits of the backend calls as the built program has them; every other backend test sets
// its own. A sign-in is a click that waits for its answer: it is told within seconds that the
// backend did not answer, while an upload of a batch of images may take minutes on a slow link.
#include <chrono>

#include <gtest/gtest.h>

#include "backend/backend_settings.hpp"

namespace tarnu::backend {

namespace {

TEST(BackendSettings, TheBuildsWaitsAreTheOnesAPersonMeets) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const BackendSettings s = BackendSettings::from_build();
  struct Case {
    const char* what;
    milliseconds wait;
    milliseconds expected;
  };
  for (const Case& c : {
           Case{"a connection being set up", s.connect_timeout, seconds(10)},
           Case{"a sign-in or a read of the last screenshot", s.request_timeout, seconds(20)},
           Case{"an upload of screenshots", s.upload_timeout, seconds(600)},
           Case{"each connectivity probe", s.probe_timeout, seconds(3)},
       })
    EXPECT_EQ(c.wait, c.expected) << c.what;
}

}  // namespace
}  // namespace tarnu::backend
