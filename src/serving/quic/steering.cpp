/*
 * Steers traffic to the right worker's socket with an eBPF program the kernel runs for a reuseport
 * group. encode_owner writes a steering key into a connection ID; the program reads it back and
 * looks up the socket, and traffic without a usable key goes by hash to a worker on the accepting
 * list. Both tables are created before the program, which embeds their descriptors; join_steering
 * then enters sockets and set_accepting publishes the list. The key layout exists in C++ and in
 * generated instructions, and the two must agree.
 */
#include "serving/quic/steering.hpp"

#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#ifndef SO_ATTACH_REUSEPORT_EBPF
#define SO_ATTACH_REUSEPORT_EBPF 52
#endif

namespace kirvo::serving::quic {

namespace {

// Mixed into the third owner byte so that arbitrary connection IDs seldom pass. Encoder, decoder
// and generated program share it; IDs made with another value would no longer match.
constexpr std::uint8_t kCheck = 0xA5;
// Size of one key range: QUIC sockets use 0 to kKeys - 1, TCP sockets the kKeys after that. Keys
// are 16 bits wide, so twice this number must not exceed 65536.
constexpr std::uint32_t kKeys = kSteeringSlots * kListenersPerSlot;

long bpf(int cmd, bpf_attr& attr) { return ::syscall(__NR_bpf, cmd, &attr, sizeof attr); }

core::KirvoError bpf_error(std::string_view what, int err) {
    return core::KirvoError::io(core::IoError{err, fmt::format("{}: {}", what, core::IoError::from_errno(err).message)});
}

core::Result<int> create_map(bpf_map_type type, std::uint32_t value_size, std::uint32_t entries) {
    bpf_attr attr{};
    attr.map_type = type;
    attr.key_size = sizeof(std::uint32_t);
    attr.value_size = value_size;
    attr.max_entries = entries;
    const long fd = bpf(BPF_MAP_CREATE, attr);
    if (fd < 0) return bpf_error("cannot create a steering table", errno);
    return static_cast<int>(fd);
}

// Creates or replaces one entry. value must point at as many bytes as the table's value size: 8
// for the sockets, 4 for the accepting list.
core::Status update(int map, std::uint32_t key, const void* value) {
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(map);
    attr.key = reinterpret_cast<std::uint64_t>(&key);
    attr.value = reinterpret_cast<std::uint64_t>(value);
    attr.flags = BPF_ANY;
    if (bpf(BPF_MAP_UPDATE_ELEM, attr) != 0) return bpf_error("cannot update a steering table", errno);
    return {};
}

// A small assembler: the program is generated here, so no compiler for the program's target is
// needed to build kirvo.
class Program {
public:
    // A helper call takes its arguments in R1 to R5 and destroys them, and returns in R0; R10 is
    // the read-only frame pointer. What must survive a call therefore sits in R6 to R8 or on the
    // stack.
    enum Reg : std::uint8_t { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10 };

    void mov(Reg dst, Reg src) { op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
    void mov(Reg dst, std::int32_t imm) { op(BPF_ALU64 | BPF_MOV | BPF_K, dst, R0, 0, imm); }
    void alu(std::uint8_t code, Reg dst, std::int32_t imm) { op(BPF_ALU64 | code | BPF_K, dst, R0, 0, imm); }
    void alu(std::uint8_t code, Reg dst, Reg src) { op(BPF_ALU64 | code | BPF_X, dst, src, 0, 0); }
    void load(std::uint8_t size, Reg dst, Reg src, std::int16_t off) { op(BPF_LDX | size | BPF_MEM, dst, src, off, 0); }
    void store(std::uint8_t size, Reg dst, std::int16_t off, Reg src) { op(BPF_STX | size | BPF_MEM, dst, src, off, 0); }
    void store(std::uint8_t size, Reg dst, std::int16_t off, std::int32_t imm) {
        op(BPF_ST | size | BPF_MEM, dst, R0, off, imm);
    }
    void call(std::int32_t helper) { op(BPF_JMP | BPF_CALL, R0, R0, 0, helper); }
    void exit() { op(BPF_JMP | BPF_EXIT, R0, R0, 0, 0); }
    // A 64-bit immediate load fills two instruction slots, so the empty second one belongs to it
    // and counts in jump distances. The source register field marks the immediate as a map
    // descriptor.
    void map(Reg dst, int fd) {
        op(BPF_LD | BPF_DW | BPF_IMM, dst, static_cast<Reg>(BPF_PSEUDO_MAP_FD), 0, fd);
        op(0, R0, R0, 0, 0);
    }
    // Conditional jumps to a label placed later.
    void jump(std::uint8_t cond, Reg dst, std::int32_t imm, int label) { jump_at(BPF_JMP | cond | BPF_K, dst, R0, imm, label); }
    void jump(std::uint8_t cond, Reg dst, Reg src, int label) { jump_at(BPF_JMP | cond | BPF_X, dst, src, 0, label); }
    void jump(int label) { jump_at(BPF_JMP | BPF_JA, R0, R0, 0, label); }
    // Returns an index into labels_, which holds -1 until place records a position. A label that
    // is jumped to has to be placed before finish.
    int label() {
        labels_.push_back(-1);
        return static_cast<int>(labels_.size()) - 1;
    }
    void place(int label) { labels_[static_cast<std::size_t>(label)] = static_cast<int>(code_.size()); }

    // Jump distances count from the instruction after the jump: one at 5 to a label at 9 gets 9 -
    // 5 - 1 = 3.
    std::vector<bpf_insn> finish() {
        for (const auto& [at, label] : fixups_)
            code_[at].off = static_cast<std::int16_t>(labels_[static_cast<std::size_t>(label)] - static_cast<int>(at) - 1);
        return code_;
    }

private:
    void op(std::uint8_t code, Reg dst, Reg src, std::int16_t off, std::int32_t imm) {
        bpf_insn i{};
        i.code = code;
        i.dst_reg = dst;
        i.src_reg = src;
        i.off = off;
        i.imm = imm;
        code_.push_back(i);
    }
    void jump_at(std::uint8_t code, Reg dst, Reg src, std::int32_t imm, int label) {
        fixups_.emplace_back(code_.size(), label);
        op(code, dst, src, 0, imm);
    }

    std::vector<bpf_insn> code_;
    std::vector<int> labels_;
    std::vector<std::pair<std::size_t, int>> fixups_;
};

// The program, run for every datagram and every new TCP connection (or TCP connection moved
// off a closing listener) of the socket groups it is attached to. A datagram's context data
// begins at the UDP header, so the QUIC packet starts at offset 8. A TCP connection carries no
// owner: it goes to a worker that takes new connections, by its hash.
std::vector<bpf_insn> steering_program(int sockets, int accepting) {
    using R = Program::Reg;
    Program p;
    const int by_hash = p.label();
    const int short_header = p.label();
    const int select = p.label();
    const int pass = p.label();
    const int tcp = p.label();
    // Stack offsets from R10. The 22 bytes read fill -24 to -3, so the connection ID starts at
    // kBuf + 6 in a long header and at kBuf + 1 in a short one. The key has its own slot because
    // the helpers take keys by address.
    constexpr std::int16_t kBuf = -24;  // first byte, version, DCID length, 16 bytes of DCID
    constexpr std::int16_t kKey = -32;

    p.mov(R::R6, R::R1);
    p.load(BPF_W, R::R2, R::R6, offsetof(sk_reuseport_md, ip_protocol));
    p.jump(BPF_JEQ, R::R2, IPPROTO_TCP, tcp);
    p.mov(R::R2, 8);
    p.mov(R::R3, R::R10);
    p.alu(BPF_ADD, R::R3, kBuf);
    p.mov(R::R4, 22);
    p.call(BPF_FUNC_skb_load_bytes);
    // The load fails when fewer than 22 bytes (1 + 4 + 1 + 16) follow the UDP header; such a
    // datagram is placed by hash.
    p.jump(BPF_JNE, R::R0, 0, by_hash);
    p.load(BPF_B, R::R1, R::R10, kBuf);
    p.mov(R::R2, R::R1);
    p.alu(BPF_AND, R::R2, 0x80);
    p.jump(BPF_JEQ, R::R2, 0, short_header);
    // Long header: QUIC version 1 with an ID of this server's length; other versions are
    // answered with version negotiation by any socket.
    for (int i = 0; i < 4; ++i) {
        p.load(BPF_B, R::R2, R::R10, static_cast<std::int16_t>(kBuf + 1 + i));
        p.jump(BPF_JNE, R::R2, i == 3 ? 1 : 0, by_hash);
    }
    p.load(BPF_B, R::R2, R::R10, kBuf + 5);
    p.jump(BPF_JNE, R::R2, 16, by_hash);
    // Emits the counterpart of decode_owner, once for each header form. Bytes 01 03 A7 pass the
    // check, as 01 ^ 03 ^ A5 is A7, and give key 259; a wrong check byte or a key of kKeys or more
    // goes to by_hash.
    const auto decode = [&](std::int16_t at) {
        p.load(BPF_B, R::R2, R::R10, at);
        p.load(BPF_B, R::R3, R::R10, static_cast<std::int16_t>(at + 1));
        p.load(BPF_B, R::R4, R::R10, static_cast<std::int16_t>(at + 2));
        p.mov(R::R5, R::R2);
        p.alu(BPF_XOR, R::R5, R::R3);
        p.alu(BPF_XOR, R::R5, kCheck);
        p.jump(BPF_JNE, R::R5, R::R4, by_hash);
        p.alu(BPF_LSH, R::R2, 8);
        p.alu(BPF_OR, R::R2, R::R3);
        p.jump(BPF_JGE, R::R2, static_cast<std::int32_t>(kKeys), by_hash);
        p.store(BPF_W, R::R10, kKey, R::R2);
        p.jump(select);
    };
    decode(kBuf + 6);
    p.place(short_header);
    decode(kBuf + 1);

    p.place(select);
    // The helper returns 0 once it has chosen a socket, which ends the search. It fails for an
    // empty entry or a socket outside this reuseport group, and control then runs on into whatever
    // is emitted next.
    const auto select_key = [&] {
        p.mov(R::R1, R::R6);
        p.map(R::R2, sockets);
        p.mov(R::R3, R::R10);
        p.alu(BPF_ADD, R::R3, kKey);
        p.mov(R::R4, 0);
        p.call(BPF_FUNC_sk_select_reuseport);
        p.jump(BPF_JEQ, R::R0, 0, pass);
    };
    // If the key has no usable socket, for example because it was closed, execution falls through
    // into by_hash: the lambdas defined in between emit nothing until called. Code emitted between
    // the two would break that.
    select_key();

    // No owner: a worker that takes new connections, by the packet's (or connection's) hash.
    // QUIC keys start at 0, TCP keys at `kKeys`.
    const auto lookup_accepting = [&] {
        p.map(R::R1, accepting);
        p.mov(R::R2, R::R10);
        p.alu(BPF_ADD, R::R2, kKey);
        p.call(BPF_FUNC_map_lookup_elem);
        p.jump(BPF_JEQ, R::R0, 0, pass);
    };
    // Entry 0 of the accepting list is the worker count, the slots follow from entry 1. With 3
    // workers and hash 10, 10 % 3 + 1 picks entry 2; if that holds slot 4, the keys tried start at
    // 4 * kListenersPerSlot + base. A count of 0 or an out-of-range value goes to pass.
    const auto select_accepting = [&](std::int32_t base) {
        p.store(BPF_W, R::R10, kKey, 0);
        lookup_accepting();
        p.load(BPF_W, R::R7, R::R0, 0);
        p.jump(BPF_JEQ, R::R7, 0, pass);
        p.jump(BPF_JGT, R::R7, static_cast<std::int32_t>(kSteeringSlots), pass);
        p.load(BPF_W, R::R8, R::R6, offsetof(sk_reuseport_md, hash));
        p.alu(BPF_MOD, R::R8, R::R7);
        p.alu(BPF_ADD, R::R8, 1);
        p.store(BPF_W, R::R10, kKey, R::R8);
        lookup_accepting();
        p.load(BPF_W, R::R7, R::R0, 0);
        p.jump(BPF_JGE, R::R7, static_cast<std::int32_t>(kSteeringSlots), pass);
        p.alu(BPF_MUL, R::R7, static_cast<std::int32_t>(kListenersPerSlot));
        if (base != 0) p.alu(BPF_ADD, R::R7, base);
        // The listener's index within that worker is not in the packet: its socket is the one
        // of the worker's keys that belongs to this socket group.
        for (std::uint32_t i = 0; i < kListenersPerSlot; ++i) {
            p.mov(R::R2, R::R7);
            p.alu(BPF_ADD, R::R2, static_cast<std::int32_t>(i));
            p.store(BPF_W, R::R10, kKey, R::R2);
            select_key();
        }
        p.jump(pass);
    };
    p.place(by_hash);
    select_accepting(0);
    p.place(tcp);
    select_accepting(static_cast<std::int32_t>(kKeys));
    p.place(pass);
    // Delivers to the socket chosen above; with none chosen, the kernel falls back to its own hash
    // over the group, so the traffic is not dropped.
    p.mov(R::R0, SK_PASS);
    p.exit();
    return p.finish();
}

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Numbers the listeners slot by slot: if kListenersPerSlot were 8, slot 2 and listener 3 would
// give 19. Bounding both inputs keeps one slot's keys out of the next slot's.
std::optional<std::uint16_t> steering_key(std::uint32_t slot, std::uint32_t listener) noexcept {
    if (slot >= kSteeringSlots || listener >= kListenersPerSlot) return std::nullopt;
    return static_cast<std::uint16_t>(slot * kListenersPerSlot + listener);
}

std::optional<std::uint16_t> tcp_steering_key(std::uint32_t slot, std::uint32_t listener) noexcept {
    const std::optional<std::uint16_t> key = steering_key(slot, listener);
    if (!key) return std::nullopt;
    return static_cast<std::uint16_t>(*key + kKeys);
}

// Writes three bytes, so cid needs room for them: high byte, low byte, check. Key 0x0103 becomes
// 01 03 A7.
void encode_owner(std::uint8_t* cid, std::uint16_t key) noexcept {
    cid[0] = static_cast<std::uint8_t>(key >> 8);
    cid[1] = static_cast<std::uint8_t>(key & 0xff);
    cid[2] = static_cast<std::uint8_t>(cid[0] ^ cid[1] ^ kCheck);
}

// An ID chosen by a client can pass the check by chance, so a result does not prove that this
// server made the ID.
std::optional<std::uint16_t> decode_owner(std::span<const std::uint8_t> cid) noexcept {
    if (cid.size() < kOwnerBytes) return std::nullopt;
    if ((cid[0] ^ cid[1] ^ kCheck) != cid[2]) return std::nullopt;
    const std::uint16_t key = static_cast<std::uint16_t>((cid[0] << 8) | cid[1]);
    if (key >= kKeys) return std::nullopt;
    return key;
}

SteeringTables::SteeringTables(SteeringTables&& other) noexcept
    : sockets_(std::exchange(other.sockets_, -1)), accepting_(std::exchange(other.accepting_, -1)),
      program_(std::exchange(other.program_, -1)) {}

// The old descriptors are closed before the new ones are taken; without the self-assignment guard
// that would close the very tables being kept.
SteeringTables& SteeringTables::operator=(SteeringTables&& other) noexcept {
    if (this != &other) {
        close_fd(sockets_);
        close_fd(accepting_);
        close_fd(program_);
        sockets_ = std::exchange(other.sockets_, -1);
        accepting_ = std::exchange(other.accepting_, -1);
        program_ = std::exchange(other.program_, -1);
    }
    return *this;
}

// Closing gives up this process's handles; the kernel keeps an attached program and its tables
// alive while sockets use them.
SteeringTables::~SteeringTables() {
    close_fd(sockets_);
    close_fd(accepting_);
    close_fd(program_);
}

core::Result<SteeringTables> SteeringTables::create() {
    SteeringTables t;
    // Twice kKeys, for the QUIC and the TCP range. If a later step fails, destroying t closes what
    // was created so far.
    KIRVO_TRY(t.sockets_, create_map(BPF_MAP_TYPE_REUSEPORT_SOCKARRAY, sizeof(std::uint64_t), 2 * kKeys));
    KIRVO_TRY(t.accepting_, create_map(BPF_MAP_TYPE_ARRAY, sizeof(std::uint32_t), kSteeringSlots + 1));
    const std::vector<bpf_insn> code = steering_program(t.sockets_, t.accepting_);
    static const char kLicense[] = "GPL";
    std::string log(65536, '\0');
    const auto load = [&](bpf_attach_type type) {
        bpf_attr attr{};
        attr.prog_type = BPF_PROG_TYPE_SK_REUSEPORT;
        attr.expected_attach_type = type;
        attr.insns = reinterpret_cast<std::uint64_t>(code.data());
        attr.insn_cnt = static_cast<std::uint32_t>(code.size());
        attr.license = reinterpret_cast<std::uint64_t>(kLicense);
        attr.log_level = 1;
        attr.log_buf = reinterpret_cast<std::uint64_t>(log.data());
        attr.log_size = static_cast<std::uint32_t>(log.size());
        return bpf(BPF_PROG_LOAD, attr);
    };
    // Also run for the TCP connections a closing listener still holds, which then move to a
    // worker that takes new connections (whatever net.ipv4.tcp_migrate_req says); a kernel
    // without that (before 5.14) moves them only when the setting allows it.
    long fd = load(BPF_SK_REUSEPORT_SELECT_OR_MIGRATE);
    // The second attempt overwrites errno and the log, so the error below describes that attempt.
    if (fd < 0) fd = load(BPF_SK_REUSEPORT_SELECT);
    if (fd < 0) {
        const int err = errno;
        log.resize(std::strlen(log.c_str()));
        // The verifier gives its reason at the end of the log, so the last 400 characters are
        // kept: a log of 1000 is cut at 600.
        const std::size_t tail = log.size() > 400 ? log.size() - 400 : 0;
        return core::KirvoError::io(core::IoError{err, fmt::format("cannot load the steering program: {} {}",
                                                                   core::IoError::from_errno(err).message,
                                                                   log.substr(tail))});
    }
    t.program_ = static_cast<int>(fd);
    return t;
}

// Without a table this succeeds and does nothing. Slots past the first kSteeringSlots are ignored,
// and an empty list writes count 0, which leaves the choice to the kernel.
core::Status SteeringTables::set_accepting(std::span<const std::uint32_t> slots) const {
    if (accepting_ < 0) return {};
    const std::size_t n = std::min<std::size_t>(slots.size(), kSteeringSlots);
    // The entries first, then their count: a packet in between still finds live entries.
    for (std::size_t i = 0; i < n; ++i) KIRVO_TRY_VOID(update(accepting_, static_cast<std::uint32_t>(i + 1), &slots[i]));
    const std::uint32_t count = static_cast<std::uint32_t>(n);
    return update(accepting_, 0, &count);
}

// The socket enters the table before the program is attached, so the program can find it from its
// first run. Attaching applies to the whole reuseport group of fd.
core::Status join_steering(int fd, int sockets_fd, int program_fd, std::uint16_t key) {
    const std::uint64_t value = static_cast<std::uint64_t>(fd);
    KIRVO_TRY_VOID(update(sockets_fd, key, &value));
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &program_fd, sizeof program_fd) != 0)
        return bpf_error("cannot attach the steering program", errno);
    return {};
}

}  // namespace kirvo::serving::quic
