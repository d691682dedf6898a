// The model file reader (".ornm").
//
// Layout, little-endian:
//   int32 H, then H bytes enciphered with XXTEA under the header key
//     (model/xxtea.h). Deciphered: int32 pad count P (0..3), then the
//     payload (bytes 4 .. H - P):
//       int32 n, n bytes   the library version the file was written for
//       int32 m, m bytes   the model name
//       int32 K            spot-check entries; (payload - n - m - 12) / 5
//       K int32 offsets    each in [0, 0x40000000], from the body start
//       K bytes            the expected byte at each offset
//     (up to four spare bytes may follow the table)
//   body: the tokenizer section, then the network section.
//
// Every length in the header is checked before it sizes an allocation or a
// copy: H lies in [8, MODEL_HEADER_MAX_BYTES], is a multiple of 4 and fits in
// the bytes left in the file; n, m and K are checked in 64 bits against the
// payload length.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/device_context.h"
#include "core/status.h"

struct tokenizer_t;
struct network_t;

// Largest enciphered header block accepted (a version, a name and a small
// table need far less).
#define MODEL_HEADER_MAX_BYTES (1 << 20)
// Largest spot-check offset.
#define MODEL_SPOT_CHECK_MAX_OFFSET 0x40000000

// The text the reader puts before a version mismatch message.
#define MODEL_FILE_KIND_TEXT "Orrin model `.ornm`"

// The spot-check table: `count` offsets from the body start, each with the
// byte expected there.
struct spot_check_table {
    int32_t count;
    int32_t *offsets;   // [count], malloc'd
    uint8_t *expected;  // [count], malloc'd
};

// The deciphered header.
struct model_header_t {
    char *version;  // NUL-terminated, malloc'd
    char *name;     // NUL-terminated, malloc'd
    spot_check_table spot_check;
};

// Reads the header block from the file's position, deciphers and checks it
// and runs the spot check; on success the file is positioned at the body
// start and `*header` holds the header (free with free_model_header). The
// version is compared with the library's; a mismatch gives 106 and status 3.
// Failures push their messages and 310 "013c26f"; nothing is handed out.
kr_status_t read_model_header(FILE *file, model_header_t *header);

// Frees the header's arrays and texts and zeroes it.
void free_model_header(model_header_t *header);

// The three results of reading a model file, each owned by the record until
// handed on.
struct model_parts_t {
    char *model_name;        // from the file header
    tokenizer_t *tokenizer;  // the tokenizer section
    network_t *network;      // the network section, its weights on `context`
};

// Reads a whole model file from its start: the header, the tokenizer section
// and the network section. On success `*parts` holds all three. On failure
// everything built is freed and `*parts` is zeroed. The file stays open and
// the device context is not stored.
kr_status_t read_model_parts(device_context_t *context, bool enable_context_caching, FILE *file,
                             model_parts_t *parts);

// Releases whatever the record holds and zeroes it.
void free_model_parts(model_parts_t *parts);
