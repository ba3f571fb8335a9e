// A read-only set of domain names: exact names and name suffixes, kept in one succinct trie.
//
// Keys are reversed names (a.cn is stored as nc.a); a suffix entry also stores its reversed form
// followed by byte 13, the suffix marker, which sorts before every printable byte and so is the
// first label of its node. The trie is encoded level by level: per node one 0 bit per child and a
// closing 1 bit (`labelBitmap`), the children's edge bytes (`labels`), and one leaf bit per node
// (`leaves`). Each edge costs one label byte and one bitmap bit, each node one closing bit and one
// leaf bit.
//
// The lookup's directory sits beside each bitmap word: the 1 bits before the word (rank) and the
// position of the 1 bit that precedes the labels of the first child reached from the word. The
// label at position p of node n is edge p - n, whose child is node p - n + 1; so descending from
// an edge reads the word already in hand, then the words from that recorded position on, which
// hold the child's own labels: one dependent memory read per level, with the label byte read
// beside it. About 1.62 bytes per edge in all.
//
// Built once, then only read: any number of tasks may look up at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mpcore::domain {

class SuccinctSet {
 public:
  // `keys` sorted byte-wise and distinct.
  explicit SuccinctSet(std::span<const std::string> keys);

  // True when `key` is stored, or when a stored suffix (a key ending in the marker byte 13) is
  // met along the walk or right after it.
  bool Has(std::string_view key) const;

  // Bytes held by the arrays and indexes.
  size_t MemoryBytes() const;

  // The encoding, for tests.
  const std::vector<uint64_t>& leaves() const { return leaves_; }
  std::vector<uint64_t> label_bitmap() const;
  const std::string& labels() const { return labels_; }
  size_t bitmap_bits() const { return bitmap_bits_; }

 private:
  bool Bit(const std::vector<uint64_t>& words, size_t i) const { return (words[i / 64] >> (i % 64)) & 1; }
  bool LabelBit(size_t i) const { return (blocks_[i / 64].bits >> (i % 64)) & 1; }
  // Position of the first 1 bit at or after p: the end of the labels of the node starting at p.
  size_t NodeEnd(size_t p) const;
  // Where the labels of the child through the edge at bitmap position p (edge number e) start.
  size_t ChildStart(size_t p, size_t e) const;

  std::vector<uint64_t> leaves_;
  // The label bitmap word by word, each with its directory entries.
  struct Block {
    uint64_t bits = 0;
    int32_t rank = 0;          // 1 bits before this word
    int32_t child_select = 0;  // position of the 1 bit numbered by the first edge at or after this word
  };
  std::vector<Block> blocks_;
  std::string labels_;
  size_t bitmap_bits_ = 0;
};

// The name's characters (UTF-8 code points) in reverse order, each character's bytes kept in
// order; a byte that does not start a valid character is moved on its own.
std::string ReverseDomain(std::string_view name);
// ReverseDomain followed by the marker byte 13.
std::string ReverseDomainSuffix(std::string_view name);

class Matcher {
 public:
  // `exact`: names that match only themselves. `suffixes`: ".x.y" matches x.y's subdomains and
  // the text .x.y itself; "x.y" matches x.y and its subdomains. Empty entries are skipped.
  Matcher(std::span<const std::string> exact, std::span<const std::string> suffixes);

  // Byte-exact: case matters and a trailing dot makes another name.
  bool Match(std::string_view name) const;
  const SuccinctSet& set() const { return set_; }

 private:
  static SuccinctSet Build(std::span<const std::string> exact, std::span<const std::string> suffixes);
  SuccinctSet set_;
};

}  // namespace mpcore::domain
