/*
 * Implements a doubly linked list in which AddTail makes every node and Unlink takes out single
 * ones, keeping both ends, the links and the count in step. An empty list has two null ends and a
 * count of zero. Items are only stored and compared by address, never followed or freed. RemoveAll
 * frees the nodes directly and then resets all three fields.
 */
#include "foundation/pointer_list.h"

#include <limits>
#include <new>
#include <utility>

// The field initialisers have already made this list empty, so the assignment has valid ends to
// clear.
CPointerList::CPointerList(const CPointerList& other)
{
    *this = other;
}

CPointerList& CPointerList::operator=(const CPointerList& other)
{
    // Without this check RemoveAll would free the very nodes that are about to be copied.
    if (this == &other)
        return *this;
    RemoveAll();
    for (CPointerListNode* node = other.m_pHead; node != nullptr; node = node->next)
        AddTail(node->item);
    return *this;
}

CPointerList::~CPointerList()
{
    RemoveAll();
}

bool CPointerList::AddTail(void* item)
{
    // Keeps the count from wrapping round to 0 while the list still has nodes.
    if (m_nCount == std::numeric_limits<uint32_t>::max())
        return false;
    auto* node = new (std::nothrow) CPointerListNode;
    if (node == nullptr)
        return false;
    node->item = item;
    node->prev = m_pTail;
    if (m_pTail != nullptr)
        m_pTail->next = node;
    else
        m_pHead = node;
    m_pTail = node;
    ++m_nCount;
    return true;
}

// The node must be non-null and belong to this list, or the ends and count of the wrong list
// change. A missing neighbour means the node was an end, so that end moves. The node is freed
// here.
void CPointerList::Unlink(CPointerListNode* node)
{
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        m_pHead = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        m_pTail = node->prev;
    --m_nCount;
    delete node;
}

void* CPointerList::RemoveHead()
{
    if (m_pHead == nullptr)
        return nullptr;
    // Read first, because Unlink frees the node.
    void* item = m_pHead->item;
    Unlink(m_pHead);
    return item;
}

void* CPointerList::RemoveTail()
{
    if (m_pTail == nullptr)
        return nullptr;
    void* item = m_pTail->item;
    Unlink(m_pTail);
    return item;
}

bool CPointerList::Remove(const void* item)
{
    for (CPointerListNode* node = m_pHead; node != nullptr; node = node->next) {
        // A null argument is a valid search too: it finds the first node with a null item.
        if (node->item == item) {
            Unlink(node);
            return true;
        }
    }
    return false;
}

bool CPointerList::RemoveNode(CPointerListNode* node)
{
    if (node == nullptr)
        return false;
    Unlink(node);
    return true;
}

// RemoveHead returns null both for an empty list and for a null item, so a null item ends the loop
// early: from a, null, b it removes two nodes and leaves b.
void CPointerList::PopAll()
{
    while (m_pHead != nullptr) {
        if (RemoveHead() == nullptr)
            break;
    }
}

void CPointerList::RemoveAll()
{
    CPointerListNode* node = m_pHead;
    while (node != nullptr) {
        // Fetched before the node that holds it is freed.
        CPointerListNode* next = node->next;
        delete node;
        node = next;
    }
    m_pHead = nullptr;
    m_pTail = nullptr;
    m_nCount = 0;
}

// Nodes stay where they are in memory, so pointers to them remain valid but now belong to the
// other list.
void CPointerList::Swap(CPointerList& other) noexcept
{
    std::swap(m_pHead, other.m_pHead);
    std::swap(m_pTail, other.m_pTail);
    std::swap(m_nCount, other.m_nCount);
}

CPointerListNode* CPointerList::GetNodeAt(uint32_t index) const
{
    if (index >= m_nCount)
        return nullptr;
    // With five nodes, index 1 is below 5 / 2 = 2 and takes one step from the head, while index 3
    // takes one step back from the tail.
    if (index < m_nCount / 2) {
        CPointerListNode* node = m_pHead;
        for (uint32_t i = 0; i < index; ++i)
            node = node->next;
        return node;
    }
    CPointerListNode* node = m_pTail;
    // The range check above has already returned for an empty list, so the subtraction cannot
    // wrap.
    for (uint32_t i = m_nCount - 1; i > index; --i)
        node = node->prev;
    return node;
}

bool Util_RemoveListNode(CPointerListNode* node, CPointerList& list)
{
    return list.RemoveNode(node);
}

void Util_ClearPointerList(CPointerList& list)
{
    list.PopAll();
}
