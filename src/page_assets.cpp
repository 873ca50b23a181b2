/*
 * Serves the compiled-in file table through two perfect-hash indexes, one for files and one for
 * pages. key_hash picks a slot, the slot names an entry, and one key comparison confirms the hit.
 * get finds a file and runs its Brotli stream through decompress on every call. hashes joins the
 * shared CSP hashes with the page's own, and list copies the entries. Only constant table data is
 * read, so nothing here needs a lock.
 */
#include "page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace fernwick_desktop::page_assets {

namespace {

constexpr std::size_t kChunk = 4096;

// Looks a key up in a perfect-hash index: one hash, one comparison.
template <class Entry, class KeyOf>
const Entry* find(std::span<const Entry> entries, std::span<const std::int16_t> slots, std::uint32_t seed,
                  std::string_view key, KeyOf key_of) {
  // With no slots, size() - 1 would wrap and the mask would keep the whole hash.
  if (slots.empty()) return nullptr;
  // The mask equals a modulo only for a power-of-two slot count; with 8 slots it keeps the low
  // three bits.
  std::size_t slot = key_hash(seed, key) & (slots.size() - 1);
  std::int16_t index = slots[slot];
  // -1 marks an empty slot; an index past the entries also answers nothing rather than reading
  // beyond them.
  if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return nullptr;
  const Entry& entry = entries[static_cast<std::size_t>(index)];
  // A key absent from the table can still land on an occupied slot; this comparison is what turns
  // it into a miss.
  return key_of(entry) == key ? &entry : nullptr;
}

// Lets unique_ptr destroy the decoder on every return path of decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

// FNV-1a over the bytes, with the seed folded into the starting value. The xor-shift and multiply
// finish spread high bits into the low bits that the mask keeps. An empty key still hashes, from
// the seed alone.
std::uint32_t key_hash(std::uint32_t seed, std::string_view key) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  return h;
}

PageAssets builtin_pages() { return PageAssets{&builtin_table()}; }

void setup(const PageAssets&) {}

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // Decoder creation failed, so there is nothing to decode with.
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The stored size is only a first guess, because decompressed output is usually larger.
  out.reserve(stored.size());
  std::uint8_t buffer[kChunk];
  std::size_t fed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = stored.data();
  for (;;) {
    // Input goes in at most kChunk bytes at a time, and only after the decoder has used up the
    // last piece; 10000 bytes go in as 4096, 4096 and 1808.
    if (avail_in == 0 && fed < stored.size()) {
      std::size_t n = std::min(kChunk, stored.size() - fed);
      next_in = stored.data() + fed;
      avail_in = n;
      fed += n;
    }
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Whatever the decoder wrote this round is kept before its result is judged.
    out.insert(out.end(), buffer, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The buffer is full, so the loop runs again with an empty buffer and the input unchanged.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Empty input lands here on the first round, because the decoder asks for more and nothing
        // is left to feed.
        if (fed == stored.size()) return std::nullopt;  // truncated
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> get(const PageAssets& assets, std::string_view key) {
  // A default PageAssets has no table, and every query on it answers empty.
  if (assets.table == nullptr) return std::nullopt;
  const AssetTable& t = *assets.table;
  const StoredFile* file =
      find(t.files, t.file_slots, t.file_seed, key, [](const StoredFile& f) { return f.key; });
  if (file == nullptr) return std::nullopt;
  return decompress(file->stored);
}

std::vector<StoredFile> list(const PageAssets& assets) {
  if (assets.table == nullptr) return {};
  // Copies the views only; the bytes stay in the constant table.
  return {assets.table->files.begin(), assets.table->files.end()};
}

std::vector<CspHash> hashes(const PageAssets& assets, std::string_view page) {
  if (assets.table == nullptr) return {};
  const AssetTable& t = *assets.table;
  // Shared hashes come first, then the page's own, with no removal of duplicates.
  std::vector<CspHash> out(t.every_page.begin(), t.every_page.end());
  if (const PageHashes* own = find(t.pages, t.page_slots, t.page_seed, page,
                                   [](const PageHashes& p) { return p.page; })) {
    out.insert(out.end(), own->hashes.begin(), own->hashes.end());
  }
  return out;
}

}  // namespace fernwick_desktop::page_assets
