/*
 * Turns a timeout in seconds into an absolute deadline. Zero, negative or NaN give now, and larger
 * values are capped at 1e9 seconds.
 */
#include "tessovar/broker/socket.h"

#include <algorithm>

namespace tessovar::broker {

Clock::time_point deadline_after(double seconds) {
  if (!(seconds > 0)) return Clock::now();
  const double capped = std::min(seconds, 1e9);
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

}  // namespace tessovar::broker
