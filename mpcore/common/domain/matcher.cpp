#include "mpcore/common/domain/matcher.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <unordered_set>

namespace mpcore::domain {
namespace {

constexpr char kSuffixMark = 13;
// Entry b*8+j: the position of the j-th 1 bit of byte b, or 8.
constexpr std::array<uint8_t, 256 * 8> kSelectInByte = [] {
  std::array<uint8_t, 256 * 8> t{};
  for (int b = 0; b < 256; ++b) {
    int j = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((b >> bit) & 1) t[static_cast<size_t>(b * 8 + j++)] = static_cast<uint8_t>(bit);
    }
    for (; j < 8; ++j) t[static_cast<size_t>(b * 8 + j)] = 8;
  }
  return t;
}();

// Population count: the instruction where the target has one, else an inline bit count (a
// library call per count costs more than the lookup's memory reads). On x86-64 the lookup is
// built twice (see Has), and the count inlined into the version for processors with the
// instruction becomes that instruction.
[[gnu::always_inline]] inline int Ones(uint64_t x) {
#if defined(__POPCNT__) || defined(__aarch64__) || defined(__x86_64__)
  return std::popcount(x);
#else
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
#endif
}

inline uint64_t LowMask(size_t i) { return i >= 64 ? ~uint64_t{0} : (uint64_t{1} << i) - 1; }

void SetBit(std::vector<uint64_t>& words, size_t i) {
  if (words.size() <= i / 64) words.resize(i / 64 + 1, 0);
  words[i / 64] |= uint64_t{1} << (i % 64);
}

// Length of the valid UTF-8 character at s[i], or 1 for a byte that starts none.
size_t CharLength(std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<uint8_t>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 1;
    cp = cp << 6 | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return n;
}

}  // namespace

std::string ReverseDomain(std::string_view name) {
  std::string out(name.size(), '\0');
  size_t end = name.size();
  for (size_t i = 0; i < name.size();) {
    const size_t n = CharLength(name, i);
    end -= n;
    std::copy_n(name.begin() + static_cast<std::ptrdiff_t>(i), n, out.begin() + static_cast<std::ptrdiff_t>(end));
    i += n;
  }
  return out;
}

std::string ReverseDomainSuffix(std::string_view name) {
  std::string out = ReverseDomain(name);
  out.push_back(kSuffixMark);
  return out;
}

SuccinctSet::SuccinctSet(std::span<const std::string> keys) {
  struct QElt {
    size_t s, e, col;
  };
  std::vector<uint64_t> label_bitmap;
  std::deque<QElt> queue;
  queue.push_back({0, keys.size(), 0});
  size_t node = 0;
  size_t bit = 0;
  while (!queue.empty()) {
    QElt el = queue.front();
    queue.pop_front();
    if (el.s < el.e && keys[el.s].size() == el.col) {
      SetBit(leaves_, node);
      ++el.s;
    }
    size_t j = el.s;
    while (j < el.e) {
      const char c = keys[j][el.col];
      size_t k = j + 1;
      while (k < el.e && keys[k][el.col] == c) ++k;
      queue.push_back({j, k, el.col + 1});
      labels_.push_back(c);
      ++bit;  // a 0 bit
      j = k;
    }
    SetBit(label_bitmap, bit++);
    ++node;
  }
  bitmap_bits_ = bit;
  label_bitmap.resize((bit + 63) / 64, 0);
  leaves_.resize((node + 63) / 64, 0);
  // Positions of every 1 bit, for the directory.
  std::vector<int32_t> ones_at;
  ones_at.reserve(node);
  for (size_t i = 0; i < bitmap_bits_; ++i)
    if ((label_bitmap[i / 64] >> (i % 64)) & 1) ones_at.push_back(static_cast<int32_t>(i));
  blocks_.reserve(label_bitmap.size() + 1);
  int32_t ones = 0;
  for (size_t w = 0; w < label_bitmap.size(); ++w) {
    // The first edge at or after this word is numbered by the 0 bits before it; its child's
    // labels follow the 1 bit of that number. Every edge has a child, so the bit exists.
    const auto first_edge = static_cast<size_t>(static_cast<int32_t>(w * 64) - ones);
    const int32_t child_select = first_edge < ones_at.size() ? ones_at[first_edge] : ones_at.back();
    blocks_.push_back(Block{label_bitmap[w], ones, child_select});
    ones += Ones(label_bitmap[w]);
  }
  blocks_.push_back(Block{0, ones, ones_at.empty() ? 0 : ones_at.back()});  // a stop for scans
  labels_.shrink_to_fit();
}

// Position of the k-th 1 bit (from 0) of a word that has more than k of them.
[[gnu::always_inline]] inline size_t SelectInWord(uint64_t w, size_t k) {
  size_t offset = 0;
  if (const auto n = static_cast<size_t>(Ones(w & LowMask(32))); n <= k) {
    k -= n;
    offset = 32;
    w >>= 32;
  }
  if (const auto n = static_cast<size_t>(Ones(w & LowMask(16))); n <= k) {
    k -= n;
    offset += 16;
    w >>= 16;
  }
  const auto low = static_cast<size_t>(w & 0xFF);
  if (const auto n = static_cast<size_t>(Ones(low)); n <= k) {
    const auto next = static_cast<size_t>((w >> 8) & 0xFF);
    return offset + 8 + kSelectInByte[next * 8 + (k - n)];
  }
  return offset + kSelectInByte[low * 8 + k];
}

[[gnu::always_inline]] inline size_t SuccinctSet::ChildStart(size_t p, size_t e) const {
  const Block& b = blocks_[p / 64];
  // Edges of this word before e; their children's closing bits come first.
  size_t k = e - (p / 64 * 64 - static_cast<size_t>(b.rank));
  const auto from = static_cast<size_t>(b.child_select);
  size_t w = from / 64;
  uint64_t bits = blocks_[w].bits & ~LowMask(from % 64);
  for (;;) {
    const auto n = static_cast<size_t>(Ones(bits));
    if (k < n) break;
    k -= n;
    bits = blocks_[++w].bits;
  }
  return w * 64 + SelectInWord(bits, k) + 1;
}

[[gnu::always_inline]] inline size_t SuccinctSet::NodeEnd(size_t p) const {
  size_t w = p / 64;
  uint64_t word = blocks_[w].bits & ~LowMask(p % 64);
  while (word == 0) word = blocks_[++w].bits;
  return w * 64 + static_cast<size_t>(std::countr_zero(word));
}

namespace {
// Whether a node's `n` ascending labels at `first` hold the suffix marker.
[[gnu::always_inline]] inline bool HasMarker(const char* first, size_t n) {
  if (n == 0) return false;
  const auto low = static_cast<unsigned char>(*first);
  if (low > static_cast<unsigned char>(kSuffixMark)) return false;
  if (low == static_cast<unsigned char>(kSuffixMark)) return true;
  return std::memchr(first, kSuffixMark, std::min<size_t>(n, kSuffixMark + 1)) != nullptr;
}
}  // namespace

// On x86-64 the lookup is also built for processors with a population-count instruction, and the
// loader picks the version the processor can run.
#if defined(__x86_64__) && !defined(__POPCNT__)
[[gnu::target_clones("popcnt", "default")]]
#endif
bool SuccinctSet::Has(std::string_view key) const {
  size_t node = 0;
  size_t p = 0;  // bitmap position of the node's first label
  for (const char c : key) {
    // The node's labels are those before its closing 1 bit, ascending. A marker sorts before
    // every label but the bytes below 13, so it is the first label or follows those.
    const char* first = labels_.data() + (p - node);
    const char first_label = *first;
    const size_t end = NodeEnd(p);
    if (end == p) return false;  // no children: `first` is the next node's
    size_t hit;
    if (end == p + 1) {
      // One child (most nodes below the first levels).
      if (first_label == kSuffixMark) return true;
      if (first_label != c) return false;
      hit = p;
    } else {
      if (HasMarker(first, end - p)) return true;
      const void* found = std::memchr(first, c, end - p);
      if (found == nullptr) return false;
      hit = p + static_cast<size_t>(static_cast<const char*>(found) - first);
    }
    const size_t edge = hit - node;
    p = ChildStart(hit, edge);
    node = edge + 1;
  }
  if (Bit(leaves_, node)) return true;
  return HasMarker(labels_.data() + (p - node), NodeEnd(p) - p);
}

size_t SuccinctSet::MemoryBytes() const {
  return leaves_.size() * 8 + blocks_.size() * sizeof(Block) + labels_.size();
}

std::vector<uint64_t> SuccinctSet::label_bitmap() const {
  std::vector<uint64_t> out;
  for (size_t i = 0; i + 1 < blocks_.size(); ++i) out.push_back(blocks_[i].bits);
  return out;
}

SuccinctSet Matcher::Build(std::span<const std::string> exact, std::span<const std::string> suffixes) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  for (const auto& d : suffixes) {
    if (d.empty() || !seen.insert(d).second) continue;
    if (d.front() == '.') {
      keys.push_back(ReverseDomainSuffix(d));
      continue;
    }
    keys.push_back(ReverseDomain(d));
    std::string dotted = "." + d;
    if (seen.insert(dotted).second) keys.push_back(ReverseDomainSuffix(dotted));
  }
  for (const auto& d : exact) {
    if (d.empty() || !seen.insert(d).second) continue;
    keys.push_back(ReverseDomain(d));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return SuccinctSet(keys);
}

Matcher::Matcher(std::span<const std::string> exact, std::span<const std::string> suffixes)
    : set_(Build(exact, suffixes)) {}

bool Matcher::Match(std::string_view name) const { return set_.Has(ReverseDomain(name)); }

}  // namespace mpcore::domain
