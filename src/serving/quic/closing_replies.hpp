#pragma once
// What a connection in its closing state sends back: the close packet again, but only to packets
// that arrive on the connection's own path, never more than three times the bytes received on
// that path while the peer's address is not validated, and after a growing number of packets
// (the 1st, 2nd, 4th, 8th, ...), so that neither a forged source address nor a peer that keeps
// sending can make the server send more than a trickle.

#include <cstddef>
#include <cstdint>

namespace kirvo::serving::quic {

class ClosingReplies {
public:
    // The limit a peer whose address is not validated may make the server send, as a multiple
    // of what it sent.
    static constexpr std::uint64_t kAmplificationFactor = 3;

    // `validated`: whether the peer's address was validated; `received` and `sent`: the bytes
    // that went each way on the connection's path up to the close (the close packet included).
    ClosingReplies(bool validated, std::uint64_t received, std::uint64_t sent) noexcept
        : validated_(validated), received_(received), sent_(sent) {}

    // A packet of `len` bytes arrived while closing; `on_path`: from the connection's own path.
    // True when the close packet of `close_size` bytes is to be sent in answer (counted as sent).
    bool answer(bool on_path, std::size_t len, std::size_t close_size) noexcept;

private:
    bool validated_;
    std::uint64_t received_;
    std::uint64_t sent_;
    std::uint64_t packets_ = 0;  // packets seen on the path while closing
    std::uint64_t next_ = 1;     // the packet count that gets the next answer
};

}  // namespace kirvo::serving::quic
