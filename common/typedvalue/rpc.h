// Request/response calls over one byte stream, in the typed-value encoding.
//
// Every request is a `RequestHeader` value ("RpcRequest": `Method` string, `Seq` unsigned) and
// then the argument value; every response is a `ResponseHeader` value ("RpcResponse": `Method`,
// `Seq`, `Error` string, empty on success) and then the reply value. A method without a reply
// record, and every failed call, answers with an empty record ("RpcEmpty") as its body. Each
// direction of a connection has one Encoder and one Decoder, so every type definition travels
// once per connection.
//
// Calls on one client are multiplexed by sequence number and may complete in any order. A call
// abandoned by its caller (deadline, cancellation) leaves no trace: its late response is read
// and dropped. When the stream fails, every pending call fails with that error, and so does
// every later call.
//
// Threads: a client or a served connection runs on the executor (strand) of its StreamConn;
// call Call and Close from there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/conn/conn.h"
#include "common/error.h"
#include "common/typedvalue/decoder.h"
#include "common/typedvalue/type.h"
#include "common/typedvalue/value.h"

namespace common::typedvalue {

// The header records and the empty body.
const TypeRef& RequestHeaderType();   // Method, Seq
const TypeRef& ResponseHeaderType();  // Method, Seq, Error
const TypeRef& EmptyType();

// Limits of the decoders of a connection: small messages, few definitions, no bound on the
// bytes over the connection's life (a control connection lives for days).
Limits RpcLimits();

// The reading core without I/O: bytes in, whole values out. A value is complete once its value
// message and every definition message before it are buffered.
class ValueReader {
 public:
  explicit ValueReader(Limits limits = RpcLimits());

  // Appends received bytes. Fails when the bytes waiting for a value exceed the bound (definitions
  // without a value, or a message above the size limit).
  [[nodiscard]] Result<void> Append(std::span<const uint8_t> bytes);
  // Decodes the next value as `type`; nullopt when more bytes are needed. After an error the
  // stream is unusable.
  [[nodiscard]] Result<std::optional<Value>> Next(const TypeRef& type);
  // Checks and drops the next value whatever its type; false when more bytes are needed.
  [[nodiscard]] Result<bool> SkipNext();

 private:
  // Size of the definitions and value message at the front, nullopt when incomplete.
  Result<std::optional<size_t>> Complete() const;

  Limits limits_;
  Decoder decoder_;
  Buffer buf_;
};

// The fields of a request header.
struct RequestHeader {
  std::string method;
  uint64_t seq = 0;
};
// Reads a header from a value of RequestHeaderType().
RequestHeader ToRequestHeader(const Value& v);

class RpcClient {
 public:
  // Takes `conn` and starts its reading and writing tasks on `ex`, the connection's executor.
  RpcClient(asio::any_io_executor ex, std::unique_ptr<conn::StreamConn> conn, Limits limits = RpcLimits());
  // Closes the connection; pending calls fail.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Calls `method` with `args` (a value of `argsType`) and returns the reply as `replyType`, or
  // an empty Value when `replyType` is null (the reply body is discarded). Fails with the server's
  // error text, the connection's error, or "rpc call timeout" (kind kTimeout) once `deadline`
  // (zero: none) passes, the call being abandoned then.
  asio::awaitable<Result<Value>> Call(std::string_view method, const TypeRef& argsType, const Value& args,
                                      const TypeRef& replyType, TimePoint deadline = {});

  // Closes the connection; pending and later calls fail with "rpc client closed".
  void Close();
  // The error that ended the connection, if it has ended.
  std::optional<Error> Failure() const;
  // Calls that still wait for their response.
  size_t Pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class RpcServer {
 public:
  // Runs one call; its error text goes back to the caller.
  using Handler = std::function<asio::awaitable<Result<Value>>(Value args)>;

  // Adds a method; `replyType` null for a method without a reply record. Before serving only.
  void Register(std::string method, TypeRef argsType, TypeRef replyType, Handler handler);

  // Reads requests from `conn` until it ends or fails, running each call in its own task on the
  // connection's executor; a method not registered is answered with `unknown method "NAME"`.
  // Returns the error that ended reading (end of input on a clean close). The connection is closed
  // once the calls still running have answered (at once when reading failed). Each call keeps
  // its own copy of the handler, so the server may go before its calls end.
  asio::awaitable<Result<void>> Serve(std::shared_ptr<conn::StreamConn> conn, Limits limits = RpcLimits());

 private:
  struct Method {
    TypeRef args;
    TypeRef reply;
    Handler handler;
  };
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace common::typedvalue
