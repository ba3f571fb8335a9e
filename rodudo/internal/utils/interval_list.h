// Doubly linked lists of intervals: byte ranges (gaps of the stream frame sorter and of the
// datagram reassembly) and packet-number ranges (received ranges of the ACK generator).
//
// One circular list with a sentinel element, instantiated for both interval types. The list
// owns its elements (held in node storage that never moves them): an element stays at the same
// address while it is in the list, so callers may keep pointers to elements; `Remove` (and
// `Init`, and destroying the list) frees them, after which the caller's pointer is dangling. Not
// locked: each list has one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

#include "rodudo/internal/protocol/protocol.h"

namespace rodudo::utils {

// Closed or half-open: what the bounds mean is up to the list's user.
template <typename T, typename Tag>
struct Interval {
  T Start{};
  T End{};
  bool operator==(const Interval&) const = default;
};

template <typename T, typename Tag>
class IntervalList;

template <typename T, typename Tag>
class IntervalElement {
 public:
  using List = IntervalList<T, Tag>;

  // The neighbours; nullptr at either end and for an element that is in no list.
  IntervalElement* Next() const {
    if (list_ == nullptr || next_ == &list_->root_) return nullptr;
    return next_;
  }
  IntervalElement* Prev() const {
    if (list_ == nullptr || prev_ == &list_->root_) return nullptr;
    return prev_;
  }

  Interval<T, Tag> Value{};

 private:
  friend class IntervalList<T, Tag>;
  IntervalElement() = default;
  explicit IntervalElement(const Interval<T, Tag>& v) : Value(v) {}

  IntervalElement* next_ = nullptr;
  IntervalElement* prev_ = nullptr;
  List* list_ = nullptr;
  typename std::list<IntervalElement>::iterator self_{};  // its node in the owning list's storage
};

template <typename T, typename Tag>
class IntervalList {
 public:
  using Value = Interval<T, Tag>;
  using Element = IntervalElement<T, Tag>;

  IntervalList() { Link(); }
  ~IntervalList() { Clear(); }

  // Copies hold new elements with the same intervals in the same order.
  IntervalList(const IntervalList& other) : IntervalList() { PushBackList(other); }
  IntervalList& operator=(const IntervalList& other) {
    if (this != &other) {
      IntervalList copy(other);
      Swap(copy);
    }
    return *this;
  }
  // Moving keeps the elements (and their addresses); the source is left empty.
  IntervalList(IntervalList&& other) noexcept : IntervalList() { Swap(other); }
  IntervalList& operator=(IntervalList&& other) noexcept {
    if (this != &other) {
      Clear();
      Swap(other);
    }
    return *this;
  }

  // Empties the list, freeing its elements.
  void Init() { Clear(); }

  size_t Len() const { return len_; }
  Element* Front() const { return len_ == 0 ? nullptr : root_.next_; }
  Element* Back() const { return len_ == 0 ? nullptr : root_.prev_; }

  Element* PushFront(const Value& v) { return InsertValue(v, &root_); }
  Element* PushBack(const Value& v) { return InsertValue(v, root_.prev_); }

  // A new element next to `mark`; nullptr and no change when mark is not in this list.
  Element* InsertBefore(const Value& v, Element* mark) {
    if (!Owns(mark)) return nullptr;
    return InsertValue(v, mark->prev_);
  }
  Element* InsertAfter(const Value& v, Element* mark) {
    if (!Owns(mark)) return nullptr;
    return InsertValue(v, mark);
  }

  // Removes and frees `e` when it is in this list; in any case returns its interval.
  // `e` must point to a live element (of this or another list).
  Value Remove(Element* e) {
    Value v = e->Value;
    if (Owns(e)) {
      Unlink(e);
      store_.erase(e->self_);
    }
    return v;
  }

  // No change when e is not in this list or is already there.
  void MoveToFront(Element* e) {
    if (!Owns(e) || root_.next_ == e) return;
    Move(e, &root_);
  }
  void MoveToBack(Element* e) {
    if (!Owns(e) || root_.prev_ == e) return;
    Move(e, root_.prev_);
  }
  // No change when e == mark or either is not in this list.
  void MoveBefore(Element* e, Element* mark) {
    if (e == mark || !Owns(e) || !Owns(mark)) return;
    Move(e, mark->prev_);
  }
  void MoveAfter(Element* e, Element* mark) {
    if (e == mark || !Owns(e) || !Owns(mark)) return;
    Move(e, mark);
  }

  // Copies of the other list's intervals at the back, in its order. The count is taken when
  // the call starts, so a list appended to itself doubles once.
  void PushBackList(const IntervalList& other) {
    size_t n = other.len_;
    for (const Element* e = other.Front(); n > 0; --n, e = e->Next()) PushBack(e->Value);
  }
  // Copies of the other list's intervals at the front, keeping its order.
  void PushFrontList(const IntervalList& other) {
    size_t n = other.len_;
    for (const Element* e = other.Back(); n > 0; --n, e = e->Prev()) PushFront(e->Value);
  }

 private:
  friend class IntervalElement<T, Tag>;

  bool Owns(const Element* e) const { return e != nullptr && e->list_ == this; }
  void Link() {
    root_.next_ = &root_;
    root_.prev_ = &root_;
    root_.list_ = this;
    len_ = 0;
  }
  Element* InsertValue(const Value& v, Element* at) {
    auto it = store_.insert(store_.end(), Element(v));
    Element* e = &*it;
    e->self_ = it;
    Insert(e, at);
    return e;
  }
  // Links e right after `at`.
  void Insert(Element* e, Element* at) {
    e->prev_ = at;
    e->next_ = at->next_;
    at->next_->prev_ = e;
    at->next_ = e;
    e->list_ = this;
    ++len_;
  }
  void Unlink(Element* e) {
    e->prev_->next_ = e->next_;
    e->next_->prev_ = e->prev_;
    e->next_ = nullptr;
    e->prev_ = nullptr;
    e->list_ = nullptr;
    --len_;
  }
  void Move(Element* e, Element* at) {
    if (e == at) return;
    e->prev_->next_ = e->next_;
    e->next_->prev_ = e->prev_;
    e->prev_ = at;
    e->next_ = at->next_;
    at->next_->prev_ = e;
    at->next_ = e;
  }
  void Clear() {
    store_.clear();
    Link();
  }
  // Exchanges contents; elements are re-pointed at their new list.
  void Swap(IntervalList& other) noexcept {
    Element* mine_first = len_ ? root_.next_ : nullptr;
    Element* mine_last = len_ ? root_.prev_ : nullptr;
    size_t mine_len = len_;
    Adopt(other.len_ ? other.root_.next_ : nullptr, other.len_ ? other.root_.prev_ : nullptr,
          other.len_);
    other.Adopt(mine_first, mine_last, mine_len);
    store_.swap(other.store_);  // nodes keep their addresses
  }
  void Adopt(Element* first, Element* last, size_t n) {
    Link();
    if (n == 0) return;
    root_.next_ = first;
    root_.prev_ = last;
    first->prev_ = &root_;
    last->next_ = &root_;
    for (Element* e = first; e != &root_; e = e->next_) e->list_ = this;
    len_ = n;
  }

  Element root_;
  size_t len_ = 0;
  std::list<Element> store_;  // owns every element; linked order is kept by next_/prev_
};

struct ByteIntervalTag {};
struct PacketIntervalTag {};

using ByteInterval = Interval<protocol::ByteCount, ByteIntervalTag>;
using ByteIntervalElement = IntervalElement<protocol::ByteCount, ByteIntervalTag>;
using ByteIntervalList = IntervalList<protocol::ByteCount, ByteIntervalTag>;

using PacketInterval = Interval<protocol::PacketNumber, PacketIntervalTag>;
using PacketIntervalElement = IntervalElement<protocol::PacketNumber, PacketIntervalTag>;
using PacketIntervalList = IntervalList<protocol::PacketNumber, PacketIntervalTag>;

}  // namespace rodudo::utils
