// Connection error codes of the protocol and the QuicError record.
//
// A bare ErrorCode is itself an error whose text is its name; a QuicError pairs a code with a
// message. Both travel inside common::Error (kinds kQuicCode and kQuicError) so every layer
// can return them through the one Result type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace rodudo::qerr {

enum ErrorCode : uint32_t {
  InternalError = 1,
  StreamDataAfterTermination = 2,
  InvalidPacketHeader = 3,
  InvalidFrameData = 4,
  InvalidFecData = 5,
  InvalidRstStreamData = 6,
  InvalidConnectionCloseData = 7,
  InvalidGoawayData = 8,
  InvalidAckData = 9,
  InvalidVersionNegotiationPacket = 10,
  InvalidPublicRstPacket = 11,
  DecryptionFailure = 12,
  EncryptionFailure = 13,
  PacketTooLarge = 14,
  PeerGoingAway = 16,
  InvalidStreamID = 17,
  TooManyOpenStreams = 18,
  PublicReset = 19,
  InvalidVersion = 20,
  InvalidHeaderID = 22,
  InvalidNegotiatedValue = 23,
  DecompressionFailure = 24,
  NetworkIdleTimeout = 25,
  ErrorMigratingAddress = 26,
  PacketWriteError = 27,
  HandshakeFailed = 28,
  CryptoTagsOutOfOrder = 29,
  CryptoTooManyEntries = 30,
  CryptoInvalidValueLength = 31,
  CryptoMessageAfterHandshakeComplete = 32,
  InvalidCryptoMessageType = 33,
  InvalidCryptoMessageParameter = 34,
  CryptoMessageParameterNotFound = 35,
  CryptoMessageParameterNoOverlap = 36,
  CryptoMessageIndexNotFound = 37,
  CryptoInternalError = 38,
  CryptoVersionNotSupported = 39,
  CryptoNoSupport = 40,
  CryptoTooManyRejects = 41,
  ProofInvalid = 42,
  CryptoDuplicateTag = 43,
  CryptoEncryptionLevelIncorrect = 44,
  CryptoServerConfigExpired = 45,
  InvalidStreamData = 46,
  MissingPayload = 48,
  InvalidPriority = 49,
  EmptyStreamFrameNoFin = 50,
  PacketReadError = 51,
  InvalidChannelIDSignature = 52,
  CryptoSymmetricKeySetupFailed = 53,
  CryptoMessageWhileValidatingClientHello = 54,
  VersionNegotiationMismatch = 55,
  InvalidHeadersStreamData = 56,
  InvalidWindowUpdateData = 57,
  InvalidBlockedData = 58,
  FlowControlReceivedTooMuchData = 59,
  InvalidStopWaitingData = 60,
  UnencryptedStreamData = 61,
  ConnectionIPPooled = 62,
  FlowControlSentTooMuchData = 63,
  FlowControlInvalidWindow = 64,
  CryptoUpdateBeforeHandshakeComplete = 65,
  HandshakeTimeout = 67,
  TooManyOutstandingSentPackets = 68,
  TooManyOutstandingReceivedPackets = 69,
  ConnectionCancelled = 70,
  BadPacketLossRate = 71,
  CryptoHandshakeStatelessReject = 72,
  PublicResetsPostHandshake = 73,
  TimeoutsWithOpenStreams = 74,
  FailedToSerializePacket = 75,
  TooManyAvailableStreams = 76,
  UnencryptedFecData = 77,
  InvalidPathCloseData = 78,
  BadMultipathFlag = 79,
  IPAddressChanged = 80,
  ConnectionMigrationNoMigratableStreams = 81,
  ConnectionMigrationTooManyChanges = 82,
  ConnectionMigrationNoNewNetwork = 83,
  ConnectionMigrationNonMigratableStream = 84,
  TooManyRtos = 85,
  ErrorMigratingPort = 86,
  OverlappingStreamData = 87,
  AttemptToSendUnencryptedStreamData = 88,
  HeadersStreamDataDecompressFailure = 97,
};

// The code's name, or "ErrorCode(%d)" for a number without one.
std::string String(ErrorCode code);

class QuicError {
 public:
  QuicError(ErrorCode code, std::string message) : ErrorCode_(code), ErrorMessage_(std::move(message)) {}
  ErrorCode Code() const { return ErrorCode_; }
  const std::string& Message() const { return ErrorMessage_; }
  // "%s: %s": the code's name and the message.
  std::string Error() const { return String(ErrorCode_) + ": " + ErrorMessage_; }
  // True for the time-out codes 25, 67 and 74.
  bool Timeout() const;
  // The record as an error value (kind kQuicError).
  common::Error AsError() const;

 private:
  ErrorCode ErrorCode_;
  std::string ErrorMessage_;
};

using QuicErrorPtr = std::shared_ptr<const QuicError>;

// A new record with both fields set.
QuicErrorPtr Error(ErrorCode code, std::string message);
// A bare code as an error value (kind kQuicCode).
common::Error CodeError(ErrorCode code);
// A code and message as an error value (kind kQuicError), ready to return.
inline std::unexpected<common::Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected(QuicError(code, std::move(message)).AsError());
}
inline std::unexpected<common::Error> Fail(ErrorCode code) { return std::unexpected(CodeError(code)); }

// Turns any error into a QuicError: a QuicError keeps its code and message, a bare code gets an
// empty message, anything else is logged and becomes InternalError with the error's text.
QuicError ToQuicError(const common::Error& err);

}  // namespace rodudo::qerr
