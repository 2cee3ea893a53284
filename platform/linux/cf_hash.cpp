// SipHash-1-3, keyed once per process.
#include "platform/linux/cf_hash.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The key is drawn by the first hash and then kept, so hashes agree within one process but must
// not be stored or compared across processes.
constinit bool keyed = false;
constinit uint64_t key[2] = {0, 0};

// Needs bits from 1 to 63, since a shift by 64 is undefined.
uint64_t rotate(uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

struct sip_state {
    uint64_t v0, v1, v2, v3;
};

void sip_round(sip_state &s) {
    s.v0 += s.v1;
    s.v1 = rotate(s.v1, 13) ^ s.v0;
    s.v0 = rotate(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotate(s.v3, 16) ^ s.v2;
    s.v0 += s.v3;
    s.v3 = rotate(s.v3, 21) ^ s.v0;
    s.v2 += s.v1;
    s.v1 = rotate(s.v1, 17) ^ s.v2;
    s.v2 = rotate(s.v2, 32);
}

void absorb(sip_state &s, uint64_t word) {
    s.v3 ^= word;
    sip_round(s);
    s.v0 ^= word;
}

// Copied with memcpy because p may be unaligned.
uint64_t load_le64(const uint8_t *p) {
    uint64_t word;
    memcpy(&word, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

} // namespace

uint64_t cf_keyed_hash(const uint8_t *bytes, size_t length) {
    if (!keyed) {
        arc4random_buf(key, sizeof key);
        keyed = true;
    }
    sip_state s = {key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull,
                   key[0] ^ 0x6c7967656e657261ull, key[1] ^ 0x7465646279746573ull};
    size_t whole = length & ~size_t(7);
    for (size_t i = 0; i < whole; i += 8)
        absorb(s, load_le64(bytes + i));
    // The final word holds the length's low byte on top and the 0 to 7 leftover bytes below. For
    // 11 bytes, whole is 8 and bytes 8 to 10 fill the low 24 bits.
    uint64_t last = uint64_t(length) << 56;
    for (size_t i = whole; i < length; i++)
        last |= uint64_t(bytes[i]) << (8 * (i - whole));
    absorb(s, last);
    s.v2 ^= 0xff;
    sip_round(s);
    sip_round(s);
    sip_round(s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
