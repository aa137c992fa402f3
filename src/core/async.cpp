#include "core/async.hpp"

#ifdef KIRVO_READ_HINTS

namespace kirvo::core {

namespace {

using Reactor = asio::detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;

// The event loop's record of whether a read may try the socket at once is private to Asio's
// reactor. An explicit instantiation may name private members; the friend function it defines
// hands out a pointer to one.
template <class Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member_of(Tag) { return Member; }
};

struct TrySpeculative {
    using type = bool (DescriptorState::*)[Reactor::max_ops];
    friend type member_of(TrySpeculative);
};

struct StateLock {
    using type = asio::detail::conditionally_enabled_mutex DescriptorState::*;
    friend type member_of(StateLock);
};

struct OpQueues {
    using type = asio::detail::op_queue<asio::detail::reactor_op> (DescriptorState::*)[Reactor::max_ops];
    friend type member_of(OpQueues);
};

template struct Expose<TrySpeculative, &DescriptorState::try_speculative_>;
template struct Expose<OpQueues, &DescriptorState::op_queue_>;
template struct Expose<StateLock, &DescriptorState::mutex_>;

}  // namespace

void detail::mark_read_drained(Reactor::per_descriptor_data state) noexcept {
    if (!state) return;
    auto& lock = state->*member_of(StateLock{});
    lock.lock();
    (state->*member_of(TrySpeculative{}))[Reactor::read_op] = false;
    lock.unlock();
}

bool detail::read_queued(Reactor::per_descriptor_data state) noexcept {
    if (!state) return false;
    auto& lock = state->*member_of(StateLock{});
    lock.lock();
    const bool queued = !(state->*member_of(OpQueues{}))[Reactor::read_op].empty();
    lock.unlock();
    return queued;
}

}  // namespace kirvo::core

#endif
