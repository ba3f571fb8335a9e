// The debug line of each frame (see LogFrame in frame.h).
#include <fmt/format.h>

#include <cinttypes>
#include <string>
#include <type_traits>

#include "common/log.h"
#include "rodudo/internal/utils/debug_log.h"
#include "rodudo/internal/wire/frame.h"

namespace rodudo::wire {

namespace {

// "1.5ms", "25µs", "1m2.5s", "0s": a duration with its unit.
std::string DurationText(common::Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit the signed type.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  // Joins a whole part and its remainder; digits is the width of the remainder in the smaller
  // unit, 3 for thousandths.
  auto fraction = [](uint64_t whole, uint64_t rest, int digits) {
    std::string s = std::to_string(whole);
    if (rest == 0) return s;
    // Padding keeps the leading zeros: 1050 ns is whole 1 and rest 50, padded to "050", trimmed to
    // "05" and printed as "1.05µs". Without it the text would read 1.5.
    std::string frac = fmt::format("{:0{}}", rest, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return s + "." + frac;
  };
  // The largest unit that leaves a nonzero whole part is chosen, so 999999 ns is still "999.999µs"
  // and 1000000 ns becomes "1ms".
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + fraction(u / 1000000, u % 1000000, 6) + "ms";
  const uint64_t total_s = u / 1000000000;
  // 62.5 s gives total_s 62, so h is 0, m is 1 and s is 2, and the half second comes from the
  // remainder in the last line: "1m2.5s".
  const uint64_t h = total_s / 3600, m = (total_s / 60) % 60, s = total_s % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are printed, minutes are too, even when zero: 3600 s reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fraction(s, u % 1000000000, 9) + "s";
}

// Lists the ranges in their stored order with hexadecimal bounds; an empty list has its own nil
// form.
std::string RangesText(const std::vector<AckRange>& ranges) {
  if (ranges.empty()) return "[]wire.AckRange(nil)";
  std::string s = "[]wire.AckRange{";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("wire.AckRange{{First:{:#x}, Last:{:#x}}}", ranges[i].First, ranges[i].Last);
  }
  return s + "}";
}

// Prints the whole vector, even where DataRealLength says the message is shorter. The bytes 0 and
// 255 give "[]byte{0x0, 0xff}".
std::string BytesText(const std::vector<uint8_t>& data) {
  if (data.empty()) return "[]byte(nil)";
  std::string s = "[]byte{";
  for (size_t i = 0; i < data.size(); ++i) s += (i ? ", " : "") + fmt::format("{:#x}", data[i]);
  return s + "}";
}

std::string Hex(uint64_t v) { return fmt::format("{:#x}", v); }

// The structured form of the frames without a line of their own.
std::string Structured(const RstStreamFrame& f) {
  // The Structured overloads return the text without direction mark or tab; FrameLogLine puts both
  // in front.
  return fmt::format("&wire.RstStreamFrame{{StreamID:{:#x}, ErrorCode:{:#x}, ByteOffset:{:#x}}}", f.StreamID,
                     f.ErrorCode, f.ByteOffset);
}
std::string Structured(const WindowUpdateFrame& f) {
  return fmt::format("&wire.WindowUpdateFrame{{StreamID:{:#x}, ByteOffset:{:#x}}}", f.StreamID, f.ByteOffset);
}
std::string Structured(const BlockedFrame& f) {
  return fmt::format("&wire.BlockedFrame{{StreamID:{:#x}}}", f.StreamID);
}
std::string Structured(const ConnectionCloseFrame& f) {
  return fmt::format("&wire.ConnectionCloseFrame{{ErrorCode:{:#x}, ReasonPhrase:\"{}\"}}", uint32_t(f.ErrorCode),
                     f.ReasonPhrase);
}
std::string Structured(const GoawayFrame& f) {
  return fmt::format("&wire.GoawayFrame{{ErrorCode:{:#x}, LastGoodStream:{:#x}, ReasonPhrase:\"{}\"}}",
                     uint32_t(f.ErrorCode), f.LastGoodStream, f.ReasonPhrase);
}
std::string Structured(const PingFrame& f) {
  return fmt::format("&wire.PingFrame{{Code:{:#x}, SeqID:{:#x}}}", f.Code, f.SeqID);
}
// Each list is walked by its own size, not by NumPaths, so a record whose counts disagree can
// still be printed. The RTTs appear as raw tick counts, not through DurationText.
std::string Structured(const PathsFrame& f) {
  std::string ids, rtts;
  for (size_t i = 0; i < f.PathIDs.size(); ++i) ids += (i ? ", " : "") + fmt::format("{:#x}", f.PathIDs[i]);
  for (size_t i = 0; i < f.RemoteRTTs.size(); ++i) rtts += (i ? ", " : "") + std::to_string(f.RemoteRTTs[i].count());
  return fmt::format(
      "&wire.PathsFrame{{MaxNumPaths:{:#x}, NumPaths:{:#x}, PathIDs:[]protocol.PathID{{{}}}, "
      "RemoteRTTs:[]time.Duration{{{}}}}}",
      f.MaxNumPaths, f.NumPaths, ids, rtts);
}
std::string Structured(const PathInfoFrame& f) {
  return fmt::format("&wire.PathInfoFrame{{PathID:{:#x}, Priority:{:#x}, LocalAddr:\"{}\", NIC:\"{}\"}}", f.PathID,
                     f.Priority, f.LocalAddr, f.NIC);
}
std::string Structured(const DatagramFlowFrame& f) {
  return fmt::format(
      "&wire.DatagramFlowFrame{{FlowID:{:#x}, SeqNum:{:#x}, AckPresent:{}, EnhancementPresent:{}, Timestamp:{:#x}, "
      "FragPresent:{}, FragOffset:{:#x}, DataLenPresent:{}, Data:{}, DataRealLength:{:#x}}}",
      f.FlowID, f.SeqNum, f.AckPresent, f.EnhancementPresent, f.Timestamp, f.FragPresent, f.FragOffset,
      f.DataLenPresent, BytesText(f.Data), f.DataRealLength);
}

}  // namespace

// The branch is picked at compile time for each type in the variant. A frame type added to Frame
// needs either a branch here or a Structured overload, or the last branch does not compile.
std::string FrameLogLine(const Frame& frame, bool sent) {
  const char* dir = sent ? "->" : "<-";
  return std::visit(
      [&](const auto& f) -> std::string {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, StreamFrame>) {
          // Only the data length is shown, not the payload. The last field is the offset just past
          // the data: offset 0x10 with 5 bytes ends at 0x15.
          return fmt::format(
              "\t{} &wire.StreamFrame{{StreamID: {}, FinBit: {}, Offset: {}, Data length: {}, "
              "Offset + Data length: {}}}",
              dir, f.StreamID, f.FinBit, Hex(f.Offset), Hex(f.DataLen()), Hex(f.Offset + f.DataLen()));
        } else if constexpr (std::is_same_v<F, ClosePathFrame>) {
          return fmt::format("\t{} &wire.ClosePathFrame{{PathID: {}, LargestAcked: {}, LowestAcked: {}, AckRanges: {}}}",
                             dir, Hex(f.PathID), Hex(f.LargestAcked), Hex(f.LowestAcked), RangesText(f.AckRanges));
        } else if constexpr (std::is_same_v<F, AddAddressFrame>) {
          return fmt::format("\t{} &wire.AddAddressFrame{{IPVersion: {}, Addr: {}}}", dir, f.IPVersion,
                             f.Addr.String());
        } else if constexpr (std::is_same_v<F, StopWaitingFrame>) {
          // The packet number length is set by the packer on the sending side only, so a received
          // frame is printed without it.
          if (sent) {
            return fmt::format("\t{} &wire.StopWaitingFrame{{LeastUnacked: {}, PacketNumberLen: {}}}", dir,
                               Hex(f.LeastUnacked), Hex(f.PacketNumberLen));
          }
          return fmt::format("\t{} &wire.StopWaitingFrame{{LeastUnacked: {}}}", dir, Hex(f.LeastUnacked));
        } else if constexpr (std::is_same_v<F, AckFrame>) {
          return fmt::format(
              "\t{} &wire.AckFrame{{PathID: {}, LargestAcked: {}, LowestAcked: {}, AckRanges: {}, DelayTime: {}}}", dir,
              Hex(f.PathID), Hex(f.LargestAcked), Hex(f.LowestAcked), RangesText(f.AckRanges),
              DurationText(f.DelayTime));
        } else {
          return fmt::format("\t{} {}", dir, Structured(f));
        }
      },
      frame);
}

void LogFrame(const Frame& frame, bool sent) {
  // Tested before the line is built, so with debugging off no frame is visited or formatted.
  if (!utils::Debug()) return;
  // The line is passed as an argument because it contains braces, which would be taken for
  // replacement fields in a format string.
  LOG_DEBUG("{}", FrameLogLine(frame, sent));
}

}  // namespace rodudo::wire
