/*
 * Checks the keys that protect TLS session tickets, from the key file to the choice of a key at a
 * given time. Keys come either from files, through parse_ticket_key and KeyedTicketer, or are made
 * by RotatingTicketer, optionally from a shared secret; build_ticketer chooses between them by the
 * settings. Both kinds divide time into slots of kSlotSeconds: a new ticket uses the key of the
 * current slot, and the key of the slot before is still accepted. The time is passed in as a
 * number, so the tests step through slots without waiting.
 */
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "test_certs.hpp"
#include "tls/tickets.hpp"

namespace kirvo::tls {
namespace {

using Key = std::array<unsigned char, 32>;

// Reads two digits per byte, so "1f" gives 31. The text needs at least 64 hex digits, otherwise
// std::stoi or substr throws.
Key key_of_hex(const std::string& hex) {
    Key k{};
    for (std::size_t i = 0; i < 32; ++i)
        k[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return k;
}

TEST(TicketsTest, KeyFileForms) {
    const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    Key raw_key{};
    // Matches the raw case below: 5 letters, a tab at index 5 and 26 letters make 32 bytes. The
    // tab shows that raw content is taken byte for byte.
    for (std::size_t i = 0; i < 32; ++i) raw_key[i] = static_cast<unsigned char>(i == 5 ? '\t' : 'z');
    const std::string hex_error = "tls error: invalid ssl_session_ticket_key k: expected 32-byte key or hex";
    const std::string raw_error = "tls error: invalid ssl_session_ticket_key k: expected at least 32 bytes";
    struct Case {
        std::string name;
        std::string content;
        std::optional<Key> key;
        std::string error;
    };
    std::string tabbed;
    // Puts a tab after every two digits, which gives 96 characters. A tab is not among the blanks
    // that the hex form skips, so the file counts as raw and its key is the first 32 characters as
    // they stand, tabs included.
    for (std::size_t i = 0; i < hex64.size(); i += 2) tabbed += hex64.substr(i, 2) + "\t";
    Key tabbed_key{};
    std::copy_n(tabbed.begin(), 32, tabbed_key.begin());
    // Content made up of hex digits, spaces and line breaks is read as hex, and anything else as
    // raw bytes. Hex needs an even count of at least 64 digits: 62 and 65 fail, while 66 uses the
    // first 64. Thus 32 hex characters are refused although they would be long enough as raw
    // bytes. An empty or blank file fails as hex too, which decides the message.
    const std::vector<Case> cases = {
        {"hex over two CR LF lines", hex64.substr(0, 30) + "\r\n" + hex64.substr(30) + "\r\n", key_of_hex(hex64), ""},
        {"upper-case hex with blanks", " " + std::string("000102030405060708090A0B0C0D0E0F") + " " +
                                           hex64.substr(32) + "\n",
         key_of_hex(hex64), ""},
        {"66 digits: the first 64", hex64 + "ff", key_of_hex(hex64), ""},
        {"62 digits", hex64.substr(0, 62), std::nullopt, hex_error},
        {"odd digit count", hex64 + "f", std::nullopt, hex_error},
        {"empty file", "", std::nullopt, hex_error},
        {"blanks only", "  \n\r\n", std::nullopt, hex_error},
        {"32 hex characters are hex form", hex64.substr(0, 32), std::nullopt, hex_error},
        {"32 raw bytes", std::string(5, 'z') + "\t" + std::string(26, 'z'), raw_key, ""},
        {"tabs make hex raw", tabbed, tabbed_key, ""},
        {"short raw", "not hex at all", std::nullopt, raw_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_ticket_key(c.content, "k");
        if (c.key) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(*r, *c.key);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(TicketsTest, SlotsChooseTheKeyAndAcceptThePreviousOne) {
    constexpr std::uint64_t slot = KeyedTicketer::kSlotSeconds;
    auto one = KeyedTicketer::create({Key{}});
    // Each Key{n} sets the first byte and leaves the rest zero, which is enough to make the keys
    // differ.
    auto three = KeyedTicketer::create({Key{1}, Key{2}, Key{3}});
    ASSERT_TRUE(one.ok() && three.ok());
    struct Case {
        const KeyedTicketer* t;
        std::uint64_t now;
        std::vector<std::size_t> accepted;  // current first
    };
    // The current index is the slot number modulo the number of keys. With three keys, 2 * slot +
    // 5 lies in slot 2 and accepts 2 and then 1; slot 3 wraps to 0 and accepts 2 as the previous
    // one. Slot 0 also accepts key 2, although no slot came before it. With a single key, current
    // and previous are the same and it is listed once.
    const std::vector<Case> cases = {
        {one->get(), 0, {0}},
        {one->get(), 100 * slot, {0}},
        {three->get(), 0, {0, 2}},
        {three->get(), slot - 1, {0, 2}},
        {three->get(), slot, {1, 0}},
        {three->get(), 2 * slot + 5, {2, 1}},
        {three->get(), 3 * slot, {0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(c.t->current_index(c.now), c.accepted.front());
        EXPECT_EQ(c.t->accepted_indices(c.now), c.accepted);
    }
    // With two keys the rule accepts both keys in every slot, two slots later included.
    auto two = KeyedTicketer::create({Key{1}, Key{2}});
    ASSERT_TRUE(two.ok());
    EXPECT_EQ((*two)->accepted_indices(0), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ((*two)->accepted_indices(2 * slot), (std::vector<std::size_t>{0, 1}));
}

TEST(TicketsTest, DerivedKeysDependOnTheFileKeyAlone) {
    // The same file key stands at two positions and in a second ticketer, so neither the position
    // nor the other keys may influence what is derived from it.
    auto a = KeyedTicketer::create({Key{9}, Key{9}, Key{10}});
    auto b = KeyedTicketer::create({Key{9}});
    ASSERT_TRUE(a.ok() && b.ok());
    const auto& k0 = (*a)->key(0);
    const auto& k1 = (*a)->key(1);
    const auto& k2 = (*a)->key(2);
    const auto& other = (*b)->key(0);
    EXPECT_EQ(k0.name, k1.name);
    EXPECT_EQ(k0.cipher_key, other.cipher_key);
    EXPECT_EQ(k0.mac_key, other.mac_key);
    EXPECT_NE(k0.name, k2.name);
    // One file key gives two different derived keys, so encryption and authentication do not share
    // one.
    EXPECT_NE(k0.cipher_key, k0.mac_key);
}

TEST(TicketsTest, RotatingKeysChangeEverySlotAndOpenForTwoSlots) {
    constexpr std::uint64_t slot = KeyedTicketer::kSlotSeconds;
    // 17 seconds into slot 1000, so that slot still lasts until 1001 * slot - 1, the time used
    // below.
    const std::uint64_t start = 1000 * slot + 17;
    auto made = RotatingTicketer::create(start);
    auto other_process = RotatingTicketer::create(start);
    ASSERT_TRUE(made.ok() && other_process.ok());
    const RotatingTicketer& t = **made;
    using Opened = RotatingTicketer::Opened;
    // Looks the key up by name, as with a ticket that comes in. When it is found, the key material
    // must equal that of the sealing key, since a matching name alone would not open the ticket.
    auto opened = [](const RotatingTicketer& r, std::uint64_t now, const RotatingTicketer::TicketKey& k) {
        RotatingTicketer::TicketKey out;
        const Opened o = r.opening_key(now, k.name.data(), out);
        if (o != Opened::No) {
            EXPECT_EQ(out.cipher_key, k.cipher_key);
            EXPECT_EQ(out.mac_key, k.mac_key);
        }
        return o;
    };

    auto first = t.sealing_key(start);
    ASSERT_TRUE(first);
    EXPECT_EQ(t.sealing_key(1001 * slot - 1)->name, first->name);  // the end of the same slot
    EXPECT_EQ(opened(t, start, *first), Opened::Current);
    // Made at the same moment but without a shared secret, so the other ticketer does not know
    // this key.
    EXPECT_EQ(opened(**other_process, start, *first), Opened::No);

    auto second = t.sealing_key(start + slot);
    ASSERT_TRUE(second);
    EXPECT_NE(second->name, first->name);
    EXPECT_NE(second->cipher_key, first->cipher_key);
    EXPECT_EQ(opened(t, start + slot, *first), Opened::Previous);
    EXPECT_EQ(opened(t, start + slot, *second), Opened::Current);
    EXPECT_EQ(opened(t, start + 2 * slot, *first), Opened::No);
    // Nothing has been sealed in this slot yet, but `second` already counts as previous: the age
    // of a key follows from the time given, not from the last call to sealing_key.
    EXPECT_EQ(opened(t, start + 2 * slot, *second), Opened::Previous);

    // A process that made no ticket for many slots makes the key of the slot it is in; the
    // keys it held before open nothing.
    auto later = t.sealing_key(start + 9 * slot);
    ASSERT_TRUE(later);
    EXPECT_NE(later->name, second->name);
    EXPECT_EQ(opened(t, start + 9 * slot, *later), Opened::Current);
    // `second` was the last key made before the gap, but it belongs to slot 1001 and slot 1009
    // accepts only its own key and that of slot 1008.
    EXPECT_EQ(opened(t, start + 9 * slot, *second), Opened::No);
    EXPECT_EQ(opened(t, start + 10 * slot, *later), Opened::Previous);
}

// Keys derived from one secret are the same in every process that holds it, and change with the
// slot.
TEST(TicketsTest, RotatingKeysFromASecretAreTheSameWhereverTheSecretIs) {
    constexpr std::uint64_t slot = KeyedTicketer::kSlotSeconds;
    const std::uint64_t start = 1000 * slot + 17;
    TicketSecret secret{}, other{};
    secret.fill(1);
    other.fill(2);
    auto a = RotatingTicketer::create(start, secret);
    auto b = RotatingTicketer::create(start + slot, secret);  // made a slot later, as after a reload
    auto c = RotatingTicketer::create(start, other);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    auto ka = (*a)->sealing_key(start);
    auto kc = (*c)->sealing_key(start);
    ASSERT_TRUE(ka && kc);
    RotatingTicketer::TicketKey out;
    // The second ticketer did not exist in the slot of `ka`, yet it opens it as the previous key,
    // because the secret and the slot number are enough to make it again.
    EXPECT_EQ((*b)->opening_key(start + slot, ka->name.data(), out), RotatingTicketer::Opened::Previous);
    EXPECT_EQ(out.cipher_key, ka->cipher_key);
    EXPECT_EQ(out.mac_key, ka->mac_key);
    EXPECT_EQ((*b)->sealing_key(start + slot)->name, (*a)->sealing_key(start + slot)->name);
    // A fixed secret does not fix the key: the next slot still gets another one.
    EXPECT_NE((*a)->sealing_key(start + slot)->name, ka->name);
    EXPECT_NE(kc->name, ka->name);
    EXPECT_NE(kc->cipher_key, ka->cipher_key);
    // Same slot but another secret, so the name is not recognised.
    EXPECT_EQ((*c)->opening_key(start, ka->name.data(), out), RotatingTicketer::Opened::No);
}

TEST(TicketsTest, BuildChoosesTheProducerAndReportsKeyFileErrors) {
    test::CertDir dir;
    // 64 letters "a" are valid hex digits, so this file is read in the hex form.
    const std::string good = dir.write("good.key", std::string(64, 'a'));
    const std::string bad = dir.write("bad.key", "short");
    const std::string missing = dir.path("missing.key");
    struct Case {
        std::string name;
        bool tickets;
        std::vector<std::string> files;
        // Compared only when the build succeeds; the rows with an error leave the loop body before
        // that, so their mode has no effect.
        TicketSetup::Mode mode;
        std::string error;
        bool warns;
    };
    // Key files are read only when tickets are on. With tickets off, even a missing file gives a
    // warning and no error, whereas with tickets on one bad file among good ones fails the whole
    // build. The same file given twice counts as two keys.
    const std::vector<Case> cases = {
        {"on, no files", true, {}, TicketSetup::Mode::Rotating, "", false},
        {"on, files", true, {good, good}, TicketSetup::Mode::Keyed, "", false},
        {"off", false, {}, TicketSetup::Mode::Off, "", false},
        {"off with files", false, {good}, TicketSetup::Mode::Off, "", true},
        {"off with broken files is not read", false, {missing}, TicketSetup::Mode::Off, "", true},
        {"missing file", true, {good, missing}, TicketSetup::Mode::Off,
         "io error: failed to read ssl_session_ticket_key " + missing + ": No such file or directory (os error 2)",
         false},
        {"short file", true, {bad}, TicketSetup::Mode::Off,
         "tls error: invalid ssl_session_ticket_key " + bad + ": expected at least 32 bytes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::TlsSecurityConfig policy;
        policy.ssl_session_tickets = c.tickets;
        policy.ssl_session_ticket_key = c.files;
        // Must exist before build_ticketer runs, or the warning would not be captured. The capture
        // is made anew for each case, so one case's warning does not reach the next.
        logging::EventCapture cap;
        auto r = build_ticketer(policy);
        EXPECT_EQ(cap.has(logging::Level::Warn,
                          "ssl_session_ticket_key provided but ssl_session_tickets is off; disabling tickets"),
                  c.warns);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->mode, c.mode);
        // The mode and the pointers must agree: the ticketer for the chosen mode is set and the
        // other is null, and with tickets off both are null.
        EXPECT_EQ(r->keyed != nullptr, c.mode == TicketSetup::Mode::Keyed);
        EXPECT_EQ(r->rotating != nullptr, c.mode == TicketSetup::Mode::Rotating);
        if (r->keyed) {
            EXPECT_EQ(r->keyed->size(), c.files.size());
        }
    }
}

}  // namespace
}  // namespace kirvo::tls
