/*
 * Packs a certificate chain into a compact message and unpacks it again. The message starts with
 * one entry per certificate, in chain order, that either points into a shared common set or
 * announces a compressed certificate; a zero byte ends the list. If there are compressed
 * certificates, a 4-byte plain size and one zlib stream follow, holding each as a 4-byte length
 * and its bytes. Both directions prime zlib through BuildDictionary with the certificates found in
 * common sets, so both ends need the same sets and substrings.
 */
#include "rodudo/internal/crypto/cert_compression.h"

#include <zlib.h>

#include <cstring>

#include "rodudo/internal/crypto/fnv.h"

namespace rodudo::crypto {

using common::Fail;
using common::Result;

namespace {

enum EntryType : uint8_t { kEnd = 0, kCompressed = 1, kCached = 2, kCommon = 3 };

// The set hash h and the index i carry meaning only for kCommon; a compressed entry leaves them
// zero.
struct Entry {
  EntryType t;
  uint64_t h = 0;
  uint32_t i = 0;
};

uint64_t ReadLE(std::span<const uint8_t> b) {
  uint64_t v = 0;
  // Widening to 64 bits before the shift matters, since shifting an int by 32 or more is
  // undefined. Input may have at most 8 bytes; 58 02 00 00 (hex) gives 88 + 2 * 256 = 600.
  for (size_t k = 0; k < b.size(); ++k) v |= uint64_t(b[k]) << (8 * k);
  return v;
}

void PutLE(Bytes& out, uint64_t v, int n) {
  for (int k = 0; k < n; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

// Entry list; `pos` is left after the list.
Result<std::vector<Entry>> ParseEntries(std::span<const uint8_t> data, size_t& pos, const CertCompression& ctx) {
  std::vector<Entry> entries;
  while (pos < data.size()) {
    const uint8_t t = data[pos++];
    if (t == kEnd) break;
    // Checked before an entry is added, so the list never exceeds kMaxChainEntries however long
    // the input is.
    if (entries.size() >= kMaxChainEntries) return Fail("too many certificates in chain");
    switch (t) {
      case kCompressed: entries.push_back({kCompressed}); break;
      case kCached: return Fail("unexpected cached certificate");
      case kCommon: {
        if (data.size() - pos < 12) return Fail(common::Error::EndOfInput());
        Entry e{kCommon, ReadLE(data.subspan(pos, 8)), uint32_t(ReadLE(data.subspan(pos + 8, 4)))};
        pos += 12;
        auto set = ctx.common_sets.find(e.h);
        if (set == ctx.common_sets.end()) return Fail("unknown certSet");
        // Set and index are verified here, which lets DecompressChain look up the same entry in
        // the same ctx without checking again.
        if (e.i >= set->second.size()) return Fail("certificate not found in certSet");
        entries.push_back(e);
        break;
      }
      default: return Fail("unknown entryType");
    }
  }
  return entries;
}

// The order is part of the format: certificates last to first, then the common substrings, so
// entries A, B give B, A, substrings. A different order changes the dictionary checksum, and
// inflateSetDictionary then refuses it.
Bytes BuildDictionary(const std::vector<const Bytes*>& non_compressed, const CertCompression& ctx) {
  Bytes dict;
  for (auto it = non_compressed.rbegin(); it != non_compressed.rend(); ++it) {
    dict.insert(dict.end(), (*it)->begin(), (*it)->end());
  }
  dict.insert(dict.end(), ctx.substrings_dictionary.begin(), ctx.substrings_dictionary.end());
  return dict;
}

// Pulls bytes out of a zlib stream on demand.
class Inflater {
 public:
  Inflater(std::span<const uint8_t> in, Bytes dict) : dict_(std::move(dict)) {
    std::memset(&zs_, 0, sizeof(zs_));
    zs_.next_in = const_cast<Bytef*>(in.data());
    zs_.avail_in = uInt(in.size());
    ok_ = inflateInit(&zs_) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  // zlib's internal state points back to its z_stream, so a copy would be unusable and would also
  // release the same state twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Fills `out` completely or fails.
  Result<void> ReadFull(uint8_t* out, size_t n) {
    if (!ok_) return Fail("zlib: init failed");
    zs_.next_out = out;
    zs_.avail_out = uInt(n);
    while (zs_.avail_out > 0) {
      if (ended_) return Fail(common::Error("unexpected EOF", common::ErrorKind::kEndOfInput));
      int rc = inflate(&zs_, Z_NO_FLUSH);
      // zlib asks for the dictionary only when the stream header says one was used, and before any
      // output appears. The loop then resumes with the same output position.
      if (rc == Z_NEED_DICT) {
        if (inflateSetDictionary(&zs_, dict_.data(), uInt(dict_.size())) != Z_OK) {
          return Fail("zlib: invalid dictionary");
        }
        continue;
      }
      if (rc == Z_STREAM_END) {
        // The end of the stream can arrive together with the last requested bytes. In that case
        // avail_out is zero and the read succeeds; only a request for more fails.
        ended_ = true;
        continue;
      }
      // No progress was possible although output space remains, which means the input ran out in
      // the middle of the stream.
      if (rc == Z_BUF_ERROR) return Fail(common::Error("unexpected EOF", common::ErrorKind::kEndOfInput));
      if (rc != Z_OK) return Fail(std::string("zlib: ") + (zs_.msg ? zs_.msg : "invalid data"));
    }
    return {};
  }

 private:
  z_stream zs_;
  Bytes dict_;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

const CertCompression& CertCompression::Default() {
  static const CertCompression ctx;
  return ctx;
}

uint64_t HashCert(std::span<const uint8_t> cert) {
  Fnv64a h;
  h.Write(cert);
  return h.Sum64();
}

Result<std::vector<Bytes>> DecompressChain(std::span<const uint8_t> data, const CertCompression& ctx) {
  size_t pos = 0;
  auto entries = ParseEntries(data, pos, ctx);
  if (!entries) return Fail(entries.error());
  // Sized up front and never resized, so the pointers to its elements stored in non_compressed
  // stay valid.
  std::vector<Bytes> chain(entries->size());
  std::vector<const Bytes*> non_compressed;
  size_t compressed = 0;
  for (size_t k = 0; k < entries->size(); ++k) {
    const Entry& e = (*entries)[k];
    if (e.t == kCommon) {
      chain[k] = ctx.common_sets.at(e.h)[e.i];
      non_compressed.push_back(&chain[k]);
    } else {
      ++compressed;
    }
  }
  if (compressed == 0) return chain;

  if (data.size() - pos < 4) return Fail(common::Error::EndOfInput());
  // The total counts the length prefixes too: certificates of 600 and 400 bytes give 604 + 404 =
  // 1008, matching how read advances below.
  const uint64_t total = ReadLE(data.subspan(pos, 4));
  pos += 4;
  if (total > kMaxUncompressedChainBytes) return Fail("uncompressed certificate chain too large");
  Inflater z(data.subspan(pos), BuildDictionary(non_compressed, ctx));

  size_t next = 0;  // next entry to fill
  uint64_t read = 0;
  while (read < total) {
    uint8_t len_bytes[4];
    if (auto r = z.ReadFull(len_bytes, 4); !r) return Fail(r.error());
    const uint64_t len = ReadLE(len_bytes);
    // The length comes from the stream and can be close to 4 GiB, so it is limited before the
    // buffer is allocated.
    if (len > kMaxCertificateBytes) return Fail("certificate too large");
    while (next < entries->size() && (*entries)[next].t != kCompressed) ++next;
    if (next >= entries->size()) return Fail("CertCompression BUG: no element to save uncompressed certificate");
    Bytes cert(len);
    if (len > 0) {
      if (auto r = z.ReadFull(cert.data(), cert.size()); !r) return Fail(r.error());
    }
    chain[next++] = std::move(cert);
    read += 4 + len;
  }
  return chain;
}

Result<Bytes> CompressChain(const std::vector<Bytes>& chain, std::span<const uint8_t> common_set_hashes,
                            const CertCompression& ctx) {
  std::vector<uint64_t> offered;
  // Only whole 8-byte hashes are taken: 20 bytes yield two hashes and the last 4 are ignored.
  // Their order decides which set is used when a certificate is in several.
  for (size_t k = 0; k + 8 <= common_set_hashes.size(); k += 8) offered.push_back(ReadLE(common_set_hashes.subspan(k, 8)));

  Bytes out;
  std::vector<const Bytes*> non_compressed;
  std::vector<const Bytes*> to_compress;
  for (const Bytes& cert : chain) {
    bool found = false;
    for (uint64_t h : offered) {
      auto set = ctx.common_sets.find(h);
      if (set == ctx.common_sets.end()) continue;
      for (size_t i = 0; i < set->second.size() && !found; ++i) {
        if (set->second[i] == cert) {
          out.push_back(kCommon);
          PutLE(out, h, 8);
          PutLE(out, i, 4);
          non_compressed.push_back(&cert);
          found = true;
        }
      }
      if (found) break;
    }
    if (!found) {
      out.push_back(kCompressed);
      to_compress.push_back(&cert);
    }
  }
  out.push_back(kEnd);
  // Without compressed certificates the message ends after the list; DecompressChain likewise
  // returns before looking for a size.
  if (to_compress.empty()) return out;

  Bytes plain;
  for (const Bytes* c : to_compress) {
    PutLE(plain, c->size(), 4);
    plain.insert(plain.end(), c->begin(), c->end());
  }
  PutLE(out, plain.size(), 4);

  const Bytes dict = BuildDictionary(non_compressed, ctx);
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (deflateInit(&zs, Z_BEST_COMPRESSION) != Z_OK) return Fail("zlib: deflateInit failed");
  // The dictionary must be set before the first deflate call.
  if (!dict.empty() && deflateSetDictionary(&zs, dict.data(), uInt(dict.size())) != Z_OK) {
    deflateEnd(&zs);
    return Fail("zlib: deflateSetDictionary failed");
  }
  // deflateBound gives the worst-case output size, so a single deflate call with Z_FINISH can
  // complete the stream.
  Bytes z(deflateBound(&zs, uLong(plain.size())) + 16);
  zs.next_in = plain.data();
  zs.avail_in = uInt(plain.size());
  zs.next_out = z.data();
  zs.avail_out = uInt(z.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = z.size() - zs.avail_out;
  // Released before rc is examined, so the failure path frees the zlib state as well.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("zlib: deflate failed");
  out.insert(out.end(), z.begin(), z.begin() + long(produced));
  return out;
}

}  // namespace rodudo::crypto
