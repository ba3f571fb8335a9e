#include "rodudo/session.h"

#include <algorithm>
#include <cstdlib>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/text.h"
#include "rodudo/internal/handshake/crypto_setup_client.h"
#include "rodudo/internal/handshake/crypto_setup_server.h"
#include "rodudo/internal/handshake/crypto_setup_tls.h"
#include "rodudo/internal/utils/debug_log.h"
#include "rodudo/internal/wire/public_reset.h"
#include "rodudo/network_monitor.h"
#include "rodudo/qerr/errorcodes.h"
#include "rodudo/session_glue.h"
#include "rodudo/session_paths.h"
#include "rodudo/session_sockets.h"
#include "rodudo/internal/utils/strand.h"

namespace rodudo {
namespace {

constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
// IPv4 and UDP headers, counted with every datagram in the byte totals.
constexpr uint64_t kIpUdpBytes = 28;
// Packets sent in one sending pass at most; the loop comes back at once for more.
constexpr int kMaxPacketsPerPass = 64;
// Events handled in one turn of the loop at most, before the next sending pass.
constexpr size_t kMaxEventsPerWake = 64;
constexpr common::Duration kAckTick = std::chrono::milliseconds(50);
// How long the keys may take after the undecryptable queue overflowed.
constexpr common::Duration kUndecryptableGrace = std::chrono::milliseconds(500);
constexpr common::Duration kMaintenanceTick = std::chrono::milliseconds(500);

handshake::WallTime WallNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }


// The six windows, read from the parameters manager at each call: before the handshake they are
// this side's defaults, after it the values the peer offered.
class NegotiatedWindows final : public flowcontrol::WindowParameters {
 public:
  explicit NegotiatedWindows(std::shared_ptr<const handshake::ConnectionParametersManager> p) : p_(std::move(p)) {}
  protocol::ByteCount GetSendStreamFlowControlWindow() const override { return p_->GetSendStreamFlowControlWindow(); }
  protocol::ByteCount GetSendConnectionFlowControlWindow() const override {
    return p_->GetSendConnectionFlowControlWindow();
  }
  protocol::ByteCount GetReceiveStreamFlowControlWindow() const override {
    return p_->GetReceiveStreamFlowControlWindow();
  }
  protocol::ByteCount GetReceiveConnectionFlowControlWindow() const override {
    return p_->GetReceiveConnectionFlowControlWindow();
  }
  protocol::ByteCount GetMaxReceiveStreamFlowControlWindow() const override {
    return p_->GetMaxReceiveStreamFlowControlWindow();
  }
  protocol::ByteCount GetMaxReceiveConnectionFlowControlWindow() const override {
    return p_->GetMaxReceiveConnectionFlowControlWindow();
  }

 private:
  std::shared_ptr<const handshake::ConnectionParametersManager> p_;
};

// The extended configuration as the controllers read it.
class ExtendedConnectionOptions final : public congestion::ConnectionOptions {
 public:
  explicit ExtendedConnectionOptions(const std::string& json) : config_(handshake::ExtendedConfig::Unmarshal(json)) {}
  bool HasClientRequestedIndependentOption(std::string_view name, protocol::Perspective perspective) const override {
    return config_.HasClientRequestedIndependentOption(std::string(name), perspective);
  }

 private:
  handshake::ExtendedConfig config_;
};

// A received public header as a record of its fields (debug lines).
std::string DescribeHeader(const wire::PublicHeader& h) {
  std::string versions;
  for (const auto v : h.SupportedVersions) versions += (versions.empty() ? "" : " ") + std::to_string(v);
  return fmt::format(
      "wire.PublicHeader{{ConnectionID:{:#x}, PathID:{}, VersionFlag:{}, ResetFlag:{}, TruncateConnectionID:{}, "
      "PacketNumberLen:{}, PacketNumber:{:#x}, VersionNumber:{}, SupportedVersions:[{}], DiversificationNonce:{} "
      "bytes}}",
      h.ConnectionID, h.PathID, h.VersionFlag, h.ResetFlag, h.TruncateConnectionID, int(h.PacketNumberLen),
      h.PacketNumber, h.VersionNumber, versions, h.DiversificationNonce.size());
}

}  // namespace

Session::Session(asio::any_io_executor strand, Setup setup)
    : strand_(std::move(strand)),
      perspective_(setup.perspective),
      cid_(setup.cid),
      version_(setup.version),
      socket_(setup.socket),
      owns_socket_(setup.owns_socket),
      config_(std::move(setup.config)),
      params_(std::move(setup.params)),
      extended_config_(std::make_unique<ExtendedConnectionOptions>(config_.ExtendedConfig)),
      handshake_cache_(std::move(setup.handshake_cache)),
      crypto_(std::move(setup.crypto)),
      random_(common::ProcessRandom().Uint64()),
      number_random_(setup.number_random ? setup.number_random : &CryptoRandom()),
      max_tracked_packets_(setup.max_tracked_packets),
      dialled_remote_(setup.remote),
      negotiated_versions_(std::move(setup.negotiated_versions)),
      flow_(std::make_shared<NegotiatedWindows>(params_),
            flowcontrol::RttSources{[this] { return Path0().P().RttStats().SmoothedRTT(); }, remote_rtts_}),
      streams_(perspective_,
               StreamLimits{[p = params_] { return p->GetMaxOutgoingStreams(); },
                            [p = params_] { return p->GetMaxIncomingStreams(); }},
               [this](protocol::StreamID id) { return NewStream(id); }),
      framer_(streams_, flow_, *this, version_),
      opener_(*crypto_),
      unpacker_(version_, opener_, pool_),
      packer_(cid_, perspective_, version_, *crypto_, framer_, pool_, config_.EnableDatagramRetransmit),
      path_glue_(std::make_unique<PathGlue>(*this)),
      send_glue_(std::make_unique<SendGlue>(*this)),
      sched_glue_(std::make_unique<SchedGlue>(*this)),
      control_glue_(std::make_unique<ControlGlue>(*this)),
      wake_timer_(strand_),
      flows_(std::make_unique<SessionFlows>(strand_, perspective_, cid_, config_, params_,
                                            SessionFlows::Hooks{[this] { Wake(); },
                                                                [this](protocol::PathID id) { return HasPath(id); }})) {
  unpacker_.SetFramePool(&frame_pool_);
  PathSetOptions pso;
  pso.perspective = perspective_;
  // The server has no local-address groups: every path the client makes may be enabled.
  pso.enable_fullmesh = perspective_ == protocol::PerspectiveServer || config_.EnableFullmeshPath;
  pso.redundant_policy = config_.SchMode == SchPolicy::kRedundant;
  pso.remote_rtts = remote_rtts_;
  path_set_ = std::make_unique<PathSet>(cid_, pso, *control_glue_);
  AddPath(0, std::make_unique<UdpConn>(socket_, std::vector<Endpoint>{setup.remote}, setup.remote), 0, "", false, 0);
  ApplyLossDelays();
  if (perspective_ == protocol::PerspectiveClient) {
    sockets_ = std::move(setup.sockets);
    const char* sch = std::getenv("SCH_POLICY");
    // A path takes the name of the interface holding its local address, and that interface's
    // configured priority.
    const common::net::NetSystem* net = setup.multipath.net ? setup.multipath.net : &common::net::SystemNet();
    path_manager_ = std::make_unique<PathManager>(
        cid_, config_, sch != nullptr && std::string_view(sch) == "redundant",
        [net](const asio::ip::address& ip) { return GetIPInterface(ip, *net); });
    std::vector<Endpoint> gateways = setup.multipath.gateways;
    if (std::find(gateways.begin(), gateways.end(), setup.remote) == gateways.end()) gateways.push_back(setup.remote);
    path_manager_->Setup(gateways);
    if (!sockets_) local_ips_ = setup.multipath.local_ips;
  }
  // Stream 1 carries the handshake on both sides.
  if (perspective_ == protocol::PerspectiveClient) {
    (void)streams_.OpenStream();
  } else {
    (void)streams_.GetOrOpenStream(1);
  }
}

Session::~Session() { streams_.DetachAll(); }

void Session::ApplyLossDelays() {
  // The session's own setting wins; zero takes the negotiated (or, before the handshake, the
  // default) value. Without them loss detection would call every handshake packet lost at once.
  const auto pick = [](auto config, auto negotiated) { return config > decltype(config){} ? config : negotiated; };
  for (auto& [id, p] : paths_) {
    auto& rtt = p->P().RttStats();
    rtt.SetMinDelayUntilLost(pick(config_.MinDelayUntilLost, params_->GetMinDelayUntilLost()));
    rtt.SetMaxDelayUntilFailed(pick(config_.MaxDelayUntilFailed, params_->GetMaxDelayUntilFailed()));
    rtt.SetTimeReorderingFraction(pick(config_.TimeReorderingFraction, params_->GetTimeReorderingFraction()));
  }
}

int64_t Session::UnixSeconds() const { return common::WallNowNanos() / 1000000000; }

common::conn::Endpoint Session::LocalAddr() const { return Path0().Conn().LocalAddr(); }
common::conn::Endpoint Session::RemoteAddr() const { return Path0().Conn().RemoteAddr(); }

std::vector<FramerPath> Session::Paths() const {
  std::vector<FramerPath> out;
  const std::vector<uint8_t> enabled = path_set_ ? path_set_->EnabledIDs() : std::vector<uint8_t>{};
  for (const auto& [id, p] : paths_) {
    const bool in_use = p->Open() && std::find(enabled.begin(), enabled.end(), id) != enabled.end();
    out.push_back(FramerPath{id, static_cast<int>(p->P().State()), p->P().RttStats().SmoothedRTT(), in_use});
  }
  return out;
}

StreamPtr Session::NewStream(protocol::StreamID id) {
  const bool contributes = StreamContributesToConnection(id);
  LOG_DEBUG("CID {:x} New StreamID {}, contributesToConnectionFlow: {}", cid_, id, contributes);
  flow_.NewStream(id, contributes);
  std::weak_ptr<Session> weak = weak_from_this();
  return std::make_shared<Stream>(*this, id,
                                  StreamCallbacks{[this](protocol::StreamID sid) {
                                                    framer_.AddActiveStream(sid);
                                                    Wake();
                                                  },
                                                  [this] { Wake(); },
                                                  [this](protocol::StreamID sid, protocol::ByteCount off) {
                                                    wire::RstStreamFrame f;
                                                    f.StreamID = sid;
                                                    f.ByteOffset = off;
                                                    packer_.QueueControlFrame(f, 0);
                                                    Wake();
                                                  }},
                                  flow_);
}

void Session::Wake(bool timer) {
  if (events_.Size() != 0) return;
  SessionEvent ev;
  ev.timer = timer;
  (void)Offer(std::move(ev));
}

bool Session::Offer(SessionEvent&& ev) {
  if (events_.TryOffer(ev) != common::async::OfferResult::kOk) return false;
  if (loop_parked_.load()) WakeLoop();
  return true;
}

void Session::WakeLoop() {
  // Any thread: the parked loop resumes in the strand's next turn (a waker on the strand shares
  // that turn with whatever else it posted).
  loop_waiters_.WakeAll();
}

bool Session::Deliver(SessionEvent ev) {
  if (!ev.data.empty()) {
    total_rx_bytes_ += ev.data.size() + kIpUdpBytes;
    ++rcv_total_packets_;
  }
  if (!Offer(std::move(ev))) {
    ++dropped_events_;
    return false;
  }
  return true;
}

void Session::Start() {
  if (started_) return;
  started_ = true;
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self]() -> asio::awaitable<void> { co_await self->Run(); }, asio::detached);
  for (auto& [id, p] : paths_) StartPath(*p);
  for (const auto& ip : local_ips_) (void)OpenLocalSocket(ip);
  if (owns_socket_) {
    asio::co_spawn(strand_, [self]() -> asio::awaitable<void> { co_await self->ReceiveLoop(); }, asio::detached);
  }
}

asio::awaitable<void> Session::ReceiveLoop() {
  LOG_INFO("[mpquic-client] CID {:x} cliet start listen", cid_);
  co_await ReceiveOn(socket_);
  LOG_INFO("[mpquic-client] CID {:x} client exit", cid_);
}

asio::awaitable<void> Session::ReceiveOn(std::shared_ptr<asio::ip::udp::socket> socket) {
  // Everything that waits is read in batches and queued before the loop runs: the loop handles
  // the batch in one turn. The wait reads the batch itself (common/async/read_ready.h): after a
  // short batch it parks with no system call; after a full one its completion goes through the
  // strand's queue, so the loop handles the batch before the next read.
  UdpBatchReader reader;
  (void)UdpBatchReader::EnableCoalescing(socket->native_handle());
  int n = 0;
  const int fd = socket->native_handle();
  const auto read = [&reader, &n, fd] {
    n = reader.Read(fd);
    return reader.StepOf(n);
  };
  while (!ended_) {
    auto [ec] = co_await common::async::AsyncReadReady(*socket, read, kTok);
    if (ec || !socket->is_open() || ended_) break;
    if (n < 0) continue;  // a failed read (an ICMP error): the next wait reads again
    DeliverBatch(reader, static_cast<size_t>(n), common::MonoTime::now());
  }
}

bool Session::DeliverCopy(std::span<const uint8_t> data, const Endpoint& from, common::TimePoint rcv_time) {
  SessionEvent ev;
  ev.data = pool_.Get();
  ev.data.assign(data.begin(), data.end());
  ev.from = from;
  ev.rcv_time = rcv_time;
  return Deliver(std::move(ev));
}

void Session::DeliverBatch(const UdpBatchReader& reader, size_t count, common::TimePoint rcv_time) {
  for (size_t i = 0; i < count; ++i) (void)DeliverCopy(reader.Data(i), reader.From(i), rcv_time);
}

common::Result<StreamPtr> Session::OpenStream() {
  // Streams may be opened once the connection is encrypted (a session dialled with
  // DialNonFWSecure), before the forward-secure keys.
  if (!handshake_complete_ && !secure_) return common::Fail("handshake not complete");
  return streams_.OpenStream();
}

asio::awaitable<common::Result<StreamPtr>> Session::OpenStreamSync() { co_return co_await streams_.OpenStreamSync(); }

asio::awaitable<common::Result<StreamPtr>> Session::AcceptStream() {
  for (;;) {
    auto s = co_await streams_.AcceptStream();
    // The server opens the crypto stream as a peer stream; it is never handed out.
    if (s && *s && (*s)->StreamID() == 1) continue;
    co_return s;
  }
}

asio::awaitable<common::Result<void>> Session::WaitSecure() {
  while (!secure_ && !handshake_complete_ && !ended_) {
    co_await common::async::detail::AsyncPark(handshake_waiters_, [] { return false; }, kTok);
  }
  if (secure_ || handshake_complete_) co_return common::Result<void>{};
  co_return std::unexpected(close_error_->AsError());
}

asio::awaitable<common::Result<void>> Session::WaitHandshake() {
  while (!handshake_complete_ && !ended_) {
    co_await common::async::detail::AsyncPark(handshake_waiters_, [] { return false; }, kTok);
  }
  if (handshake_complete_) co_return common::Result<void>{};
  co_return std::unexpected(close_error_->AsError());
}

asio::awaitable<qerr::QuicError> Session::WaitClosed() {
  while (!ended_) co_await common::async::detail::AsyncPark(closed_waiters_, [] { return false; }, kTok);
  co_return *close_error_;
}

asio::awaitable<void> Session::Close(std::optional<common::Error> err) {
  // The request and the wait run on the strand whatever the caller's executor (a coroutine that
  // awaits a post to the strand would only resume on its own executor).
  co_await asio::co_spawn(strand_, CloseOnStrand(shared_from_this(), std::move(err)), asio::use_awaitable);
}

asio::awaitable<void> Session::CloseOnStrand(std::shared_ptr<Session> self, std::optional<common::Error> err) {
  self->RequestClose(err ? *err : qerr::CodeError(qerr::PeerGoingAway), false);
  co_await self->WaitClosed();
}

void Session::RequestClose(common::Error err, bool remote) {
  if (close_requested_) return;
  close_requested_ = true;
  close_request_ = std::move(err);
  close_remote_ = remote;
  (void)Offer(SessionEvent{});
}

common::Result<void> Session::ApplyHandshake(handshake::HandshakeOutput out) {
  if (!out.send.empty()) {
    auto stream = streams_.Find(1) ? streams_.GetOrOpenStream(1) : common::Result<StreamPtr>(nullptr);
    if (!stream || !*stream) return common::Fail("crypto stream is gone");
    for (auto& d : out.send) {
      auto s = *stream;
      asio::co_spawn(
          strand_,
          [s, data = std::move(d.data)]() -> asio::awaitable<void> {
            auto r = co_await s->Write(data);
            (void)r;
          },
          asio::detached);
    }
  }
  for (const auto level : out.new_levels) {
    if (level >= protocol::EncryptionSecure && !secure_) {
      secure_ = true;
      handshake_waiters_.WakeAll();
    }
  }
  if (!out.new_levels.empty() && !undecryptable_.empty()) {
    // Each kept packet comes round again through the event queue: opened with the new keys, or
    // queued again for the next ones (counted once in the received bytes).
    auto kept = std::move(undecryptable_);
    undecryptable_.clear();
    for (auto& ev : kept) {
      if (!Offer(std::move(ev))) ++dropped_events_;
    }
  }
  if (out.complete) HandshakeCompleted();
  return {};
}

void Session::HandshakeCompleted() {
  if (handshake_complete_) return;
  handshake_complete_ = true;
  packer_.SetHandshakeComplete(true);
  // The gateway follows what the client asked for, not its own setting.
  packer_.SetEnableDatagramRetransmit(params_->EnableDatagramRetransmit());
  ApplyLossDelays();
  SetUpScheduler();
  if (perspective_ == protocol::PerspectiveServer) {
    server_paths_ = std::make_unique<ServerPathSet>(params_->GetClientVersion());
  }
  if (path_manager_) create_paths_due_ = true;
  LOG_INFO("CID {:x} handshake complete", cid_);
  handshake_waiters_.WakeAll();
  if (on_handshake_complete) on_handshake_complete(*this);
}

common::Result<void> Session::HandleCryptoFrame(const wire::StreamFrame& f) {
  const protocol::ByteCount end = f.Offset + f.Data.size();
  if (end <= crypto_read_offset_) return {};
  if (crypto_pending_.size() >= 256) return common::Fail("too many crypto stream frames out of order");
  crypto_pending_[f.Offset] = f.Data;
  const auto wall = WallNow();
  while (!crypto_pending_.empty()) {
    auto it = crypto_pending_.begin();
    if (it->first > crypto_read_offset_) break;
    const protocol::ByteCount skip = crypto_read_offset_ - it->first;
    std::vector<uint8_t> data = std::move(it->second);
    crypto_pending_.erase(it);
    if (skip >= data.size()) continue;
    std::span<const uint8_t> fresh(data.data() + skip, data.size() - skip);
    crypto_read_offset_ += fresh.size();
    auto out = crypto_->HandleCryptoData(fresh, wall);
    if (!out) return std::unexpected(out.error());
    if (auto r = ApplyHandshake(std::move(*out)); !r) return r;
  }
  return {};
}

void Session::HandlePublicReset(const wire::PublicHeader& hdr, utils::ByteReader& r, const Endpoint& from) {
  // Only the gateway we talk to may reset the connection: a reset from any other address is
  // someone else's packet (or a forgery) and is dropped.
  bool from_gateway = false;
  for (const auto& [id, p] : paths_) from_gateway = from_gateway || from == p->Conn().RemoteAddr();
  if (!from_gateway || hdr.ConnectionID != cid_) {
    ++ignored_resets_;
    LOG_INFO("CID {:x} (addr {}) Received a spoofed Public Reset(cid {:x} addr {}). Ignoring.", cid_,
             RemoteAddr().ToString(), hdr.ConnectionID, from.ToString());
    return;
  }
  auto reset = wire::ParsePublicReset(r);
  if (!reset) {
    LOG_INFO("CID {:x} Received a Public Reset. An error occurred parsing the packet: {}.", cid_,
             reset.error().message());
    return;
  }
  LOG_INFO("CID {:x} Received Public Reset, rejected packet number: {:#x}.", cid_, reset->RejectedPacketNumber);
  RequestClose(qerr::QuicError(qerr::PublicReset, fmt::format("CID {:x} Received a Public Reset for packet number {:#x}",
                                                              cid_, reset->RejectedPacketNumber))
                   .AsError(),
               true);
}

common::Result<void> Session::HandleVersionNegotiation(const wire::PublicHeader& hdr, const Endpoint& from) {
  // Acted on once, before any normal packet, and only from the address we dialled.
  if (received_normal_packet_ || !negotiated_versions_.empty() || version_change_) return {};
  if (!(from == dialled_remote_)) {
    ++ignored_version_negotiations_;
    return {};
  }
  const auto& theirs = hdr.SupportedVersions;
  if (std::find(theirs.begin(), theirs.end(), version_) != theirs.end()) return {};
  const std::vector<protocol::VersionNumber>& ours =
      config_.Versions.empty() ? protocol::SupportedVersions() : config_.Versions;
  const protocol::VersionNumber chosen = protocol::ChooseSupportedVersion(ours, theirs);
  if (chosen == protocol::VersionUnsupported) {
    return qerr::Fail(qerr::InvalidVersion, "no common version with the server");
  }
  version_change_ = VersionChange{chosen, theirs};
  RequestClose(common::Error(std::string(kVersionChangeText)), true);
  return {};
}

common::Result<void> Session::HandleDatagram(SessionEvent& ev) {
  utils::ByteReader r(ev.data);
  const protocol::Perspective sender =
      perspective_ == protocol::PerspectiveClient ? protocol::PerspectiveServer : protocol::PerspectiveClient;
  auto hdr = wire::ParsePublicHeader(r, sender, version_);
  if (!hdr) {
    LOG_ERROR("error parsing packet from {}: {}", ev.from.ToString(), hdr.error().message());
    return {};  // not ours to understand: dropped
  }
  // A header without a connection ID reaches a client only when it asked the gateway to leave
  // the ID out; any other socket could send one.
  if (hdr->TruncateConnectionID) {
    if (perspective_ == protocol::PerspectiveClient && !config_.RequestConnectionIDTruncation) return {};
  } else if (hdr->ConnectionID != cid_ && !hdr->ResetFlag) {
    return {};
  }
  if (hdr->ResetFlag) {
    if (perspective_ == protocol::PerspectiveClient) HandlePublicReset(*hdr, r, ev.from);
    return {};
  }
  if (hdr->VersionFlag && perspective_ == protocol::PerspectiveClient) {
    return HandleVersionNegotiation(*hdr, ev.from);
  }
  if (common::IsZero(ev.rcv_time)) ev.rcv_time = Now();
  std::span<const uint8_t> all(ev.data);
  SessionPath* path = FindPath(hdr->PathID);
  if (path == nullptr) {
    auto made = MaybeCreateRemotePath(*hdr, all.first(r.Pos()), all.subspan(r.Pos()), ev);
    if (!made) return made;
    path = FindPath(hdr->PathID);
    if (path == nullptr) return {};
  }
  if (perspective_ == protocol::PerspectiveClient && !hdr->DiversificationNonce.empty()) {
    auto out = crypto_->SetDiversificationNonce(hdr->DiversificationNonce, WallNow());
    if (!out) return std::unexpected(out.error());
    if (auto a = ApplyHandshake(std::move(*out)); !a) return a;
  }
  PathPacket pp{*hdr, all.first(r.Pos()), all.subspan(r.Pos()), ev.from, ev.rcv_time};
  auto handled = path->P().HandlePacket(pp);
  if (!handled) {
    if (qerr::ToQuicError(handled.error()).Code() == qerr::DecryptionFailure) {
      if (handshake_complete_) {
        LOG_DEBUG("Received undecryptable packet from {} after the handshake: {}, {} bytes data", ev.from.ToString(),
                  DescribeHeader(*hdr), ev.data.size() - r.Pos());
      } else if (undecryptable_.size() < kMaxUndecryptablePackets) {
        LOG_INFO("Queueing packet {:#x} for later decryption, queue len: {}", hdr->PacketNumber,
                 undecryptable_.size());
        undecryptable_.push_back(ev);
      } else {
        // The queue is full: this one is dropped, and unless the keys come soon the session
        // ends (OnTimer).
        if (common::IsZero(undecryptable_overflow_)) undecryptable_overflow_ = Now();
        LOG_INFO("Dropping undecrytable packet {:#x} (undecryptable packet queue full)", hdr->PacketNumber);
      }
      return {};  // dropped
    }
    return handled;
  }
  return {};
}

common::Result<void> Session::HandleFrames(Path& path, std::vector<wire::Frame>& frames) {
  const common::TimePoint now = Now();
  const protocol::PacketNumber pn = path.LastRcvdPacketNumber();
  for (auto& frame : frames) {
    common::Result<void> res;
    if (auto* f = std::get_if<wire::StreamFrame>(&frame)) {
      if (f->StreamID == 1) {
        res = HandleCryptoFrame(*f);
      } else {
        auto s = streams_.GetOrOpenStream(f->StreamID);
        if (!s) return std::unexpected(s.error());
        if (*s) {
          (*s)->UpdatePathStats(path.ID(), f->Data.size(), 0);
          res = (*s)->AddStreamFrame(std::move(*f));
        }
      }
    } else if (auto* a = std::get_if<wire::AckFrame>(&frame)) {
      SessionPath* target = FindPath(a->PathID);
      if (target == nullptr) {
        ++acks_for_gone_paths_;  // the path is gone (or never was): nothing to acknowledge there
      } else {
        // The carrier is the newest packet received on the path the ACK is about (on its own
        // path: this packet).
        const protocol::PacketNumber carrier =
            a->PathID == path.ID() ? pn : target->P().LastRcvdPacketNumber();
        auto r = target->P().Sent().ReceivedAck(*a, carrier, now);
        if (!r && !ackhandler::IsAckHandlerCondition(r.error(), ackhandler::AckHandlerCondition::kDuplicateAck)) {
          res = r;
        } else if (r) {
          RaiseSessionRtt(target->P());
        }
      }
    } else if (auto* sw = std::get_if<wire::StopWaitingFrame>(&frame)) {
      // A STOP_WAITING is about the path it arrived on.
      if (sw->LeastUnacked > 0) path.Received().SetLowerLimit(sw->LeastUnacked - 1);
    } else if (auto* wu = std::get_if<wire::WindowUpdateFrame>(&frame)) {
      auto r = flow_.UpdateWindow(wu->StreamID, wu->ByteOffset);
      if (!r && wu->StreamID != 0 && !streams_.Find(wu->StreamID)) r = true;  // a stream that is gone
      if (!r) {
        res = std::unexpected(r.error());
      } else {
        // A stream that stopped on its window waits in no queue: queue it (or, for the
        // connection's window, every stream) again.
        if (wu->StreamID != 0) {
          if (streams_.Find(wu->StreamID)) framer_.AddActiveStream(wu->StreamID);
        } else {
          (void)streams_.Iterate([this](Stream& st) -> common::Result<bool> {
            if (st.StreamID() != 1) framer_.AddActiveStream(st.StreamID());
            return true;
          });
        }
      }
    } else if (auto* rst = std::get_if<wire::RstStreamFrame>(&frame)) {
      auto s = streams_.GetOrOpenStream(rst->StreamID);
      if (!s) return std::unexpected(s.error());
      if (*s) {
        if (auto r = flow_.ResetStream(rst->StreamID, rst->ByteOffset); !r) return r;
        (*s)->RegisterRemoteError(
            common::Error(fmt::format("RST_STREAM received with code {}", rst->ErrorCode)));
      } else {
        LOG_ERROR("Ignoring error in session: RST_STREAM received for unknown stream");
      }
    } else if (auto* ping = std::get_if<wire::PingFrame>(&frame)) {
      if (handshake_complete_) {
        if (SessionPath* sp = FindPath(path.ID())) health::HandlePing(*control_glue_, *sp, *ping, now);
      }
    } else if (auto* df = std::get_if<wire::DatagramFlowFrame>(&frame)) {
      res = flows_->HandleFrame(std::move(*df), path.ID(), now);
    } else if (auto* cc = std::get_if<wire::ConnectionCloseFrame>(&frame)) {
      RequestClose(qerr::QuicError(cc->ErrorCode, cc->ReasonPhrase).AsError(), true);
    } else if (auto* cp = std::get_if<wire::ClosePathFrame>(&frame)) {
      HandleClosePath(*cp, path.ID(), now);
    } else if (auto* pi = std::get_if<wire::PathInfoFrame>(&frame)) {
      HandlePathInfo(path.ID(), *pi);
    } else if (auto* pf = std::get_if<wire::PathsFrame>(&frame)) {
      HandlePathsFrame(*pf, path.ID(), now);
    } else if (auto* aa = std::get_if<wire::AddAddressFrame>(&frame)) {
      HandleAddAddress(*aa);
    } else if (std::holds_alternative<wire::BlockedFrame>(frame)) {
      peer_blocked_ = true;
    } else if (std::holds_alternative<wire::GoawayFrame>(frame)) {
      return common::Fail("unimplemented: handling GOAWAY frames");
    }
    if (!res) return res;
  }
  return {};
}

common::Result<void> Session::SendPacked(SessionPath& path, PackedPacket p) {
  const protocol::ByteCount len = p.raw.size();
  if (p.number != 0) {
    ackhandler::Packet ap;
    ap.PacketNumber = p.number;
    ap.Frames = std::move(p.frames);
    ap.Length = len;
    ap.EncryptionLevel = p.level;
    // Tracked, and resent on this path when lost (a path that fails gives its in-flight data to
    // the others through the path set's reinjection).
    ap.PacketFlags = ackhandler::kFlagTracked | ackhandler::kFlagRetransmitOwn;
    const bool acks_only = !ackhandler::HasRetransmittableFrames(ap.Frames);
    if (auto r = path.P().Sent().SentPacket(std::move(ap), Now()); !r) {
      // A packet of acknowledgements alone would add nothing to a full history: it is dropped
      // and the next one carries the same ranges. A full history of datagram packets thus costs
      // packets, not the session.
      const bool full =
          ackhandler::IsAckHandlerCondition(r.error(), ackhandler::AckHandlerCondition::kTooManyOutstanding);
      if (!acks_only || !full) return r;
      utils::Debugf("CID {:x} PathID {} acknowledgement packet dropped: {}", cid_, path.ID(), r.error().message());
      return {};
    }
  }
  path.P().Queue().Send(PacketBuffer(pool_, std::move(p.raw)));
  path.P().SignalSentPacket();
  return {};
}

common::Result<void> Session::SendPending() {
  pacing_deadline_ = {};
  Retransmission rt = GetRetransmission(*send_glue_, packer_);
  // Window updates go into the packer's control frames at once (the flow controller hands each
  // out only once); the first packet sent queues them a second time.
  std::vector<wire::WindowUpdateFrame> window_updates = WindowUpdateFrames(false);
  for (const auto& wu : window_updates) packer_.QueueControlFrame(wu, 0);
  int sent_in_pass = 0;
  const uint64_t whole_writes = framer_.WholeWritesTaken();
  const PassSends pass_sends(*send_glue_);
  // Datagrams go ahead of stream data in a pass.
  if (auto r = SendDatagrams(sent_in_pass, kMaxPacketsPerPass); !r) return r;
  for (; sent_in_pass < kMaxPacketsPerPass; ++sent_in_pass) {
    SelectRequest req;
    req.retransmission_pending = rt.pending;
    req.stream_retransmission_pending = framer_.HasFramesForRetransmission();
    req.lost_from = rt.lost_from == nullptr ? nullptr : FindPath(rt.lost_from->ID());
    Selection sel = scheduler_.SelectPath(*sched_glue_, req);
    if (sel.Empty()) {
      ++novalid_path_;
      if (auto r = AckRemainingPaths(*send_glue_, packer_, std::move(window_updates)); !r) return r;
      break;
    }
    auto sent = SendOnSelection(*send_glue_, packer_, scheduler_, sel, window_updates, rt);
    if (!sent) return std::unexpected(sent.error());
    window_updates.clear();
    rt = Retransmission{};
    if (!*sent) {
      // Out of data with paths able to send, unless datagrams wait for a path or a write was
      // just taken whole (its caller writes again at once).
      if (!flows_->DatagramQueue().Available() && framer_.WholeWritesTaken() == whole_writes) {
        pass_sends.ReportApplicationLimited(*send_glue_);
      }
      break;
    }
  }
  // The pass ended on its packet limit: come back once the loop has looked at its events.
  if (sent_in_pass == kMaxPacketsPerPass) Wake();
  return {};
}

common::Result<void> Session::SendPingOn(SessionPath& p, const wire::PingFrame& frame) {
  if (!p.Open()) return {};
  auto packed = packer_.PackPing(frame, p.PackerView());
  if (!packed) return std::unexpected(packed.error());
  // Counted as the path's datagram-side packets are: the totals, samples and path lines see it.
  health::NoteSend(p, Now());
  ackhandler::Packet ap;
  ap.PacketNumber = packed->number;
  ap.Frames = std::move(packed->frames);
  ap.Length = packed->raw.size();
  ap.EncryptionLevel = packed->level;
  ap.PacketFlags = packed->flags;
  if (auto r = p.P().Sent().SentDatagramPacket(std::move(ap), Now()); !r) return r;
  p.P().Queue().Send(PacketBuffer(pool_, std::move(packed->raw)));
  return {};
}

common::Duration Session::IdleLifetime() const {
  // The negotiated lifetime travels in whole seconds: a shorter setting of our own still holds.
  common::Duration lifetime = config_.IdleTimeout;
  if (handshake_complete_) {
    const common::Duration negotiated = params_->GetIdleConnectionStateLifetime();
    if (negotiated > common::Duration::zero() && negotiated < lifetime) lifetime = negotiated;
  }
  return lifetime;
}

common::Result<void> Session::MaybeKeepAlive(common::TimePoint now) {
  if (!config_.KeepAlive || !handshake_complete_ || keepalive_ping_sent_) return {};
  if (now - last_activity_ < IdleLifetime() / 2) return {};
  keepalive_ping_sent_ = true;
  // A PING request on every enabled path (the packer drops PING frames queued as control frames).
  for (uint8_t id : path_set_->EnabledIDs()) {
    SessionPath* p = FindPath(id);
    if (p == nullptr) continue;
    auto frame = PreparePingRequest(*p, now);
    if (!frame) continue;
    if (auto r = SendPingOn(*p, *frame); !r) return r;
  }
  return {};
}

common::TimePoint Session::NextDeadline() const {
  common::TimePoint d{};
  auto lower = [&d](common::TimePoint t) {
    if (!common::IsZero(t) && (common::IsZero(d) || t < d)) d = t;
  };
  for (const auto& [id, p] : paths_) {
    if (!p->Open()) continue;
    lower(p->P().Sent().GetAlarmTimeout());
    lower(p->P().Received().GetAlarmTimeout());
  }
  lower(pacing_deadline_);
  lower(framer_.ReinjectionDeadline(Now()));
  lower(next_ack_tick_);
  lower(next_maintenance_tick_);
  if (sample_timer_) lower(sample_timer_->Deadline());
  if (debug_schedule_) lower(debug_schedule_->Deadline());
  if (config_.KeepAlive && handshake_complete_ && !keepalive_ping_sent_) {
    lower(last_activity_ + IdleLifetime() / 2);
  } else {
    lower(last_activity_ + IdleLifetime());
  }
  if (!handshake_complete_) lower(start_time_ + config_.HandshakeTimeout);
  if (!common::IsZero(undecryptable_overflow_) && !undecryptable_.empty()) {
    lower(undecryptable_overflow_ + kUndecryptableGrace + std::chrono::milliseconds(1));
  }
  return d;
}

void Session::SetDeadline(common::TimePoint deadline) {
  deadline_ = deadline;
  timer_deadline_ = deadline;
  timer_read_ = false;
  if (common::IsZero(deadline)) return;  // a timer still set fires early and finds nothing due
  // A timer set for this time or sooner is left as it is: when it fires for a deadline that moved
  // later it is set again. Most changes move the deadline later and cost nothing.
  if (!common::IsZero(timer_at_) && timer_at_ <= deadline) return;
  timer_at_ = deadline;
  const uint64_t generation = ++timer_generation_;
  const auto wait = deadline - common::MonoTime::now();
  wake_timer_.expires_after(wait.count() > 0 ? std::chrono::duration_cast<asio::steady_timer::duration>(wait)
                                             : asio::steady_timer::duration::zero());
  std::weak_ptr<Session> weak = weak_from_this();
  wake_timer_.async_wait(asio::bind_executor(strand_, [weak, generation](const asio::error_code& ec) {
    auto self = weak.lock();
    // A timer set again meanwhile has a newer wait of its own.
    if (!self || ec) return;
    if (generation != self->timer_generation_) {
      ++self->timer_drain_;  // fired before the reset could stop it
      return;
    }
    self->timer_at_ = {};
    if (self->ended_ || common::IsZero(self->deadline_)) return;
    if (self->DeadlineDue()) {
      self->Wake(true);
    } else {
      ++self->timer_drain_;  // fired for a deadline that moved later
      self->SetDeadline(self->deadline_);
    }
  }));
}

bool Session::DeadlineDue() const { return !common::IsZero(deadline_) && Now() >= deadline_; }

common::Result<void> Session::OnTimer() {
  const common::TimePoint now = Now();
  if (!handshake_complete_ && now >= start_time_ + config_.HandshakeTimeout) {
    RequestClose(qerr::QuicError(qerr::HandshakeTimeout, "Crypto handshake did not complete in time.").AsError(),
                 false);
    return {};
  }
  if (!common::IsZero(undecryptable_overflow_) && now - undecryptable_overflow_ > kUndecryptableGrace &&
      !undecryptable_.empty()) {
    RequestClose(qerr::QuicError(qerr::DecryptionFailure, "too many undecryptable packets received").AsError(), false);
    return {};
  }
  // Before the handshake only the handshake time-out ends a session.
  if (handshake_complete_ && now >= last_activity_ + IdleLifetime()) {
    RequestClose(qerr::QuicError(qerr::NetworkIdleTimeout, "No recent network activity.").AsError(), false);
    return {};
  }
  // The acknowledgement step (50 ms): losses found by time, and the loss alarm armed again (a
  // packet sent into an empty history arms it only here).
  const bool ack_tick = now >= next_ack_tick_;
  if (ack_tick) next_ack_tick_ = now + kAckTick;
  const bool maintenance_tick = now >= next_maintenance_tick_;
  if (maintenance_tick) next_maintenance_tick_ = now + kMaintenanceTick;
  std::vector<protocol::PathID> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  for (protocol::PathID id : ids) {
    SessionPath* p = FindPath(id);
    if (p == nullptr || !p->Open()) continue;
    auto& sent = p->P().Sent();
    if (ack_tick) {
      // The stream alarm first: the ack step's loss detection would take out of the history a
      // packet lost by age alone, which a path never acknowledged sends again before every tick.
      // Then the path's ack step: a healthy path acknowledges, finds its losses by time and may
      // stop sending; any other one that may be probed is pinged. Then its timer is armed again.
      health::MaybeStopSilentPath(*control_glue_, *p, now);
      p->P().SendAckFrame();
      if (p->P().State() != PathState::kOk) sent.DetectLostPackets(now);
      p->P().MaybeResetTimer();
    }
    if (maintenance_tick) sent.GarbageReinjectPackets(now);
    const auto alarm = sent.GetAlarmTimeout();
    if (common::IsZero(alarm) || now < alarm || !sent.OnAlarm(now)) continue;
    // The handler gives its in-flight packets up: to the other paths when there are any that
    // can take them, else they go again on this one.
    if (id != 0 && path_set_->IsCandidatePathExist(*p)) {
      path_set_->SendInflightFromRemainingPaths(*p, now);
    } else {
      sent.SetInflightAsLost(now);
    }
  }
  if (maintenance_tick) {
    flows_->CollectGarbage();
    // What a burst (a reinjection, a stalled path) left in the free lists goes back to the heap.
    pool_.Trim();
    frame_pool_.Trim();
    flows_->TrimPool();
  }
  if (ack_tick) CollectFinishedStreams();
  if (ack_tick && handshake_complete_) SchedulePings(now);
  if (sample_timer_ && sample_timer_->Due(now)) ReportSample(false);
  if (debug_schedule_ && debug_schedule_->Due(now)) LogDebugStats(now);
  if (auto r = MaybeKeepAlive(now); !r) return r;
  return {};
}

void Session::CollectFinishedStreams() {
  (void)streams_.Iterate([this](Stream& s) -> common::Result<bool> {
    if (!s.Finished()) return true;
    const protocol::StreamID id = s.StreamID();
    utils::Debugf("CID {:x} StreamID {} Red {}, WriteBytes(Req:{} Sent:{}/{}), ReadBytes {}", cid_, id,
                  s.Redundant(), s.GetCounters().writeReqBytes, s.WriteOffset(), s.GetCounters().totalWriteBytes,
                  s.ReadOffset());
    if (auto r = streams_.RemoveStream(id); !r) return std::unexpected(r.error());
    flow_.RemoveStream(id);
    return true;
  });
}

asio::awaitable<void> Session::Run() {
  start_time_ = last_activity_ = Now();
  sample_handler_ = InstalledSampleHandler();
  if (sample_handler_ != nullptr) sample_timer_.emplace(start_time_, SampleInterval());
  debug_env_ = ReadDebugEnv([](const char* name) { return std::getenv(name); });
  if (debug_env_.period) {
    debug_schedule_.emplace(start_time_, *debug_env_.period);
    LOG_INFO("======start debug stats for CID {:x} interval {} seconds, keep debug: {} =====", cid_,
             common::FormatFloat(debug_env_.seconds), debug_env_.keep);
  }
  next_ack_tick_ = start_time_ + kAckTick;
  next_maintenance_tick_ = start_time_ + kMaintenanceTick;
  if (perspective_ == protocol::PerspectiveClient) {
    const auto wall = WallNow();
    auto out = crypto_->Start(wall);
    if (!out) {
      RequestClose(out.error(), false);
    } else if (auto r = ApplyHandshake(std::move(*out)); !r) {
      RequestClose(r.error(), false);
    }
  }
  while (!close_requested_) {
    ++run_loops_;
    if (auto r = HandlePathEvents(Now()); !r) {
      RequestClose(r.error(), false);
      break;
    }
    ++trigger_send_;
    if (auto r = SendPending(); !r) {
      RequestClose(r.error(), false);
      break;
    }
    const common::TimePoint deadline = NextDeadline();
    if (!common::IsZero(pacing_deadline_) && deadline == pacing_deadline_) ++pacing_timer_;
    SetDeadline(deadline);
    // Let the writers, the send queues and the application run between two events: the wait
    // below lets them run when nothing is due; with events or the deadline due already, one
    // turn of the strand does.
    if (events_.Size() > 0 || DeadlineDue() || events_.Closed()) co_await asio::post(strand_, asio::use_awaitable);
    // One wait on the event queue: the deadline's timer wakes it through an empty event.
    for (;;) {
      loop_parked_.store(true);
      const auto due = [this] { return close_requested_ || events_.Size() > 0 || DeadlineDue() || events_.Closed(); };
      if (due()) break;
      (void)co_await common::async::detail::AsyncPark(loop_waiters_, due, kTok);
    }
    loop_parked_.store(false);
    if (close_requested_) break;  // close requests first
    // Every event waiting is handled before the next sending pass (up to a bound): one pass and
    // one wake-up per batch of received packets instead of one per packet.
    common::Result<void> res;
    for (size_t n = 0; res && !close_requested_ && n < kMaxEventsPerWake; ++n) {
      auto ev = events_.TryTake();
      if (!ev) break;
      if (!ev->data.empty()) {
        ++trigger_rcv_;
        res = HandleDatagram(*ev);
        // Nothing keeps the datagram's bytes past its handling (the opened packet has its own
        // buffer and every frame copies what it keeps): a pool-sized buffer is used again.
        if (ev->data.capacity() == PacketBufferPool::kBufferSize) pool_.Put(std::move(ev->data));
      } else if (!ev->timer) {
        ++sending_sched_;
      }
    }
    if (res && !close_requested_ && DeadlineDue()) {
      deadline_ = {};
      timer_read_ = true;
      ++timer_fired_;
      res = OnTimer();
    }
    if (res && !close_requested_ && events_.Drained()) RequestClose(qerr::CodeError(qerr::PeerGoingAway), false);
    if (!res) RequestClose(res.error(), false);
  }
  wake_timer_.cancel();
  co_await CloseSequence();
}

bool Session::TellsPeerByPublicReset(const common::Error& err) const {
  // A peer whose packets we cannot open could not open a CONNECTION_CLOSE either; the server
  // refuses the two hello experiments the same way.
  if (qerr::ToQuicError(err).Code() == qerr::DecryptionFailure) return true;
  return perspective_ == protocol::PerspectiveServer && handshake::IsExperimentRefusal(err);
}

void Session::SendPublicReset() {
  SessionPath* p0 = FindPath(0);
  if (p0 == nullptr) return;
  const protocol::PacketNumber rejected = p0->P().LastRcvdPacketNumber();
  LOG_INFO("Sending public reset for connection {:x}, packet number {}", cid_, rejected);
  const std::vector<uint8_t> reset = wire::WritePublicReset(cid_, rejected, 0);
  if (auto w = p0->Conn().Write(reset); w.sent > 0 && !w.error) total_tx_bytes_ += reset.size() + kIpUdpBytes;
}

asio::awaitable<void> Session::CloseSequence() {
  LOG_ERROR("CID {:x} run closechan, err: {} remote {}", cid_, close_request_->message(), close_remote_);
  qerr::QuicError qe = qerr::ToQuicError(*close_request_);
  if (qe.Code() == qerr::PeerGoingAway || qe.Code() == qerr::NetworkIdleTimeout || version_change_) {
    LOG_INFO("Closing CID {:x}", cid_);
  } else {
    LOG_ERROR("Closing CID {:x} with error: {}", cid_, qe.Error());
  }
  close_error_ = qe;
  if (debug_schedule_) {
    debug_schedule_.reset();
    LOG_INFO("======CID {:x} received stopDebug, stop debug stats=====", cid_);
  }
  if (sample_timer_) {
    ReportSample(true);
    LOG_WARN("CID {:x} stop report stats", cid_);
  }
  streams_.CloseWithError(qe.AsError());
  flows_->CloseWithError(qe.AsError());
  if (!close_remote_ && TellsPeerByPublicReset(*close_request_)) {
    SendPublicReset();
  } else if (!close_remote_) {
    wire::ConnectionCloseFrame f;
    f.ErrorCode = qe.Code();
    f.ReasonPhrase = qe.Message();
    // On path 0, and on every other open path, so that the peer learns it whichever path
    // still works.
    for (auto& [id, p] : paths_) {
      if (!p->Open()) continue;
      auto packed = packer_.PackConnectionClose(f, p->PackerView());
      if (packed) {
        LOG_WARN("CID {:x} send connection close frame to peer!", cid_);
        if (auto w = p->Conn().Write(packed->raw); w.sent > 0) total_tx_bytes_ += packed->raw.size() + kIpUdpBytes;
      }
    }
  }
  for (auto& [id, p] : paths_) p->P().Queue().Disable();
  (void)path_set_->ClosePaths();
  for (auto& [id, p] : paths_) {
    if (p->started) co_await p->P().WaitClosed();
  }
  LOG_INFO("CID {:x} all paths closed", cid_);
  events_.Close();
  for (auto& [local, sock] : local_sockets_) retired_sockets_.push_back(sock);
  for (auto& sock : retired_sockets_) {
    asio::error_code ec;
    sock->close(ec);
  }
  // The socket manager closes its sockets; after a version negotiation the next session uses them.
  if (sockets_ && !version_change_) sockets_->Manager().CloseConns();
  if (owns_socket_) {
    asio::error_code ec;
    if (version_change_) {
      socket_->cancel(ec);  // the next session reads it; this one's receive stops
    } else {
      socket_->close(ec);
    }
  }
  ended_ = true;
  handshake_waiters_.WakeAll();
  closed_waiters_.WakeAll();
  if (on_ended) on_ended(*this);
}


common::Result<Session::Setup> ClientSetup(const std::shared_ptr<asio::ip::udp::socket>& socket, const Endpoint& remote,
                           const std::string& host, const crypto::TLSConfig& tls, const Config& config,
                           protocol::VersionNumber version, std::vector<protocol::VersionNumber> negotiated,
                           const MultipathOptions& multipath, protocol::ConnectionID cid) {
  Session::Setup s;
  s.perspective = protocol::PerspectiveClient;
  s.config = config;
  s.version = version;
  s.cid = cid;
  s.socket = socket;
  s.remote = remote;
  s.owns_socket = true;
  s.negotiated_versions = negotiated;
  s.multipath = multipath;
  s.params = NewConnectionParameters(protocol::PerspectiveClient, s.version, s.config);
  handshake::TransportParameters tp;
  tp.ClientVersion = s.config.ClientVersion;
  tp.DisablePacing = s.config.DisablePacing;
  tp.DisableConnectionFlowControl = s.config.DisableConnectionFlowControl;
  tp.EnableDatagramRetransmit = s.config.EnableDatagramRetransmit;
  tp.CheckPathConfig = s.config.CheckPathConfig;
  tp.SchRunMode = RunModeOf(s.config.SchMode, s.config.CheckLatestRTT);
  tp.CongRunMode = s.config.CongestionControl;
  tp.FastSwitchingConfig = s.config.FastSwitchingConfig;
  tp.RequestConnectionIDTruncation = s.config.RequestConnectionIDTruncation;
  tp.CacheHandshake = s.config.CacheHandshake;
  tp.DisableReinject = s.config.DisableReinject;
  tp.EnableEnhancedDatagram = s.config.EnableEnhancedDatagram;
  tp.EnableSinglePathSmoothing = s.config.EnableSinglePathSmoothing;
  tp.DelayFactor = s.config.DelayFactor;
  tp.JitterDelay = s.config.JitterDelay;
  tp.PathIdleTimeout = s.config.PathIdleTimeout;
  tp.IgnorePotentiallyFailed = s.config.IgnorePotentiallyFailed;
  tp.MaxDelayUntilFailed = s.config.MaxDelayUntilFailed;
  tp.MinDelayUntilLost = s.config.MinDelayUntilLost;
  tp.TimeReorderingFraction = s.config.TimeReorderingFraction;
  if (protocol::UsesTLS(s.version)) {
    auto variant = handshake::NewCryptoSetupTLS(host, protocol::PerspectiveClient, s.version, &tls);
    if (!variant) return std::unexpected(variant.error());
    s.crypto = std::move(*variant);
    return s;
  }
  // The server's credentials are kept between dials in files of the configured folder.
  if (s.config.CacheHandshake) s.handshake_cache = handshake::NewFileHandshakeCache(s.config.HandshakeCacheDir);
  s.crypto = handshake::NewCryptoSetupClient(host, s.cid, s.version, tls, s.params, tp, std::move(negotiated),
                                             s.handshake_cache.get());
  return s;
}

namespace {

asio::awaitable<common::Result<SessionPtr>> DialUntil(asio::any_io_executor executor,
                                                      std::shared_ptr<asio::ip::udp::socket> socket, Endpoint remote,
                                                      std::string host, crypto::TLSConfig tls, const Config* config,
                                                      MultipathOptions multipath, bool forward_secure) {
  const Config populated = PopulateClientConfig(config);
  LOG_INFO("Client config {}", ConfigRecordText(populated));
  protocol::VersionNumber version = populated.Versions.empty() ? protocol::VersionQuorvel : populated.Versions.front();
  std::vector<protocol::VersionNumber> negotiated;
  // With a socket manager every session of the dial runs on its strand and sockets.
  std::shared_ptr<SessionSockets> sockets;
  const asio::any_io_executor strand = utils::MakeStrand(executor);
  for (;;) {
    // A new connection ID for every session of the dial, from the cryptographic source.
    auto cid = NewConnectionID();
    if (!cid) co_return std::unexpected(cid.error());
    if (!negotiated.empty()) {
      LOG_INFO("Switching to QUIC version {}. New connection ID: {:x}", protocol::VersionString(version), *cid);
    }
    auto setup = ClientSetup(socket, remote, host, tls, populated, version, negotiated, multipath, *cid);
    if (!setup) co_return std::unexpected(setup.error());
    Session::Setup s = std::move(*setup);
    if (multipath.socket_manager) {
      if (!sockets) {
        if (!socket && !remote.address.is_v4()) {
          co_return common::Fail("dial " + remote.ToString() + ": the socket manager opens IPv4 sockets only");
        }
        const common::net::NetSystem& net = multipath.net ? *multipath.net : common::net::SystemNet();
        auto opened = SessionSockets::Open(strand, s.cid, populated, socket, net);
        if (!opened) co_return std::unexpected(opened.error());
        sockets = std::move(*opened);
      }
      s.socket = sockets->Manager().Any();
      s.owns_socket = false;  // read by the manager's reader and closed by the manager
      s.sockets = sockets;
    }
    if (s.config.DisableEncryption) {
      LOG_INFO("******* WARNING *******: CID {:x} 'disable-encrytion' was specified.", s.cid);
      if (auto r = s.crypto->DisableCrypto(); !r) co_return std::unexpected(r.error());
    }
    const protocol::ConnectionID session_cid = s.cid;
    if (s.socket) {
      asio::error_code ec;
      const auto local = s.socket->local_endpoint(ec);
      LOG_INFO("Starting new connection to {} ({} -> {}), CID {:x}, version {}", host,
               ec ? std::string("?") : Endpoint(local).ToString(), remote.ToString(), s.cid,
               protocol::VersionString(s.version));
    }
    auto session = std::make_shared<Session>(sockets ? strand : utils::MakeStrand(executor), std::move(s));
    if (sockets) sockets->Attach(session);
    session->Start();
    common::Result<void> r;
    if (forward_secure) {
      r = co_await session->WaitHandshake();
    } else {
      r = co_await session->WaitSecure();
    }
    if (r) co_return session;
    // A version negotiation ends the first session: start over once with the chosen version
    // and a new connection ID on the same socket.
    if (const auto& change = session->PendingVersionChange(); change && negotiated.empty()) {
      version = change->version;
      negotiated = change->offered;
      LOG_INFO("CID {:x} closed for a new version", session_cid);
      continue;
    }
    co_return std::unexpected(r.error());
  }
}

}  // namespace

asio::awaitable<common::Result<SessionPtr>> Dial(asio::any_io_executor executor,
                                                 std::shared_ptr<asio::ip::udp::socket> socket, Endpoint remote,
                                                 std::string host, crypto::TLSConfig tls, const Config* config) {
  auto r = co_await DialUntil(std::move(executor), std::move(socket), std::move(remote), std::move(host),
                              std::move(tls), config, MultipathOptions{}, true);
  co_return r;
}

asio::awaitable<common::Result<SessionPtr>> DialMultipath(asio::any_io_executor executor,
                                                          std::shared_ptr<asio::ip::udp::socket> socket,
                                                          Endpoint remote, std::string host, crypto::TLSConfig tls,
                                                          const Config* config, MultipathOptions multipath) {
  auto r = co_await DialUntil(std::move(executor), std::move(socket), std::move(remote), std::move(host),
                              std::move(tls), config, std::move(multipath), true);
  co_return r;
}

asio::awaitable<common::Result<std::shared_ptr<NonFWSession>>> DialNonFWSecure(
    asio::any_io_executor executor, std::shared_ptr<asio::ip::udp::socket> socket, Endpoint remote, std::string host,
    crypto::TLSConfig tls, const Config* config) {
  auto r = co_await DialUntil(std::move(executor), std::move(socket), std::move(remote), std::move(host),
                              std::move(tls), config, MultipathOptions{}, false);
  co_return r;
}

}  // namespace rodudo
