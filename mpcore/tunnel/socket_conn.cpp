/*
 * Wraps non-blocking kernel sockets in coroutine operations that try the system call first and
 * wait only when it would block. Each wait races socket readiness against a deadline timer, and
 * its outcome is ignored: the loop starts over and checks the closed flag, the deadline and the
 * socket again. Closing sets the flag and then wakes the waiters, so a pending operation ends with
 * the closed error. The dial and listen functions create sockets on the calling coroutine's
 * executor and hand them over inside these wrappers.
 */
#include "mpcore/tunnel/socket_conn.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace mpcore::tunnel {

using namespace asio::experimental::awaitable_operators;
using common::conn::ClosedConnection;
using common::conn::DeadlineExceeded;
// Errors come back as values instead of exceptions. The || operator waits for one operation to
// complete without throwing, so with this token a failed wait also ends the race and lets the loop
// look at the socket again.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

common::Error SystemError(const std::string& context, const asio::error_code& ec) {
  return common::Error(context.empty() ? ec.message() : context + ": " + ec.message(), common::ErrorKind::kGeneric,
                       static_cast<uint32_t>(ec.value()));
}

namespace {
template <typename Socket>
Endpoint LocalOf(Socket& s) {
  // A failed query gives a default Endpoint rather than an error, so the constructors need no
  // failure path.
  asio::error_code ec;
  auto e = s.local_endpoint(ec);
  return ec ? Endpoint{} : Endpoint(e);
}
}  // namespace

// The timers take their executor from the member socket_, which must therefore stay declared
// before them. Both addresses are stored here because the socket can no longer be asked once it is
// closed. Failures to set an option are ignored, and remote_ stays default if the peer is already
// gone.
TcpConn::TcpConn(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), rd_(socket_.get_executor()), wd_(socket_.get_executor()) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  local_ = LocalOf(socket_);
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = Endpoint(r);
}

TcpConn::~TcpConn() { Close(); }

asio::awaitable<Result<size_t>> TcpConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) co_return common::Fail(ClosedConnection());
    // Answered before the deadline check, so an empty read succeeds on an open connection even
    // after its deadline.
    if (buf.empty()) co_return size_t{0};
    if (rd_.Passed()) co_return common::Fail(DeadlineExceeded());
    asio::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) co_return n;
    // An orderly end gets its own error kind, which Pipe needs to tell finished data from a broken
    // connection.
    if (ec == asio::error::eof) co_return common::Fail(common::Error::EndOfInput());
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return common::Fail(SystemError("read", ec));
    co_await (socket_.async_wait(asio::socket_base::wait_read, kTok) || rd_.Wait(kTok));
  }
}

// Sends the whole buffer, over several partial writes if needed. On failure the result still
// carries the number of bytes the kernel has accepted.
asio::awaitable<common::conn::WriteResult> TcpConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  for (;;) {
    if (closed_) co_return common::conn::WriteResult{done, ClosedConnection()};
    // Checked ahead of the deadline, so a write whose last byte went out just before the deadline
    // still counts as complete.
    if (done == buf.size()) co_return common::conn::WriteResult{done, std::nullopt};
    if (wd_.Passed()) co_return common::conn::WriteResult{done, DeadlineExceeded()};
    asio::error_code ec;
    done += socket_.write_some(asio::buffer(buf.data() + done, buf.size() - done), ec);
    if (!ec) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      co_return common::conn::WriteResult{done, SystemError("write", ec)};
    co_await (socket_.async_wait(asio::socket_base::wait_write, kTok) || wd_.Wait(kTok));
  }
}

void TcpConn::Close() {
  if (closed_) return;
  // Must be set before the timers are touched, so that a woken Read or Write finds the connection
  // closed.
  closed_ = true;
  asio::error_code ec;
  socket_.close(ec);
  rd_.Set(rd_.Get());  // wake pending waits
  wd_.Set(wd_.Get());
}

// Has no effect after Close, since the linger option must be set while the socket is still open.
void TcpConn::Abort() {
  if (closed_) return;
  asio::error_code ec;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);  // close sends a reset
  Close();
}

// Leaves closed_ unset, so Read goes on delivering what the peer still sends.
Result<void> TcpConn::CloseWrite() {
  if (closed_) return common::Fail(ClosedConnection());
  asio::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) return common::Fail(SystemError("shutdown", ec));
  return {};
}

UdpConn::UdpConn(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), rd_(socket_.get_executor()), wd_(socket_.get_executor()) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  local_ = LocalOf(socket_);
}

UdpConn::~UdpConn() { Close(); }

// Returns one datagram per call together with its sender.
asio::awaitable<Result<common::conn::PacketRead>> UdpConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) co_return common::Fail(ClosedConnection());
    if (rd_.Passed()) co_return common::Fail(DeadlineExceeded());
    asio::error_code ec;
    asio::ip::udp::endpoint from;
    const size_t n = socket_.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
    if (!ec) co_return common::conn::PacketRead{n, Endpoint(from)};
    if (ec != asio::error::would_block && ec != asio::error::try_again &&
        ec != asio::error::connection_refused)
      co_return common::Fail(SystemError("read", ec));
    // Retries at once without waiting: one peer's refusal must not end reading for a socket that
    // serves many peers.
    if (ec == asio::error::connection_refused) continue;  // an earlier send was refused; not this read's
    co_await (socket_.async_wait(asio::socket_base::wait_read, kTok) || rd_.Wait(kTok));
  }
}

asio::awaitable<Result<size_t>> UdpConn::WriteTo(std::span<const uint8_t> packet, Endpoint to) {
  for (;;) {
    if (closed_) co_return common::Fail(ClosedConnection());
    if (wd_.Passed()) co_return common::Fail(DeadlineExceeded());
    asio::error_code ec;
    auto dst = to.Udp();
    // An IPv6 socket cannot send to a plain IPv4 address, so the destination is rewritten in its
    // IPv4-mapped form.
    if (socket_.local_endpoint(ec).address().is_v6() && dst.address().is_v4()) {
      dst = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, dst.address().to_v4()), dst.port());
    }
    const size_t n = socket_.send_to(asio::buffer(packet.data(), packet.size()), dst, 0, ec);
    if (!ec) co_return n;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return common::Fail(SystemError("write", ec));
    co_await (socket_.async_wait(asio::socket_base::wait_write, kTok) || wd_.Wait(kTok));
  }
}

void UdpConn::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  socket_.close(ec);
  rd_.Set(rd_.Get());
  wd_.Set(wd_.Get());
}

asio::awaitable<Result<std::unique_ptr<common::conn::StreamConn>>> DialTcp(
    Endpoint to, const common::async::CancelToken& cancel) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  // A token that has already fired stops the dial before any connection attempt starts.
  if (cancel.Cancelled()) co_return common::Fail("dial canceled", common::ErrorKind::kCanceled);
  auto r = co_await (s.async_connect(to.Tcp(), kTok) || cancel.AsyncWait(kTok));
  // Index 1 means the cancel wait finished first; the local socket is then closed as the coroutine
  // ends. Index 0 holds the connect result, a tuple with just the error code.
  if (r.index() == 1) co_return common::Fail("dial canceled", common::ErrorKind::kCanceled);
  auto [ec] = std::get<0>(r);
  if (ec) co_return common::Fail(SystemError("dial tcp " + to.ToString(), ec));
  // A failure here is ignored: the connection works without keep-alive.
  s.set_option(asio::socket_base::keep_alive(true), ec);
  co_return std::make_unique<TcpConn>(std::move(s));
}

asio::awaitable<Result<std::unique_ptr<common::conn::PacketConn>>> ListenUdpFor(const asio::ip::address& to) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  asio::error_code ec;
  const auto proto = to.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
  s.open(proto, ec);
  // Skipped when open failed, so the error reported is the first one.
  if (!ec) s.bind(asio::ip::udp::endpoint(proto, 0), ec);
  if (ec) co_return common::Fail(SystemError("listen udp", ec));
  co_return std::make_unique<UdpConn>(std::move(s));
}

}  // namespace mpcore::tunnel
