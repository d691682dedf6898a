// Scored tokenizer encoding (kind 0): scored byte-pair merging with byte-token
// fallback, or unigram segmentation, inside one frame of optional begin- and
// end-of-sequence ids.
#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/error_stack.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

// Symbols live in one growable array and are linked by index; merged symbols
// are appended, and the replaced ones stay in place marked dead so that
// queued candidates that name them stay valid.
struct symbol_t {
    int32_t id;  // -1: a byte or space whose token is missing
    int32_t next;
    int32_t prev;
    uint8_t dead;
};

struct symbol_list_t {
    symbol_t *items = nullptr;
    int64_t used = 0, capacity = 0;
    int32_t count = 0;  // live symbols in the list
    int32_t first = -1, last = -1;
};

struct merge_candidate_t {
    int32_t left;
    int32_t right;
    int32_t merged_id;
    float score;
};

// Binary max-heap on score. Equal scores pop in the order the heap's shape
// gives, which stored models' ids depend on; the sift rules are exact.
struct merge_heap {
    merge_candidate_t *items = nullptr;
    int32_t count = 0;
    int64_t capacity = 0;
};

kr_status_t report_out_of_memory(void) {
    error_stack_push(&ERROR_OUT_OF_MEMORY);
    return KR_STATUS_OUT_OF_MEMORY;
}

// Failure of the encoder at a traced place: 200, then 310 with the tag, then 311.
kr_status_t encoder_failed(const char *tag) {
    report_out_of_memory();
    if (tag) KR_TRACE(tag);
    error_stack_push(&TOKENIZER_ERROR_SCORED_ENCODE);
    return KR_STATUS_OUT_OF_MEMORY;
}

// Appends a symbol (index returned through `index`); false when memory runs out.
bool symbol_new(symbol_list_t *list, int32_t id, int32_t *index) {
    if (list->used >= INT32_MAX) return false;
    if (!tokenizer_grow((void **)&list->items, &list->capacity, list->used + 1, sizeof(symbol_t)))
        return false;
    *index = (int32_t)list->used++;
    list->items[*index] = {id, -1, -1, 0};
    return true;
}

bool symbol_append(symbol_list_t *list, int32_t id) {
    int32_t index;
    if (!symbol_new(list, id, &index)) return false;
    list->items[index].prev = list->last;
    if (list->last >= 0) list->items[list->last].next = index;
    else list->first = index;
    list->last = index;
    list->count++;
    return true;
}

kr_status_t merge_heap_push(merge_heap *heap, const merge_candidate_t &candidate) {
    if (heap->count == heap->capacity) {
        if (!tokenizer_grow((void **)&heap->items, &heap->capacity, heap->capacity * 2 + 1,
                            sizeof(merge_candidate_t))) {
            report_out_of_memory();
            return KR_STATUS_OUT_OF_MEMORY;
        }
    }
    int32_t i = heap->count++;
    heap->items[i] = candidate;
    while (i > 0) {
        int32_t parent = (i - 1) / 2;
        if (!(heap->items[i].score > heap->items[parent].score)) break;
        merge_candidate_t swap = heap->items[i];
        heap->items[i] = heap->items[parent];
        heap->items[parent] = swap;
        i = parent;
    }
    return KR_STATUS_SUCCESS;
}

bool merge_heap_pop(merge_heap *heap, merge_candidate_t *best) {
    if (heap->count == 0) return false;
    *best = heap->items[0];
    heap->count--;
    if (heap->count > 0) {
        heap->items[0] = heap->items[heap->count];
        int32_t i = 0;
        for (;;) {
            int32_t picked = i, left = 2 * i + 1, right = 2 * i + 2;
            if (left < heap->count && heap->items[left].score > heap->items[picked].score)
                picked = left;
            if (right < heap->count && heap->items[right].score > heap->items[picked].score)
                picked = right;
            if (picked == i) break;
            merge_candidate_t swap = heap->items[i];
            heap->items[i] = heap->items[picked];
            heap->items[picked] = swap;
            i = picked;
        }
    }
    return true;
}

// Queues the pair (left, right) when their texts together are a token.
// Symbols without a token (-1) never merge.
kr_status_t queue_candidate(const scored_vocab_t *vocab, merge_heap *heap,
                            const symbol_list_t *list, int32_t left, int32_t right) {
    int32_t left_id = list->items[left].id, right_id = list->items[right].id;
    if (left_id < 0 || right_id < 0) return KR_STATUS_SUCCESS;
    const char *a = vocab->texts[left_id], *b = vocab->texts[right_id];
    int32_t merged = lookup_vocab_concat(vocab->entries_by_text, vocab->vocab_size, a, strlen(a),
                                         b, strlen(b));
    if (merged == -1) return KR_STATUS_SUCCESS;
    return merge_heap_push(heap, {left, right, merged, vocab->scores[merged]});
}

// Initial symbols of the scored BPE: optional leading space, specials,
// characters and byte tokens.
kr_status_t bpe_initial_symbols(const scored_vocab_t *vocab, const char *text,
                                symbol_list_t *list) {
    size_t length = strlen(text);
    if (length > 0 && vocab->add_leading_space) {
        if (!symbol_append(list, lookup_vocab_text_n(vocab->entries_by_text, vocab->vocab_size, " ", 1)))
            return encoder_failed("7db9054");
    }
    int32_t byte_tokens[256];
    for (int b = 0; b < 256; b++) byte_tokens[b] = -2;  // not looked up yet
    size_t p = 0;
    while (p < length) {
        const char *rest = text + p;
        if (vocab->special_count > 0) {
            // The one special with the greatest text <= the rest is tried.
            int32_t lo = 0, hi = vocab->special_count - 1, found = -1;
            while (lo <= hi) {
                int32_t mid = lo + (hi - lo) / 2;
                if (strcmp(vocab->specials_by_text[mid].text, rest) <= 0) {
                    found = mid;
                    lo = mid + 1;
                } else {
                    hi = mid - 1;
                }
            }
            if (found >= 0) {
                const vocab_entry_t *special = &vocab->specials_by_text[found];
                size_t special_length = strlen(special->text);
                if (special->id != -1 && special_length > 0 &&
                    strncmp(special->text, rest, special_length) == 0) {
                    if (!symbol_append(list, special->id)) return encoder_failed("7db9054");
                    p += special_length;
                    continue;
                }
            }
        }
        size_t character = 1;
        while (p + character < length && ((uint8_t)text[p + character] & 0xC0) == 0x80) character++;
        int32_t id = lookup_vocab_text_n(vocab->entries_by_text, vocab->vocab_size, rest, character);
        if (id != -1) {
            if (!symbol_append(list, id)) return encoder_failed("7db9054");
        } else {
            for (size_t k = 0; k < character; k++) {
                uint8_t byte = (uint8_t)rest[k];
                if (byte_tokens[byte] == -2) {
                    char name[7];
                    snprintf(name, sizeof name, "<0x%02X>", byte);
                    byte_tokens[byte] =
                        lookup_vocab_text_n(vocab->entries_by_text, vocab->vocab_size, name, 6);
                }
                if (!symbol_append(list, byte_tokens[byte])) return encoder_failed("7db9054");
            }
        }
        p += character;
    }
    return KR_STATUS_SUCCESS;
}

// Greedy merging: the best-scoring candidate first, until none is left or the
// best one scores -inf or NaN.
kr_status_t bpe_merge(const scored_vocab_t *vocab, symbol_list_t *list) {
    merge_heap heap;
    kr_status_t status = KR_STATUS_SUCCESS;
    int64_t initial = (int64_t)list->count * 2;
    if (initial > 0 && !tokenizer_grow((void **)&heap.items, &heap.capacity, initial,
                                       sizeof(merge_candidate_t)))
        return encoder_failed("d10a0f1");
    if (list->count >= 2) {
        for (int32_t left = list->first; list->items[left].next >= 0; left = list->items[left].next) {
            status = queue_candidate(vocab, &heap, list, left, list->items[left].next);
            if (status != KR_STATUS_SUCCESS) break;
        }
    }
    merge_candidate_t best;
    while (status == KR_STATUS_SUCCESS && merge_heap_pop(&heap, &best)) {
        if (!(best.score >= -FLT_MAX)) break;
        if (list->items[best.left].dead || list->items[best.right].dead) continue;
        int32_t merged;
        if (!symbol_new(list, best.merged_id, &merged)) {
            free(heap.items);
            return encoder_failed("01736df");
        }
        symbol_t *items = list->items;
        symbol_t *left = &items[best.left], *right = &items[best.right];
        items[merged].prev = left->prev;
        items[merged].next = right->next;
        if (left->prev >= 0) items[left->prev].next = merged;
        if (right->next >= 0) items[right->next].prev = merged;
        if (list->first == best.left) list->first = merged;
        if (list->last == best.right) list->last = merged;
        list->count--;
        left->dead = right->dead = 1;
        left->next = left->prev = right->next = right->prev = -1;
        if (items[merged].prev >= 0)
            status = queue_candidate(vocab, &heap, list, items[merged].prev, merged);
        if (status == KR_STATUS_SUCCESS && items[merged].next >= 0)
            status = queue_candidate(vocab, &heap, list, merged, items[merged].next);
    }
    free(heap.items);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("9b61a57");
        error_stack_push(&TOKENIZER_ERROR_SCORED_ENCODE);
    }
    return status;
}

kr_status_t unigram_symbols(const scored_vocab_t *vocab, const char *text, symbol_list_t *list) {
    int32_t piece_count = 0;
    char *pieces = nullptr;
    kr_status_t status = unigram_segment(vocab, text, &piece_count, &pieces);
    if (status != KR_STATUS_SUCCESS) {
        KR_TRACE("02dcf80");
        error_stack_push(&TOKENIZER_ERROR_SCORED_ENCODE);
        return status;
    }
    const char *piece = pieces;
    for (int32_t i = 0; i < piece_count; i++) {
        size_t length = strlen(piece);
        int32_t id = lookup_vocab_text_n(vocab->entries_by_text, vocab->vocab_size, piece, length);
        // A piece outside the vocabulary becomes id 0.
        if (!symbol_append(list, id == -1 ? 0 : id)) {
            free(pieces);
            return encoder_failed("7db9054");
        }
        piece += length + 1;
    }
    free(pieces);
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t scored_encode(const scored_vocab_t *vocab, const char *text, bool add_bos,
                          bool add_eos, int32_t *count, int32_t **ids) {
    symbol_list_t list;
    kr_status_t status = KR_STATUS_SUCCESS;
    if (add_bos && !symbol_append(&list, vocab->bos_id)) status = encoder_failed(nullptr);
    if (status == KR_STATUS_SUCCESS) {
        if (vocab->algorithm == 2) {
            status = bpe_initial_symbols(vocab, text, &list);
            if (status == KR_STATUS_SUCCESS) status = bpe_merge(vocab, &list);
        } else {
            status = unigram_symbols(vocab, text, &list);
        }
    }
    if (status == KR_STATUS_SUCCESS && add_eos && !symbol_append(&list, vocab->eos_id))
        status = encoder_failed(nullptr);
    if (status != KR_STATUS_SUCCESS || list.count == 0) {
        free(list.items);
        return status;
    }
    int32_t *result = (int32_t *)tokenizer_malloc((size_t)list.count * sizeof(int32_t));
    if (!result) {
        free(list.items);
        return report_out_of_memory();
    }
    int32_t n = 0;
    for (int32_t i = list.first; i >= 0; i = list.items[i].next) {
        // A missing byte or space token never reaches the caller as -1: it
        // becomes the unknown id 0, as a missing unigram piece does.
        result[n++] = list.items[i].id < 0 ? 0 : list.items[i].id;
    }
    free(list.items);
    *count = n;
    *ids = result;
    return KR_STATUS_SUCCESS;
}
