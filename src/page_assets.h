// The program's built-in files (pages, styles, fonts, scripts, licences),
// compiled in as Brotli streams and decompressed afresh on every request, and
// the script hashes a content security policy needs to let their scripts run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fernwick_desktop::page_assets {

// Which policy directive a hash belongs to: script-src or style-src.
enum class CspKind { Script, Style };

struct CspHash {
  CspKind kind;
  std::string_view value;  // "'sha256-<base64>'", quotes included
};

struct StoredFile {
  std::string_view key;                  // "/" + path below the page folder
  std::span<const std::uint8_t> stored;  // one Brotli stream
};

struct PageHashes {
  std::string_view page;  // e.g. "/index.html"
  std::span<const CspHash> hashes;
};

// Constant data made at build time. The slot arrays are perfect-hash indexes
// (key_hash(seed, key) masked to the array size gives the entry or -1).
struct AssetTable {
  std::span<const StoredFile> files;  // table order
  std::span<const std::int16_t> file_slots;
  std::uint32_t file_seed;
  std::span<const CspHash> every_page;  // hashes added to every page
  std::span<const PageHashes> pages;    // hashes added to one page only
  std::span<const std::int16_t> page_slots;
  std::uint32_t page_seed;
};

// The generated table of this program's files.
const AssetTable& builtin_table();

// The page table as the shell sees it. It refers to constant data only, so
// copies are cheap and it may be read from any thread at once.
struct PageAssets {
  const AssetTable* table = nullptr;
};

PageAssets builtin_pages();

// Set-up given the application: the table needs none.
void setup(const PageAssets& assets);

// The plain bytes of the file under `key` (exact bytes: no case folding, no
// query). Nothing for a missing key, a damaged stream or a truncated one.
std::optional<std::vector<std::uint8_t>> get(const PageAssets& assets, std::string_view key);

// Every entry as (key, stored bytes), in table order.
std::vector<StoredFile> list(const PageAssets& assets);

// The hashes for every page, followed by those of `page` itself.
std::vector<CspHash> hashes(const PageAssets& assets, std::string_view page);

// Decodes one whole Brotli stream through fixed 4 KiB buffers. Nothing when
// the decoder rejects the stream or the input ends before the stream does.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored);

// The key hash of the perfect-hash index; the generator computes the same.
std::uint32_t key_hash(std::uint32_t seed, std::string_view key);

}  // namespace fernwick_desktop::page_assets
