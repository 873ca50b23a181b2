/*
 * Checks the built-in page table and the page-serving layer against the files the table was built
 * from. builtin_pages() yields compressed entries. list() enumerates them in table order, get()
 * decompresses one by exact key, and hashes() supplies the CSP script hashes that page_serve
 * splices into a policy. Expected bytes are read from disk at test time, and expected hashes are
 * recomputed here with OpenSSL, so the table is compared with its sources rather than with its own
 * output.
 */
#include "page_assets.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_context.h"
#include "page_serve.h"

namespace fernwick_desktop::page_assets {
namespace {

// EXPECT_TRUE only records a failure, so an unreadable path still returns an empty vector and the
// caller's comparison fails too, naming the key.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file a key was made from: fonts are generated in the build tree.
std::string source_of(std::string_view key) {
  // Both directory macros are joined directly to the key, which starts with '/', so
  // "/fonts/OFL.txt" becomes the source directory followed by that path.
  std::string dir = key.ends_with(".woff2") ? FERNWICK_UI_GENERATED_DIR : FERNWICK_UI_SOURCE_DIR;
  return dir + std::string(key);
}

// Computed here with OpenSSL, independently of the build-time generator.
std::string csp_sha256(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  // A SHA-256 digest is 32 bytes, which Base64 turns into 44 characters plus a NUL that fits the
  // 64-byte buffer and that n excludes; with "'sha256-" and the closing quote the result is 8 + 44
  // + 1 = 53 characters, the length checked below.
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Storage order of the table, not sorted; list() must return exactly these sixteen keys in this
// order.
const std::vector<std::string> kKeysInOrder = {
    "/tokens.css",        "/fonts/inter-latin.woff2", "/feedback.css",
    "/fonts/jetbrains-mono-medium.woff2", "/setup.css", "/fonts/jetbrains-mono-latin.woff2",
    "/index.html",        "/feedback.js",             "/feedback.html",
    "/fonts.css",         "/fonts/Inter-OFL.txt",     "/icons-LICENSE.txt",
    "/icons.js",          "/fonts/OFL.txt",           "/app.js",
    "/fonts/jetbrains-mono-regular.woff2"};

TEST(PageAssets, ListsTheSixteenFilesInTableOrder) {
  std::vector<std::string> keys;
  for (const auto& f : list(builtin_pages())) keys.emplace_back(f.key);
  EXPECT_EQ(keys, kKeysInOrder);
}

TEST(PageAssets, EveryEntryDecompressesToItsSourceFile) {
  auto assets = builtin_pages();
  for (const auto& key : kKeysInOrder) {
    auto plain = get(assets, key);
    ASSERT_TRUE(plain) << key;
    // Every key must decompress to the current bytes of its source file, so a stale generated
    // table fails here.
    EXPECT_EQ(*plain, read_bytes(source_of(key))) << key;
  }
}

TEST(PageAssets, TextFilesAreStoredSmallerFontsAreNot) {
  for (const auto& f : list(builtin_pages())) {
    auto plain = get(builtin_pages(), f.key);
    ASSERT_TRUE(plain);
    // Text entries must shrink when stored, while .woff2 fonts, whose data is already compressed,
    // may come out at most 16 bytes larger than their plain size.
    if (f.key.ends_with(".woff2")) {
      EXPECT_GE(f.stored.size() + 16, plain->size()) << f.key;
    } else {
      EXPECT_LT(f.stored.size(), plain->size()) << f.key;
    }
  }
}

TEST(PageAssets, LookupIsByExactKey) {
  // Near misses of real keys (query, fragment, case, missing, doubled or trailing slash, lowercase
  // "/fonts/ofl.txt" for "/fonts/OFL.txt") must none of them match.
  const char* missing[] = {"/index.html?x=1", "/INDEX.HTML", "index.html", "", "/", "/index.htm",
                           "/index.html/", "/index.html#top", "//index.html", "/fonts/ofl.txt"};
  for (const char* key : missing) EXPECT_FALSE(get(builtin_pages(), key)) << key;
  // Eight bytes is "/app.js" plus an embedded NUL, so lookup must compare the whole view length
  // and not stop at the NUL.
  EXPECT_FALSE(get(builtin_pages(), std::string_view("/app.js\0", 8)));
  // A default-constructed table answers nothing, not even index.html.
  EXPECT_FALSE(get(PageAssets{}, "/index.html"));
}

TEST(PageAssets, DamagedOrTruncatedStreamsAnswerNothing) {
  const StoredFile* setup = nullptr;
  auto files = list(builtin_pages());
  for (const auto& f : files) {
    if (f.key == "/setup.css") setup = &f;
  }
  ASSERT_NE(setup, nullptr);
  std::vector<std::uint8_t> whole(setup->stored.begin(), setup->stored.end());
  // The untouched stream must decode first, so each failure below comes from the damage alone.
  ASSERT_TRUE(decompress(whole));

  std::vector<std::vector<std::uint8_t>> bad;
  // Prefixes of 0, 1, half and all-but-one bytes; each truncation must be reported as a failure,
  // not as a shorter file.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
    bad.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  std::string junk = "not brotli at all";
  bad.emplace_back(junk.begin(), junk.end());
  auto flipped = whole;
  // Flipping the top bit of the first byte corrupts the stream while keeping its length.
  flipped[0] ^= 0x80;
  bad.push_back(flipped);
  for (const auto& b : bad) EXPECT_FALSE(decompress(b)) << "stream of " << b.size() << " bytes";
}

TEST(PageAssets, EveryPageGetsTheThreeScriptHashesInOrder) {
  std::vector<std::string> expected;
  for (const char* script : {"/icons.js", "/app.js", "/feedback.js"}) {
    expected.push_back(csp_sha256(read_bytes(source_of(script))));
  }
  // For each of these four keys, the two HTML pages, a stylesheet and one that does not exist, the
  // same three hashes must come back in icons, app, feedback order.
  for (const char* page : {"/index.html", "/feedback.html", "/fonts.css", "/no-such-page"}) {
    std::vector<std::string> got;
    for (const auto& h : hashes(builtin_pages(), page)) {
      EXPECT_EQ(h.kind, CspKind::Script);
      EXPECT_EQ(h.value.size(), 53u);
      got.emplace_back(h.value);
    }
    EXPECT_EQ(got, expected) << page;
  }
}

TEST(PageAssets, ConcurrentReadersEachGetWholeFiles) {
  auto assets = builtin_pages();
  auto expected = get(assets, "/setup.css");
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value and each thread adds only to its own slot of good, so the counters
    // need no locking; each identical result adds 1.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) good[t] += get(assets, "/setup.css") == expected;
    });
  }
  for (auto& th : threads) th.join();
  // Each of the 4 threads must reach 20, so no read saw a partial or different file.
  for (int g : good) EXPECT_EQ(g, 20);
}

// Builds the policy expected for an HTML page: script-src gains each of the page's hashes,
// space-separated, after 'self'.
std::string with_hashes(std::string_view page) {
  std::string script_src = "script-src 'self'";
  for (const auto& h : hashes(builtin_pages(), page)) script_src += " " + std::string(h.value);
  return "default-src 'self'; " + script_src +
         "; style-src 'self'; img-src 'self' data:; connect-src ipc: http://ipc.localhost";
}

// Empty and "/" serve index.html, and "/feedback" and a path without a leading slash reach
// feedback.html; case and a query string are ignored, and an unknown deep path falls back to
// index.html. Only HTML responses carry a policy.
TEST(PageScheme, RequestPathsServeKeysTypesAndPolicies) {
  struct Case {
    std::string path, key, type;
    bool html;
  } cases[] = {
      {"/index.html", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/feedback", "/feedback.html", "text/html", true},
      {"feedback.html", "/feedback.html", "text/html", true},
      {"/feedback.html", "/feedback.html", "text/html", true},
      {"/INDEX.HTML", "/index.html", "text/html", true},
      {"/index.html?x=1", "/index.html", "text/html", true},
      {"/missing/deep/path", "/index.html", "text/html", true},
      {"/fonts.css", "/fonts.css", "text/css", false},
      {"/app.js", "/app.js", "text/javascript", false},
      {"/feedback.js", "/feedback.js", "text/javascript", false},
      {"/fonts/inter-latin.woff2", "/fonts/inter-latin.woff2", "font/woff2", false},
      {"/fonts/OFL.txt", "/fonts/OFL.txt", "text/plain", false},
      {"/icons-LICENSE.txt", "/icons-LICENSE.txt", "text/plain", false},
  };
  // Since the result is compared with with_hashes, this base policy plus the page's hashes must
  // read exactly as the string built there.
  const std::string policy(app_context::kContentSecurityPolicy);
  for (const auto& c : cases) {
    auto page = page_serve::serve_page(builtin_pages(), policy, c.path);
    ASSERT_TRUE(page) << c.path;
    EXPECT_EQ(page->key, c.key) << c.path;
    EXPECT_EQ(page->content_type, c.type) << c.path;
    EXPECT_EQ(page->body, read_bytes(source_of(c.key))) << c.path;
    if (c.html) {
      ASSERT_TRUE(page->policy) << c.path;
      EXPECT_EQ(*page->policy, with_hashes(c.key)) << c.path;
    } else {
      EXPECT_FALSE(page->policy) << c.path;
    }
  }
}

TEST(PageScheme, PolicyGainsHashesInTheRightDirectives) {
  // Script hashes go to script-src in their given order (A then C), and the style hash goes to
  // style-src; a missing directive is appended with 'self' first, as the second case shows.
  const CspHash both[] = {{CspKind::Script, "'sha256-A'"}, {CspKind::Style, "'sha256-B'"},
                          {CspKind::Script, "'sha256-C'"}};
  // In the third case script-src-elem is left alone although it starts with "script-src", and the
  // doubled space, the space before ';' and the empty trailing directive disappear from the
  // output.
  struct Case {
    std::string policy, expected;
  } cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-C'; style-src 'self' 'sha256-B'"},
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-C'; style-src 'self' 'sha256-B'"},
      {"script-src-elem 'none';  script-src 'self' ;", "script-src-elem 'none'; script-src 'self' 'sha256-A' 'sha256-C'; "
                                                       "style-src 'self' 'sha256-B'"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_serve::policy_with_hashes(c.policy, both), c.expected);
  // With no hashes the policy comes back unchanged, with no script-src or style-src added.
  EXPECT_EQ(page_serve::policy_with_hashes("default-src 'self'", {}), "default-src 'self'");
}

}  // namespace
}  // namespace fernwick_desktop::page_assets
