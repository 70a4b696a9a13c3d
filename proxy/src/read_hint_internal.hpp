#pragma once
// What a connection's loop is told about a socket's receive queue, so that a
// read started later is not first tried at once. Library-private (see
// server_internal.hpp).
//
// The loop tries every read at once before it waits for the socket, and it
// forgets that a socket was empty only at an end of stream. When the queue is
// known to be empty, that first try is a system call certain to find
// nothing; the hint skips it until the loop next learns of an arrival.

#include <boost/asio/buffer.hpp>

#include "proxy/src/server_internal.hpp"

// The hint is the reactor's own "try at once" flag for reads: the release and
// reactor whose layout this was written against. Elsewhere every read keeps
// being tried at once, as before.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_DISABLE_EPOLL)
#define KORVAN_PROXY_READ_HINT 1
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#endif

namespace korvan::proxy {

// Tells the loop that `sock` has nothing to read, no end of stream and no
// error pending: the next read waits for the loop to see bytes arrive instead
// of trying at once. Only right after a check that proved it (a peek that
// would block), with nothing run on the loop in between: an arrival the loop
// has already handled would otherwise be waited for in vain. Bytes that
// arrive after the check wake the loop as usual.
void note_nothing_to_read(LoopSocket& sock);
// Undoes the hint: the next read is tried at once (always safe).
void note_maybe_something_to_read(LoopSocket& sock);

// Lets reads into a DrainingBuffer learn from the kernel what is still queued
// after them (one option set per connection); false when the kernel refuses.
bool enable_drain_hint(LoopSocket& sock);

// One buffer to read a stream socket into. A read into it that leaves nothing
// queued (no bytes, no end of stream: the kernel says so with the bytes read,
// on a socket set up by enable_drain_hint) tells the loop so in the same
// step, so the next read of the socket waits for an arrival instead of first
// trying a read that finds nothing. An end of stream or an error met later
// still wakes the loop: the kernel reports a pending end of stream as
// something queued, and an arrival after the read as an event.
struct DrainingBuffer {
  boost::asio::mutable_buffer buf;
  const boost::asio::mutable_buffer* begin() const { return &buf; }
  const boost::asio::mutable_buffer* end() const { return &buf + 1; }
};

}  // namespace korvan::proxy

#ifdef KORVAN_PROXY_READ_HINT
namespace boost::asio::detail {

// A read whose "exhausted" answer, which the reactor otherwise gets only at
// an end of stream, also comes when the kernel reports nothing left queued;
// the reactor then clears its flag for trying reads at once, atomically with
// the read. Same members and construction as the general form.
template <>
class reactive_socket_recv_op_base<korvan::proxy::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const korvan::proxy::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base);

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  korvan::proxy::DrainingBuffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
