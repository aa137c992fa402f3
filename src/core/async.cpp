#include "core/async.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/epoll.h>

#include <cstdint>

namespace kirvo::core {

asio::awaitable<bool> request_abandoned() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace kirvo::core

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

struct Registered {
    using type = std::uint32_t DescriptorState::*;
    friend type member_of(Registered);
};

struct Descriptor {
    using type = int DescriptorState::*;
    friend type member_of(Descriptor);
};

struct Owner {
    using type = Reactor* DescriptorState::*;
    friend type member_of(Owner);
};

struct EpollFd {
    using type = int Reactor::*;
    friend type member_of(EpollFd);
};

// The events of the readiness reports handled last for a descriptor (those of several reports
// when more came before it was handled). Kept in its operation base, which is a private base.
struct LastEvents {
    using type = unsigned int asio::detail::scheduler_operation::*;
    friend type member_of(LastEvents);
};

template struct Expose<TrySpeculative, &DescriptorState::try_speculative_>;
template struct Expose<OpQueues, &DescriptorState::op_queue_>;
template struct Expose<StateLock, &DescriptorState::mutex_>;
template struct Expose<Registered, &DescriptorState::registered_events_>;
template struct Expose<Descriptor, &DescriptorState::descriptor_>;
template struct Expose<Owner, &DescriptorState::reactor_>;
template struct Expose<EpollFd, &Reactor::epoll_fd_>;
template struct Expose<LastEvents, &asio::detail::scheduler_operation::task_result_>;

unsigned int last_events(DescriptorState* state) noexcept {
    // A C-style cast converts to a base that is not accessible.
    return ((asio::detail::scheduler_operation*)state)->*member_of(LastEvents{});
}

}  // namespace

// The descriptor's state is Asio's, guarded by its lock (taken even where one thread runs the
// loop: Asio locks unless its concurrency hint says otherwise).
using Guard = asio::detail::conditionally_enabled_mutex::scoped_lock;

void detail::mark_read_drained(Reactor::per_descriptor_data state) noexcept {
    if (!state) return;
    Guard guard(state->*member_of(StateLock{}));
    (state->*member_of(TrySpeculative{}))[Reactor::read_op] = false;
}

bool detail::read_queued(Reactor::per_descriptor_data state) noexcept {
    if (!state) return false;
    Guard guard(state->*member_of(StateLock{}));
    return !(state->*member_of(OpQueues{}))[Reactor::read_op].empty();
}

void detail::report_end(Reactor::per_descriptor_data state) noexcept {
    if (!state) return;
    Guard guard(state->*member_of(StateLock{}));
    std::uint32_t& registered = state->*member_of(Registered{});
    // Asio keeps `registered` for every later change of the registration, so the flag stays.
    if (registered == 0 || (registered & EPOLLRDHUP) != 0) return;
    epoll_event ev{};
    ev.events = registered | EPOLLRDHUP;
    ev.data.ptr = state;
    const int epoll_fd = (state->*member_of(Owner{}))->*member_of(EpollFd{});
    // A changed registration reports the socket at once when it is ready already, so nothing
    // that came before is missed.
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, state->*member_of(Descriptor{}), &ev) == 0) registered = ev.events;
}

void detail::mark_emptied(Reactor::per_descriptor_data state) noexcept {
    if (!state) return;
    Guard guard(state->*member_of(StateLock{}));
    // An end that arrived before the last report handled is in that report; one that arrived
    // since brings a report of its own.
    if ((state->*member_of(Registered{}) & EPOLLRDHUP) != 0 && (last_events(state) & EPOLLRDHUP) == 0)
        (state->*member_of(TrySpeculative{}))[Reactor::read_op] = false;
}

bool detail::reads_try_first(Reactor::per_descriptor_data state) noexcept {
    if (!state) return true;
    Guard guard(state->*member_of(StateLock{}));
    return (state->*member_of(TrySpeculative{}))[Reactor::read_op];
}

}  // namespace kirvo::core

#endif
