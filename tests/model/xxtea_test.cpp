// XXTEA: a published known-answer vector on the raw word decipher (so a
// fault shared by the writer and the reader cannot pass), the round trip
// over every block length the header uses, and the framing checks of
// xxtea_decrypt.
#include "model/xxtea.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/model/io_test_support.h"

namespace {

uint32_t le_word(const char *bytes) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
}

// Key "0123456789ABCDEF" as little-endian words, and the 11-word
// ciphertext of the 44 bytes "All work and no play makes Jack a dull boy.\0".
const char KNOWN_KEY[] = "0123456789ABCDEF";
const uint32_t KNOWN_CIPHERTEXT[11] = {0x9d204ce7, 0xc03677f6, 0x320f0555, 0x499c703c, 0x8b8af399, 0x061b6314,
                                       0x7d410085, 0xe65b712c, 0xb7d23609, 0x0270cd59, 0xa23dc8d1};
const char KNOWN_PLAINTEXT[44] = "All work and no play makes Jack a dull boy.";

void known_key(uint32_t key[4]) {
    for (int i = 0; i < 4; i++) key[i] = le_word(KNOWN_KEY + 4 * i);
}

TEST(Xxtea, DeciphersThePublishedVector) {
    uint32_t key[4];
    known_key(key);
    uint32_t words[11];
    memcpy(words, KNOWN_CIPHERTEXT, sizeof(words));
    xxtea_decipher_words(words, 11, key);
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(words[i], le_word(KNOWN_PLAINTEXT + 4 * i)) << "word " << i;
    }
}

TEST(Xxtea, EnciphersThePublishedVector) {
    uint32_t key[4];
    known_key(key);
    uint32_t words[11];
    for (int i = 0; i < 11; i++) words[i] = le_word(KNOWN_PLAINTEXT + 4 * i);
    xxtea_encipher_words(words, 11, key);
    for (int i = 0; i < 11; i++) EXPECT_EQ(words[i], KNOWN_CIPHERTEXT[i]) << "word " << i;
}

// Block lengths of 2 to 40 words: the round count 6 + 52 / w changes with w.
TEST(Xxtea, RoundTripsEveryShortLength) {
    io_test::lcg random(7);
    for (int32_t w = 2; w <= 40; w++) {
        std::vector<uint32_t> plain(w), words(w);
        for (uint32_t &word : plain) word = random.next() ^ (random.next() << 16);
        words = plain;
        xxtea_encipher_words(words.data(), w, model_header_key);
        EXPECT_NE(words, plain) << "w " << w;
        xxtea_decipher_words(words.data(), w, model_header_key);
        EXPECT_EQ(words, plain) << "w " << w;
    }
}

// Frames a payload the way the writer does, with a chosen pad count word.
std::vector<uint8_t> framed_block(const std::vector<uint8_t> &payload, uint32_t pad_word) {
    return encipher_header_payload(payload, pad_word);
}

TEST(Xxtea, DecryptStripsThePadCountAndThePad) {
    for (size_t length = 1; length <= 13; length++) {
        std::vector<uint8_t> payload(length);
        for (size_t i = 0; i < length; i++) payload[i] = static_cast<uint8_t>(0x41 + i);
        const std::vector<uint8_t> block = encipher_header_payload(payload);
        uint8_t *out = nullptr;
        int32_t out_length = -1;
        ASSERT_EQ(xxtea_decrypt(block.data(), static_cast<int32_t>(block.size()), model_header_key, &out, &out_length),
                  KR_STATUS_SUCCESS)
            << "length " << length;
        ASSERT_EQ(static_cast<size_t>(out_length), length);
        EXPECT_EQ(memcmp(out, payload.data(), length), 0);
        free(out);
    }
}

TEST(Xxtea, DecryptRefusesBadFraming) {
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
    struct refused_case {
        const char *what;
        std::vector<uint8_t> block;
    };
    const refused_case cases[] = {
        {"pad count 4", framed_block(payload, 4)},
        {"pad count read as unsigned (-1)", framed_block(payload, 0xFFFFFFFFu)},
        {"one word", {1, 2, 3, 4}},
        {"not whole words", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const refused_case &c : cases) {
        uint8_t *out = reinterpret_cast<uint8_t *>(1);
        int32_t out_length = -1;
        EXPECT_EQ(
            xxtea_decrypt(c.block.data(), static_cast<int32_t>(c.block.size()), model_header_key, &out, &out_length),
            KR_STATUS_INVALID_ARGUMENT)
            << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(out_length, 0) << c.what;
    }
}

}  // namespace
