// The byte-level kind's ties to ICU: the Unicode data blob of its section and
// the compiled pre-split pattern.
//
// ICU's udata_setCommonData gets no length: it trusts the package header and
// table of contents for every later data lookup in the process, keeps the
// pointer for good and has room for only a few packages. So a blob is checked
// completely first, installed at most once per process from a copy that is
// never freed, and later loads only compare against that copy.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/regex.h>
#include <unicode/udata.h>
#include <unicode/unistr.h>

#include "core/error_stack.h"
#include "core/platform.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

// Layout of a common-data package ("CmnD", format 1): a header of headerSize
// bytes (uint16 headerSize, magic 0xDA 0x27, then UDataInfo), then the table
// of contents: uint32 count and count pairs of uint32 (name offset, data
// offset), both relative to the start of the table.
constexpr size_t DATA_INFO_OFFSET = 4;
constexpr size_t DATA_INFO_MIN_SIZE = 20;
constexpr size_t ITEM_HEADER_MIN_SIZE = DATA_INFO_OFFSET + DATA_INFO_MIN_SIZE;

uint32_t read_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t read_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// A data header of any ICU data item at `offset`: magic, little-endian, ASCII,
// two-byte UChar and a header that fits in the blob.
bool header_sound(const uint8_t *bytes, uint64_t size, uint64_t offset, uint64_t *header_size) {
    if (offset + ITEM_HEADER_MIN_SIZE > size) return false;
    const uint8_t *h = bytes + offset;
    uint64_t length = read_u16(h);
    if (h[2] != 0xDA || h[3] != 0x27) return false;
    if (length < ITEM_HEADER_MIN_SIZE || offset + length > size) return false;
    uint64_t info_size = read_u16(h + DATA_INFO_OFFSET);
    if (info_size < DATA_INFO_MIN_SIZE || DATA_INFO_OFFSET + info_size > length) return false;
    const uint8_t *info = h + DATA_INFO_OFFSET;
    if (info[4] != 0 /* isBigEndian */ || info[5] != 0 /* ASCII family */ || info[6] != 2)
        return false;
    *header_size = length;
    return true;
}

pthread_mutex_t install_lock = PTHREAD_MUTEX_INITIALIZER;
void *installed_copy = nullptr;  // lives until the process ends
size_t installed_size = 0;

}  // namespace

bool icu_data_validate(const void *blob, size_t size) {
    const uint8_t *bytes = (const uint8_t *)blob;
    uint64_t header_size = 0;
    if (!blob || !header_sound(bytes, size, 0, &header_size)) return false;
    const uint8_t *info = bytes + DATA_INFO_OFFSET;
    if (memcmp(info + 8, "CmnD", 4) != 0 || info[12] != 1) return false;
    uint64_t toc = header_size;
    if (toc + 4 > size) return false;
    uint64_t count = read_u32(bytes + toc);
    if (toc + 4 + count * 8 > size) return false;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t name = toc + read_u32(bytes + toc + 4 + 8 * i);
        uint64_t data = toc + read_u32(bytes + toc + 8 + 8 * i);
        if (name >= size || !memchr(bytes + name, '\0', size - name)) return false;
        uint64_t item_header = 0;
        if (!header_sound(bytes, size, data, &item_header)) return false;
    }
    return true;
}

kr_status_t icu_data_install(const void *blob, size_t size, const void **installed) {
    *installed = nullptr;
    if (!icu_data_validate(blob, size)) {
        error_stack_push(&TOKENIZER_ERROR_ICU_DATA);
        return KR_STATUS_RUNTIME_ERROR;
    }
    pthread_mutex_lock(&install_lock);
    kr_status_t status = KR_STATUS_SUCCESS;
    if (installed_copy) {
        if (installed_size != size || memcmp(installed_copy, blob, size) != 0)
            log_printf("Warning: the model's Unicode data differs from the data already in use; "
                       "keeping the data in use.\n");
        *installed = installed_copy;
    } else {
        // ICU reads the package in place: 16-byte alignment as its own data has.
        void *copy = platform_aligned_alloc(16, size);
        if (!copy) {
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            status = KR_STATUS_OUT_OF_MEMORY;
        } else {
            memcpy(copy, blob, size);
            UErrorCode icu_status = U_ZERO_ERROR;
            udata_setCommonData(copy, &icu_status);
            if (U_FAILURE(icu_status)) {
                // Refused: ICU kept no pointer to it.
                platform_aligned_free(copy);
                error_stack_push(&TOKENIZER_ERROR_ICU_DATA);
                status = KR_STATUS_RUNTIME_ERROR;
            } else {
                // A warning (no free package slot) leaves the copy unused but
                // harmless; either way it is kept so it is never offered again.
                installed_copy = copy;
                installed_size = size;
                *installed = copy;
            }
        }
    }
    pthread_mutex_unlock(&install_lock);
    return status;
}

kr_status_t regex_pattern_compile(const char *pattern, size_t length, void **compiled) {
    *compiled = nullptr;
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern, (int32_t)length));
    if (source.isBogus()) {
        error_stack_push(&ERROR_OUT_OF_MEMORY);
        return KR_STATUS_OUT_OF_MEMORY;
    }
    UParseError parse_error;
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexPattern *result = icu::RegexPattern::compile(source, 0, parse_error, status);
    if (U_FAILURE(status) || !result) {
        delete result;
        if (status == U_MEMORY_ALLOCATION_ERROR) {
            error_stack_push(&ERROR_OUT_OF_MEMORY);
            return KR_STATUS_OUT_OF_MEMORY;
        }
        error_stack_push(&TOKENIZER_ERROR_PATTERN);
        return KR_STATUS_RUNTIME_ERROR;
    }
    *compiled = result;
    return KR_STATUS_SUCCESS;
}

void regex_pattern_free(void *compiled) { delete (icu::RegexPattern *)compiled; }
