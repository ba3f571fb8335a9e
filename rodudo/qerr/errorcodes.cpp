/*
 * Maps protocol error codes to text and carries them through common::Error and back. AsError and
 * CodeError tag a value with its kind and numeric code, and ToQuicError uses that tag to rebuild
 * the record, treating a wrapped or foreign error as internal. Each text begins with the result of
 * String, so a change to a name there shows up in messages and in the tests that compare them.
 */
#include "rodudo/qerr/errorcodes.h"

#include "common/log.h"

namespace rodudo::qerr {

// The switch has no default on purpose of coverage: compilers that check enum switches can then
// report an enumerator without a case. Numbers without an enumerator leave the switch and are
// formatted after it. A new code needs both its enumerator and a case here.
std::string String(ErrorCode code) {
  switch (code) {
    // Also the code that ToQuicError gives to errors it can't map.
    case InternalError: return "InternalError";
    case StreamDataAfterTermination: return "StreamDataAfterTermination";
    case InvalidPacketHeader: return "InvalidPacketHeader";
    case InvalidFrameData: return "InvalidFrameData";
    case InvalidFecData: return "InvalidFecData";
    case InvalidRstStreamData: return "InvalidRstStreamData";
    case InvalidConnectionCloseData: return "InvalidConnectionCloseData";
    case InvalidGoawayData: return "InvalidGoawayData";
    case InvalidAckData: return "InvalidAckData";
    case InvalidVersionNegotiationPacket: return "InvalidVersionNegotiationPacket";
    case InvalidPublicRstPacket: return "InvalidPublicRstPacket";
    case DecryptionFailure: return "DecryptionFailure";
    case EncryptionFailure: return "EncryptionFailure";
    case PacketTooLarge: return "PacketTooLarge";
    // The numbering skips 15, so that value falls through to the numeric text.
    case PeerGoingAway: return "PeerGoingAway";
    case InvalidStreamID: return "InvalidStreamID";
    case TooManyOpenStreams: return "TooManyOpenStreams";
    case PublicReset: return "PublicReset";
    case InvalidVersion: return "InvalidVersion";
    // 21 has no name either.
    case InvalidHeaderID: return "InvalidHeaderID";
    case InvalidNegotiatedValue: return "InvalidNegotiatedValue";
    case DecompressionFailure: return "DecompressionFailure";
    // One of the codes that Timeout recognises, with HandshakeTimeout and TimeoutsWithOpenStreams.
    case NetworkIdleTimeout: return "NetworkIdleTimeout";
    case ErrorMigratingAddress: return "ErrorMigratingAddress";
    case PacketWriteError: return "PacketWriteError";
    case HandshakeFailed: return "HandshakeFailed";
    case CryptoTagsOutOfOrder: return "CryptoTagsOutOfOrder";
    case CryptoTooManyEntries: return "CryptoTooManyEntries";
    case CryptoInvalidValueLength: return "CryptoInvalidValueLength";
    case CryptoMessageAfterHandshakeComplete: return "CryptoMessageAfterHandshakeComplete";
    case InvalidCryptoMessageType: return "InvalidCryptoMessageType";
    case InvalidCryptoMessageParameter: return "InvalidCryptoMessageParameter";
    case CryptoMessageParameterNotFound: return "CryptoMessageParameterNotFound";
    case CryptoMessageParameterNoOverlap: return "CryptoMessageParameterNoOverlap";
    case CryptoMessageIndexNotFound: return "CryptoMessageIndexNotFound";
    case CryptoInternalError: return "CryptoInternalError";
    case CryptoVersionNotSupported: return "CryptoVersionNotSupported";
    case CryptoNoSupport: return "CryptoNoSupport";
    case CryptoTooManyRejects: return "CryptoTooManyRejects";
    case ProofInvalid: return "ProofInvalid";
    case CryptoDuplicateTag: return "CryptoDuplicateTag";
    case CryptoEncryptionLevelIncorrect: return "CryptoEncryptionLevelIncorrect";
    case CryptoServerConfigExpired: return "CryptoServerConfigExpired";
    case InvalidStreamData: return "InvalidStreamData";
    // 47 is unassigned, between InvalidStreamData at 46 and this one at 48.
    case MissingPayload: return "MissingPayload";
    case InvalidPriority: return "InvalidPriority";
    case EmptyStreamFrameNoFin: return "EmptyStreamFrameNoFin";
    case PacketReadError: return "PacketReadError";
    case InvalidChannelIDSignature: return "InvalidChannelIDSignature";
    case CryptoSymmetricKeySetupFailed: return "CryptoSymmetricKeySetupFailed";
    case CryptoMessageWhileValidatingClientHello: return "CryptoMessageWhileValidatingClientHello";
    case VersionNegotiationMismatch: return "VersionNegotiationMismatch";
    case InvalidHeadersStreamData: return "InvalidHeadersStreamData";
    case InvalidWindowUpdateData: return "InvalidWindowUpdateData";
    case InvalidBlockedData: return "InvalidBlockedData";
    case FlowControlReceivedTooMuchData: return "FlowControlReceivedTooMuchData";
    case InvalidStopWaitingData: return "InvalidStopWaitingData";
    case UnencryptedStreamData: return "UnencryptedStreamData";
    case ConnectionIPPooled: return "ConnectionIPPooled";
    case FlowControlSentTooMuchData: return "FlowControlSentTooMuchData";
    case FlowControlInvalidWindow: return "FlowControlInvalidWindow";
    case CryptoUpdateBeforeHandshakeComplete: return "CryptoUpdateBeforeHandshakeComplete";
    // 66 is unassigned, so this is 67.
    case HandshakeTimeout: return "HandshakeTimeout";
    case TooManyOutstandingSentPackets: return "TooManyOutstandingSentPackets";
    case TooManyOutstandingReceivedPackets: return "TooManyOutstandingReceivedPackets";
    case ConnectionCancelled: return "ConnectionCancelled";
    case BadPacketLossRate: return "BadPacketLossRate";
    case CryptoHandshakeStatelessReject: return "CryptoHandshakeStatelessReject";
    case PublicResetsPostHandshake: return "PublicResetsPostHandshake";
    case TimeoutsWithOpenStreams: return "TimeoutsWithOpenStreams";
    case FailedToSerializePacket: return "FailedToSerializePacket";
    case TooManyAvailableStreams: return "TooManyAvailableStreams";
    case UnencryptedFecData: return "UnencryptedFecData";
    case InvalidPathCloseData: return "InvalidPathCloseData";
    case BadMultipathFlag: return "BadMultipathFlag";
    case IPAddressChanged: return "IPAddressChanged";
    case ConnectionMigrationNoMigratableStreams: return "ConnectionMigrationNoMigratableStreams";
    case ConnectionMigrationTooManyChanges: return "ConnectionMigrationTooManyChanges";
    case ConnectionMigrationNoNewNetwork: return "ConnectionMigrationNoNewNetwork";
    case ConnectionMigrationNonMigratableStream: return "ConnectionMigrationNonMigratableStream";
    case TooManyRtos: return "TooManyRtos";
    case ErrorMigratingPort: return "ErrorMigratingPort";
    case OverlappingStreamData: return "OverlappingStreamData";
    case AttemptToSendUnencryptedStreamData: return "AttemptToSendUnencryptedStreamData";
    // The largest named value, 97; 89 to 96 have no names.
    case HeadersStreamDataDecompressFailure: return "HeadersStreamDataDecompressFailure";
  }
  // Reached for values cast from a plain number, such as 15, which gives "ErrorCode(15)". The enum
  // has a fixed 32-bit unsigned base, so holding such a value is well defined.
  return "ErrorCode(" + std::to_string(static_cast<uint32_t>(code)) + ")";
}

// Looks at the code alone, so the message has no influence. A time-out that was wrapped before
// ToQuicError comes back as InternalError and no longer counts here.
bool QuicError::Timeout() const {
  return ErrorCode_ == NetworkIdleTimeout || ErrorCode_ == HandshakeTimeout ||
         ErrorCode_ == TimeoutsWithOpenStreams;
}

common::Error QuicError::AsError() const {
  // Inside the class, Error() is the member that joins name and message, not the free function
  // that makes a shared record.
  common::Error e(Error(), common::ErrorKind::kQuicError, ErrorCode_);
  // The message is also stored without the name, because ToQuicError rebuilds the record from the
  // detail. Rebuilding from the full text would print the name twice, as in "InvalidAckData:
  // InvalidAckData: bad ranges".
  e.set_detail(ErrorMessage_);
  return e;
}

// The record is const and shared, so holders of the pointer can pass it on without copying and
// can't change it.
QuicErrorPtr Error(ErrorCode code, std::string message) {
  return std::make_shared<const QuicError>(code, std::move(message));
}

// The text is just the name, with no colon or message, and the kind differs from that of AsError,
// which is how ToQuicError tells the two apart.
common::Error CodeError(ErrorCode code) {
  return common::Error(String(code), common::ErrorKind::kQuicCode, code);
}

QuicError ToQuicError(const common::Error& err) {
  // Wrapping adds context to the text, so a wrapped error skips the exact conversion even when its
  // kind is a protocol one. CodeError(DecryptionFailure) wrapped with "open" becomes InternalError
  // with the message "open: DecryptionFailure".
  if (!err.wrapped()) {
    if (err.kind() == common::ErrorKind::kQuicError) return QuicError(ErrorCode(err.code()), err.detail());
    if (err.kind() == common::ErrorKind::kQuicCode) return QuicError(ErrorCode(err.code()), "");
  }
  // The original kind and code are dropped from the result, and the text survives in both the log
  // line and the message.
  LOG_ERROR("Internal error: {}", err.message());
  return QuicError(InternalError, err.message());
}

}  // namespace rodudo::qerr
