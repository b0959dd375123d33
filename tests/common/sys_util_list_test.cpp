// Intrusive queues: every operation from a table of cases (checked by walking the ring both ways), the
// consistency failures that catch misuse, batched list appends, and a bounded multi-thread stress run in
// which links move between queues by dequeue, removal from a given queue and arbitrary unlinking, after
// which every link must sit in exactly one intact ring.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sys_util_b_helpers.h"

namespace {

using rtb_test::runtime_init;

// Links named 'A'.. 'H' and two queues (ids 7 and 8).
struct Ring {
    LINK links[8];
    QUEUE q;
    QUEUE q2;
    Ring() {
        runtime_init();
        for (auto& l : links)
            Link_init(&l);
        Queue_init(&q, 7);
        Queue_init(&q2, 8);
    }
    LINK* operator[](char name) { return &links[name - 'A']; }
    char name(LINK* l) const { return l == nullptr ? '-' : static_cast<char>('A' + (l - links)); }
    void fill(const std::string& order) {
        for (char c : order)
            Queue_enq(&q, (*this)[c]);
    }
};

// The ring's order front to rear; fails the test when the backward walk, the count or the links' queue
// pointers disagree with it.
std::string order_of(Ring& r, QUEUE* q) {
    std::string fwd;
    for (LINK* l = Queue_front(q); l != nullptr; l = Queue_next(q, l)) {
        fwd += r.name(l);
        EXPECT_EQ(Link_qp(l), q);
        if (fwd.size() > 16)
            break;
    }
    std::string back;
    for (LINK* l = Queue_rear(q); l != nullptr; l = Queue_prev(q, l)) {
        back.insert(back.begin(), r.name(l));
        if (back.size() > 16)
            break;
    }
    EXPECT_EQ(fwd, back) << "forward and backward walks differ";
    EXPECT_EQ(Queue_count(q), fwd.size());
    EXPECT_EQ(Queue_empty(q) == TRUE, fwd.empty());
    return fwd;
}

struct ListCase {
    const char* name;
    const char* initial;
    std::function<std::string(Ring&)> op; // returns what the operation answered
    const char* expect_order;
    const char* expect_result;
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

std::string linkname(Ring& r, LINK* l) {
    return std::string(1, r.name(l));
}

const ListCase kCases[] = {
    {"enq appends at the rear", "",
     [](Ring& r) {
         Queue_enq(&r.q, r['A']);
         Queue_enq(&r.q, r['B']);
         Queue_enq(&r.q, r['C']);
         return linkname(r, Queue_rear(&r.q));
     },
     "ABC", "C"},
    {"deq gives the front", "ABC", [](Ring& r) { return linkname(r, Queue_deq(&r.q)); }, "BC", "A"},
    {"deq of the last link empties", "A",
     [](Ring& r) {
         std::string s = linkname(r, Queue_deq(&r.q));
         s += linkname(r, Queue_deq(&r.q));
         s += Link_inuse(r['A']) ? "u" : "f";
         return s;
     },
     "", "A-f"},
    {"empty queue has no front or rear", "",
     [](Ring& r) { return linkname(r, Queue_front(&r.q)) + linkname(r, Queue_rear(&r.q)); }, "", "--"},
    {"push puts at the front", "A",
     [](Ring& r) {
         Queue_push(&r.q, r['B']);
         return linkname(r, Queue_front(&r.q));
     },
     "BA", "B"},
    {"enq_first turns by one", "ABC",
     [](Ring& r) {
         Queue_enq_first(&r.q);
         return std::string();
     },
     "BCA", ""},
    {"enq_first of one link", "A",
     [](Ring& r) {
         Queue_enq_first(&r.q);
         return std::string();
     },
     "A", ""},
    {"enq_first of two links", "AB",
     [](Ring& r) {
         Queue_enq_first(&r.q);
         return std::string();
     },
     "BA", ""},
    {"enq_first of nothing", "",
     [](Ring& r) {
         Queue_enq_first(&r.q);
         return std::string();
     },
     "", ""},
    {"insert before the front makes a new front", "AB",
     [](Ring& r) {
         Link_insert_before(r['A'], r['C']);
         return linkname(r, Queue_front(&r.q));
     },
     "CAB", "C"},
    {"insert before the rear", "AB",
     [](Ring& r) {
         Link_insert_before(r['B'], r['C']);
         return std::string();
     },
     "ACB", ""},
    {"insert after the rear makes a new rear", "AB",
     [](Ring& r) {
         Link_insert_after(r['B'], r['C']);
         return linkname(r, Queue_rear(&r.q));
     },
     "ABC", "C"},
    {"insert after the front", "AB",
     [](Ring& r) {
         Link_insert_after(r['A'], r['C']);
         return std::string();
     },
     "ACB", ""},
    {"unlink from the middle", "ABC",
     [](Ring& r) {
         Link_unlink(r['B']);
         return std::string(Link_inuse(r['B']) ? "u" : "f") + (Link_qp(r['B']) == nullptr ? "0" : "q");
     },
     "AC", "f0"},
    {"unlink of a free link does nothing", "AB",
     [](Ring& r) {
         Link_unlink(r['C']);
         return std::string(Link_inuse(r['C']) ? "u" : "f");
     },
     "AB", "f"},
    {"unlink_from_q of the holding queue", "ABC",
     [](Ring& r) { return std::to_string(Link_unlink_from_q(r['C'], &r.q)); }, "AB", "1"},
    {"unlink_from_q of another queue leaves the link", "AB",
     [](Ring& r) {
         Queue_enq(&r.q2, r['C']);
         std::string s = std::to_string(Link_unlink_from_q(r['A'], &r.q2));
         s += std::to_string(Link_unlink_from_q(r['C'], &r.q));
         s += Queue_in_q(&r.q2, r['C']) ? "y" : "n";
         return s;
     },
     "AB", "00y"},
    {"next of the rear and prev of the front are null", "ABC",
     [](Ring& r) {
         return linkname(r, Queue_next(&r.q, r['C'])) + linkname(r, Queue_prev(&r.q, r['A'])) +
                linkname(r, Queue_next(&r.q, r['A'])) + linkname(r, Queue_prev(&r.q, r['C']));
     },
     "ABC", "--BB"},
    {"in_q tells the holding queue only", "AB",
     [](Ring& r) {
         return std::string(Queue_in_q(&r.q, r['A']) ? "y" : "n") + (Queue_in_q(&r.q2, r['A']) ? "y" : "n") +
                (Queue_in_q(&r.q, r['C']) ? "y" : "n");
     },
     "AB", "ynn"},
    {"enq_list skips nulls and links already in this queue", "AB",
     [](Ring& r) {
         LINK* arr[] = {r['C'], nullptr, r['A'], r['D'], nullptr};
         Queue_enq_list(&r.q, 5, arr);
         return std::string();
     },
     "ABCD", ""},
    {"enq_list of one link", "A",
     [](Ring& r) {
         LINK* arr[] = {r['B']};
         Queue_enq_list(&r.q, 1, arr);
         return std::string();
     },
     "AB", ""},
    {"enq_list of none", "A",
     [](Ring& r) {
         Queue_enq_list(&r.q, 0, nullptr);
         return std::string();
     },
     "A", ""},
    {"a dequeued link can be queued again", "AB",
     [](Ring& r) {
         LINK* l = Queue_deq(&r.q);
         Queue_enq(&r.q, l);
         return std::string();
     },
     "BA", ""},
};

class ListOps : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListOps, ResultAndOrder) {
    const ListCase& c = GetParam();
    Ring r;
    r.fill(c.initial);
    EXPECT_EQ(c.op(r), c.expect_result);
    EXPECT_EQ(order_of(r, &r.q), c.expect_order);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListOps, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ListCase>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; p++)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(ListBatches, EnqListOfManyLinksKeepsArrayOrder) {
    runtime_init();
    // More than two whole batches, with some links already queued and some null entries.
    constexpr unsigned kN = 2500;
    std::vector<LINK> links(kN);
    std::vector<LINK*> arr(kN);
    QUEUE q;
    Queue_init(&q, 11);
    for (unsigned i = 0; i < kN; i++) {
        Link_init(&links[i]);
        arr[i] = &links[i];
    }
    for (unsigned i = 0; i < kN; i += 97)
        Queue_enq(&q, &links[i]);
    for (unsigned i = 5; i < kN; i += 500)
        arr[i] = nullptr;
    unsigned pre = Queue_count(&q);
    Queue_enq_list(&q, kN, arr.data());
    unsigned nulls = 0;
    for (unsigned i = 5; i < kN; i += 500)
        nulls++;
    ASSERT_EQ(Queue_count(&q), kN - nulls);

    // The pre-queued links come first (in their order), then the others in array order.
    std::vector<unsigned> expect;
    for (unsigned i = 0; i < kN; i += 97)
        expect.push_back(i);
    for (unsigned i = 0; i < kN; i++)
        if (i % 97 != 0 && arr[i] != nullptr)
            expect.push_back(i);
    std::vector<unsigned> got;
    for (LINK* l = Queue_front(&q); l != nullptr; l = Queue_next(&q, l))
        got.push_back(static_cast<unsigned>(l - links.data()));
    EXPECT_EQ(pre, expect.size() - (kN - nulls - pre));
    EXPECT_EQ(got, expect);
}

// ---------------------------------------------------------------------------------------------------------
// Misuse is caught as a consistency failure at once, naming the queues involved.

TEST(ListDeathTest, EnqOfAQueuedLinkNamesBothQueues) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            Ring r;
            r.fill("A");
            Queue_enq(&r.q, r['A']);
        },
        "Tr \\[sys-qen\\] 7 7");
    EXPECT_CONSISTENCY_FAILURE(
        {
            Ring r;
            Queue_enq(&r.q2, r['A']);
            Queue_push(&r.q, r['A']);
        },
        "Tr \\[sys-qen\\] 8 7");
}

TEST(ListDeathTest, EnqListWithALinkOfAnotherQueue) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            Ring r;
            Queue_enq(&r.q2, r['B']);
            LINK* arr[2];
            arr[0] = r['A'];
            arr[1] = r['B'];
            Queue_enq_list(&r.q, 2, arr);
        },
        "Tr \\[sys-qel 0\\] 1 8 7");
}

TEST(ListDeathTest, WalkWithALinkOfAnotherQueue) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            Ring r;
            r.fill("A");
            Queue_enq(&r.q2, r['B']);
            Queue_next(&r.q, r['B']);
        },
        "Tr \\[sys-qn 0\\] 7 8");
    EXPECT_CONSISTENCY_FAILURE(
        {
            Ring r;
            r.fill("A");
            Queue_prev(&r.q, r['C']);
        },
        "Tr \\[sys-qp 1\\] 7");
}

TEST(ListDeathTest, InsertNextToAFreeLink) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            Ring r;
            Link_insert_after(r['A'], r['B']);
        },
        "qhp != \\(\\(void \\*\\)0\\)");
}

TEST(ListDeathTest, InsertOfALinkThatIsQueued) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            Ring r;
            r.fill("AB");
            Link_insert_after(r['A'], r['B']);
        },
        "plink->forw == plink");
}

TEST(ListDeathTest, UninitialisedLinkOrQueue) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            Ring r;
            LINK raw{};
            Queue_enq(&r.q, &raw);
        },
        "plink->code == 0xA5A50001");
    EXPECT_CONSISTENCY_FAILURE(
        {
            runtime_init();
            QUEUE raw{};
            Queue_deq(&raw);
        },
        "pql->code == 0xA5A50002");
}

TEST(ListDeathTest, QueueSlotBeyondThePool) {
    runtime_init();
    QUEUE ok;
    Queue_inits(&ok, 511, 5);
    EXPECT_TRUE(Queue_empty(&ok));
    EXPECT_CONSISTENCY_FAILURE(
        {
            QUEUE q;
            Queue_inits(&q, 512, 5);
        },
        "slot < SYS_DEF_NPOOL1_LOCKS");
}

// ---------------------------------------------------------------------------------------------------------
// Concurrency: links move between queues from many threads; none may be lost, duplicated or left in a
// broken ring.

TEST(ListStress, LinksMovingBetweenQueuesStayInExactlyOneRing) {
    runtime_init();
    constexpr int kQueues = 4;
    constexpr int kLinks = 256;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;

    QUEUE qs[kQueues];
    for (int i = 0; i < kQueues; i++)
        Queue_init(&qs[i], 900 + i);
    std::vector<LINK> links(kLinks);
    for (int i = 0; i < kLinks; i++) {
        Link_init(&links[i]);
        Queue_enq(&qs[i % kQueues], &links[i]);
    }

    // A link is owned by exactly one thread between the call that took it out (Queue_deq or a successful
    // Link_unlink_from_q) and the call that puts it back; owners put it back at once.
    std::atomic<long> taken_by_deq{0}, taken_by_unlink{0};
    auto worker = [&](int seed) {
        std::mt19937 rng(seed);
        for (int round = 0; round < kRounds; round++) {
            QUEUE* src = &qs[rng() % kQueues];
            QUEUE* dst = &qs[rng() % kQueues];
            LINK* l = nullptr;
            switch (rng() % 4) {
            case 0:
            case 1:
                l = Queue_deq(src);
                if (l != nullptr)
                    taken_by_deq++;
                break;
            case 2: {
                LINK* cand = &links[rng() % kLinks];
                if (Link_unlink_from_q(cand, src) == 1) {
                    l = cand;
                    taken_by_unlink++;
                }
                break;
            }
            default:
                Queue_enq_first(src);
                break;
            }
            if (l == nullptr)
                continue;
            EXPECT_FALSE(Link_inuse(l));
            if (rng() % 2)
                Queue_enq(dst, l);
            else
                Queue_push(dst, l);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, 1234 + t);
    for (auto& th : threads)
        th.join();

    EXPECT_GT(taken_by_deq.load(), 0);
    EXPECT_GT(taken_by_unlink.load(), 0);
    std::set<LINK*> seen;
    unsigned total = 0;
    for (auto& q : qs) {
        unsigned n = 0;
        LINK* prev = &q.link;
        for (LINK* l = Queue_front(&q); l != nullptr; l = Queue_next(&q, l)) {
            EXPECT_TRUE(seen.insert(l).second) << "link in two places";
            EXPECT_EQ(l->back, prev) << "ring pointers disagree";
            EXPECT_EQ(Link_qp(l), &q);
            prev = l;
            if (++n > kLinks)
                break;
        }
        EXPECT_EQ(q.link.back, prev);
        EXPECT_EQ(Queue_count(&q), n);
        total += n;
    }
    EXPECT_EQ(total, static_cast<unsigned>(kLinks));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kLinks));
}

TEST(ListStress, ArbitraryUnlinkRacesWithDequeue) {
    runtime_init();
    // Link_unlink does not know the link's queue and must retry when the link moves under it; every link
    // taken out is either dequeued by the consumer or unlinked by the other thread, never both.
    constexpr int kLinks = 20000;
    std::vector<LINK> links(kLinks);
    QUEUE q;
    Queue_init(&q, 31);
    for (auto& l : links) {
        Link_init(&l);
        Queue_enq(&q, &l);
    }
    std::vector<char> dequeued(kLinks, 0);
    std::thread consumer([&] {
        while (LINK* l = Queue_deq(&q))
            dequeued[l - links.data()] = 1;
    });
    std::thread unlinker([&] {
        for (int i = kLinks - 1; i >= 0; i--)
            Link_unlink(&links[i]);
    });
    consumer.join();
    unlinker.join();
    EXPECT_TRUE(Queue_empty(&q));
    EXPECT_EQ(Queue_count(&q), 0u);
    for (auto& l : links) {
        EXPECT_FALSE(Link_inuse(&l));
        EXPECT_EQ(l.forw, &l);
        EXPECT_EQ(l.back, &l);
    }
}

} // namespace
