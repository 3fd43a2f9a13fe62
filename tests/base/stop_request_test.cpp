// The stop request between the front end and the worker: no replacement begins after a
// request, and one already under way is waited for.

#include "base/stop_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using std::chrono::milliseconds;

TEST(StopRequest, NoReplacementBeginsAfterARequest) {
  CStopRequest stop;
  EXPECT_FALSE(stop.Requested());
  ASSERT_TRUE(stop.BeginReplacement());
  stop.EndReplacement();
  stop.Request();
  EXPECT_TRUE(stop.Requested());
  EXPECT_FALSE(stop.BeginReplacement());
  EXPECT_TRUE(stop.WaitForNoReplacement(milliseconds(0)));
}

TEST(StopRequest, AReplacementUnderWayIsWaitedFor) {
  CStopRequest stop;
  ASSERT_TRUE(stop.BeginReplacement());
  stop.Request();
  // Still under way at the limit.
  EXPECT_FALSE(stop.WaitForNoReplacement(milliseconds(20)));
  std::promise<void> waiting;
  std::thread worker([&] {
    waiting.get_future().wait();
    std::this_thread::sleep_for(milliseconds(30));
    stop.EndReplacement();
  });
  waiting.set_value();
  EXPECT_TRUE(stop.WaitForNoReplacement(milliseconds(10000)));
  worker.join();
  EXPECT_FALSE(stop.BeginReplacement());
}
