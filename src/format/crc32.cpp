// CRC-32 (reflected 0xEDB88320, init 0, no final XOR): slicing-by-8 tables, PCLMULQDQ folding
// on 128-bit registers and VPCLMULQDQ folding on 512-bit ones, the fastest chosen at run time.
//
// Design: inputs of 24 bytes or more are folded with carry-less multiplication where the
// processor has it, shorter ones (and the portable path) go through slicing-by-8, whose last
// 0..7 bytes are taken 4, 2 and 1 at a time. With VPCLMULQDQ and AVX-512, four 512-bit
// accumulators take 256 bytes a step; then one takes 64, its four lanes become one 128-bit
// block, which takes 16 at a time; a last 1..15 bytes are shifted in with pshufb and one more
// fold (no table steps), and Barrett reduction leaves 32 bits. With PCLMULQDQ alone the same
// is done with four 128-bit accumulators taking 64 bytes a step; from 8 KiB on, while they fold
// the front of the input, the back is cleared with XORs alone through a sparse multiple of the
// polynomial (see "Clearing bytes" below), since the multiplier bounds folding. The same kernels
// can write the bytes descrambled as they fold them (crc32UpdateDescrambling), one pass over a
// block.
// Measured on an AMD EPYC (Zen 4, shared VM), g++ 12 -O3, one core, medians of five rounds
// (bench/crc32_bench; bench/README.md has the table): 64 KiB: 512-bit 43 GB/s (15.9 times
// zlib 1.2.13), 128-bit 11.0, slicing-by-8 2.0, zlib 2.7; 16 KiB: 43.6, 10.0, 2.0, 2.5. Eight
// 512-bit accumulators gained nothing: the step is bound by the multiplier's throughput, not
// its latency. Folding ties the tables between 16 and 24 bytes (9-11 ns) and wins from 32 on
// (10.5 against 15 ns). Loads are unaligned: an offset of 1 costs nothing measurable.
#include "format/crc32.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define REGEN_CRC32_CLMUL 1
#else
#define REGEN_CRC32_CLMUL 0
#endif

namespace regen {
namespace {

constexpr std::uint32_t kReflectedPoly = 0xEDB88320u;  // 0x04C11DB7 with its bits reversed
constexpr std::uint64_t kPoly = 0x104C11DB7u;          // P(x) in plain bit order, x^32 included

using Table = std::array<std::uint32_t, 256>;

// kSlice[0][b] is the CRC of the single byte b; kSlice[k][b] is that byte followed by k zeros.
constexpr std::array<Table, 8> makeSliceTables() {
    std::array<Table, 8> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c >> 1) ^ ((c & 1u) != 0 ? kReflectedPoly : 0u);
        }
        t[0][b] = c;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
        for (std::size_t b = 0; b < 256; ++b) {
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
        }
    }
    return t;
}

constexpr std::array<Table, 8> kSlice = makeSliceTables();
static_assert(kSlice[0][1] == 0x77073096u);
static_assert(kSlice[0][128] == kReflectedPoly);
static_assert(kSlice[0][255] == 0x2D02EF8Du);

constexpr std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint32_t slicingBy8(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint32_t lo = load32(p) ^ crc;
        const std::uint32_t hi = load32(p + 4);
        crc = kSlice[7][lo & 0xFFu] ^ kSlice[6][(lo >> 8) & 0xFFu] ^ kSlice[5][(lo >> 16) & 0xFFu] ^
              kSlice[4][lo >> 24] ^ kSlice[3][hi & 0xFFu] ^ kSlice[2][(hi >> 8) & 0xFFu] ^
              kSlice[1][(hi >> 16) & 0xFFu] ^ kSlice[0][hi >> 24];
    }
    // The last 0..7 bytes in steps of 4, 2 and 1, to keep short dependency chains short.
    if ((n & 4) != 0) {
        const std::uint32_t x = load32(p) ^ crc;
        crc = kSlice[3][x & 0xFFu] ^ kSlice[2][(x >> 8) & 0xFFu] ^ kSlice[1][(x >> 16) & 0xFFu] ^
              kSlice[0][x >> 24];
        p += 4;
    }
    if ((n & 2) != 0) {
        const std::uint32_t x = (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8) ^ crc;
        crc = (crc >> 16) ^ kSlice[1][x & 0xFFu] ^ kSlice[0][(x >> 8) & 0xFFu];
        p += 2;
    }
    if ((n & 1) != 0) {
        crc = (crc >> 8) ^ kSlice[0][(crc ^ *p) & 0xFFu];
    }
    return crc;
}

// ---- Folding constants, derived from P(x) ----

// x^n = quotient(x) * P(x) + remainder(x), by long division one power of x at a time. The
// quotient is only meaningful while its degree n - 32 stays below 64.
struct MonomialDivision {
    std::uint64_t quotient;
    std::uint64_t remainder;
};

constexpr MonomialDivision divideMonomial(int n) {
    MonomialDivision d{0, 1};
    for (int i = 0; i < n; ++i) {
        d.quotient <<= 1;
        d.remainder <<= 1;
        if ((d.remainder >> 32) != 0) {
            d.remainder ^= kPoly;
            d.quotient |= 1;
        }
    }
    return d;
}

constexpr std::uint64_t reflectBits(std::uint64_t value, int width) {
    std::uint64_t out = 0;
    for (int i = 0; i < width; ++i) {
        out |= ((value >> i) & 1u) << (width - 1 - i);
    }
    return out;
}

// The data words are reflected 64-bit polynomials (bit i is the coefficient of x^(63-i)). Every
// multiplier is kept as a reflected 33-bit value (bit j is the coefficient of x^(32-j)), so a
// carry-less product of the two has bit k the coefficient of x^(95-k). Read as a 128-bit block
// (bit k the coefficient of x^(127-k)) the product is worth x^32 more than the factors, so each
// exponent below is 32 less than the shift it stands for.
constexpr std::uint64_t reflected33(std::uint64_t poly) {
    return reflectBits(poly, 33);
}
constexpr std::uint64_t powerModP(int n) {
    return reflected33(divideMonomial(n).remainder);
}

// Folding a 128-bit block forward by `distance` bits (multiplying it by x^distance modulo P)
// multiplies its high-order 64-bit half, the first 8 bytes, by x^(distance + 64) and its
// low-order half by x^distance; in the product both are worth x^32 less than that.
struct FoldMultipliers {
    std::uint64_t highHalf;
    std::uint64_t lowHalf;
};
constexpr FoldMultipliers foldBy(int distance) {
    return {powerModP(distance + 64 - 32), powerModP(distance - 32)};
}

constexpr FoldMultipliers kFold128 = foldBy(128);
constexpr FoldMultipliers kFold512 = foldBy(512);
// 96 to 64 bits: the top 32 bits are worth x^64.
constexpr std::uint64_t kFold32 = powerModP(64);
// Barrett reduction of 64 bits to 32: floor(x^64 / P) and P itself.
constexpr std::uint64_t kBarrettMu = reflected33(divideMonomial(64).quotient);
constexpr std::uint64_t kReflectedPoly33 = reflected33(kPoly);

// Cross-check the derivation against the published values for this polynomial.
static_assert(kFold512.highHalf == 0x154442BD4u && kFold512.lowHalf == 0x1C6E41596u);
static_assert(kFold128.highHalf == 0x1751997D0u && kFold128.lowHalf == 0x0CCAA009Eu);
static_assert(kFold32 == 0x163CD6124u);
static_assert(kBarrettMu == 0x1F7011641u && kReflectedPoly33 == 0x1DB710641u);

// The bytes a path folds: read from `in`, and when kDescramble also written to `out` with `word`
// subtracted from every 16-bit little-endian word. `out` may be `in`: each piece is read before
// it is written, and nothing is read again once written. Passed by value: a copy of its own
// that no stored byte can reach lets the compiler keep the fields in registers (by reference
// it reloaded all three after every store, and the fused pass ran 15-20% slower).
template <bool kDescramble>
struct Source {
    const std::uint8_t* in;
    std::uint8_t* out;
    std::uint16_t word;
};

// The word subtraction without vector registers, for the portable path and the last bytes of the
// others. Whole words go as host integers where the host is little-endian.
void subtractWords(std::uint16_t word, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    std::size_t at = 0;
    for (; at + 1 < n; at += 2) {
        if constexpr (std::endian::native == std::endian::little) {
            std::uint16_t value;
            std::memcpy(&value, in + at, 2);
            value = static_cast<std::uint16_t>(value - word);
            std::memcpy(out + at, &value, 2);
        } else {
            const unsigned value = (in[at] | (unsigned{in[at + 1]} << 8)) - word;
            out[at] = static_cast<std::uint8_t>(value);
            out[at + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    }
    if (at < n) {
        out[at] = static_cast<std::uint8_t>(in[at] - static_cast<std::uint8_t>(word));
    }
}

#if REGEN_CRC32_CLMUL

// The other fold distances the carry-less paths use.
constexpr FoldMultipliers kFold256 = foldBy(256);
constexpr FoldMultipliers kFold384 = foldBy(384);
constexpr FoldMultipliers kFold1024 = foldBy(1024);
constexpr FoldMultipliers kFold1536 = foldBy(1536);
constexpr FoldMultipliers kFold2048 = foldBy(2048);

// Functions with these attributes use the instructions named; they run only once the processor
// is known to have them. The helpers are inlined into both paths, which share them.
#define REGEN_CLMUL128 __attribute__((target("pclmul,sse4.1")))
#define REGEN_CLMUL512 \
    __attribute__((target("pclmul,sse4.1,avx2,avx512f,avx512bw,avx512vl,vpclmulqdq")))
#define REGEN_INLINE __attribute__((always_inline)) inline

// The carry-less paths need one whole 16-byte block; below 24 bytes the tables are as fast.
constexpr std::size_t kFoldMinimum = 24;

// The intrinsics take 64-bit lanes as signed.
constexpr long long signedOf(std::uint64_t value) {
    return static_cast<long long>(value);
}

REGEN_CLMUL128 REGEN_INLINE __m128i load128(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

REGEN_CLMUL128 REGEN_INLINE __m128i multipliers128(FoldMultipliers k) {
    return _mm_set_epi64x(signedOf(k.lowHalf), signedOf(k.highHalf));
}

// Multiplies the halves of `x` by those of `k` (low by low, high by high) and sums them.
REGEN_CLMUL128 REGEN_INLINE __m128i fold128(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// pshufb controls: 16 bytes from kShift + n move a register's bytes up by 16 - n places, from
// kShift + 16 + n down by n places; 0x80 clears a byte.
alignas(64) constexpr std::uint8_t kShift[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// The 16 bytes at `at` (descrambled to `out` as well, where asked).
template <bool kDescramble>
REGEN_CLMUL128 REGEN_INLINE __m128i take128(Source<kDescramble> s, std::size_t at) {
    const __m128i v = load128(s.in + at);
    if constexpr (kDescramble) {
        const __m128i word = _mm_set1_epi16(static_cast<short>(s.word));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.out + at), _mm_sub_epi16(v, word));
    }
    return v;
}

// The last 1..15 bytes, at `at`, in the last `count` places of a block, zeros before them.
// Without descrambling they are read with the bytes before them, which have been folded
// already; the descrambling copy may have overwritten those, so it goes through a small buffer.
template <bool kDescramble>
REGEN_CLMUL128 REGEN_INLINE __m128i takeLast(Source<kDescramble> s, std::size_t at,
                                             std::size_t count) {
    const __m128i up = load128(kShift + count);
    if constexpr (!kDescramble) {
        return _mm_blendv_epi8(load128(s.in + at + count - 16), _mm_setzero_si128(), up);
    } else {
        alignas(16) std::uint8_t piece[16] = {};
        std::memcpy(piece, s.in + at, count);
        const __m128i v = load128(piece);
        subtractWords(s.word, piece, piece, count);
        std::memcpy(s.out + at, piece, count);
        return _mm_shuffle_epi8(v, up);
    }
}

// Folds the last 1..15 bytes, given as takeLast gives them, into x. The 16 + count bytes that x
// and they stand for are read as two blocks, the first with 16 - count leading zeros (which do
// not change a CRC started at 0): x's first `count` bytes, then x's others and the last bytes.
REGEN_CLMUL128 REGEN_INLINE __m128i foldLastBytes(__m128i x, __m128i last, std::size_t count) {
    const __m128i first = _mm_shuffle_epi8(x, load128(kShift + count));
    const __m128i second = _mm_or_si128(_mm_shuffle_epi8(x, load128(kShift + 16 + count)), last);
    return _mm_xor_si128(fold128(first, multipliers128(kFold128)), second);
}

// x is congruent to the data so far; its CRC is x * x^32 mod P.
REGEN_CLMUL128 REGEN_INLINE std::uint32_t reduce128(__m128i x) {
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    // 128 to 96 bits: the high-order half times x^96, plus the low-order half moved up by 32.
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, multipliers128(kFold128), 0x10),
                      _mm_srli_si128(x, 8));
    // 96 to 64 bits: the top 32 times x^64, plus the rest.
    x = _mm_xor_si128(
        _mm_clmulepi64_si128(_mm_and_si128(x, low32), _mm_cvtsi64_si128(signedOf(kFold32)), 0x00),
        _mm_srli_si128(x, 4));
    // Barrett: q = top 32 bits of (x's top 32 * mu), then x - q * P leaves the remainder in the
    // second 32-bit lane.
    const __m128i barrett = _mm_set_epi64x(signedOf(kReflectedPoly33), signedOf(kBarrettMu));
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x00), low32);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(q, barrett, 0x10));
    return static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
}

// Folds the last n - at (0..63) bytes into x, 16 at a time and then the rest.
template <bool kDescramble>
REGEN_CLMUL128 REGEN_INLINE __m128i foldRest(__m128i x, Source<kDescramble> s, std::size_t at,
                                             std::size_t n) {
    const __m128i k128 = multipliers128(kFold128);
    for (; n - at >= 16; at += 16) {
        x = _mm_xor_si128(fold128(x, k128), take128(s, at));
    }
    if (at < n) {
        x = foldLastBytes(x, takeLast(s, at, n - at), n - at);
    }
    return x;
}

// foldRest, then the reduction to 32 bits.
template <bool kDescramble>
REGEN_CLMUL128 REGEN_INLINE std::uint32_t finish(__m128i x, Source<kDescramble> s, std::size_t at,
                                                 std::size_t n) {
    return reduce128(foldRest(x, s, at, n));
}

// Starting from `crc` is the same as starting from 0 with `crc` added to the first 4 bytes.
REGEN_CLMUL128 REGEN_INLINE __m128i crcBlock(std::uint32_t crc) {
    return _mm_cvtsi32_si128(static_cast<int>(crc));
}

// Four 128-bit accumulators, the first the oldest; a step folds 64 bytes into them.
struct Lanes128 {
    __m128i x0, x1, x2, x3;
};

template <bool kDescramble>
REGEN_CLMUL128 REGEN_INLINE Lanes128 foldLanes(Lanes128 l, __m128i k512, Source<kDescramble> s,
                                               std::size_t at) {
    l.x0 = _mm_xor_si128(fold128(l.x0, k512), take128(s, at));
    l.x1 = _mm_xor_si128(fold128(l.x1, k512), take128(s, at + 16));
    l.x2 = _mm_xor_si128(fold128(l.x2, k512), take128(s, at + 32));
    l.x3 = _mm_xor_si128(fold128(l.x3, k512), take128(s, at + 48));
    return l;
}

// Folds the bytes from `at` on into the lanes 64 at a time while 64 are left, then makes the four
// one block and folds the rest into it: the 128-bit value the input comes to, unreduced.
template <bool kDescramble>
REGEN_CLMUL128 REGEN_INLINE __m128i foldLanesToEnd(Lanes128 l, Source<kDescramble> s,
                                                   std::size_t at, std::size_t n) {
    const __m128i k512 = multipliers128(kFold512);
    for (; n - at >= 64; at += 64) {
        l = foldLanes(l, k512, s, at);
    }
    const __m128i k128 = multipliers128(kFold128);
    __m128i x = _mm_xor_si128(fold128(l.x0, k128), l.x1);
    x = _mm_xor_si128(fold128(x, k128), l.x2);
    x = _mm_xor_si128(fold128(x, k128), l.x3);
    return foldRest(x, s, at, n);
}

// The unreduced value of `n` >= 16 bytes with `first` added to their first 16: the running CRC,
// or the bytes before them folded forward onto these.
template <bool kDescramble>
REGEN_CLMUL128 REGEN_INLINE __m128i foldAll128(__m128i first, Source<kDescramble> s,
                                               std::size_t n) {
    const __m128i x0 = _mm_xor_si128(take128(s, 0), first);
    if (n < 64) {
        return foldRest(x0, s, 16, n);
    }
    return foldLanesToEnd(Lanes128{x0, take128(s, 16), take128(s, 32), take128(s, 48)}, s, 64, n);
}

// ---- Clearing bytes by a sparse multiple of P ----
//
// Q(z) = z^300 + z^155 + z^117 + z^89 + 1, with z = x^8 (one byte), is a multiple of P (found by
// a search over sums of five powers of z; checked below). A message sums as itself with any
// multiple of Q added, so a byte standing 300 or more places before the end of a stretch can be
// cleared by adding it to the bytes 145, 183, 211 and 300 places after it: XORs, no products.
// Cleared from the front on, a stretch of D + 300 bytes leaves its last 300, the remainder, which
// sums as the stretch does when D zero bytes stand before it. The 128-bit path clears the back
// of a block with vector XORs while the multiplier folds its front: the multiplier alone bounds
// folding (one PCLMULQDQ about every two cycles on the Zen 5 measured, for 128-bit registers as
// for 512-bit ones), and the clearing uses the load and logic units it leaves idle.
constexpr std::size_t kSparseDegree = 300;
constexpr std::size_t kSparseGaps[] = {145, 183, 211, 300};  // 300 less each lower term's degree

constexpr bool sparseIsMultipleOfP() {
    std::uint64_t sum = 0;
    for (const std::size_t gap : kSparseGaps) {
        sum ^= divideMonomial(static_cast<int>(8 * (kSparseDegree - gap))).remainder;
    }
    return (sum ^ divideMonomial(8 * kSparseDegree).remainder) == 0;
}
static_assert(sparseIsMultipleOfP());

// Inputs from kHybridMinimum bytes on are folded and cleared side by side, in pieces of at most
// kHybridSegment; in each step the multiplier folds 64 bytes and kClearedPerFold pieces of 16
// are cleared. Measured on the Zen 5 (bench/README.md): 8 pieces a step best, 4 about as fast,
// 16 and 32 slower; at 4 KiB the fixed cost (the margins zeroed, the remainder folded after the
// stretch) left the hybrid 4% behind folding alone, at 16 KiB ahead.
constexpr std::size_t kHybridMinimum = 8192;
constexpr std::size_t kHybridSegment = 16384;
constexpr std::size_t kClearedPerFold = 8;
constexpr std::size_t kHybridStep = 64 + 16 * kClearedPerFold;
constexpr std::size_t kMaxCleared =
    16 * kClearedPerFold * ((kHybridSegment - kSparseDegree - 64) / kHybridStep);
// Zeros before the cleared bytes (a gap back from the first of them reads these) and after them
// (the remainder reads up to 155 + 16 bytes past them).
constexpr std::size_t kClearedPad = 320;
constexpr std::size_t kClearedTail = 192;

// x^a * x^b mod P for a, b of degree below 32, in plain bit order.
constexpr std::uint64_t multiplyModP(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    for (int bit = 31; bit >= 0; --bit) {
        product <<= 1;
        if ((product >> 32) != 0) {
            product ^= kPoly;
        }
        if (((b >> bit) & 1u) != 0) {
            product ^= a;
        }
    }
    return product;
}

// kSkipFolds[j] folds a block forward over 64 * j zero bytes and one block more:
// foldBy(512 * j + 128), one entry for every length the cleared stretch can have.
constexpr std::size_t kSkipUnit = 64;
static_assert(16 * kClearedPerFold % kSkipUnit == 0);
constexpr std::array<FoldMultipliers, kMaxCleared / kSkipUnit + 1> makeSkipFolds() {
    std::array<FoldMultipliers, kMaxCleared / kSkipUnit + 1> table{};
    std::uint64_t high = divideMonomial(128 + 64 - 32).remainder;
    std::uint64_t low = divideMonomial(128 - 32).remainder;
    const std::uint64_t skip = divideMonomial(8 * kSkipUnit).remainder;
    for (FoldMultipliers& entry : table) {
        entry = {reflected33(high), reflected33(low)};
        high = multiplyModP(high, skip);
        low = multiplyModP(low, skip);
    }
    return table;
}
constexpr auto kSkipFolds = makeSkipFolds();
static_assert(kSkipFolds[0].highHalf == kFold128.highHalf &&
              kSkipFolds[0].lowHalf == kFold128.lowHalf);
static_assert(kSkipFolds[3].highHalf == foldBy(3 * 512 + 128).highHalf &&
              kSkipFolds[3].lowHalf == foldBy(3 * 512 + 128).lowHalf);

// The cleared bytes that reach the 16 at `at`: those the gaps before it hold.
REGEN_CLMUL128 REGEN_INLINE __m128i clearedInto(const std::uint8_t* cleared, std::size_t at) {
    return _mm_xor_si128(_mm_xor_si128(load128(cleared + at - kSparseGaps[0]),
                                       load128(cleared + at - kSparseGaps[1])),
                         _mm_xor_si128(load128(cleared + at - kSparseGaps[2]),
                                       load128(cleared + at - kSparseGaps[3])));
}

template <bool kDescramble>
REGEN_CLMUL128 REGEN_INLINE Source<kDescramble> advanced(Source<kDescramble> s, std::size_t by) {
    return {s.in + by, kDescramble ? s.out + by : nullptr, s.word};
}

// Needs kHybridMinimum <= n <= kHybridSegment. The input is cut into a front, folded 64 bytes a
// step, a stretch cleared 16 * kClearedPerFold bytes a step beside it, the remainder's 300 bytes
// and an odd last byte, which goes with the remainder so that the front and the stretch are of
// even length (the descrambling subtracts words from the start).
template <bool kDescramble>
REGEN_CLMUL128 std::uint32_t hybrid128(Source<kDescramble> s, std::size_t n, std::uint32_t crc) {
    const std::size_t odd = n & 1;
    const std::size_t steps = (n - odd - kSparseDegree - 64) / kHybridStep;
    const std::size_t cleared = 16 * kClearedPerFold * steps;
    const std::size_t front = n - odd - kSparseDegree - cleared;  // at least 64 * (steps + 1)
    const Source<kDescramble> back = advanced(s, front);

    alignas(64) std::uint8_t values[kClearedPad + kMaxCleared + kClearedTail];
    std::memset(values, 0, kClearedPad);
    std::memset(values + kClearedPad + cleared, 0, kClearedTail);
    std::uint8_t* const clearedBytes = values + kClearedPad;

    const __m128i k512 = multipliers128(kFold512);
    Lanes128 lanes{_mm_xor_si128(take128(s, 0), crcBlock(crc)), take128(s, 16), take128(s, 32),
                   take128(s, 48)};
    std::size_t at = 64;
    std::size_t clearAt = 0;
    for (std::size_t step = 0; step < steps; ++step, at += 64) {
        lanes = foldLanes(lanes, k512, s, at);
        for (std::size_t piece = 0; piece < kClearedPerFold; ++piece, clearAt += 16) {
            const __m128i value =
                _mm_xor_si128(take128(back, clearAt), clearedInto(clearedBytes, clearAt));
            _mm_store_si128(reinterpret_cast<__m128i*>(clearedBytes + clearAt), value);
        }
    }
    const __m128i frontValue = foldLanesToEnd(lanes, s, at, front);

    // The remainder, and the odd byte after it. Its last 16 bytes overlap the piece before them:
    // they are read first, as in place that piece's copy overwrites their start.
    alignas(16) std::uint8_t rest[kSparseDegree + 1];
    const std::size_t lastAt = cleared + kSparseDegree - 16;
    const __m128i lastStored = load128(back.in + lastAt);
    for (std::size_t piece = cleared; piece + 16 <= cleared + kSparseDegree; piece += 16) {
        const __m128i value = _mm_xor_si128(take128(back, piece), clearedInto(clearedBytes, piece));
        _mm_store_si128(reinterpret_cast<__m128i*>(rest + (piece - cleared)), value);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest + kSparseDegree - 16),
                     _mm_xor_si128(lastStored, clearedInto(clearedBytes, lastAt)));
    if constexpr (kDescramble) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(back.out + lastAt),
                         _mm_sub_epi16(lastStored, _mm_set1_epi16(static_cast<short>(s.word))));
    }
    if (odd != 0) {
        rest[kSparseDegree] = s.in[n - 1];
        if constexpr (kDescramble) {
            subtractWords(s.word, s.in + n - 1, s.out + n - 1, 1);
        }
    }
    const __m128i skipped = fold128(frontValue, multipliers128(kSkipFolds[cleared / kSkipUnit]));
    return reduce128(foldAll128(skipped, Source<false>{rest, nullptr, 0}, kSparseDegree + odd));
}

// Needs n >= kFoldMinimum. Below kHybridMinimum folds four 128-bit accumulators 64 bytes at a
// time, then one; from there on folds and clears side by side, a segment at a time, the last
// two cut so that neither is shorter than kHybridMinimum.
template <bool kDescramble>
REGEN_CLMUL128 std::uint32_t carryless128(Source<kDescramble> s, std::size_t n, std::uint32_t crc) {
    if (n < kHybridMinimum) {
        return reduce128(foldAll128(crcBlock(crc), s, n));
    }
    while (n > kHybridSegment) {
        const std::size_t piece = n >= kHybridSegment + kHybridMinimum
                                      ? kHybridSegment
                                      : (n - kHybridMinimum) & ~std::size_t{1};
        crc = hybrid128(s, piece, crc);
        s = advanced(s, piece);
        n -= piece;
    }
    return hybrid128(s, n, crc);
}

// The 64 bytes at `at` (descrambled to `out` as well, where asked).
template <bool kDescramble>
REGEN_CLMUL512 REGEN_INLINE __m512i take512(Source<kDescramble> s, std::size_t at) {
    const __m512i v = _mm512_loadu_si512(s.in + at);
    if constexpr (kDescramble) {
        const __m512i word = _mm512_set1_epi16(static_cast<short>(s.word));
        _mm512_storeu_si512(s.out + at, _mm512_sub_epi16(v, word));
    }
    return v;
}

// The same multipliers in all four 128-bit lanes. (Set, not broadcast: g++ 12 warns of the
// broadcast's undefined source operand.)
REGEN_CLMUL512 REGEN_INLINE __m512i multipliers512(FoldMultipliers k) {
    const long long high = signedOf(k.highHalf);
    const long long low = signedOf(k.lowHalf);
    return _mm512_set_epi64(low, high, low, high, low, high, low, high);
}

// Each 128-bit lane of x folded by the multipliers in the same lane of k, plus `next`.
REGEN_CLMUL512 REGEN_INLINE __m512i fold512(__m512i x, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                     _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

// The four lanes of x (the first the oldest) as one 128-bit block: each folded forward to the
// last lane, which needs no fold (its multipliers are 0, and it is added as it is).
REGEN_CLMUL512 REGEN_INLINE __m128i lanesTo128(__m512i x) {
    const __m512i k = _mm512_set_epi64(
        0, 0, signedOf(kFold128.lowHalf), signedOf(kFold128.highHalf), signedOf(kFold256.lowHalf),
        signedOf(kFold256.highHalf), signedOf(kFold384.lowHalf), signedOf(kFold384.highHalf));
    const __m512i y = fold512(x, k, _mm512_maskz_mov_epi64(0xC0, x));
    // The zero-masking extracts, with every lane kept: the plain ones and casts make g++ 12 warn
    // of their undefined source operand.
    const __m128i lane0 = _mm512_maskz_extracti32x4_epi32(0xF, y, 0);
    const __m128i lane1 = _mm512_maskz_extracti32x4_epi32(0xF, y, 1);
    const __m128i lane2 = _mm512_maskz_extracti32x4_epi32(0xF, y, 2);
    const __m128i lane3 = _mm512_maskz_extracti32x4_epi32(0xF, y, 3);
    return _mm_ternarylogic_epi64(lane0, lane1, _mm_xor_si128(lane2, lane3), 0x96);
}

// Folds 256 bytes at a time into four 512-bit accumulators, the first `x0` (the 64 bytes before
// `at`), until fewer than 256 are left; moves `at` past them and returns the four as one.
// Needs n - at >= 192.
template <bool kDescramble>
REGEN_CLMUL512 REGEN_INLINE __m512i foldFourWide(__m512i x0, Source<kDescramble> s, std::size_t& at,
                                                 std::size_t n) {
    __m512i x1 = take512(s, at);
    __m512i x2 = take512(s, at + 64);
    __m512i x3 = take512(s, at + 128);
    const __m512i k2048 = multipliers512(kFold2048);
    for (at += 192; n - at >= 256; at += 256) {
        x0 = fold512(x0, k2048, take512(s, at));
        x1 = fold512(x1, k2048, take512(s, at + 64));
        x2 = fold512(x2, k2048, take512(s, at + 128));
        x3 = fold512(x3, k2048, take512(s, at + 192));
    }
    // The products of all three folds are independent; only their sums wait on each other.
    const __m512i x23 = fold512(x2, multipliers512(kFold512), x3);
    const __m512i x123 = fold512(x1, multipliers512(kFold1024), x23);
    return fold512(x0, multipliers512(kFold1536), x123);
}

// Needs n >= kFoldMinimum. Folds four 512-bit accumulators 256 bytes at a time, then one 64 at a
// time, then one 128-bit block 16 at a time, then the rest.
template <bool kDescramble>
REGEN_CLMUL512 std::uint32_t carryless512(Source<kDescramble> s, std::size_t n, std::uint32_t crc) {
    if (n < 64) {
        return finish(_mm_xor_si128(take128(s, 0), crcBlock(crc)), s, 16, n);
    }
    __m512i x = _mm512_xor_si512(take512(s, 0),
                                 _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    std::size_t at = 64;
    if (n - at >= 192) {
        x = foldFourWide(x, s, at, n);
    }
    const __m512i k512 = multipliers512(kFold512);
    for (; n - at >= 64; at += 64) {
        x = fold512(x, k512, take512(s, at));
    }
    return finish(lanesTo128(x), s, at, n);
}

// The path from cpuid's own bits, asked three times when a sum is first taken. The compiler's
// __builtin_cpu_supports would link in libgcc's start-up routine, which asks cpuid a dozen
// times in every run, --version included; on a virtual machine each is a trap to the
// hypervisor (7 us apiece measured here, a tenth of a millisecond a run).
Crc32Path fastestPath() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    const unsigned highestLeaf = eax;
    if (highestLeaf < 1) {
        return Crc32Path::Portable;
    }
    __cpuid(1, eax, ebx, ecx, edx);
    if ((ecx & bit_PCLMUL) == 0 || (ecx & bit_SSE4_1) == 0) {
        return Crc32Path::Portable;
    }
    // AVX-512 needs the system to save the opmask and the 512-bit registers as well (XCR0 bits
    // 1, 2 and 5 to 7), which only an OSXSAVE processor can say.
    constexpr unsigned kZmmState = 0xE6;
    if (highestLeaf < 7 || (ecx & bit_OSXSAVE) == 0) {
        return Crc32Path::Carryless128;
    }
    unsigned stateLow = 0, stateHigh = 0;
    __asm__("xgetbv" : "=a"(stateLow), "=d"(stateHigh) : "c"(0));
    if ((stateLow & kZmmState) != kZmmState) {
        return Crc32Path::Carryless128;
    }
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const unsigned wanted = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
    if ((ebx & wanted) == wanted && (ecx & bit_VPCLMULQDQ) != 0) {
        return Crc32Path::Carryless512;
    }
    return Crc32Path::Carryless128;
}

#endif

// The portable path, with the descrambling copy where asked.
template <bool kDescramble>
std::uint32_t portable(Source<kDescramble> s, std::size_t n, std::uint32_t crc) {
    crc = slicingBy8(s.in, n, crc);
    if constexpr (kDescramble) {
        subtractWords(s.word, s.in, s.out, n);
    }
    return crc;
}

#if REGEN_CRC32_CLMUL
// Needs n >= kFoldMinimum and a path the processor has. Out of line, so that for short inputs
// crc32Update stays a compare and a jump to the tables.
template <bool kDescramble>
__attribute__((noinline)) std::uint32_t fold(Crc32Path path, Source<kDescramble> s, std::size_t n,
                                             std::uint32_t crc) {
    switch (path) {
        case Crc32Path::Carryless512:
            return carryless512(s, n, crc);
        case Crc32Path::Carryless128:
            return carryless128(s, n, crc);
        case Crc32Path::Portable:
            break;
    }
    return portable(s, n, crc);
}
#endif

// The CRC of `n` bytes through `path` (which the processor must have), with the descrambling
// copy where asked.
template <bool kDescramble>
std::uint32_t update(Crc32Path path, Source<kDescramble> s, std::size_t n, std::uint32_t crc) {
#if REGEN_CRC32_CLMUL
    if (n >= kFoldMinimum) {
        return fold(path, s, n, crc);
    }
#else
    (void)path;
#endif
    return portable(s, n, crc);
}

}  // namespace

Crc32Path crc32ChosenPath() {
#if REGEN_CRC32_CLMUL
    static const Crc32Path chosen = fastestPath();
    return chosen;
#else
    return Crc32Path::Portable;
#endif
}

bool crc32PathAvailable(Crc32Path path) {
    switch (crc32ChosenPath()) {
        case Crc32Path::Carryless512:
            return true;
        case Crc32Path::Carryless128:
            return path != Crc32Path::Carryless512;
        case Crc32Path::Portable:
            break;
    }
    return path == Crc32Path::Portable;
}

bool crc32UsesCarrylessMultiply() {
    return crc32ChosenPath() != Crc32Path::Portable;
}

std::uint32_t crc32Update(const std::uint8_t* bytes, std::size_t count, std::uint32_t running) {
#if REGEN_CRC32_CLMUL
    if (count >= kFoldMinimum) {
        return fold(crc32ChosenPath(), Source<false>{bytes, nullptr, 0}, count, running);
    }
#endif
    return slicingBy8(bytes, count, running);
}

std::uint32_t crc32UpdatePortable(const std::uint8_t* bytes, std::size_t count,
                                  std::uint32_t running) {
    return slicingBy8(bytes, count, running);
}

std::uint32_t crc32UpdateWith(Crc32Path path, const std::uint8_t* bytes, std::size_t count,
                              std::uint32_t running) {
    const Crc32Path taken = crc32PathAvailable(path) ? path : Crc32Path::Portable;
    return update(taken, Source<false>{bytes, nullptr, 0}, count, running);
}

std::uint32_t crc32UpdateDescrambling(const std::uint8_t* bytes, std::size_t count,
                                      std::uint32_t running, std::uint16_t word,
                                      std::uint8_t* destination) {
    return update(crc32ChosenPath(), Source<true>{bytes, destination, word}, count, running);
}

std::uint32_t crc32UpdateDescramblingWith(Crc32Path path, const std::uint8_t* bytes,
                                          std::size_t count, std::uint32_t running,
                                          std::uint16_t word, std::uint8_t* destination) {
    const Crc32Path taken = crc32PathAvailable(path) ? path : Crc32Path::Portable;
    return update(taken, Source<true>{bytes, destination, word}, count, running);
}

namespace {

// Multiplies two polynomials of degree below 32 in the CRC's reflected form, modulo its
// polynomial (bit 31 is x^0).
std::uint32_t multiplyModPoly(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1) != 0 ? (b >> 1) ^ kReflectedPoly : b >> 1;
    }
    return product;
}

}  // namespace

std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
    // first * x^(8 * secondLength): x^8 squared once per bit of the length.
    std::uint32_t power = 0x80000000u;   // x^0
    std::uint32_t square = 0x00800000u;  // x^8
    for (std::uint64_t n = secondLength; n != 0; n >>= 1) {
        if ((n & 1) != 0) {
            power = multiplyModPoly(power, square);
        }
        square = multiplyModPoly(square, square);
    }
    return multiplyModPoly(first, power) ^ second;
}

}  // namespace regen
