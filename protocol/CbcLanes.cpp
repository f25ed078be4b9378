#include "CbcLanes.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define CV_AES_LANES 1
#define CV_AES_TARGET __attribute__((target("aes,sse2")))
#else
#define CV_AES_LANES 0
#endif

namespace {

std::atomic<bool> gDisabled{false};

constexpr size_t kBlock = 16;

#if CV_AES_LANES

constexpr int kRounds = 14;  // AES-256

// The AES-256 key schedule with the processor's key-generation assist: each pair of
// round keys from the pair before it (FIPS-197 key expansion, Nk = 8).
CV_AES_TARGET inline __m128i spread(__m128i k) {
  __m128i t = _mm_slli_si128(k, 4);
  k = _mm_xor_si128(k, t);
  t = _mm_slli_si128(t, 4);
  k = _mm_xor_si128(k, t);
  t = _mm_slli_si128(t, 4);
  return _mm_xor_si128(k, t);
}
// The even key: RotWord + SubWord + Rcon of the odd key before it (the assist's word 3).
CV_AES_TARGET inline __m128i evenKey(__m128i even, __m128i assist) {
  return _mm_xor_si128(spread(even), _mm_shuffle_epi32(assist, 0xff));
}
// The odd key: SubWord of the even key before it (the assist's word 2, no rotation).
CV_AES_TARGET inline __m128i oddKey(__m128i even, __m128i odd) {
  return _mm_xor_si128(spread(odd), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa));
}

CV_AES_TARGET void expand256(const uint8_t* key, __m128i* k) {
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  // The round constant is an immediate operand: one line per constant.
  k[2] = evenKey(k[0], _mm_aeskeygenassist_si128(k[1], 0x01));
  k[3] = oddKey(k[2], k[1]);
  k[4] = evenKey(k[2], _mm_aeskeygenassist_si128(k[3], 0x02));
  k[5] = oddKey(k[4], k[3]);
  k[6] = evenKey(k[4], _mm_aeskeygenassist_si128(k[5], 0x04));
  k[7] = oddKey(k[6], k[5]);
  k[8] = evenKey(k[6], _mm_aeskeygenassist_si128(k[7], 0x08));
  k[9] = oddKey(k[8], k[7]);
  k[10] = evenKey(k[8], _mm_aeskeygenassist_si128(k[9], 0x10));
  k[11] = oddKey(k[10], k[9]);
  k[12] = evenKey(k[10], _mm_aeskeygenassist_si128(k[11], 0x20));
  k[13] = oddKey(k[12], k[11]);
  k[14] = evenKey(k[12], _mm_aeskeygenassist_si128(k[13], 0x40));
}

// One message's place: the whole blocks it has left, and its chaining value.
struct Lane {
  const uint8_t* in;
  uint8_t* out;
  size_t blocks;
  __m128i chain;
  const CbcLanes::Message* message;
};

// `blocks` whole blocks of each of L lanes, block i of every lane before block i + 1 of
// any, each round of all of them together: the L chains are independent, so the AES
// unit overlaps them.
template <int L>
CV_AES_TARGET void interleave(const __m128i* k, Lane* lanes, size_t blocks) {
  // Every loop over the lanes and rounds is unrolled, so that the chains stay in
  // registers and the rounds of the lanes follow each other back to back.
  __m128i s[L];
  const uint8_t* in[L];
  uint8_t* out[L];
#pragma GCC unroll 8
  for (int l = 0; l < L; ++l) {
    s[l] = lanes[l].chain;
    in[l] = lanes[l].in;
    out[l] = lanes[l].out;
  }
  for (size_t b = 0; b < blocks; ++b) {
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l)
      s[l] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[l] + kBlock * b)), s[l]),
                           k[0]);
#pragma GCC unroll 16
    for (int r = 1; r < kRounds; ++r) {
      const __m128i key = k[r];
#pragma GCC unroll 8
      for (int l = 0; l < L; ++l) s[l] = _mm_aesenc_si128(s[l], key);
    }
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) {
      s[l] = _mm_aesenclast_si128(s[l], k[kRounds]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[l] + kBlock * b), s[l]);
    }
  }
#pragma GCC unroll 8
  for (int l = 0; l < L; ++l) {
    lanes[l].chain = s[l];
    lanes[l].in += kBlock * blocks;
    lanes[l].out += kBlock * blocks;
    lanes[l].blocks -= blocks;
  }
}

void interleaveAny(const __m128i* k, Lane* lanes, size_t count, size_t blocks) {
  switch (count) {
    case 1:
      return interleave<1>(k, lanes, blocks);
    case 2:
      return interleave<2>(k, lanes, blocks);
    case 3:
      return interleave<3>(k, lanes, blocks);
    case 4:
      return interleave<4>(k, lanes, blocks);
    case 5:
      return interleave<5>(k, lanes, blocks);
    case 6:
      return interleave<6>(k, lanes, blocks);
    case 7:
      return interleave<7>(k, lanes, blocks);
    default:
      return interleave<8>(k, lanes, blocks);
  }
}

// The last block of a lane with no whole block left: its remaining bytes and the
// padding (PKCS#7: every pad byte holds the pad's length, a whole block of 16 when the
// message fills its blocks).
void finishLane(const __m128i* k, Lane& lane) {
  const size_t rest = lane.message->n % kBlock;
  uint8_t last[kBlock];
  if (rest > 0) std::memcpy(last, lane.in, rest);
  std::memset(last + rest, static_cast<int>(kBlock - rest), kBlock - rest);
  lane.in = last;
  lane.blocks = 1;
  interleave<1>(k, &lane, 1);
}

#endif

}  // namespace

bool CbcLanes::gbAvailable(size_t keyBytes) {
#if CV_AES_LANES
  static const bool hasAes = __builtin_cpu_supports("aes");
  return hasAes && keyBytes == 32 && !gDisabled.load(std::memory_order_relaxed);
#else
  (void)keyBytes;
  return false;
#endif
}

void CbcLanes::gvSetDisabled(bool disabled) { gDisabled.store(disabled, std::memory_order_relaxed); }

void CbcLanes::gvEncrypt(const uint8_t* key, size_t keyBytes, const Message* messages, size_t count) {
#if CV_AES_LANES
  if (keyBytes != 32 || count == 0) return;
  __m128i k[kRounds + 1];
  expand256(key, k);
  count = std::min(count, kMaxLanes);
  Lane lanes[kMaxLanes];
  for (size_t i = 0; i < count; ++i)
    lanes[i] = Lane{messages[i].in, messages[i].out, messages[i].n / kBlock, _mm_setzero_si128(), &messages[i]};
  // The whole blocks every lane still has go side by side; a lane out of whole blocks
  // gets its padded last block and leaves, and the rest go on together.
  size_t active = count;
  while (active > 0) {
    size_t common = lanes[0].blocks;
    for (size_t i = 1; i < active; ++i) common = std::min(common, lanes[i].blocks);
    if (common > 0) interleaveAny(k, lanes, active, common);
    for (size_t i = 0; i < active;) {
      if (lanes[i].blocks > 0) {
        ++i;
        continue;
      }
      finishLane(k, lanes[i]);
      lanes[i] = lanes[--active];
    }
  }
  // The expanded key does not stay behind on the stack.
  volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(k);
  for (size_t i = 0; i < sizeof k; ++i) wipe[i] = 0;
#else
  (void)key;
  (void)keyBytes;
  (void)messages;
  (void)count;
#endif
}
