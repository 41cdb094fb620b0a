#include "dravik/src/lib/label.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "dravik/src/lib/pool.hpp"
#include "dravik/src/lib/table_memory.hpp"

namespace dravik {
namespace {

// Rows per block of the distinct-text pass. Each block deduplicates on its own
// so that the hashing runs in parallel without shared state; a column with few
// categories then costs one hash probe per row plus one short list per block
// to merge.
constexpr std::size_t kBlockRows = 16384;
// Rows a reader of row blocks hands over at a time.
constexpr std::size_t kReadRows = 2048;

// Below this many distinct texts the sort is cheaper on the calling thread
// than a hop onto the pool.
constexpr std::size_t kParallelSortMin = 1u << 14;

bool bytes_less(std::string_view a, std::string_view b) {
  // Explicitly unsigned: the category order is the order of the UTF-8 bytes,
  // whatever the signedness of char.
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint64_t load_short(const char* p, std::size_t n) {
  // n < 8, without a variable-length copy (which would be a library call).
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return (std::uint64_t{a} << 32) | b;
  }
  if (n == 0) return 0;
  const auto b0 = static_cast<unsigned char>(p[0]);
  const auto b1 = static_cast<unsigned char>(p[n / 2]);
  const auto b2 = static_cast<unsigned char>(p[n - 1]);
  return (std::uint64_t{b0} << 16) | (std::uint64_t{b1} << 8) | b2;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  h = (h ^ w) * kMul;
  return h ^ (h >> 29);
}

std::uint64_t hash_bytes(std::string_view s) {
  // Only used to find duplicates within one column, so any decent mix will do;
  // results never depend on it.
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = 0x243f6a8885a308d3ull ^ (n * 0xff51afd7ed558ccdull);
  if (n < 8) {
    h = mix(h, load_short(p, n));
  } else {
    std::size_t k = 0;
    for (; k + 8 < n; k += 8) h = mix(h, load8(p + k));
    h = mix(h, load8(p + n - 8));  // the last word, overlapping the one before
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

// Open-addressing set of distinct texts. It keeps the texts themselves in
// `distinct` (in first-seen order) and, per slot, the hash plus an index into
// them, so that most probes are settled without touching the bytes.
class TextSet {
 public:
  explicit TextSet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }

  // Index of `text` in `distinct`, appending it (and `h` to `hashes`) when new.
  std::uint32_t insert(std::string_view text, std::uint64_t h,
                       std::vector<std::string_view>& distinct,
                       std::vector<std::uint64_t>& hashes) {
    std::size_t pos = static_cast<std::size_t>(h) & mask_;
    for (;;) {
      Slot& s = slots_[pos];
      if (s.id == kEmpty) {
        const auto id = static_cast<std::uint32_t>(distinct.size());
        distinct.push_back(text);
        hashes.push_back(h);
        s = Slot{h, id};
        if (distinct.size() * 2 > slots_.size()) grow();
        return id;
      }
      if (s.hash == h && distinct[s.id] == text) return s.id;
      pos = (pos + 1) & mask_;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t id = kEmpty;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      std::size_t pos = static_cast<std::size_t>(s.hash) & mask_;
      while (slots_[pos].id != kEmpty) pos = (pos + 1) & mask_;
      slots_[pos] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The distinct texts of one block of rows, in first-seen order, with their
// hashes and, once the blocks are merged, their codes.
struct Block {
  std::vector<std::string_view> distinct;
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint32_t> global;  // index among the column's distinct texts
};

template <class F>
void for_blocks(std::size_t nblocks, F&& f) {
  if (nblocks == 1) {
    f(std::size_t{0});
  } else {
    pool::for_each_index(0, nblocks, f);
  }
}

}  // namespace

bool is_missing_marker(std::string_view text) {
  return text == "nan" || text == "NaN" || text == "<NA>";
}

std::uint64_t next_code(const TextToCode& fitted) {
  std::uint64_t k = 0;
  for (const auto& entry : fitted) k += entry.second.has_value();
  return k;
}

LabelEncoded label_encode(std::span<const std::string_view> values, const TextToCode* fitted) {
  LabelEncoded out;
  out.codes.resize(values.size());
  out.text_to_code = label_encode_into(values, out.codes.data(), 1, fitted);
  return out;
}

TextToCode label_encode_into(std::span<const std::string_view> values, double* codes,
                             std::size_t stride, const TextToCode* fitted) {
  return label_encode_into(
      values.size(),
      [&](std::size_t lo, std::size_t, std::string_view*) { return values.data() + lo; }, codes,
      stride, fitted);
}

TextToCode label_encode_into(std::size_t n, const TextRows& rows, double* codes, std::size_t stride,
                             const TextToCode* fitted) {
  TextToCode text_to_code;
  if (fitted) text_to_code = *fitted;  // fit codes can be chosen for rows that hold none
  if (n == 0) return text_to_code;

  // Each row's index among its block's distinct texts.
  const std::size_t nblocks = (n + kBlockRows - 1) / kBlockRows;
  std::vector<Block> blocks(nblocks);
  // A block has at most kBlockRows distinct texts, so two bytes a row hold
  // the index, in table memory (returned to the system when freed).
  static_assert(kBlockRows <= 65536);
  table_memory::Buffer<std::uint16_t> local_id(n);
  for_blocks(nblocks, [&](std::size_t b) {
    const std::size_t lo = b * kBlockRows;
    const std::size_t hi = std::min(n, lo + kBlockRows);
    Block& blk = blocks[b];
    // Rows are read a few thousand at a time, into a small buffer of each
    // thread's own that stays in its cache.
    thread_local std::vector<std::string_view> scratch;
    if (scratch.size() < std::min(kReadRows, hi - lo)) scratch.resize(std::min(kReadRows, hi - lo));
    TextSet set(std::min<std::size_t>(1024, hi - lo));
    for (std::size_t from = lo; from < hi; from += kReadRows) {
      const std::size_t to = std::min(hi, from + kReadRows);
      const std::string_view* texts = rows(from, to, scratch.data());
      for (std::size_t i = from; i < to; ++i) {
        const std::string_view t = texts[i - from];
        local_id[i] =
            static_cast<std::uint16_t>(set.insert(t, hash_bytes(t), blk.distinct, blk.hashes));
      }
    }
  });

  // The column's distinct texts. A category usually recurs in every block, so
  // merging the blocks' short lists by hash is far cheaper than sorting them
  // all together; only the column's distinct texts are then sorted.
  std::vector<std::string_view> distinct;
  std::vector<std::uint64_t> hashes;
  {
    TextSet set(blocks.front().distinct.size());
    for (Block& blk : blocks) {
      pool::check_cancelled();
      blk.global.resize(blk.distinct.size());
      for (std::size_t l = 0; l < blk.distinct.size(); ++l)
        blk.global[l] = set.insert(blk.distinct[l], blk.hashes[l], distinct, hashes);
      // Only `global` is read from here on.
      std::vector<std::string_view>().swap(blk.distinct);
      std::vector<std::uint64_t>().swap(blk.hashes);
    }
  }
  const std::size_t k = distinct.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> code(k);
  std::size_t step = 0;

  // Texts the fitted map knows take its codes; only the others are ranked.
  std::vector<std::uint32_t> order;
  std::uint64_t counter = 0;
  if (fitted) {
    counter = next_code(*fitted);
    std::string key;  // one buffer for every lookup
    for (std::size_t g = 0; g < k; ++g) {
      if ((++step & 0xffff) == 0) pool::check_cancelled();
      key.assign(distinct[g]);
      auto it = fitted->find(key);
      if (it == fitted->end()) {
        order.push_back(static_cast<std::uint32_t>(g));
      } else {
        code[g] = it->second ? static_cast<double>(*it->second) : nan;
      }
    }
  } else {
    order.resize(k);
    for (std::size_t g = 0; g < k; ++g) order[g] = static_cast<std::uint32_t>(g);
  }
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    return bytes_less(distinct[a], distinct[b]);
  };
  if (order.size() >= kParallelSortMin) {
    pool::sort(order.begin(), order.end(), less);
  } else {
    std::sort(order.begin(), order.end(), less);
  }

  // Rank among the non-markers, in byte order, after any fitted codes.
  text_to_code.reserve(text_to_code.size() + order.size());
  for (std::uint32_t g : order) {
    if ((++step & 0xffff) == 0) pool::check_cancelled();  // a text each, maybe millions
    std::optional<std::uint64_t> c;
    if (!is_missing_marker(distinct[g])) c = counter++;
    code[g] = c ? static_cast<double>(*c) : nan;
    text_to_code.emplace(std::string(distinct[g]), c);
  }

  for_blocks(nblocks, [&](std::size_t b) {
    const std::size_t lo = b * kBlockRows;
    const std::size_t hi = std::min(n, lo + kBlockRows);
    const Block& blk = blocks[b];
    std::vector<double> local_code(blk.global.size());
    for (std::size_t l = 0; l < local_code.size(); ++l) local_code[l] = code[blk.global[l]];
    for (std::size_t i = lo; i < hi; ++i) codes[i * stride] = local_code[local_id[i]];
  });
  return text_to_code;
}

CodeToText invert_codes(const TextToCode& text_to_code) {
  CodeToText out;
  out.reserve(text_to_code.size());
  std::size_t seen = 0;
  for (const auto& [text, code] : text_to_code) {
    if ((++seen & 0xffff) == 0) pool::check_cancelled();
    if (code) out.emplace(*code, text);
  }
  return out;
}

}  // namespace dravik
