// The strands sessions and listeners run on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace rodudo::utils {

// A strand over `executor`. Over an io_context it is built on the context's own executor type:
// that strand is small enough for asio::any_io_executor to hold in place, where a strand over
// the type-erased executor is copied to the heap on every copy of the executor (every post and
// every coroutine resumption makes some).
inline asio::any_io_executor MakeStrand(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;  // outstanding work tracked
  if (const auto* io = executor.target<Plain>()) return asio::make_strand(*io);
  if (const auto* io = executor.target<Tracked>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace rodudo::utils
