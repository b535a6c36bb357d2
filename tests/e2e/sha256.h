// sha256.h - a small self-contained SHA-256 (FIPS 180-4) for the golden
// render digests. Byte-order independent: words are assembled from bytes
// big-endian as the standard defines, so the digest of a byte string is
// the same on every target.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ulo::test {

// Computes a SHA-256 digest incrementally, so a message can arrive in pieces of any size. Bytes
// collect in a 64-byte block, and each full block is folded into eight state words, so the way the
// input is split does not change the result. Taking the digest pads and folds the last block, then
// returns the object to its starting state, ready for the next message.
class Sha256 {
public:
    Sha256() { reset(); }

    void reset() {
        h_ = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
              0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
        used_ = 0;
        total_bytes_ = 0;
    }

    // Copies at most what fits in the current block per pass. With used_ at 60 and n = 10, the
    // first pass takes 4 bytes and compresses, and the second leaves 6 in the new block. When n is
    // 0 the data pointer is not read.
    void update(const void *data, size_t n) {
        const auto *p = static_cast<const uint8_t *>(data);
        total_bytes_ += n;
        while (n > 0) {
            const size_t take = n < 64 - used_ ? n : 64 - used_;
            for (size_t i = 0; i < take; ++i) block_[used_ + i] = p[i];
            used_ += take;
            p += take;
            n -= take;
            // Folding a full block at once keeps used_ within 0..63 between calls, so there is
            // always room for the first padding byte.
            if (used_ == 64) {
                compress();
                used_ = 0;
            }
        }
    }

    // Appends 32-bit words as little-endian bytes: the byte image of an
    // int32_t sample buffer on the little-endian targets the effect runs
    // on, produced the same way on any host.
    void update_le32(const int32_t *w, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const auto u = static_cast<uint32_t>(w[i]);
            const uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                                  static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
            update(b, 4);
        }
    }

    // Lower-case hex digest; the object is reset afterwards.
    std::string hex_digest() {
        // Must be read before padding, because the update calls below also add to total_bytes_.
        const uint64_t bits = total_bytes_ * 8u;
        const uint8_t pad0 = 0x80;
        // After a 3-byte message this makes used_ 4, and 52 zeros bring it to 56. If used_ is
        // already past 56, the zeros fill and compress this block, then run on to 56 in the next.
        update(&pad0, 1);
        const uint8_t zero = 0;
        while (used_ != 56) update(&zero, 1);
        uint8_t len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        // These 8 bytes fill the block exactly, which triggers the final compress; h_ is not
        // complete before this.
        update(len, 8);
        static const char *digits = "0123456789abcdef";
        std::string out;
        for (uint32_t v : h_)
            for (int s = 28; s >= 0; s -= 4) out.push_back(digits[(v >> s) & 0xfu]);
        reset();
        return out;
    }

private:
    // n must be 1 to 31: 0 would shift left by 32, which is undefined.
    static constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress() {
        static constexpr uint32_t k[64] = {
            0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u,
            0x923f82a4u, 0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u,
            0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u,
            0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
            0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u,
            0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u,
            0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
            0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
            0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au,
            0x5b9cca4fu, 0x682e6ff3u, 0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u,
            0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};
        uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = (uint32_t{block_[4 * t]} << 24) | (uint32_t{block_[4 * t + 1]} << 16) |
                   (uint32_t{block_[4 * t + 2]} << 8) | uint32_t{block_[4 * t + 3]};
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
        uint32_t e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        // The shifts below run from h down to a so that each variable takes its neighbour's old
        // value; t1 and t2 are computed first for the same reason.
        for (int t = 0; t < 64; ++t) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                k[t] + w[t];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d;
        h_[4] += e; h_[5] += f; h_[6] += g; h_[7] += h;
    }

    std::array<uint32_t, 8> h_{};
    std::array<uint8_t, 64> block_{};
    size_t used_ = 0;
    uint64_t total_bytes_ = 0;
};

inline std::string sha256_hex(const std::string &s) {
    Sha256 h;
    h.update(s.data(), s.size());
    return h.hex_digest();
}

}  // namespace ulo::test
