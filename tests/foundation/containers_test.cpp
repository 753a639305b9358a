#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/array_list.h"
#include "foundation/cursor_list.h"
#include "foundation/ring_queue.h"

namespace {

std::vector<int> drain(RingQueue<int>& queue) {
    std::vector<int> values;
    while (!queue.isEmpty()) {
        values.push_back(queue.pop());
    }
    return values;
}

// The list read from the head once round, following next pointers through the cursor.
std::vector<int> walk(CursorList<int>& list) {
    std::vector<int> values;
    list.moveToHead();
    for (int i = 0; i < list.size(); ++i) {
        values.push_back(list.current());
        list.moveNext();
    }
    return values;
}

}  // namespace

TEST(RingQueue, firstPushDoublesTheSingleSlotAndPopEmptiesIt) {
    RingQueue<int*> queue;
    EXPECT_EQ(queue.capacity(), 1);
    int value = 7;
    queue.push(&value);
    EXPECT_EQ(queue.capacity(), 2);
    EXPECT_EQ(queue.size(), 1);
    EXPECT_EQ(queue.pop(), &value);
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.capacity(), 2);
    EXPECT_EQ(queue.pop(), nullptr);  // empty queue: nothing to take
}

TEST(RingQueue, keepsOrderAcrossTheWrapAndTheDoubling) {
    RingQueue<int> queue;
    for (int v : {1, 2, 3}) queue.push(v);
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(), 2);
    for (int v : {4, 5, 6}) queue.push(v);
    EXPECT_EQ(queue.size(), 4);
    EXPECT_EQ(drain(queue), (std::vector<int>{3, 4, 5, 6}));

    queue.freeStorage();
    EXPECT_EQ(queue.capacity(), 0);
    queue.push(9);
    EXPECT_EQ(queue.capacity(), 2);
    EXPECT_EQ(drain(queue), (std::vector<int>{9}));
}

TEST(RingQueue, pushFrontPutsAnElementBeforeEverythingQueued) {
    RingQueue<int> queue;
    queue.pushFront(2);  // into the single slot: grows
    queue.push(3);
    queue.pushFront(1);  // wraps below slot 0 and fills the ring: grows again
    queue.push(4);
    queue.pushFront(0);
    EXPECT_EQ(queue.size(), 5);
    EXPECT_EQ(queue[0], 0);
    EXPECT_EQ(queue[4], 4);
    EXPECT_EQ(drain(queue), (std::vector<int>{0, 1, 2, 3, 4}));

    queue.freeStorage();
    queue.pushFront(8);
    queue.push(9);
    EXPECT_EQ(drain(queue), (std::vector<int>{8, 9}));
}

TEST(RingQueue, removeAtClosesTheGapTowardsTheHead) {
    RingQueue<std::string> queue;  // records held by value
    for (const char* v : {"x", "a", "b", "c", "d"}) queue.push(v);
    queue.pop();  // head now mid-array, so positions wrap
    queue.push("e");
    queue.removeAt(1);
    queue.removeAt(3);
    queue.removeAt(7);  // out of range: nothing
    ASSERT_EQ(queue.size(), 3);
    EXPECT_EQ(queue.pop(), "a");
    EXPECT_EQ(queue.pop(), "c");
    EXPECT_EQ(queue.pop(), "d");
}

TEST(CursorList, addAndInsertFollowTheCursorRules) {
    CursorList<int> list;
    list.addAfterCurrent(1);  // only node: head and current
    list.addAfterCurrent(3);  // one node: after the head, current on the head
    EXPECT_EQ(list.current(), 1);
    list.addAfterCurrent(2);  // two or more: right after current, which stays
    EXPECT_EQ(list.current(), 1);
    EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 3}));

    list.moveToHead();
    list.insertBeforeCurrent(0);  // before the head: becomes head and current
    EXPECT_EQ(list.current(), 0);
    EXPECT_TRUE(list.isCurrentHead());
    list.moveNext();
    list.moveNext();              // on 2
    list.insertBeforeCurrent(9);  // between 1 and 2, current stays on 2
    EXPECT_EQ(list.current(), 2);
    EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 9, 2, 3}));

    list.moveToHead();
    for (int i = 0; i < list.size(); ++i) list.moveNext();
    EXPECT_TRUE(list.isCurrentHead());  // circular

    CursorList<int> single;
    single.insertBeforeCurrent(5);
    single.insertBeforeCurrent(4);  // one node: before it, head and current
    EXPECT_EQ(single.current(), 4);
    EXPECT_EQ(walk(single), (std::vector<int>{4, 5}));
}

TEST(CursorList, removeCurrentMovesToTheNextNodeAndTheHeadWithIt) {
    CursorList<int> list;
    for (int v : {3, 2, 1}) {
        list.moveToHead();
        list.insertBeforeCurrent(v);
    }
    list.moveToHead();
    EXPECT_EQ(list.removeCurrent(), 1);
    EXPECT_EQ(list.current(), 2);
    EXPECT_TRUE(list.isCurrentHead());
    list.moveNext();
    EXPECT_EQ(list.removeCurrent(), 3);  // last node: current wraps to the head
    EXPECT_EQ(list.current(), 2);
    EXPECT_EQ(list.removeCurrent(), 2);
    EXPECT_TRUE(list.isEmpty());

    list.addAfterCurrent(7);
    list.addAfterCurrent(8);
    list.clear();
    EXPECT_EQ(list.size(), 0);
    list.addAfterCurrent(6);
    EXPECT_EQ(walk(list), (std::vector<int>{6}));
}

TEST(ArrayList, setAtBeyondTheEndFillsTheGapAndGrowsExactly) {
    ArrayList<int*> list(0);
    EXPECT_EQ(list.capacity(), 0);
    int value = 1;
    list.setAt(5, &value, nullptr);
    EXPECT_EQ(list.size(), 6);
    EXPECT_EQ(list.capacity(), 6);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list[i], nullptr);
    EXPECT_EQ(list[5], &value);
    int other = 2;
    list.setAt(2, &other, nullptr);
    EXPECT_EQ(list[2], &other);
    EXPECT_EQ(list.size(), 6);
    list.setAt(-1, &other, nullptr);
    EXPECT_EQ(list.size(), 6);
}

TEST(ArrayList, appendDoublesAndRemoveAtShiftsDown) {
    ArrayList<int> list;
    EXPECT_EQ(list.capacity(), 1);
    for (int v = 0; v < 5; ++v) list.append(v);
    EXPECT_EQ(list.capacity(), 8);
    list.removeAt(1);
    list.removeAt(9);  // out of range: nothing
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ((std::vector<int>{list[0], list[1], list[2], list[3]}),
              (std::vector<int>{0, 2, 3, 4}));
    list.freeStorage();
    EXPECT_EQ(list.size(), 0);
    list.append(7);
    EXPECT_EQ(list.capacity(), 1);
    EXPECT_EQ(list[0], 7);
}
