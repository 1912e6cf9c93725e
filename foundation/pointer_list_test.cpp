/*
 * Exercises a doubly linked list of untyped pointers through its ends, by item, by index, by
 * assignment and by popping everything. The items are addresses in a small static array, so each
 * test can spell out the expected order as indexes. Most tests hand the list to a helper that
 * walks it both ways and returns the items from head to tail. That way a removal that mends only
 * one direction of links, or forgets the count, fails at the next comparison.
 */
#include "foundation/pointer_list.h"

#include <vector>

#include <gtest/gtest.h>

namespace
{

int g_items[6];

// Gives a distinct non-null address for each i from 0 to 5; the tests compare these addresses and
// do not read the integers behind them.
void* P(int i)
{
    return &g_items[i];
}

// The items from head to tail, and checks that the backward links agree.
std::vector<void*> Items(const CPointerList& list)
{
    std::vector<void*> forward;
    for (CPointerListNode* node = list.Head(); node != nullptr; node = node->next)
        forward.push_back(node->item);
    // Each item is inserted at the front, so the walk from the tail also ends up in head-to-tail
    // order and can be compared directly.
    std::vector<void*> backward;
    for (CPointerListNode* node = list.Tail(); node != nullptr; node = node->prev)
        backward.insert(backward.begin(), node->item);
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.size(), list.Count());
    return forward;
}

TEST(PointerList, EndsOfAnEmptyAndASingleNodeList)
{
    CPointerList list;
    EXPECT_EQ(list.RemoveHead(), nullptr);
    EXPECT_EQ(list.RemoveTail(), nullptr);
    EXPECT_EQ(list.Count(), 0u);

    ASSERT_TRUE(list.AddTail(P(1)));
    // With one node, head and tail are the same node, so taking it from the tail end has to reset
    // the head as well.
    EXPECT_EQ(list.RemoveTail(), P(1));
    EXPECT_EQ(list.Head(), nullptr);
    EXPECT_EQ(list.Tail(), nullptr);
    EXPECT_EQ(list.Count(), 0u);
}

TEST(PointerList, RemoveTakesTheNodeNearestTheHead)
{
    CPointerList list;
    for (int i : {1, 2, 1, 3})
        ASSERT_TRUE(list.AddTail(P(i)));
    // From 1, 2, 1, 3 this must leave 2, 1, 3; removing the later duplicate would leave 1, 2, 3.
    EXPECT_TRUE(list.Remove(P(1)));
    EXPECT_EQ(Items(list), (std::vector<void*>{P(2), P(1), P(3)}));
    EXPECT_FALSE(list.Remove(P(4)));

    EXPECT_FALSE(Util_RemoveListNode(nullptr, list));
    // Index 1 of 2, 1, 3 is the remaining P(1), a middle node, so both neighbours have to be
    // joined.
    EXPECT_TRUE(Util_RemoveListNode(list.GetNodeAt(1), list));
    EXPECT_EQ(Items(list), (std::vector<void*>{P(2), P(3)}));
    EXPECT_EQ(list.RemoveHead(), P(2));
    EXPECT_EQ(Items(list), (std::vector<void*>{P(3)}));
}

TEST(PointerList, NodeAtEveryIndexFromEitherEnd)
{
    CPointerList list;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(list.AddTail(P(i)));
    // Five nodes give indexes near the head, near the tail and exactly in the middle; index 5 is
    // the first one out of range.
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_NE(list.GetNodeAt(i), nullptr);
        EXPECT_EQ(list.GetNodeAt(i)->item, P(i));
    }
    EXPECT_EQ(list.GetNodeAt(5), nullptr);
    EXPECT_EQ(CPointerList().GetNodeAt(0), nullptr);
}

TEST(PointerList, AssignmentCopiesInOrder)
{
    CPointerList source;
    for (int i : {3, 4})
        ASSERT_TRUE(source.AddTail(P(i)));
    CPointerList target;
    // The target starts with an item of its own, which the assignment must drop rather than append
    // to.
    ASSERT_TRUE(target.AddTail(P(5)));
    target = source;
    EXPECT_EQ(Items(target), (std::vector<void*>{P(3), P(4)}));
    // The reference names target itself. Dropping the old nodes before reading the source would
    // lose both items here.
    const CPointerList& self = target;
    target = self;
    EXPECT_EQ(Items(target), (std::vector<void*>{P(3), P(4)}));
    EXPECT_EQ(Items(source), (std::vector<void*>{P(3), P(4)}));
}

TEST(PointerList, PopAllStopsAfterANullItem)
{
    CPointerList list;
    for (void* item : {P(1), static_cast<void*>(nullptr), P(2)})
        ASSERT_TRUE(list.AddTail(item));
    // A popped null item looks the same as the null an empty list returns, so popping takes P(1)
    // and the null, then stops with P(2) still held.
    Util_ClearPointerList(list);
    EXPECT_EQ(Items(list), (std::vector<void*>{P(2)}));
    // RemoveAll does not depend on item values, so it empties what the popping left.
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
}

} // namespace
