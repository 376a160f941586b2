/*
 * Nests two request scopes on one thread and checks which stop token is current inside, between
 * and after them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "http/http.h"

namespace qo::http {
namespace {

TEST(RequestScope, RequestStopTokenIsPerThreadAndRestored) {
  EXPECT_FALSE(requestStopToken().stop_possible()) << "outside a request it never fires";
  std::stop_source outer;
  {
    RequestScope a(outer.get_token());
    std::stop_source inner;
    {
      RequestScope b(inner.get_token());
      inner.request_stop();
      EXPECT_TRUE(requestStopToken().stop_requested());
      // Runs while inner is already stopped, so a token shared between threads would show here.
      std::thread([] { EXPECT_FALSE(requestStopToken().stop_possible()); }).join();
    }
    // Only inner was stopped: false means b's token is gone, and the next check tells outer's
    // token from none.
    EXPECT_FALSE(requestStopToken().stop_requested());
    EXPECT_TRUE(requestStopToken().stop_possible());
  }
  EXPECT_FALSE(requestStopToken().stop_possible());
}

}  // namespace
}  // namespace qo::http
