// The model file reader (see model/model_file.h).
#include "model/model_file.h"

#include <stdlib.h>
#include <string.h>

#include "core/cpu/cpu_device.h"
#include "core/error_stack.h"
#include "core/platform_files.h"
#include "model/network.h"
#include "model/weights.h"
#include "model/xxtea.h"
#include "tokenizer/tokenizer.h"

namespace {

constexpr error_descriptor_t MODEL_ERROR_VERSION = {
    MODEL_ERROR_CODE_VERSION,
    "%s file belongs to a different version of the library. File is `%s` while library is `%s`."};

// Location tags of the reader's phases.
constexpr const char *TAG_HEADER = "013c26f";
constexpr const char *TAG_DECIPHER = "28fcd9b";
constexpr const char *TAG_TOKENIZER = "96dfe58";
constexpr const char *TAG_NETWORK = "a202d3a";

// Pushes `descriptor` and the header tag; returns `status`.
kr_status_t header_failure(const error_descriptor_t *descriptor, kr_status_t status) {
    error_stack_push(descriptor);
    KR_TRACE(TAG_HEADER);
    return status;
}

// A reader over the deciphered payload: every field is checked against the
// payload length in 64 bits before it is copied.
struct payload_cursor_t {
    const uint8_t *data;
    int64_t length;
    int64_t position;

    int64_t left() const { return length - position; }

    bool read_i32(int32_t *value) {
        if (left() < 4) return false;
        const uint8_t *p = data + position;
        *value = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        position += 4;
        return true;
    }

    // A malloc'd NUL-terminated copy of the next `count` bytes; `*fits`
    // false when they are not all in the payload.
    char *copy_text(int32_t count, bool *fits) {
        *fits = count >= 0 && count <= left();
        if (!*fits) return nullptr;
        char *text = static_cast<char *>(malloc(static_cast<size_t>(count) + 1));
        if (text == nullptr) return nullptr;
        memcpy(text, data + position, static_cast<size_t>(count));
        text[count] = '\0';
        position += count;
        return text;
    }
};

// Parses the payload into `header`. Pushes the failure's message and the
// header tag.
kr_status_t parse_payload(const uint8_t *payload, int32_t payload_length, model_header_t *header) {
    payload_cursor_t cursor = {payload, payload_length, 0};
    bool fits = false;

    int32_t version_length = 0;
    if (!cursor.read_i32(&version_length)) return header_failure(&MODEL_ERROR_OUT_OF_RANGE, KR_STATUS_INVALID_ARGUMENT);
    header->version = cursor.copy_text(version_length, &fits);
    if (!fits) return header_failure(&MODEL_ERROR_OUT_OF_RANGE, KR_STATUS_INVALID_ARGUMENT);
    if (header->version == nullptr) return header_failure(&ERROR_OUT_OF_MEMORY, KR_STATUS_OUT_OF_MEMORY);
    if (strcmp(header->version, kr_orrin_version()) != 0) {
        error_stack_push(&MODEL_ERROR_VERSION, MODEL_FILE_KIND_TEXT, header->version, kr_orrin_version());
        KR_TRACE(TAG_HEADER);
        return KR_STATUS_INVALID_ARGUMENT;
    }

    int32_t name_length = 0;
    if (!cursor.read_i32(&name_length) || name_length < 1) {
        return header_failure(&MODEL_ERROR_OUT_OF_RANGE, KR_STATUS_INVALID_ARGUMENT);
    }
    header->name = cursor.copy_text(name_length, &fits);
    if (!fits) return header_failure(&MODEL_ERROR_OUT_OF_RANGE, KR_STATUS_INVALID_ARGUMENT);
    if (header->name == nullptr) return header_failure(&ERROR_OUT_OF_MEMORY, KR_STATUS_OUT_OF_MEMORY);

    // K entries of 5 bytes fill what is left after the three lengths and the
    // two texts, with up to four spare bytes.
    int32_t count = 0;
    if (!cursor.read_i32(&count)) return header_failure(&MODEL_ERROR_OUT_OF_RANGE, KR_STATUS_INVALID_ARGUMENT);
    const int64_t table_bytes = static_cast<int64_t>(payload_length) - version_length - name_length - 12;
    if (count < 1 || count != table_bytes / 5) {
        return header_failure(&MODEL_ERROR_OUT_OF_RANGE, KR_STATUS_INVALID_ARGUMENT);
    }
    header->spot_check.offsets = static_cast<int32_t *>(malloc(static_cast<size_t>(count) * sizeof(int32_t)));
    header->spot_check.expected = static_cast<uint8_t *>(malloc(static_cast<size_t>(count)));
    if (header->spot_check.offsets == nullptr || header->spot_check.expected == nullptr) {
        return header_failure(&ERROR_OUT_OF_MEMORY, KR_STATUS_OUT_OF_MEMORY);
    }
    header->spot_check.count = count;
    for (int32_t i = 0; i < count; i++) {
        int32_t offset = 0;
        cursor.read_i32(&offset);  // inside the payload: count matches its length
        if (offset < 0 || offset > MODEL_SPOT_CHECK_MAX_OFFSET) {
            return header_failure(&MODEL_ERROR_OUT_OF_RANGE, KR_STATUS_INVALID_ARGUMENT);
        }
        header->spot_check.offsets[i] = offset;
    }
    memcpy(header->spot_check.expected, payload + cursor.position, static_cast<size_t>(count));
    return KR_STATUS_SUCCESS;
}

// Compares the bytes at the table's offsets from the body start, then
// returns to the body start.
kr_status_t run_spot_check(FILE *file, const spot_check_table &table) {
    const int64_t body_start = platform_file_tell(file);
    if (body_start < 0) return header_failure(&MODEL_ERROR_SEEK_FILE, KR_STATUS_IO_ERROR);
    for (int32_t i = 0; i < table.count; i++) {
        if (!platform_file_seek(file, body_start + table.offsets[i], SEEK_SET)) {
            return header_failure(&MODEL_ERROR_SEEK_FILE, KR_STATUS_IO_ERROR);
        }
        uint8_t byte = 0;
        if (fread(&byte, 1, 1, file) != 1) return header_failure(&MODEL_ERROR_READ_FILE, KR_STATUS_IO_ERROR);
        if (byte != table.expected[i]) return header_failure(&MODEL_ERROR_OUT_OF_RANGE, KR_STATUS_INVALID_ARGUMENT);
    }
    if (!platform_file_seek(file, body_start, SEEK_SET)) return header_failure(&MODEL_ERROR_SEEK_FILE, KR_STATUS_IO_ERROR);
    return KR_STATUS_SUCCESS;
}

}  // namespace

void free_model_header(model_header_t *header) {
    free(header->version);
    free(header->name);
    free(header->spot_check.offsets);
    free(header->spot_check.expected);
    memset(header, 0, sizeof(*header));
}

kr_status_t read_model_header(FILE *file, model_header_t *header) {
    memset(header, 0, sizeof(*header));
    uint8_t size_bytes[4];
    if (fread(size_bytes, 1, 4, file) != 4) return header_failure(&MODEL_ERROR_READ_FILE, KR_STATUS_IO_ERROR);
    const int32_t block_length =
        static_cast<int32_t>(static_cast<uint32_t>(size_bytes[0]) | static_cast<uint32_t>(size_bytes[1]) << 8 |
                             static_cast<uint32_t>(size_bytes[2]) << 16 | static_cast<uint32_t>(size_bytes[3]) << 24);
    // The block is checked before anything is allocated for it: whole words,
    // at least the pad count and one payload word, at most
    // MODEL_HEADER_MAX_BYTES, and inside the file.
    const int64_t left = model_file_bytes_left(file);
    if (block_length < 8 || block_length % 4 != 0 || block_length > MODEL_HEADER_MAX_BYTES ||
        (left >= 0 && block_length > left)) {
        return header_failure(&MODEL_ERROR_OUT_OF_RANGE, KR_STATUS_INVALID_ARGUMENT);
    }
    uint8_t *block = static_cast<uint8_t *>(malloc(static_cast<size_t>(block_length)));
    if (block == nullptr) return header_failure(&ERROR_OUT_OF_MEMORY, KR_STATUS_OUT_OF_MEMORY);
    if (fread(block, 1, static_cast<size_t>(block_length), file) != static_cast<size_t>(block_length)) {
        free(block);
        return header_failure(&MODEL_ERROR_READ_FILE, KR_STATUS_IO_ERROR);
    }
    uint8_t *payload = nullptr;
    int32_t payload_length = 0;
    kr_status_t status = xxtea_decrypt(block, block_length, model_header_key, &payload, &payload_length);
    free(block);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_DECIPHER);
        KR_TRACE(TAG_HEADER);
        return status;
    }
    status = parse_payload(payload, payload_length, header);
    free(payload);
    if (status == KR_STATUS_SUCCESS) status = run_spot_check(file, header->spot_check);
    if (status != KR_STATUS_SUCCESS) free_model_header(header);
    return status;
}

kr_status_t read_model_parts(device_context_t *context, bool enable_context_caching, FILE *file,
                             model_parts_t *parts) {
    *parts = model_parts_t{};
    model_header_t header;
    kr_status_t status = read_model_header(file, &header);
    if (status != KR_STATUS_SUCCESS) return status;
    parts->model_name = header.name;
    header.name = nullptr;
    free_model_header(&header);

    status = read_tokenizer(file, &parts->tokenizer);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_TOKENIZER);
        free_model_parts(parts);
        return status;
    }
    // On the CPU the network's large weight buffers come from one load
    // arena, in the order they are read; the rest of the file bounds their
    // size.
    cpu_device_t *device =
        context->backend_kind == BACKEND_CPU ? static_cast<cpu_device_t *>(context->backend) : nullptr;
    const int64_t bytes_left = model_file_bytes_left(file);
    if (device != nullptr && bytes_left > 0) cpu_load_arena_begin(device, bytes_left);
    status = read_network(file, context, enable_context_caching, tokenizer_vocab_size(parts->tokenizer),
                          &parts->network);
    cpu_load_arena_end(device);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE(TAG_NETWORK);
        free_model_parts(parts);
        return status;
    }
    return KR_STATUS_SUCCESS;
}

void free_model_parts(model_parts_t *parts) {
    destroy_tokenizer(parts->tokenizer);
    destroy_network(parts->network);
    free(parts->model_name);
    *parts = model_parts_t{};
}
