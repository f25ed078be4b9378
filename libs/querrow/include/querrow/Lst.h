// The library's list: a doubly linked list of records with positions. A position
// names one node and stays valid until that node is removed; the list owns copies
// of the records it holds. List out-parameters are filled by the library (appended
// at the tail) and belong to the caller afterwards.
#pragma once

#include <cstddef>
#include <utility>

// A position in a Lst: null before the head / after the tail.
using LstPosition = void*;

template <class T>
class Lst {
  struct Node {
    Node* prev;
    Node* next;
    T value;
  };

 public:
  Lst() = default;
  Lst(const Lst& other) { append(other); }
  Lst(Lst&& other) noexcept { swap(other); }
  Lst& operator=(const Lst& other) {
    if (this != &other) {
      Lst copy(other);
      swap(copy);
    }
    return *this;
  }
  Lst& operator=(Lst&& other) noexcept {
    if (this != &other) {
      RemoveAll();
      swap(other);
    }
    return *this;
  }
  ~Lst() { RemoveAll(); }

  LstPosition AddHead(const T& value) { return link(new Node{nullptr, head_, value}, true); }
  LstPosition AddTail(const T& value) { return link(new Node{tail_, nullptr, value}, false); }

  LstPosition GetHeadPosition() const { return head_; }
  LstPosition GetTailPosition() const { return tail_; }

  // The record at `pos`; `pos` moves to the next node (null after the tail).
  T& GetNext(LstPosition& pos) {
    Node* n = static_cast<Node*>(pos);
    pos = n->next;
    return n->value;
  }
  const T& GetNext(LstPosition& pos) const {
    const Node* n = static_cast<const Node*>(pos);
    pos = n->next;
    return n->value;
  }
  // The record at `pos`; `pos` moves to the previous node (null before the head).
  T& GetPrev(LstPosition& pos) {
    Node* n = static_cast<Node*>(pos);
    pos = n->prev;
    return n->value;
  }
  T& GetAt(LstPosition pos) { return static_cast<Node*>(pos)->value; }
  const T& GetAt(LstPosition pos) const { return static_cast<const Node*>(pos)->value; }
  T& GetHead() { return head_->value; }
  T& GetTail() { return tail_->value; }
  const T& GetHead() const { return head_->value; }
  const T& GetTail() const { return tail_->value; }

  size_t GetCount() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }

  void RemoveAt(LstPosition pos) {
    Node* n = static_cast<Node*>(pos);
    (n->prev ? n->prev->next : head_) = n->next;
    (n->next ? n->next->prev : tail_) = n->prev;
    --count_;
    delete n;
  }
  // Removes the head (tail) and returns its record; the list must not be empty.
  T RemoveHead() {
    T value = std::move(head_->value);
    RemoveAt(head_);
    return value;
  }
  T RemoveTail() {
    T value = std::move(tail_->value);
    RemoveAt(tail_);
    return value;
  }
  void RemoveAll() {
    while (head_) RemoveAt(head_);
  }

  // Equal lists hold equal records in the same order.
  friend bool operator==(const Lst& a, const Lst& b) {
    if (a.count_ != b.count_) return false;
    for (const Node *x = a.head_, *y = b.head_; x; x = x->next, y = y->next)
      if (!(x->value == y->value)) return false;
    return true;
  }

  // The first node after `startAfter` (from the head when null) whose record equals
  // `value`, or null.
  LstPosition Find(const T& value, LstPosition startAfter = nullptr) const {
    Node* n = startAfter ? static_cast<Node*>(startAfter)->next : head_;
    for (; n; n = n->next)
      if (n->value == value) return n;
    return nullptr;
  }

 private:
  LstPosition link(Node* n, bool atHead) {
    if (atHead) {
      (head_ ? head_->prev : tail_) = n;
      head_ = n;
    } else {
      (tail_ ? tail_->next : head_) = n;
      tail_ = n;
    }
    ++count_;
    return n;
  }
  void append(const Lst& other) {
    for (Node* n = other.head_; n; n = n->next) AddTail(n->value);
  }
  void swap(Lst& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(count_, other.count_);
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  size_t count_ = 0;
};
