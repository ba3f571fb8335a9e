/*
 * Calls a trim function on a repeating timer: the constructor posts the first Arm, each expiry
 * trims and arms again, and Stop sets a flag and posts a cancel, while the pending handlers keep
 * the shared State alive after the HeapTrimmer is gone.
 */
#include "common/async/heap_trim.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>

namespace common::async {

struct HeapTrimmer::State : std::enable_shared_from_this<HeapTrimmer::State> {
  State(asio::any_io_executor ex, std::chrono::steady_clock::duration p, std::function<void()> t)
      : timer(std::move(ex)), period(p), trim(std::move(t)) {}

  void Arm() {
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      // A wait that has already expired can no longer be cancelled and arrives without an error,
      // so the flag is checked as well.
      if (ec || self->stopped) return;
      self->trim();
      self->Arm();
    });
  }

  asio::steady_timer timer;
  std::chrono::steady_clock::duration period;
  std::function<void()> trim;
  std::atomic<bool> stopped{false};
};

HeapTrimmer::HeapTrimmer(asio::any_io_executor executor, std::chrono::steady_clock::duration period,
                         std::function<void()> trim) {
  if (!trim) trim = [] { malloc_trim(0); };
  state_ = std::make_shared<State>(executor, period, std::move(trim));
  // The timer is touched only on its executor.
  asio::post(executor, [s = state_] {
    if (!s->stopped) s->Arm();
  });
}

HeapTrimmer::~HeapTrimmer() { Stop(); }

void HeapTrimmer::Stop() {
  // Only the first call posts a cancel, so the destructor may follow an explicit Stop.
  if (state_->stopped.exchange(true)) return;
  asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
}

}  // namespace common::async
