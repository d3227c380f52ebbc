// Slot queues, data queues and mailboxes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kel/tas/tas.h"
#include "kel/tas/tests/tas_fixture.h"
#include "platform/clock/clock.h"

namespace {

using tas_test::TasFixture;
using TasQueueTest = TasFixture;

// Takes messages with the call that does not wait until it gives anything but KEL_OK, so the
// result is in delivery order and the queue ends up empty. An error such as an unknown queue ends
// the loop too and looks like an empty queue.
std::vector<TasQmsg> Drain(std::uint16_t q) {
    std::vector<TasQmsg> got;
    TasQmsg m = 0;
    while (TasQaccept(q, &m) == KEL_OK) got.push_back(m);
    return got;
}

// An urgent message goes to the head, so a later one passes an earlier one, while normal messages
// keep their order behind them. Sending 1, A, 2, B therefore gives 2, 1, A, B.
TEST_F(TasQueueTest, UrgentMessagesComeFirstNewestFirst) {
    struct Step {
        bool urgent;
        TasQmsg msg;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<TasQmsg> want;
    };
    const Case cases[] = {
        {"A B U1 U2", {{false, 'A'}, {false, 'B'}, {true, 1}, {true, 2}}, {2, 1, 'A', 'B'}},
        {"U1 A U2 B", {{true, 1}, {false, 'A'}, {true, 2}, {false, 'B'}}, {2, 1, 'A', 'B'}},
        {"A B only", {{false, 'A'}, {false, 'B'}}, {'A', 'B'}},
        {"U1 only", {{true, 1}}, {1}},
    };
    for (const Case& c : cases) {
        std::uint16_t q = 0;
        // A new queue per case keeps leftovers of a failed case out of the next. Room for 8 is
        // more than the longest case needs, so a full queue plays no part here.
        ASSERT_EQ(TasQcreate(8, &q), KEL_OK);
        for (const Step& s : c.steps) ASSERT_EQ(s.urgent ? TasQurgent(q, s.msg) : TasQsend(q, s.msg), KEL_OK);
        EXPECT_EQ(Drain(q), c.want) << c.name;
        EXPECT_EQ(TasQdelete(q, 0), KEL_OK);
    }
}

// A queue made for 2 messages has one more place that only an urgent message can take. 10 and 11
// fill it, 12 is refused, 99 gets the extra place and 98 finds that taken too.
TEST_F(TasQueueTest, FullArrayStillTakesOneUrgentMessage) {
    std::uint16_t q = 0;
    ASSERT_EQ(TasQcreate(2, &q), KEL_OK);
    EXPECT_EQ(TasQsend(q, 10), KEL_OK);
    EXPECT_EQ(TasQsend(q, 11), KEL_OK);
    EXPECT_EQ(TasQsend(q, 12), TAS_ERR_QUEUE_FULL);
    EXPECT_EQ(TasQurgent(q, 99), KEL_OK);
    EXPECT_EQ(TasQurgent(q, 98), TAS_ERR_QUEUE_FULL);
    EXPECT_EQ(Drain(q), (std::vector<TasQmsg>{99, 10, 11}));
    TasQmsg m = 7;
    EXPECT_EQ(TasQaccept(q, &m), TAS_ERR_BUSY);  // empty: at once
    EXPECT_EQ(TasQdelete(q, 0), KEL_OK);
    // The deleted id is still in the valid range, so it is reported as unknown. 0 and 256 lie
    // outside 1 to 255 and fail as arguments.
    EXPECT_EQ(TasQsend(q, 1), TAS_ERR_QUEUE_UNKNOWN);
    EXPECT_EQ(TasQsend(0, 1), TAS_ERR_ARG);
    EXPECT_EQ(TasQsend(256, 1), TAS_ERR_ARG);
    EXPECT_EQ(TasQcreate(0, &q), TAS_ERR_ARG);
}

// Input and output of a receiving task, passed as a pointer in the task argument. It lives on the
// test's stack, so the test must join the task before it reads the result or returns.
struct Receiver {
    std::uint16_t queue = 0;
    std::uint32_t ticks = 0;
    KelErr result = 99;
    TasQmsg msg = 0;
};

std::int32_t ReceiveOne(std::intptr_t p) {
    auto* r = reinterpret_cast<Receiver*>(p);
    r->result = TasQreceive(r->queue, r->ticks, &r->msg);
    return 0;
}

TEST_F(TasQueueTest, ReceiveBlocksUntilAMessageOrTheTimeOut) {
    Receiver r;
    ASSERT_EQ(TasQcreate(4, &r.queue), KEL_OK);
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(ReceiveOne, "rx", -1, 100, reinterpret_cast<std::intptr_t>(&r), &id), KEL_OK);
    // It does not matter who comes first: a message sent before the task receives stays in the
    // queue for it.
    EXPECT_EQ(TasQsend(r.queue, 0x1234), KEL_OK);
    ASSERT_EQ(TasTjoin(id, 0), KEL_OK);
    EXPECT_EQ(r.result, KEL_OK);
    EXPECT_EQ(r.msg, 0x1234u);

    kov::ScopedManualClock clock;
    const std::int64_t before = clock->MonotonicNs();
    TasQmsg m = 0;
    EXPECT_EQ(TasQreceive(r.queue, 7, &m), TAS_ERR_TIMEOUT);
    // 7 ticks must take at least 70,000,000 ns on the manual clock, so a tick counts as 10 ms.
    EXPECT_GE(clock->MonotonicNs() - before, 70'000'000);
    EXPECT_EQ(TasQdelete(r.queue, 0), KEL_OK);
}

TEST_F(TasQueueTest, DeleteWakesABlockedReceiver) {
    Receiver r;
    ASSERT_EQ(TasQcreate(4, &r.queue), KEL_OK);
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(ReceiveOne, "rx", -1, 100, reinterpret_cast<std::intptr_t>(&r), &id), KEL_OK);
    // Whether the receiver already waits or not, it must end with a failure.
    EXPECT_EQ(TasQdelete(r.queue, 0), KEL_OK);
    ASSERT_EQ(TasTjoin(id, 0), KEL_OK);
    // TAS_ERR_WAIT fits a receiver woken out of its wait, TAS_ERR_QUEUE_UNKNOWN one that called
    // only after the delete. The test does not control which happens, so it takes both.
    EXPECT_TRUE(r.result == TAS_ERR_WAIT || r.result == TAS_ERR_QUEUE_UNKNOWN) << r.result;
}

TEST_F(TasQueueTest, DataQueueCopiesBytesAndKeepsBuffersOnTooLongData) {
    TasDQ* dq = nullptr;
    ASSERT_EQ(TasDQcreate(3, 8, &dq), KEL_OK);
    EXPECT_EQ(dq->mark, TAS_DQ_MARK);
    EXPECT_EQ(std::memcmp(&dq->mark, "QaDT", 4), 0);
    // The refused data must not cost a buffer: the three sends after it need all three.
    EXPECT_EQ(TasDQsend(dq, "123456789", 9), TAS_ERR_FLAG_SET);  // longer than a buffer
    EXPECT_EQ(TasDQsend(dq, "one", 3), KEL_OK);
    EXPECT_EQ(TasDQurgent(dq, "urgent", 6), KEL_OK);
    EXPECT_EQ(TasDQsend(dq, "two", 3), KEL_OK);
    EXPECT_EQ(TasDQsend(dq, "four", 4), TAS_ERR_QUEUE_FULL);  // three buffers only: 52 lost none
    char out[8];
    std::uint16_t len = 0;
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TasDQreceive(dq, 1, out, sizeof out, &len), KEL_OK);
        // The string is built from the returned length, so nothing depends on a terminator in the
        // buffer.
        got.emplace_back(out, len);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"urgent", "one", "two"}));
    EXPECT_EQ(TasDQdelete(dq), KEL_OK);

    // A zeroed structure lacks the mark, and that is how send and delete tell that it is no data
    // queue.
    TasDQ fake{};
    EXPECT_EQ(TasDQsend(&fake, "x", 1), TAS_ERR_NOT_DATA_QUEUE);
    EXPECT_EQ(TasDQdelete(&fake), TAS_ERR_NOT_DATA_QUEUE);
}

// A mailbox is the caller's own variable: its address is the key, and 0 in it means empty. That is
// why 0 cannot be posted, and why a second post fails until the first value is received.
TEST_F(TasQueueTest, MailboxRules) {
    std::uint32_t box = 0;
    ASSERT_EQ(TasBoxCreate(&box, 0, "dir/owner.cpp", 5), KEL_OK);
    EXPECT_EQ(TasBoxCreate(&box, 0, __FILE__, __LINE__), TAS_ERR_CREATE);  // key present
    EXPECT_EQ(TasBoxPost(&box, 0), TAS_ERR_BOX_ZERO);
    EXPECT_EQ(TasBoxPost(&box, 1), KEL_OK);
    EXPECT_EQ(TasBoxPost(&box, 2), TAS_ERR_BOX_FULL);
    std::uint32_t value = 0;
    EXPECT_EQ(TasBoxReceive(&box, 1, &value), KEL_OK);
    EXPECT_EQ(value, 1u);
    // A value written straight into the variable counts as posted.
    box = 42;
    EXPECT_EQ(TasBoxReceive(&box, 1, &value), KEL_OK);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(box, 0u);
    {
        kov::ScopedManualClock clock;
        EXPECT_EQ(TasBoxReceive(&box, 3, &value), TAS_ERR_TIMEOUT);
        // The time-out also clears the output, which still held 42 from the receive before.
        EXPECT_EQ(value, 0u);
    }
    EXPECT_EQ(TasBoxDelete(&box), KEL_OK);
    EXPECT_EQ(TasBoxDelete(&box), TAS_ERR_ARG);
    EXPECT_EQ(TasBoxPost(&box, 1), TAS_ERR_ARG);

    // An initial value is delivered without a post.
    std::uint32_t second = 0;
    ASSERT_EQ(TasBoxCreate(&second, 9, __FILE__, __LINE__), KEL_OK);
    // The initial value is kept apart from the variable, which reads 0 although the first receive
    // gives 9.
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(TasBoxReceive(&second, 1, &value), KEL_OK);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(TasBoxDelete(&second), KEL_OK);
}

// The first slot is the mailbox, the second takes the value. The error code is dropped, so a
// failed receive shows only as a wrong value in the second slot.
std::int32_t ReceiveBox(std::intptr_t p) {
    auto* slots = reinterpret_cast<std::uint32_t*>(p);
    TasBoxReceive(&slots[0], 0, &slots[1]);
    return 0;
}

TEST_F(TasQueueTest, ManyMailboxesStaySortedAndFindable) {
    // The element addresses are the mailbox keys, so the vector gets its full size here and must
    // not grow later.
    std::vector<std::uint32_t> vars(300);
    // Created in an order that is neither ascending nor descending.
    for (std::size_t i = 0; i < vars.size(); ++i) {
        // 7 and 300 have no common factor, so each index comes up exactly once: 0, 7, up to 294,
        // then 1, 8 and so on.
        const std::size_t k = (i * 7) % vars.size();
        ASSERT_EQ(TasBoxCreate(&vars[k], 0, __FILE__, __LINE__), KEL_OK);
    }
    TasPool pool{};
    TasBoxPoolGet(&pool);
    EXPECT_EQ(pool.used, 300u);
    // Removes 100 of the 300 boxes, spread over the whole table, so the posts below show that the
    // other 200 are still found between the gaps.
    for (std::size_t i = 0; i < vars.size(); i += 3) ASSERT_EQ(TasBoxDelete(&vars[i]), KEL_OK);
    for (std::size_t i = 0; i < vars.size(); ++i) {
        EXPECT_EQ(TasBoxPost(&vars[i], 5), i % 3 == 0 ? TAS_ERR_ARG : KEL_OK) << i;
    }
    // A receiver in another task gets its post.
    std::uint32_t slots[2] = {0, 0};
    ASSERT_EQ(TasBoxCreate(&slots[0], 0, __FILE__, __LINE__), KEL_OK);
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(ReceiveBox, "box", -1, 100, reinterpret_cast<std::intptr_t>(slots), &id), KEL_OK);
    EXPECT_EQ(TasBoxPost(&slots[0], 77), KEL_OK);
    ASSERT_EQ(TasTjoin(id, 0), KEL_OK);
    EXPECT_EQ(slots[1], 77u);
}

}  // namespace
