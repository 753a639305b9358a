#pragma once
// Circular doubly linked list with a movable current position. Owns its nodes, not what the
// elements point to; no locking (its owner guards it).

#include <utility>

template <typename T>
class CursorList {
public:
    CursorList() = default;
    CursorList(const CursorList&) = delete;
    CursorList& operator=(const CursorList&) = delete;
    ~CursorList() { clear(); }

    int size() const { return count; }
    bool isEmpty() const { return count == 0; }

    // The element at the current position; the list must not be empty.
    T& current() { return currentNode->value; }
    T& headElement() { return headNode->value; }
    bool isCurrentHead() const { return currentNode == headNode; }
    void moveNext() {
        if (currentNode != nullptr) {
            currentNode = currentNode->next;
        }
    }
    void moveToHead() { currentNode = headNode; }

    // With one node the new one goes after the head and current moves to the head; otherwise
    // right after current, which stays.
    void addAfterCurrent(T value) {
        Node* node = new Node{std::move(value)};
        if (count == 0) {
            makeOnly(node);
            return;
        }
        if (count == 1) {
            currentNode = headNode;
        }
        linkAfter(currentNode, node);
    }

    // Right before current; when current was the head the new node becomes head and current.
    void insertBeforeCurrent(T value) {
        Node* node = new Node{std::move(value)};
        if (count == 0) {
            makeOnly(node);
            return;
        }
        if (count == 1) {
            currentNode = headNode;
        }
        linkAfter(currentNode->previous, node);
        if (currentNode == headNode) {
            headNode = currentNode = node;
        }
    }

    // Unlinks current and returns its element; the next node becomes current (and head, when the
    // head was removed). The list must not be empty.
    T removeCurrent() {
        Node* removed = currentNode;
        // The caller promises a node; the analyzer cannot always follow that through its loops.
        T value = std::move(removed->value);  // NOLINT(clang-analyzer-core.NonNullParamChecker)
        if (count == 1) {
            headNode = currentNode = nullptr;
        } else {
            removed->previous->next = removed->next;
            removed->next->previous = removed->previous;
            currentNode = removed->next;
            if (removed == headNode) {
                headNode = currentNode;
            }
        }
        --count;
        delete removed;
        return value;
    }

    // Frees every node, not the elements.
    void clear() {
        for (int i = 0; i < count; ++i) {
            Node* next = headNode->next;
            delete headNode;
            headNode = next;
        }
        count = 0;
        headNode = currentNode = nullptr;
    }

private:
    struct Node {
        T value;
        Node* previous = nullptr;
        Node* next = nullptr;
    };

    void makeOnly(Node* node) {
        node->previous = node->next = node;
        headNode = currentNode = node;
        count = 1;
    }

    void linkAfter(Node* place, Node* node) {
        node->previous = place;
        node->next = place->next;
        place->next->previous = node;
        place->next = node;
        ++count;
    }

    Node* headNode = nullptr;
    Node* currentNode = nullptr;
    int count = 0;
};
