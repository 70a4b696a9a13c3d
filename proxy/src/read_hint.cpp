#include "proxy/src/read_hint_internal.hpp"

#include <boost/version.hpp>

namespace korvan::proxy {

// The hint is the reactor's own "try at once" flag for reads, which its
// operations clear only at an end of stream. It is private to Asio, so it is
// reached here by the one form of naming a private member that the language
// allows (in an explicit instantiation), and only for the release and
// reactor whose layout this was written against; elsewhere every read keeps
// being tried at once, as before.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_DISABLE_EPOLL)

namespace {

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

}  // namespace

void note_nothing_to_read(LoopSocket& sock) {
  auto& impl = static_cast<SocketBase&>(sock).*reached(SocketImplTag{});
  DescriptorState* state = impl.get_implementation().reactor_data_;
  // Touched without the descriptor's lock: the loop is single-threaded, and
  // its reactor runs on this thread only, between handlers.
  if (state) (state->*reached(TrySpeculativeTag{}))[detail::epoll_reactor::read_op] = false;
}

#else

void note_nothing_to_read(LoopSocket&) {}

#endif

}  // namespace korvan::proxy
