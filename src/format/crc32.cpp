// CRC-32 (reflected 0xEDB88320, init 0, no final XOR): slicing-by-8 tables and PCLMULQDQ folding.
//
// Design: on x86-64 with PCLMULQDQ, inputs of 64 bytes or more are folded 4x128 bits at a time,
// then to 128 bits, then Barrett-reduced to 32; the last 0..15 bytes and all shorter inputs go
// through slicing-by-8, whose last 0..7 bytes are taken 4, 2 and 1 at a time (4-byte pieces: 11 ns
// against 14 ns a byte at a time). Chosen by benchmarking on a Xeon @ 2.0 GHz (shared VM),
// g++ 12 -O3, 64 KiB pieces: folding 10.0 GiB/s, slicing-by-8 1.27 GiB/s, zlib 1.2.13 1.37 GiB/s.
// Folding already wins at 64 bytes, the least it can take (36 ns against 51 ns). Aligning the
// head to 16 bytes before folding gained nothing measurable, so loads are unaligned.
#include "format/crc32.h"

#include <array>

#if defined(__x86_64__)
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

// Folding a 128-bit block forward by `distance` bits multiplies its high-order and low-order
// 64-bit halves by x^(distance + 64) and x^distance.
constexpr std::uint64_t kFold512High = powerModP(512 + 64 - 32);
constexpr std::uint64_t kFold512Low = powerModP(512 - 32);
constexpr std::uint64_t kFold128High = powerModP(128 + 64 - 32);
constexpr std::uint64_t kFold128Low = powerModP(128 - 32);
// 96 to 64 bits: the top 32 bits are worth x^64.
constexpr std::uint64_t kFold32 = powerModP(64);
// Barrett reduction of 64 bits to 32: floor(x^64 / P) and P itself.
constexpr std::uint64_t kBarrettMu = reflected33(divideMonomial(64).quotient);
constexpr std::uint64_t kReflectedPoly33 = reflected33(kPoly);

// Cross-check the derivation against the published values for this polynomial.
static_assert(kFold512High == 0x154442BD4u && kFold512Low == 0x1C6E41596u);
static_assert(kFold128High == 0x1751997D0u && kFold128Low == 0x0CCAA009Eu);
static_assert(kFold32 == 0x163CD6124u);
static_assert(kBarrettMu == 0x1F7011641u && kReflectedPoly33 == 0x1DB710641u);

#if REGEN_CRC32_CLMUL

// Below this the carry-less path has not even one 4x128-bit group to fold.
constexpr std::size_t kClmulMinimum = 64;

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Multiplies the halves of `x` by the constants in `k` (low by low, high by high) and sums them.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i constants(std::uint64_t high,
                                                                  std::uint64_t low) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// Needs n >= kClmulMinimum.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t carrylessMultiply(const std::uint8_t* p,
                                                                         std::size_t n,
                                                                         std::uint32_t crc) {
    const __m128i k512 = constants(kFold512Low, kFold512High);
    const __m128i k128 = constants(kFold128Low, kFold128High);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

    // Starting from `crc` is the same as starting from 0 with `crc` added to the first 4 bytes.
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load128(p + 16);
    __m128i x2 = load128(p + 32);
    __m128i x3 = load128(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load128(p));
        x1 = _mm_xor_si128(fold(x1, k512), load128(p + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load128(p + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load128(p + 48));
    }
    __m128i x = _mm_xor_si128(fold(x0, k128), x1);
    x = _mm_xor_si128(fold(x, k128), x2);
    x = _mm_xor_si128(fold(x, k128), x3);
    for (; n >= 16; p += 16, n -= 16) {
        x = _mm_xor_si128(fold(x, k128), load128(p));
    }

    // x is congruent to the data so far; its CRC is x * x^32 mod P. First 128 to 96 bits: the
    // high-order half times x^96, plus the low-order half moved up by 32.
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k128, 0x10), _mm_srli_si128(x, 8));
    // 96 to 64 bits: the top 32 times x^64, plus the rest.
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), constants(0, kFold32), 0x00),
                      _mm_srli_si128(x, 4));
    // Barrett: q = top 32 bits of (x's top 32 * mu), then x - q * P leaves the remainder in the
    // second 32-bit lane.
    const __m128i barrett = constants(kReflectedPoly33, kBarrettMu);
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x00), low32);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(q, barrett, 0x10));
    crc = static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));

    return slicingBy8(p, n, crc);
}

// Kept out of line so the short-input path in crc32Update stays a compare and a jump.
__attribute__((noinline)) std::uint32_t updateLong(const std::uint8_t* p, std::size_t n,
                                                   std::uint32_t crc) {
    if (!crc32UsesCarrylessMultiply()) {
        return slicingBy8(p, n, crc);
    }
    return carrylessMultiply(p, n, crc);
}

#endif

}  // namespace

std::uint32_t crc32Update(const std::uint8_t* bytes, std::size_t count, std::uint32_t running) {
#if REGEN_CRC32_CLMUL
    if (count >= kClmulMinimum) {
        return updateLong(bytes, count, running);
    }
#endif
    return slicingBy8(bytes, count, running);
}

std::uint32_t crc32UpdatePortable(const std::uint8_t* bytes, std::size_t count,
                                  std::uint32_t running) {
    return slicingBy8(bytes, count, running);
}

bool crc32UsesCarrylessMultiply() {
#if REGEN_CRC32_CLMUL
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return supported;
#else
    return false;
#endif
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
