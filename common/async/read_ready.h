// Reads a non-blocking socket as it becomes readable, without re-arming the poller per wait.
//
// A readiness wait (`async_wait(wait_read)`) re-registers its descriptor with the poller on every
// call: an edge-triggered poller would otherwise miss data that arrived before the wait. That is
// one extra system call per wait, and a socket that gets one datagram per wake-up pays it for
// every datagram. Here the read itself is the operation: the caller's `read` runs at once (unless
// its last run left the socket empty) and again each time the poller reports the socket
// readable, until it takes something. A read that says it emptied the socket lets the next wait
// park without a read or a re-registration: whatever arrives after it raises a new edge.
//
//   for (;;) {
//     auto [ec] = co_await AsyncReadReady(socket, [&] { return Step(reader.Read(fd)); }, tok);
//     if (ec) break;  // closed or cancelled
//     handle(reader);
//   }
//
// `read` runs on the thread that runs the poller, or inside the call, while the caller waits;
// it must leave what it read where the caller finds it after the completion, and report an error
// by keeping it and returning kMore (the wait completes and the caller looks).
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/basic_socket.hpp>
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace common::async {

// What one run of the read found.
enum class ReadStep : uint8_t {
  kAgain,    // nothing waited: keep waiting
  kMore,     // it took something and there may be more (a full batch, or an error it kept)
  kDrained,  // it took something and the socket was empty after it (a short batch)
};

namespace detail {

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "AsyncReadReady is built on the epoll reactor");

// The socket's reactor registration: protected in asio's socket, reached through a derived type.
template <typename Protocol, typename Executor>
struct SocketImplAccess : asio::basic_socket<Protocol, Executor> {
  static auto& Of(asio::basic_socket<Protocol, Executor>& s) { return (s.*(&SocketImplAccess::impl_)).get_implementation(); }
};

template <typename ReadFn, typename Handler, typename IoExecutor>
class ReadReadyOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ReadReadyOp);

  ReadReadyOp(const asio::error_code& success, ReadFn& read, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(success, &ReadReadyOp::DoPerform, &ReadReadyOp::DoComplete),
        read_(std::move(read)),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status DoPerform(reactor_op* base) {
    switch (static_cast<ReadReadyOp*>(base)->read_()) {
      case ReadStep::kAgain:
        return not_done;
      case ReadStep::kDrained:
        return done_and_exhausted;  // the reactor skips the next at-once read
      case ReadStep::kMore:
        break;
    }
    return done;
  }

  static void DoComplete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    auto* o = static_cast<ReadReadyOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    asio::detail::binder1<Handler, asio::error_code> bound(o->handler_, o->ec_);
    p.h = std::addressof(bound.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(bound, bound.handler_);
    }
  }

 private:
  ReadFn read_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels the waiting read through the operation's cancellation slot.
class ReadReadyCancellation {
 public:
  ReadReadyCancellation(asio::detail::reactor* r, asio::detail::reactor::per_descriptor_data* d, int fd)
      : reactor_(r), data_(d), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, asio::detail::reactor::read_op, this);
    }
  }

 private:
  asio::detail::reactor* reactor_;
  asio::detail::reactor::per_descriptor_data* data_;
  int fd_;
};

}  // namespace detail

// Completes with no error once `read` (signature ReadStep()) took something; with
// operation_aborted when the socket is closed or cancelled, or the wait is cancelled through its
// slot; with bad_descriptor when the socket is not open. The socket must be non-blocking or
// `read` must not block (MSG_DONTWAIT). Start it from the socket's own executor.
template <typename Protocol, typename Executor, typename ReadFn, typename CompletionToken>
auto AsyncReadReady(asio::basic_socket<Protocol, Executor>& socket, ReadFn read, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(asio::error_code)>(
      [&socket](auto handler, ReadFn r) {
        using Handler = decltype(handler);
        using Op = detail::ReadReadyOp<ReadFn, Handler, Executor>;
        auto& impl = detail::SocketImplAccess<Protocol, Executor>::Of(socket);
        auto& reactor = asio::use_service<asio::detail::reactor>(
            asio::query(socket.get_executor(), asio::execution::context));
        const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(asio::error_code(), r, handler, socket.get_executor());
        if (!socket.is_open()) {
          p.p->ec_ = asio::error::bad_descriptor;
          reactor.post_immediate_completion(p.p, continuation);
          p.v = p.p = nullptr;
          return;
        }
        if (slot.is_connected()) {
          p.p->cancellation_key_ =
              &slot.template emplace<detail::ReadReadyCancellation>(&reactor, &impl.reactor_data_, impl.socket_);
        }
        // At once when the last read did not empty the socket, else parked with no system call.
        reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
        p.v = p.p = nullptr;
      },
      token, std::move(read));
}

}  // namespace common::async
