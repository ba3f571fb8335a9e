/*
 * Exercises a doubly linked list of intervals through pointers to its elements: inserting,
 * removing, moving, adding copies of another list, and copying or moving the list as a whole. Most
 * tests build a short list, act on it and compare the result of Starts, which also walks backwards
 * and checks the length, so a half-updated link or count fails there. An element belongs to one
 * list, and the tests keep the pointers that the push calls return to name elements later.
 */
#include "rodudo/internal/utils/interval_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace rodudo::utils {
namespace {

// The list's starts front to back, checked against the backward walk and the count.
template <typename List>
std::vector<uint64_t> Starts(const List& l) {
  std::vector<uint64_t> fwd, back;
  for (auto* e = l.Front(); e != nullptr; e = e->Next()) fwd.push_back(e->Value.Start);
  for (auto* e = l.Back(); e != nullptr; e = e->Prev()) back.insert(back.begin(), e->Value.Start);
  EXPECT_EQ(fwd, back);
  EXPECT_EQ(fwd.size(), l.Len());
  return fwd;
}

ByteInterval B(uint64_t s) { return ByteInterval{.Start = s, .End = s + 1}; }
PacketInterval P(uint64_t s) { return PacketInterval{.Start = s, .End = s}; }

TEST(IntervalListTest, NewListIsEmpty) {
  ByteIntervalList l;
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
  l.Init();
  EXPECT_EQ(l.Len(), 0u);
}

TEST(IntervalListTest, PushAndInsert) {
  ByteIntervalList l;
  auto* two = l.PushBack(B(2));
  auto* one = l.PushFront(B(1));
  auto* four = l.PushBack(B(4));
  // The elements arrive as 2, 1, 4, 3, 0, 5, so the sorted result below depends on each one
  // landing next to its mark.
  EXPECT_EQ(l.InsertAfter(B(3), two)->Value, B(3));
  l.InsertBefore(B(0), one);
  l.InsertAfter(B(5), four);
  EXPECT_EQ(Starts(l), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  // The ends must give null instead of wrapping round, since the loops in Starts stop on it.
  EXPECT_EQ(l.Front()->Prev(), nullptr);
  EXPECT_EQ(l.Back()->Next(), nullptr);
  EXPECT_EQ(two->Value.End, 3u);
}

TEST(IntervalListTest, ElementsKeepTheirAddresses) {
  PacketIntervalList l;
  std::vector<PacketIntervalElement*> elements;
  for (uint64_t i = 0; i < 100; ++i) elements.push_back(l.PushBack(P(i)));
  for (uint64_t i = 0; i < 100; i += 2) l.Remove(elements[i]);
  // Reading through the saved pointers would show it if removing the 50 neighbours had moved or
  // disturbed the elements that stay.
  for (uint64_t i = 1; i < 100; i += 2) EXPECT_EQ(elements[i]->Value.Start, i);
  l.MoveToFront(elements[99]);
  EXPECT_EQ(l.Front(), elements[99]);
  EXPECT_EQ(l.Len(), 50u);
}

TEST(IntervalListTest, RemoveUnlinks) {
  ByteIntervalList l;
  auto* a = l.PushBack(B(1));
  auto* b = l.PushBack(B(2));
  auto* c = l.PushBack(B(3));
  EXPECT_EQ(l.Remove(b), B(2));
  EXPECT_EQ(Starts(l), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(a->Next(), c);
  EXPECT_EQ(c->Prev(), a);
  l.Remove(a);
  l.Remove(c);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), nullptr);
  // A push after the last removal checks that both ends were reset, not just the links between
  // neighbours.
  l.PushBack(B(7));
  EXPECT_EQ(Starts(l), (std::vector<uint64_t>{7}));
}

TEST(IntervalListTest, ElementsOfAnotherListAreLeftAlone) {
  ByteIntervalList l, other;
  l.PushBack(B(1));
  auto* foreign = other.PushBack(B(9));
  // An insert beside a foreign or null mark adds nothing and gives null, so a caller can tell that
  // it was refused.
  EXPECT_EQ(l.InsertBefore(B(5), foreign), nullptr);
  EXPECT_EQ(l.InsertAfter(B(5), foreign), nullptr);
  EXPECT_EQ(l.InsertBefore(B(5), nullptr), nullptr);
  // Remove still returns the value of a foreign element but unlinks nothing; the checks at the end
  // find it in its own list.
  EXPECT_EQ(l.Remove(foreign), B(9));
  l.MoveToFront(foreign);
  l.MoveToBack(foreign);
  // A move is refused whether the foreign element is the one to move or the mark.
  l.MoveBefore(foreign, l.Front());
  l.MoveAfter(l.Front(), foreign);
  EXPECT_EQ(Starts(l), (std::vector<uint64_t>{1}));
  EXPECT_EQ(Starts(other), (std::vector<uint64_t>{9}));
  EXPECT_EQ(foreign->Next(), nullptr);
}

TEST(IntervalListTest, Moves) {
  struct Case {
    const char* name;
    // Rows index e by starting position, so e[2] is the element with Start 2 wherever it goes:
    // moved to the front it gives 2, 0, 1, 3.
    void (*op)(ByteIntervalList&, std::vector<ByteIntervalElement*>&);
    // Rows that expect 0, 1, 2, 3 move an element to where it already stands or beside itself.
    // They guard against unlinking an element and then using it as its own mark, which would lose
    // it.
    std::vector<uint64_t> want;
  } const cases[] = {
      {"to front", [](auto& l, auto& e) { l.MoveToFront(e[2]); }, {2, 0, 1, 3}},
      {"front to front", [](auto& l, auto& e) { l.MoveToFront(e[0]); }, {0, 1, 2, 3}},
      {"to back", [](auto& l, auto& e) { l.MoveToBack(e[1]); }, {0, 2, 3, 1}},
      {"back to back", [](auto& l, auto& e) { l.MoveToBack(e[3]); }, {0, 1, 2, 3}},
      {"before", [](auto& l, auto& e) { l.MoveBefore(e[3], e[1]); }, {0, 3, 1, 2}},
      {"before its next", [](auto& l, auto& e) { l.MoveBefore(e[1], e[2]); }, {0, 1, 2, 3}},
      {"before itself", [](auto& l, auto& e) { l.MoveBefore(e[1], e[1]); }, {0, 1, 2, 3}},
      {"after", [](auto& l, auto& e) { l.MoveAfter(e[0], e[2]); }, {1, 2, 0, 3}},
      {"after its prev", [](auto& l, auto& e) { l.MoveAfter(e[2], e[1]); }, {0, 1, 2, 3}},
      {"after the back", [](auto& l, auto& e) { l.MoveAfter(e[0], e[3]); }, {1, 2, 3, 0}},
      {"after itself", [](auto& l, auto& e) { l.MoveAfter(e[2], e[2]); }, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteIntervalList l;
    std::vector<ByteIntervalElement*> e;
    for (uint64_t i = 0; i < 4; ++i) e.push_back(l.PushBack(B(i)));
    c.op(l, e);
    EXPECT_EQ(Starts(l), c.want);
  }
}

TEST(IntervalListTest, PushLists) {
  ByteIntervalList l, other;
  l.PushBack(B(5));
  other.PushBack(B(1));
  other.PushBack(B(2));
  l.PushBackList(other);
  EXPECT_EQ(Starts(l), (std::vector<uint64_t>{5, 1, 2}));
  // The order of the source must survive: pushing its elements to the front from first to last
  // would give 2, 1 instead of 1, 2.
  l.PushFrontList(other);
  EXPECT_EQ(Starts(l), (std::vector<uint64_t>{1, 2, 5, 1, 2}));
  EXPECT_EQ(Starts(other), (std::vector<uint64_t>{1, 2}));
  // The copies are new elements.
  EXPECT_NE(l.Front(), other.Front());
}

TEST(IntervalListTest, PushListOntoItselfDoublesOnce) {
  PacketIntervalList l;
  l.PushBack(P(1));
  l.PushBack(P(2));
  // The source grows while it is being read, so the copying must stop after the 2 elements present
  // at the start; following the links to the end would not terminate.
  l.PushBackList(l);
  EXPECT_EQ(Starts(l), (std::vector<uint64_t>{1, 2, 1, 2}));
  l.PushFrontList(l);
  EXPECT_EQ(Starts(l), (std::vector<uint64_t>{1, 2, 1, 2, 1, 2, 1, 2}));
  PacketIntervalList empty;
  empty.PushBackList(empty);
  EXPECT_EQ(empty.Len(), 0u);
}

TEST(IntervalListTest, InitFreesElements) {
  ByteIntervalList l;
  for (uint64_t i = 0; i < 10; ++i) l.PushBack(B(i));
  l.Init();
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), nullptr);
  // The list must be usable again after Init; an end still pointing at an old element would spoil
  // this push.
  l.PushFront(B(3));
  EXPECT_EQ(Starts(l), (std::vector<uint64_t>{3}));
}

TEST(IntervalListTest, CopyAndMove) {
  ByteIntervalList l;
  auto* first = l.PushBack(B(1));
  l.PushBack(B(2));

  ByteIntervalList copy(l);
  EXPECT_EQ(Starts(copy), (std::vector<uint64_t>{1, 2}));
  // Equal values in distinct elements show that the copy shares nothing with the source's chain.
  EXPECT_NE(copy.Front(), first);

  ByteIntervalList moved(std::move(l));
  EXPECT_EQ(moved.Front(), first);  // same elements, now owned by `moved`
  EXPECT_EQ(Starts(moved), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(l.Len(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(l.Remove(first), B(1));  // not an element of `l` any more
  // The refused removal above must not have lowered the count of the list that now owns the
  // element.
  EXPECT_EQ(moved.Len(), 2u);
  // The same pointer is accepted here, so ownership has to follow the elements when a list is
  // moved.
  moved.Remove(first);
  EXPECT_EQ(Starts(moved), (std::vector<uint64_t>{2}));

  // Assignment replaces the old content: copy held 1, 2 and now holds just 2, and target loses its
  // 9 the same way below.
  copy = moved;
  EXPECT_EQ(Starts(copy), (std::vector<uint64_t>{2}));
  ByteIntervalList target;
  target.PushBack(B(9));
  target = std::move(copy);
  EXPECT_EQ(Starts(target), (std::vector<uint64_t>{2}));
  // Pushing onto the moved-in chain checks that its back link belongs to target and no longer
  // leads to copy.
  target.PushBack(B(3));
  EXPECT_EQ(Starts(target), (std::vector<uint64_t>{2, 3}));
}

}  // namespace
}  // namespace rodudo::utils
