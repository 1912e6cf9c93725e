#pragma once

#include <cstdint>

// One node of a CPointerList. Walkers go from Head() along next and stop after Tail().
struct CPointerListNode {
    void* item = nullptr;
    CPointerListNode* prev = nullptr;
    CPointerListNode* next = nullptr;
};

// A doubly linked list of untyped pointers. It owns its nodes, never the items; items may repeat
// and may be null. One list is used by one thread at a time or under its owner's lock.
class CPointerList
{
  public:
    CPointerList() = default;
    CPointerList(const CPointerList& other);
    CPointerList& operator=(const CPointerList& other);
    ~CPointerList();

    // Appends a node. False when the node cannot be allocated (the list is unchanged).
    bool AddTail(void* item);
    // Unlinks the first or last node and returns its item; null when the list is empty.
    void* RemoveHead();
    void* RemoveTail();
    // Unlinks the first node (from the head) that holds the item. False when none does.
    bool Remove(const void* item);
    // Unlinks the given node of this list. False for a null node.
    bool RemoveNode(CPointerListNode* node);
    // Removes nodes from the head until the list is empty or a node with a null item was
    // removed. Items are not deleted.
    void PopAll();
    // Frees every node (not the items).
    void RemoveAll();
    // Exchanges the contents of two lists.
    void Swap(CPointerList& other) noexcept;

    // The node at a zero-based index, walked from the nearer end; null when out of range.
    CPointerListNode* GetNodeAt(uint32_t index) const;

    CPointerListNode* Head() const { return m_pHead; }
    CPointerListNode* Tail() const { return m_pTail; }
    uint32_t Count() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }

  private:
    void Unlink(CPointerListNode* node);

    CPointerListNode* m_pHead = nullptr;
    CPointerListNode* m_pTail = nullptr;
    uint32_t m_nCount = 0;
};

// Free-function forms the callers know: RemoveNode and PopAll.
bool Util_RemoveListNode(CPointerListNode* node, CPointerList& list);
void Util_ClearPointerList(CPointerList& list);
