// Tag-value handshake messages (CHLO, REJ, SHLO, SCFG, PRST) and the tags of the protocol.
//
// Format (little-endian): message tag (4), entry count (2), zero (2), then for each entry its
// tag and the end offset of its value (4 + 4), then the values back to back. Writers order the
// entries by ascending tag value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rodudo/internal/utils/byteorder.h"

namespace rodudo::handshake {

using Bytes = std::vector<uint8_t>;
using Tag = uint32_t;

// The tag of up to four ASCII characters (first character in the lowest byte).
constexpr Tag MakeTag(const char (&s)[4]) { return Tag(uint8_t(s[0])) | Tag(uint8_t(s[1])) << 8 | Tag(uint8_t(s[2])) << 16; }
constexpr Tag MakeTag(const char (&s)[5]) {
  return Tag(uint8_t(s[0])) | Tag(uint8_t(s[1])) << 8 | Tag(uint8_t(s[2])) << 16 | Tag(uint8_t(s[3])) << 24;
}

inline constexpr Tag TagCHLO = MakeTag("CHLO");
inline constexpr Tag TagREJ = MakeTag("REJ");
inline constexpr Tag TagSHLO = MakeTag("SHLO");
inline constexpr Tag TagSCFG = MakeTag("SCFG");
inline constexpr Tag TagPRST = MakeTag("PRST");
inline constexpr Tag TagSNI = MakeTag("SNI");
inline constexpr Tag TagPDMD = MakeTag("PDMD");
inline constexpr Tag TagCCS = MakeTag("CCS");
inline constexpr Tag TagVER = MakeTag("VER");
inline constexpr Tag TagTCID = MakeTag("TCID");
inline constexpr Tag TagSTK = MakeTag("STK");
inline constexpr Tag TagSNO = MakeTag("SNO");
inline constexpr Tag TagSCID = MakeTag("SCID");
inline constexpr Tag TagNONC = MakeTag("NONC");
inline constexpr Tag TagXLCT = MakeTag("XLCT");
inline constexpr Tag TagKEXS = MakeTag("KEXS");
inline constexpr Tag TagAEAD = MakeTag("AEAD");
inline constexpr Tag TagPUBS = MakeTag("PUBS");
inline constexpr Tag TagNENC = MakeTag("NENC");
inline constexpr Tag TagMODE = MakeTag("MODE");
inline constexpr Tag TagCONG = MakeTag("CONG");
inline constexpr Tag TagCPTH = MakeTag("CPTH");
inline constexpr Tag TagNCFC = MakeTag("NCFC");
inline constexpr Tag TagPCNG = MakeTag("PCNG");
inline constexpr Tag TagRJET = MakeTag("RJET");
inline constexpr Tag TagEDG = MakeTag("EDG");
inline constexpr Tag TagSPS = MakeTag("SPS");
inline constexpr Tag TagIPF = MakeTag("IPF");
inline constexpr Tag TagEDR = MakeTag("EDR");
inline constexpr Tag TagDAF = MakeTag("DAF");
inline constexpr Tag TagJTD = MakeTag("JTD");
inline constexpr Tag TagPIT = MakeTag("PIT");
inline constexpr Tag TagMDLF = MakeTag("MDLF");
inline constexpr Tag TagMDLY = MakeTag("MDLY");
inline constexpr Tag TagFRCT = MakeTag("FRCT");
inline constexpr Tag TagFSWC = MakeTag("FSWC");
inline constexpr Tag TagSDK = MakeTag("SDK");
inline constexpr Tag TagPAD = MakeTag("PAD");
inline constexpr Tag TagICSL = MakeTag("ICSL");
inline constexpr Tag TagMSPC = MakeTag("MSPC");
inline constexpr Tag TagMIDS = MakeTag("MIDS");
inline constexpr Tag TagCFCW = MakeTag("CFCW");
inline constexpr Tag TagSFCW = MakeTag("SFCW");
inline constexpr Tag TagPROF = MakeTag("PROF");
inline constexpr Tag TagCRT = MakeTag("CRT") | 0xFF000000u;
inline constexpr Tag TagSVID = MakeTag("SVID");
inline constexpr Tag TagCCRT = MakeTag("CCRT");
inline constexpr Tag TagFHL2 = MakeTag("FHL2");
inline constexpr Tag TagNSTP = MakeTag("NSTP");
inline constexpr Tag TagOBIT = MakeTag("OBIT");
inline constexpr Tag TagEXPY = MakeTag("EXPY");
inline constexpr Tag TagRNON = MakeTag("RNON");
inline constexpr Tag TagRSEQ = MakeTag("RSEQ");

// The tag as four characters, zero bytes shown as spaces ("SNI ").
std::string TagToString(Tag t);

struct HandshakeMessage {
  Tag tag = 0;
  std::map<Tag, Bytes> data;  // ordered by tag value, which is the wire order

  // Appends the encoding.
  void Write(utils::Buffer& b) const;
  Bytes Serialize() const;
  // Multi-line debug text; PAD shows only its length.
  std::string String() const;
  bool operator==(const HandshakeMessage&) const = default;
};

// Reads into `out` until it is full or the stream ends; returns the bytes read (fewer than
// out.size() only at the end of the stream). Errors of the stream pass through.
using ReadFunc = std::function<common::Result<size_t>(std::span<uint8_t> out)>;

// Reads exactly one message. Errors: end of stream ("EOF") before the first byte, "unexpected
// EOF" inside a message, code CryptoTooManyEntries (30) for more than 128 entries, QuicError 31
// "value too long" for a value above 4000 bytes. Nothing is allocated beyond those bounds.
[[nodiscard]] common::Result<HandshakeMessage> ParseHandshakeMessage(const ReadFunc& read);
// The same over received bytes; the reader is left after the message.
[[nodiscard]] common::Result<HandshakeMessage> ParseHandshakeMessage(utils::ByteReader& r);

// Cuts crypto-stream bytes, received in pieces of any size, into messages. The bounds of the
// parser are checked as soon as the header and the index have arrived, so a peer cannot make
// it hold more than one bounded message; each message is parsed once, when it is complete.
class HandshakeMessageReader {
 public:
  struct Message {
    HandshakeMessage message;
    Bytes raw;  // the message exactly as received
  };

  void Feed(std::span<const uint8_t> data) { pending_.insert(pending_.end(), data.begin(), data.end()); }
  // The next complete message; none while more bytes are needed. Errors are the parser's
  // (codes 30 and 31); after one the reader is unusable.
  [[nodiscard]] common::Result<std::optional<Message>> Next();
  // Bytes of an incomplete message held.
  size_t Buffered() const { return pending_.size(); }

 private:
  Bytes pending_;
};

}  // namespace rodudo::handshake
