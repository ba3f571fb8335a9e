/*
 * Carries one netlink request to the kernel and its answer back. Send opens a new socket for each
 * call and hands it to Exchange or Dump, which read the reply into the request's own buffer and
 * let mnl_cb_run check sequence number and port. A Request therefore serves for a single call.
 */
#include "pkg/route/iprule/netlink_talk.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace pkg::route::iprule::nl {
namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

common::Result<Socket> Open() {
  Socket s(mnl_socket_open(NETLINK_ROUTE));
  if (!s) return common::Fail(std::string("netlink open: ") + std::strerror(errno));
  // The kernel picks the port number, which the readers later compare with the one in each reply.
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return common::Fail(std::string("netlink bind: ") + std::strerror(errno));
  }
  return s;
}

common::Result<Socket> Send(const Request& req) {
  auto s = Open();
  if (!s) return std::unexpected(s.error());
  if (mnl_socket_sendto(s->get(), req.nlh, req.nlh->nlmsg_len) < 0) {
    return common::Fail(std::string("netlink send: ") + std::strerror(errno));
  }
  // The socket is handed on because the answer arrives on it; dropping it would close it.
  return s;
}

}  // namespace

// nlh points into buf, so buf has to be set up first and must not be resized afterwards.
Request::Request(uint16_t type, uint16_t flags)
    : buf(MNL_SOCKET_BUFFER_SIZE), nlh(mnl_nlmsg_put_header(buf.data())), seq(static_cast<uint32_t>(::time(nullptr))) {
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
}

common::Result<void> Exchange(Request& req, mnl_cb_t cb, void* data, const std::string& what, const bool* bad) {
  auto s = Send(req);
  if (!s) return std::unexpected(s.error());
  const ssize_t n = mnl_socket_recvfrom(s->get(), req.buf.data(), req.buf.size());
  if (n < 0) return common::Fail(std::string("netlink receive: ") + std::strerror(errno));
  // The reply has overwritten the request by now, so the sequence number comes from req.seq and
  // not from the header. A kernel error message makes this negative and sets errno.
  if (mnl_cb_run(req.buf.data(), static_cast<size_t>(n), req.seq, mnl_socket_get_portid(s->get()), cb, data) < 0) {
    const int err = bad != nullptr && *bad ? EBADMSG : errno;
    return std::unexpected(
        common::Error(what + ": " + std::strerror(err), common::ErrorKind::kGeneric, static_cast<uint32_t>(err)));
  }
  return {};
}

common::Result<void> Dump(Request& req, mnl_cb_t cb, void* data, const std::string* error) {
  auto s = Send(req);
  if (!s) return std::unexpected(s.error());
  const uint32_t port = mnl_socket_get_portid(s->get());
  while (true) {
    const ssize_t n = mnl_socket_recvfrom(s->get(), req.buf.data(), req.buf.size());
    if (n < 0) return common::Fail(std::string("netlink receive: ") + std::strerror(errno));
    const int ret = mnl_cb_run(req.buf.data(), static_cast<size_t>(n), req.seq, port, cb, data);
    if (ret < 0) {
      return common::Fail(error == nullptr || error->empty() ? std::string("netlink dump: ") + std::strerror(errno)
                                                             : *error);
    }
    // The end-of-dump message gives MNL_CB_STOP; a positive result means more datagrams follow.
    if (ret == MNL_CB_STOP) return {};
  }
}

common::Result<const nlmsghdr*> CheckMessage(const void* data, size_t len) {
  // The header has to be there in full before its length field can be read.
  if (len < sizeof(nlmsghdr)) return common::Fail("netlink: short message");
  const auto* nlh = static_cast<const nlmsghdr*>(data);
  if (!mnl_nlmsg_ok(nlh, static_cast<int>(len))) return common::Fail("netlink: bad message length");
  return nlh;
}

}  // namespace pkg::route::iprule::nl
