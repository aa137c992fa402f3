#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "logging/site_log.hpp"
#include "temp_dir.hpp"

namespace kirvo::logging {
namespace {

using testing::eventually;
using testing::read_file;
using testing::TempDir;

// Collects the writer's standard-error messages.
struct Reports {
    std::mutex mu;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view s) {
            std::lock_guard lk(mu);
            lines.emplace_back(s);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return lines;
    }
};

struct Fixture {
    TempDir dir;
    Reports reports;
    std::atomic<std::uint64_t> dropped{0};
    SiteLogOptions options(std::size_t capacity = 65536) {
        SiteLogOptions o;
        o.dir = dir.path();
        o.capacity = capacity;
        o.report = reports.sink();
        o.dropped = &dropped;
        return o;
    }
};

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(SiteLog, FirstLineCreatesFileAndAppearsWithoutFurtherLines) {
    Fixture fx;
    auto d = SiteLogDispatcher::create(fx.options());
    ASSERT_TRUE(d.ok());
    (*d)->send("blog", "https blog / 200 ip=127.0.0.1 req=abc");
    EXPECT_TRUE(eventually([&] { return read_file(fx.dir / "kirvo-blog.log") == "https blog / 200 ip=127.0.0.1 req=abc\n"; }));
    EXPECT_TRUE(fx.reports.get().empty());
}

// Under steady traffic the buffers still reach the files at every timer tick, not only when
// the traffic pauses or a buffer fills.
TEST(SiteLog, FlushesPeriodicallyWhileLinesKeepComing) {
    Fixture fx;
    auto d = SiteLogDispatcher::create(fx.options());
    ASSERT_TRUE(d.ok());
    std::atomic<bool> seen{false};
    std::atomic<int> sent{0};
    std::thread producer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!seen.load() && std::chrono::steady_clock::now() < end) {
            (*d)->send("steady", "line " + std::to_string(sent.fetch_add(1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The lines are far smaller than a buffer: only the periodic flush can bring them out.
    const bool appeared = eventually([&] { return !read_file(fx.dir / "kirvo-steady.log").empty(); });
    seen = true;
    producer.join();
    EXPECT_TRUE(appeared);
    EXPECT_EQ(read_file(fx.dir / "kirvo-steady.log").substr(0, 7), "line 0\n");
}

// A report callback that holds the writer still until released, so a test can fill the queue.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    void hold() {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    void wait_entered() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return entered; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(SiteLog, FullQueueDropsAndReportsOnce) {
    // A queue within one chunk, and one whose waiting lines start mid-chunk and so span one
    // chunk more than a full queue has lines for.
    for (const std::size_t capacity : {std::size_t{8}, std::size_t{256}}) {
        SCOPED_TRACE(capacity);
        Fixture fx;
        Gate gate;
        SiteLogOptions o = fx.options(capacity);
        bool first = true;
        o.report = [&, sink = fx.reports.sink()](std::string_view s) {
            sink(s);
            if (first) {
                first = false;
                gate.hold();
            }
        };
        auto d = SiteLogDispatcher::create(std::move(o));
        ASSERT_TRUE(d.ok());
        // A site whose file cannot be opened makes the writer report, and the gate holds it there.
        (*d)->send("missing/dir", "x");
        gate.wait_entered();

        std::string kept;
        for (std::size_t i = 0; i < capacity; ++i) {
            (*d)->send("blog", "kept " + std::to_string(i));
            kept += "kept " + std::to_string(i) + "\n";
        }
        for (int i = 0; i < 10; ++i) (*d)->send("blog", "dropped");
        EXPECT_EQ(fx.dropped.load(), 10u);
        gate.release();

        EXPECT_TRUE(eventually([&] { return fx.reports.get().size() >= 2; }));
        (*d)->close();
        const auto reports = fx.reports.get();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0], "kirvo: failed to write site log for missing/dir: failed to open log file " +
                                  (fx.dir / "kirvo-missing/dir.log") + ": No such file or directory (os error 2)");
        EXPECT_EQ(reports[1], "kirvo: dropped 10 site log lines due to backpressure");
        EXPECT_EQ(fx.dropped.load(), 0u);  // restarts at 0
        EXPECT_EQ(read_file(fx.dir / "kirvo-blog.log"), kept);
    }
}

TEST(SiteLog, CloseDrainsEveryAcceptedLine) {
    Fixture fx;
    auto d = SiteLogDispatcher::create(fx.options());
    ASSERT_TRUE(d.ok());
    constexpr int kThreads = 4;
    constexpr int kLines = 5000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            const std::string site = "site" + std::to_string(t % 2);
            for (int i = 0; i < kLines; ++i) (*d)->send(site, "t" + std::to_string(t) + " " + std::to_string(i));
        });
    }
    for (auto& p : producers) p.join();
    (*d)->close();
    ASSERT_EQ(fx.dropped.load(), 0u);
    const std::string a = read_file(fx.dir / "kirvo-site0.log");
    const std::string b = read_file(fx.dir / "kirvo-site1.log");
    EXPECT_EQ(count_lines(a), 2u * kLines);
    EXPECT_EQ(count_lines(b), 2u * kLines);
    // Each producer's lines keep their order.
    EXPECT_LT(a.find("t0 4998\n"), a.find("t0 4999\n"));
    EXPECT_NE(b.find("t3 4999\n"), std::string::npos);

    // After the close lines are discarded silently and the writer is gone.
    (*d)->send("site0", "late");
    EXPECT_EQ(fx.dropped.load(), 0u);
    auto st = (*d)->reopen();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "site log worker stopped");
    EXPECT_EQ(st.error().io_error()->code, EPIPE);
    (*d)->close();  // a second close returns at once
    EXPECT_EQ(count_lines(read_file(fx.dir / "kirvo-site0.log")), 2u * kLines);
}

TEST(SiteLog, CloseWritesBufferedLinesAtOnce) {
    Fixture fx;
    SiteLogOptions o = fx.options();
    o.flush_interval = std::chrono::hours(1);  // nothing but the close writes the buffers
    auto d = SiteLogDispatcher::create(std::move(o));
    ASSERT_TRUE(d.ok());
    for (int i = 0; i < 100; ++i) (*d)->send("quiet", "l" + std::to_string(i));
    d->reset();  // the destructor closes too
    EXPECT_EQ(count_lines(read_file(fx.dir / "kirvo-quiet.log")), 100u);
}

TEST(SiteLog, LineLongerThanTheBufferIsWrittenWhole) {
    Fixture fx;
    auto d = SiteLogDispatcher::create(fx.options());
    ASSERT_TRUE(d.ok());
    const std::string big(300 * 1024, 'x');
    (*d)->send("big", "short");
    (*d)->send("big", big);
    (*d)->send("big", "after");
    (*d)->close();
    EXPECT_EQ(read_file(fx.dir / "kirvo-big.log"), "short\n" + big + "\nafter\n");
}

TEST(SiteLog, OpenFailureIsReportedPerLineAndRetried) {
    Fixture fx;
    SiteLogOptions o = fx.options();
    o.dir = fx.dir / "logs";  // missing for now
    auto d = SiteLogDispatcher::create(std::move(o));
    ASSERT_TRUE(d.ok());
    (*d)->send("blog", "one");
    (*d)->send("blog", "two");
    ASSERT_TRUE(eventually([&] { return fx.reports.get().size() == 2; }));
    const std::string want = "kirvo: failed to write site log for blog: failed to open log file " +
                             (fx.dir / "logs/kirvo-blog.log") + ": No such file or directory (os error 2)";
    EXPECT_EQ(fx.reports.get(), (std::vector<std::string>{want, want}));

    ASSERT_EQ(::mkdir((fx.dir / "logs").c_str(), 0755), 0);
    (*d)->send("blog", "three");
    (*d)->close();
    EXPECT_EQ(read_file(fx.dir / "logs/kirvo-blog.log"), "three\n");
    EXPECT_EQ(fx.reports.get().size(), 2u);
}

TEST(SiteLog, ReopenMovesLaterLinesToNewFiles) {
    Fixture fx;
    auto d = SiteLogDispatcher::create(fx.options());
    ASSERT_TRUE(d.ok());
    (*d)->send("blog", "before");
    (*d)->send("shop", "before");
    ASSERT_TRUE(eventually([&] { return !read_file(fx.dir / "kirvo-shop.log").empty(); }));
    for (std::string_view site : {"blog", "shop"}) {
        const std::string path = fx.dir / ("kirvo-" + std::string(site) + ".log");
        ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    }
    (*d)->send("blog", "queued before the reopen");
    ASSERT_TRUE((*d)->reopen().ok());
    (*d)->send("blog", "after");
    (*d)->send("shop", "after");
    (*d)->close();
    EXPECT_EQ(read_file(fx.dir / "kirvo-blog.log.1"), "before\nqueued before the reopen\n");
    EXPECT_EQ(read_file(fx.dir / "kirvo-blog.log"), "after\n");
    EXPECT_EQ(read_file(fx.dir / "kirvo-shop.log.1"), "before\n");
    EXPECT_EQ(read_file(fx.dir / "kirvo-shop.log"), "after\n");
}

TEST(SiteLogQueue, LargeQueueAsksForTheWriterEveryBatch) {
    // Far from half full, a busy queue still asks for the writer once a batch is waiting, so
    // that each pass of the writer stays short.
    SiteLogQueue q(65536);
    int backlog_at = -1;
    for (int i = 0; i < 4096 && backlog_at < 0; ++i) {
        if (q.push("a", "x") == SiteLogQueue::Push::QueuedBacklog) backlog_at = i;
    }
    EXPECT_GE(backlog_at, static_cast<int>(SiteLogQueue::kWriterBatch) - 1);
    EXPECT_LT(backlog_at, static_cast<int>(2 * SiteLogQueue::kWriterBatch));
    // Once the writer has taken the lines, a few more do not ask again.
    SiteLogQueue::Entry e;
    while (q.pop(e)) {
    }
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(q.push("a", "y"), SiteLogQueue::Push::Queued) << i;
}

TEST(SiteLogQueue, LinesOfEveryLengthComeBackWhole) {
    // Short lines are copied into the queue's own cells and longer ones stored apart: both
    // must come back byte for byte, whatever their length, and in order.
    SiteLogQueue q(64);
    std::vector<std::pair<std::string, std::string>> sent;
    for (std::size_t n : {0, 1, 100, 105, 106, 107, 111, 112, 113, 200, 5000}) {
        std::string line(n, 'x');
        for (std::size_t i = 0; i < n; ++i) line[i] = static_cast<char>('a' + i % 26);
        sent.emplace_back("shop", line);
        sent.emplace_back("", line);
        sent.emplace_back(std::string(n, 's'), "ok");
    }
    for (const auto& [site, line] : sent) ASSERT_NE(q.push(site, line), SiteLogQueue::Push::Full);
    SiteLogQueue::Entry e;
    for (const auto& [site, line] : sent) {
        ASSERT_TRUE(q.pop(e));
        EXPECT_EQ(e.site(), site);
        EXPECT_EQ(e.line(), line);
    }
    EXPECT_FALSE(q.pop(e));
    // Lines left in the queue at its end are given back with it.
    for (int i = 0; i < 3; ++i) q.push("shop", std::string(300, 'y'));
}

TEST(SiteLogQueue, BoundedAndClosable) {
    SiteLogQueue q(4);
    EXPECT_EQ(q.capacity(), 4u);
    EXPECT_EQ(q.push("a", "1"), SiteLogQueue::Push::Queued);
    EXPECT_EQ(q.push("bb", "2"), SiteLogQueue::Push::QueuedBacklog);  // half full: wake the writer
    EXPECT_EQ(q.push("a", "3"), SiteLogQueue::Push::QueuedBacklog);
    EXPECT_EQ(q.push("a", "4"), SiteLogQueue::Push::QueuedBacklog);
    EXPECT_EQ(q.push("a", "5"), SiteLogQueue::Push::Full);
    SiteLogQueue::Entry e;
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.site(), "a");
    EXPECT_EQ(e.line(), "1");
    ASSERT_TRUE(q.pop(e));
    EXPECT_EQ(e.site(), "bb");
    EXPECT_EQ(e.line(), "2");
    EXPECT_EQ(q.push("c", "6"), SiteLogQueue::Push::QueuedBacklog);
    EXPECT_EQ(q.close(), 5u);
    EXPECT_EQ(q.push("c", "7"), SiteLogQueue::Push::Closed);
    std::vector<std::string> rest;
    while (q.pop(e)) rest.push_back(std::string(e.line()));
    EXPECT_EQ(rest, (std::vector<std::string>{"3", "4", "6"}));
    EXPECT_EQ(q.taken(), 5u);
}

TEST(SiteLogQueue, HoldsItsCapacityFromAnyStartingPoint) {
    // However the waiting lines fall on chunk boundaries, exactly `capacity` of them are held
    // before a line is refused, and they come back in order.
    const std::size_t capacity = 4 * SiteLogQueue::kChunkCells;
    for (const std::size_t start : {std::size_t{0}, std::size_t{1}, SiteLogQueue::kChunkCells - 1,
                                    SiteLogQueue::kChunkCells, std::size_t{100}, capacity - 1, capacity + 5}) {
        SCOPED_TRACE(start);
        SiteLogQueue q(capacity);
        ASSERT_EQ(q.capacity(), capacity);
        SiteLogQueue::Entry e;
        for (std::size_t i = 0; i < start; ++i) {
            ASSERT_NE(q.push("s", "early"), SiteLogQueue::Push::Full);
            ASSERT_TRUE(q.pop(e));
        }
        for (std::size_t i = 0; i < capacity; ++i)
            ASSERT_NE(q.push("s", std::to_string(i)), SiteLogQueue::Push::Full) << i;
        EXPECT_EQ(q.push("s", "over"), SiteLogQueue::Push::Full);
        EXPECT_EQ(q.push("s", "over"), SiteLogQueue::Push::Full);
        EXPECT_LE(q.chunks_used(), capacity / SiteLogQueue::kChunkCells + 1);
        // One line taken makes room for exactly one more.
        ASSERT_TRUE(q.pop(e));
        EXPECT_EQ(e.line(), "0");
        EXPECT_NE(q.push("s", "last"), SiteLogQueue::Push::Full);
        EXPECT_EQ(q.push("s", "over"), SiteLogQueue::Push::Full);
        for (std::size_t i = 1; i < capacity; ++i) {
            ASSERT_TRUE(q.pop(e));
            ASSERT_EQ(e.line(), std::to_string(i));
        }
        ASSERT_TRUE(q.pop(e));
        EXPECT_EQ(e.line(), "last");
        EXPECT_FALSE(q.pop(e));
        EXPECT_EQ(q.taken(), start + capacity + 1);
    }
}

TEST(SiteLogQueue, KeepsToTheChunksItNeedsAndGrowsWhenTheConsumerIsLate) {
    SiteLogQueue q(65536);
    const std::size_t chunk = q.chunk_cells();
    SiteLogQueue::Entry e;
    std::uint64_t next_out = 0;
    std::uint64_t next_in = 0;
    auto push_n = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_NE(q.push("s", std::to_string(next_in++)), SiteLogQueue::Push::Full);
    };
    auto pop_all = [&] {
        while (q.pop(e)) ASSERT_EQ(e.line(), std::to_string(next_out++));
        ASSERT_EQ(next_out, next_in);
    };
    // Nothing is used before the first line; a line past the first chunk takes a second one.
    EXPECT_EQ(q.chunks_used(), 0u);
    push_n(chunk + 1);
    EXPECT_EQ(q.chunks_used(), 2u);
    pop_all();
    // A consumer that keeps up: many times round the positions of the whole queue, yet the
    // lines keep to the few chunks just read.
    for (int pass = 0; pass < 3000; ++pass) {
        push_n(50 + pass % 100);
        pop_all();
    }
    EXPECT_GT(next_in, 2 * q.capacity());
    EXPECT_LE(q.chunks_used(), 4u);
    // A late consumer: the queue grows to hold what waits, chunk by chunk.
    push_n(20 * chunk);
    EXPECT_GE(q.chunks_used(), 20u);
    EXPECT_LE(q.chunks_used(), 22u);
    pop_all();
    // Once drained, the chunks it already has serve again before any new one is taken.
    const std::size_t grown = q.chunks_used();
    for (int pass = 0; pass < 100; ++pass) {
        push_n(10 * chunk);
        pop_all();
    }
    EXPECT_EQ(q.chunks_used(), grown);
}

}  // namespace
}  // namespace kirvo::logging

namespace kirvo::logging {
namespace {

// A close racing with producers: every line the queue accepted is handed to the consumer.
TEST(SiteLogQueue, CloseLosesNoAcceptedLine) {
    SiteLogQueue q(1024);
    std::atomic<std::uint64_t> accepted{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            for (;;) {
                const auto r = q.push("site", "line");
                if (r == SiteLogQueue::Push::Closed) return;
                if (r != SiteLogQueue::Push::Full) accepted.fetch_add(1);
            }
        });
    }
    std::uint64_t popped = 0;
    SiteLogQueue::Entry e;
    while (popped < 20000)
        if (q.pop(e)) ++popped;
    const std::uint64_t target = q.close();
    while (q.taken() < target)
        if (q.pop(e)) ++popped;
    for (auto& p : producers) p.join();
    EXPECT_FALSE(q.pop(e));
    EXPECT_EQ(popped, target);
    EXPECT_EQ(accepted.load(), target);
}

// Producers racing each other and a consumer, over queues that wrap, fill up, and pass chunks
// round: no line is lost, duplicated or torn, each producer's lines keep their order, and
// every refused line was reported as refused.
TEST(SiteLogQueue, ConcurrentProducersWithAConsumer) {
    for (const std::size_t capacity : {std::size_t{4}, std::size_t{256}, std::size_t{4096}}) {
        SCOPED_TRACE(capacity);
        SiteLogQueue q(capacity);
        constexpr int kProducers = 4;
        constexpr int kLines = 30000;
        std::atomic<std::uint64_t> refused{0};
        std::atomic<int> running{kProducers};
        std::vector<std::thread> producers;
        for (int t = 0; t < kProducers; ++t) {
            producers.emplace_back([&, t] {
                const std::string site = "p" + std::to_string(t);
                for (int i = 0; i < kLines; ++i) {
                    // Some lines too long for a cell, so both kinds cross threads.
                    std::string line = std::to_string(i);
                    if (i % 7 == 0) line += std::string(150, static_cast<char>('a' + t));
                    if (q.push(site, line) == SiteLogQueue::Push::Full) refused.fetch_add(1);
                }
                running.fetch_sub(1);
            });
        }
        std::vector<int> last(kProducers, -1);
        std::uint64_t popped = 0;
        SiteLogQueue::Entry e;
        bool ok = true;
        for (;;) {
            const bool done = running.load() == 0;
            if (q.pop(e)) {
                ++popped;
                const int t = e.site()[1] - '0';
                const std::string_view line = e.line();
                const int i = std::stoi(std::string(line.substr(0, line.find_first_not_of("0123456789"))));
                const std::size_t want_len = std::to_string(i).size() + (i % 7 == 0 ? 150 : 0);
                if (e.site().size() != 2 || t < 0 || t >= kProducers || i <= last[t] || line.size() != want_len ||
                    (i % 7 == 0 && line.back() != static_cast<char>('a' + t))) {
                    ok = false;
                    break;
                }
                last[t] = i;
            } else if (done && q.taken() == q.accepted()) {
                break;
            }
        }
        for (auto& p : producers) p.join();
        EXPECT_TRUE(ok) << "bad line " << e.site() << " " << e.line().substr(0, 20);
        EXPECT_EQ(popped + refused.load(), std::uint64_t{kProducers} * kLines);
        EXPECT_EQ(popped, q.accepted());
        EXPECT_LE(q.chunks_used(), std::max<std::size_t>(capacity / SiteLogQueue::kChunkCells, 1) + 1);
    }
}

}  // namespace
}  // namespace kirvo::logging
