// The data phase of a session: copies a local stream connection (the TCP
// connection of a forwarded port, or one end of a socketpair) to and from the
// frames of an end-to-end channel until both directions have ended.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/context.h"
#include "base/error.h"
#include "relay/tls_channel.h"

namespace zarn::relay {

inline constexpr std::string_view kUnexpectedControlText = "unexpected encrypted control frame";

// Bytes read from the local side in one go: with the five header bytes the
// frame fills one 32,768-byte buffer, which TLS sends as two full records.
inline constexpr std::size_t kPipeBufferSize = 32768;
inline constexpr std::size_t kPipeReadSize = kPipeBufferSize - kFrameHeaderSize;

// Runs two copying tasks on the channel's executor (single-threaded or a
// strand; `local` must use it too): local to data frames, ending with an end
// frame at the local end of stream; frames to local, where an end frame
// half-closes `local` for writing. Returns success when both directions ended
// cleanly, the first error reported otherwise (kUnexpectedControlText for a
// control frame), or the context's error when `ctx` ends first. Before it
// returns, a task still running is ended by closing the channel and
// cancelling `local`'s operations; closing `local` stays with the caller.
net::Task<Status> pipe(const Context& ctx, boost::asio::ip::tcp::socket& local, TlsChannel& channel);
net::Task<Status> pipe(const Context& ctx, boost::asio::local::stream_protocol::socket& local,
                       TlsChannel& channel);

}  // namespace zarn::relay
