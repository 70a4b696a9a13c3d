#include "proxy/src/read_hint_internal.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace korvan::proxy {

bool enable_drain_hint(LoopSocket& sock) {
#ifdef KORVAN_PROXY_READ_HINT
  const int on = 1;
  return ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
#else
  (void)sock;
  return false;
#endif
}

#ifdef KORVAN_PROXY_READ_HINT

namespace {

// The flag is private to Asio, so it is reached by the one form of naming a
// private member that the language allows (in an explicit instantiation).
namespace detail = boost::asio::detail;
using DescriptorState = detail::epoll_reactor::descriptor_state;
using SocketBase = boost::asio::basic_socket<boost::asio::ip::tcp, LoopExecutor>;
using SocketImpl = detail::io_object_impl<detail::reactive_socket_service<boost::asio::ip::tcp>, LoopExecutor>;

template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reached(Tag) { return Member; }
};

struct SocketImplTag {
  using type = SocketImpl SocketBase::*;
  friend type reached(SocketImplTag);
};
struct TrySpeculativeTag {
  using type = bool (DescriptorState::*)[detail::epoll_reactor::max_ops];
  friend type reached(TrySpeculativeTag);
};

template struct Reach<SocketImplTag, &SocketBase::impl_>;
template struct Reach<TrySpeculativeTag, &DescriptorState::try_speculative_>;

// Touched without the descriptor's lock: the loop is single-threaded, and its
// reactor runs on this thread only, between handlers.
void set_try_at_once(LoopSocket& sock, bool on) {
  auto& impl = static_cast<SocketBase&>(sock).*reached(SocketImplTag{});
  DescriptorState* state = impl.get_implementation().reactor_data_;
  if (state) (state->*reached(TrySpeculativeTag{}))[detail::epoll_reactor::read_op] = on;
}

}  // namespace

void note_nothing_to_read(LoopSocket& sock) { set_try_at_once(sock, false); }
void note_maybe_something_to_read(LoopSocket& sock) { set_try_at_once(sock, true); }

#else

void note_nothing_to_read(LoopSocket&) {}
void note_maybe_something_to_read(LoopSocket&) {}

#endif

}  // namespace korvan::proxy

#ifdef KORVAN_PROXY_READ_HINT
namespace boost::asio::detail {

reactor_op::status reactive_socket_recv_op_base<korvan::proxy::DrainingBuffer>::do_perform(reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  iovec iov{o->buffers_.buf.data(), o->buffers_.buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (;;) {
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(o->socket_, &msg, o->flags_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
    o->ec_ = boost::system::error_code();
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) {
      // As the general form: an empty buffer reads nothing, an empty read
      // into a non-empty one is the end of the stream.
      if (iov.iov_len == 0) return done;
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int queued = 0;
      std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
      // The kernel counts a pending end of stream as one byte queued.
      if (queued == 0) return done_and_exhausted;
    }
    return done;
  }
}

}  // namespace boost::asio::detail
#endif
