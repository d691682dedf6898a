// XXTEA (the corrected block TEA) over the header block of a model file.
//
// The header key is part of the model-file format, not a secret: it is a
// build setting (the CMake cache variable KR_MODEL_HEADER_KEY) whose default
// is the project's own value, and every default build reads the files every
// other default build writes. Encipherment gives no integrity or
// confidentiality, so every field after decipherment is still checked as
// untrusted input. The key is never logged.
#pragma once

#include <stdint.h>

#include "core/status.h"

// The header key as four little-endian words k0..k3 (from the generated
// model/header_key.h).
extern const uint32_t model_header_key[4];

// Deciphers w >= 2 words in place (the XXTEA decipher direction, all
// arithmetic in uint32_t). w < 2 leaves the words as they are.
void xxtea_decipher_words(uint32_t *words, int32_t w, const uint32_t key[4]);

// Enciphers w >= 2 words in place (the inverse of xxtea_decipher_words).
void xxtea_encipher_words(uint32_t *words, int32_t w, const uint32_t key[4]);

// Deciphers a copy of `length` bytes (a multiple of 4, at least 8) and
// strips the header's framing: the first word is the pad count P (read as
// unsigned, at most 3) and the payload is bytes [4, length - P), at least 1
// byte. On success `*payload` is a malloc'd copy the caller frees. Status 3
// for a bad length, pad count or empty payload; 1 when the copy cannot be
// allocated. Pushes nothing.
kr_status_t xxtea_decrypt(const uint8_t *bytes, int32_t length, const uint32_t key[4], uint8_t **payload,
                          int32_t *payload_length);
