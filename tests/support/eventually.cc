// SPDX-License-Identifier: MIT
#include "support/eventually.h"

#include <time.h>
#include <unistd.h>

#include <sstream>

namespace test {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

::testing::AssertionResult eventually(const std::string& what, double seconds,
                                      const std::function<bool()>& condition,
                                      double pauseSeconds) {
  const double start = now();
  // The condition is asked once more after the deadline: a slow check must
  // not fail a wait whose condition came true meanwhile.
  for (;;) {
    const bool late = now() - start >= seconds;
    if (condition()) return ::testing::AssertionSuccess();
    if (late) break;
    usleep(useconds_t(pauseSeconds * 1e6));
  }
  std::ostringstream text;
  text.precision(2);
  text << "waited " << std::fixed << now() - start << " s (limit " << seconds << " s) for " << what;
  return ::testing::AssertionFailure() << text.str();
}

}  // namespace test
