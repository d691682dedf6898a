// Key-value cache: initial capacity, doubling growth that keeps every
// head's slots, the ring position of a window, the cache block of context
// files (sizes, round trip, refusals before reading), and failures: a
// buffer that cannot be allocated during growth or a size past INT32_MAX
// leaves the cache exactly as it was.
#include "model/kv_cache.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/backend.h"
#include "core/error_stack.h"
#include "core/ops/kv.h"
#include "tests/model/io_test_support.h"

namespace {

using io_test::byte_file;
using io_test::context_holder;
using io_test::fake_context;

// Maps 0 to 5 onto the six cache buffers: key codes, key intercepts, key slopes, value codes,
// value intercepts and value slopes. slot_bytes relies on this order, treating 0 and 3 as the code
// arrays. The index is not range-checked.
buffer_t *cache_field(kv_cache_t *cache, int index) {
    buffer_t *fields[6] = {cache->key_codes,   cache->key_intercepts,   cache->key_slopes,
                           cache->value_codes, cache->value_intercepts, cache->value_slopes};
    return fields[index];
}

// A code array stores head_dim elements of the cache's element kind per slot. Each intercept or
// slope array stores one 4-byte value per slot.
int64_t slot_bytes(const kv_cache_t *cache, int index) {
    return (index == 0 || index == 3) ? static_cast<int64_t>(cache->head_dim) * kv_element_size(cache->element_kind)
                                      : 4;
}

// The byte pattern of (array, head, slot): distinct for every slot.
uint8_t pattern(int index, int32_t head, int64_t slot, int64_t byte) {
    // The cast keeps only the low 8 bits. For example, array 1, head 0, slot 2, byte 3 gives 37 +
    // 14 + 39 = 90.
    return static_cast<uint8_t>(index * 37 + head * 101 + slot * 7 + byte * 13);
}

// Fills slots [0, count) of every head of every array with the pattern.
void fill_slots(kv_cache_t *cache, int64_t count) {
    // The buffers are laid out head-major: each head owns a block of `capacity` slots. Head h
    // therefore starts at byte h * capacity * bytes; for a 4-byte array of capacity 8192, head 1
    // starts at 32768. `count` must not exceed capacity, or one head's run would overwrite the
    // next head's block.
    device_context_t *context = cache->context;
    for (int i = 0; i < 6; i++) {
        const int64_t bytes = slot_bytes(cache, i);
        std::vector<uint8_t> run(static_cast<size_t>(count * bytes));
        for (int32_t h = 0; h < cache->num_kv_heads; h++) {
            for (int64_t s = 0; s < count; s++) {
                for (int64_t b = 0; b < bytes; b++) run[s * bytes + b] = pattern(i, h, s, b);
            }
            // Offsets and lengths are narrowed to int32 because the backend's write call takes
            // int32 values.
            memory_ops.buffer_write[context->backend_kind](context->backend, cache_field(cache, i), run.data(),
                                                           static_cast<int32_t>(h * cache->capacity * bytes),
                                                           static_cast<int32_t>(run.size()));
        }
    }
}

// Whether slots [0, count) of every head hold the pattern.
::testing::AssertionResult slots_hold_pattern(kv_cache_t *cache, int64_t count) {
    // Reads each head's run back using the current capacity. After a growth this checks that the
    // old slots were moved into the new, wider per-head blocks, not just left at their old byte
    // offsets.
    device_context_t *context = cache->context;
    for (int i = 0; i < 6; i++) {
        const int64_t bytes = slot_bytes(cache, i);
        std::vector<uint8_t> run(static_cast<size_t>(count * bytes));
        for (int32_t h = 0; h < cache->num_kv_heads; h++) {
            memory_ops.buffer_read[context->backend_kind](context->backend, cache_field(cache, i), run.data(),
                                                          static_cast<int32_t>(h * cache->capacity * bytes),
                                                          static_cast<int32_t>(run.size()));
            for (int64_t s = 0; s < count; s++) {
                for (int64_t b = 0; b < bytes; b++) {
                    if (run[s * bytes + b] != pattern(i, h, s, b)) {
                        // Reports the first mismatching position and stops.
                        return ::testing::AssertionFailure()
                               << "array " << i << " head " << h << " slot " << s << " byte " << b;
                    }
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// With max_positions 4096 the cache starts at full size. A request for 5000 positions succeeds
// without reallocating, which the unchanged key_codes pointer shows.
TEST(KvCache, ShortContextStartsAtItsLengthAndNeverGrows) {
    context_holder holder("cpu:1");
    kv_cache_t *cache = nullptr;
    ASSERT_EQ(create_kv_cache(holder.context, 4096, 2, 8, KV_CODES_U8, &cache), KR_STATUS_SUCCESS);
    EXPECT_EQ(cache->capacity, 4096);
    buffer_t *keys = cache->key_codes;
    EXPECT_EQ(grow_kv_cache(cache, 5000), KR_STATUS_SUCCESS);
    EXPECT_EQ(cache->capacity, 4096);
    EXPECT_EQ(cache->key_codes, keys);
    destroy_kv_cache(cache);
}

// Both element kinds are run because the code arrays' slot size depends on the kind. For max 32768
// the capacity goes 8192, 16384 (needed 8193), 32768 (needed 20000), then stays at 32768 for
// 40000.
TEST(KvCache, GrowthDoublesAndKeepsEveryHeadsSlots) {
    for (int32_t kind : {KV_CODES_U8, KV_CODES_U16}) {
        context_holder holder("cpu:1");
        kv_cache_t *cache = nullptr;
        ASSERT_EQ(create_kv_cache(holder.context, 32768, 3, 4, kind, &cache), KR_STATUS_SUCCESS);
        ASSERT_EQ(cache->capacity, 8192);
        fill_slots(cache, 8192);
        ASSERT_EQ(grow_kv_cache(cache, 8193), KR_STATUS_SUCCESS);
        EXPECT_EQ(cache->capacity, 16384);
        EXPECT_TRUE(slots_hold_pattern(cache, 8192));
        EXPECT_EQ(grow_kv_cache(cache, 20000), KR_STATUS_SUCCESS);
        EXPECT_EQ(cache->capacity, 32768);
        EXPECT_TRUE(slots_hold_pattern(cache, 8192));
        // At max_positions the cache no longer grows.
        EXPECT_EQ(grow_kv_cache(cache, 40000), KR_STATUS_SUCCESS);
        EXPECT_EQ(cache->capacity, 32768);
        destroy_kv_cache(cache);
    }
}

// Doubling 8192 would give 16384, but growth is clamped to max_positions 10000 and still keeps the
// filled slots.
TEST(KvCache, GrowthStopsAtMaxPositions) {
    context_holder holder("cpu:1");
    kv_cache_t *cache = nullptr;
    ASSERT_EQ(create_kv_cache(holder.context, 10000, 1, 2, KV_CODES_U8, &cache), KR_STATUS_SUCCESS);
    fill_slots(cache, 8192);
    ASSERT_EQ(grow_kv_cache(cache, 9000), KR_STATUS_SUCCESS);
    EXPECT_EQ(cache->capacity, 10000);
    EXPECT_TRUE(slots_hold_pattern(cache, 8192));
    destroy_kv_cache(cache);
}

// A window of 4096 is a ring: the append op writes position 5000 to slot 904.
TEST(KvCache, WindowRingPutsPosition5000InSlot904) {
    context_holder holder("cpu:1");
    kv_cache_t *cache = nullptr;
    const int32_t heads = 2, dim = 4;
    ASSERT_EQ(create_kv_cache(holder.context, 4096, heads, dim, KV_CODES_U8, &cache), KR_STATUS_SUCCESS);
    // A window-sized cache stays at capacity 4096 however many positions are requested.
    EXPECT_EQ(grow_kv_cache(cache, 1 << 20), KR_STATUS_SUCCESS);
    EXPECT_EQ(cache->capacity, 4096);
    device_context_t *context = holder.context;
    // Head 0 holds 0..3 and head 1 holds 10..40, so each head's minimum is its first value and its
    // maximum its last.
    const std::vector<float> row = {0.0f, 1.0f, 2.0f, 3.0f, 10.0f, 20.0f, 30.0f, 40.0f};  // [1][heads][dim]
    buffer_t *input = alloc_buffer(context->backend_kind, context->backend, static_cast<int32_t>(row.size() * 4));
    memory_ops.buffer_write[context->backend_kind](context->backend, input, row.data(), 0,
                                                   static_cast<int32_t>(row.size() * 4));
    // The fields are codes, slopes, intercepts, input, heads, one row, dim, position 5000 and the
    // ring size. 5000 - 4096 = 904 gives the expected slot.
    kv_append_args_t append = {cache->key_codes, cache->key_slopes, cache->key_intercepts, input, heads, 1, dim, 5000,
                               cache->capacity};
    ASSERT_EQ(run_op(context, OP_KV_APPEND_U8, &append), KR_STATUS_SUCCESS);
    for (int32_t h = 0; h < heads; h++) {
        float intercept = 0;
        uint8_t codes[dim];
        memory_ops.buffer_read[context->backend_kind](context->backend, cache->key_intercepts, &intercept,
                                                      (h * 4096 + 904) * 4, 4);
        memory_ops.buffer_read[context->backend_kind](context->backend, cache->key_codes, codes, (h * 4096 + 904) * dim,
                                                      dim);
        // The test expects the head's minimum as intercept, and codes 0 and 255 at the minimum and
        // maximum values.
        EXPECT_EQ(intercept, row[h * dim]) << "head " << h;
        EXPECT_EQ(codes[0], 0) << "head " << h;
        EXPECT_EQ(codes[dim - 1], 255) << "head " << h;
    }
    free_buffer(context->backend_kind, context->backend, input);
    destroy_kv_cache(cache);
}

// The file starts empty, so its position after saving equals the number of bytes written. The
// EXPECT records a failure without aborting the caller.
long saved_bytes(kv_cache_t *cache, int32_t count) {
    byte_file file({});
    EXPECT_EQ(save_kv_cache(cache, file.file, count), KR_STATUS_SUCCESS);
    return file.position();
}

TEST(KvCache, SaveWritesTheBlockSize) {
    context_holder holder("cpu:1");
    kv_cache_t *u8 = nullptr, *u16 = nullptr;
    ASSERT_EQ(create_kv_cache(holder.context, 100, 2, 64, KV_CODES_U8, &u8), KR_STATUS_SUCCESS);
    ASSERT_EQ(create_kv_cache(holder.context, 100, 2, 64, KV_CODES_U16, &u16), KR_STATUS_SUCCESS);
    EXPECT_EQ(saved_bytes(u8, 0), 0);
    // The size is 2 (keys and values) × 2 heads × 10 slots × (64 code bytes + 8 bytes of intercept
    // and slope). U16 doubles the code bytes to 128. A count of 0 writes nothing.
    EXPECT_EQ(saved_bytes(u8, 10), 2 * 2 * 10 * (64 + 8));
    EXPECT_EQ(saved_bytes(u16, 10), 2 * 2 * 10 * (128 + 8));
    destroy_kv_cache(u16);
    destroy_kv_cache(u8);
}

// Save 9000 positions from a grown cache, load them into a fresh one of
// capacity 8192: it grows to 16384 and holds the same slots. Run over a
// backend whose mapping is a copy, so the load must not clobber the slots
// it does not read.
TEST(KvCache, LoadGrowsAndRestoresWhatSaveWrote) {
    fake_context fake(true);
    kv_cache_t *source = nullptr, *target = nullptr;
    ASSERT_EQ(create_kv_cache(fake.context, 32768, 2, 3, KV_CODES_U16, &source), KR_STATUS_SUCCESS);
    // Growing before filling makes room for 9000 slots: 8192 doubles to 16384.
    ASSERT_EQ(grow_kv_cache(source, 9000), KR_STATUS_SUCCESS);
    fill_slots(source, 9000);
    byte_file file({});
    ASSERT_EQ(save_kv_cache(source, file.file, 9000), KR_STATUS_SUCCESS);
    // 2 × 2 × 9000 × (3 two-byte codes + 8) = 504000 bytes.
    EXPECT_EQ(file.position(), 2L * 2 * 9000 * (3 * 2 + 8));
    rewind(file.file);

    ASSERT_EQ(create_kv_cache(fake.context, 32768, 2, 3, KV_CODES_U16, &target), KR_STATUS_SUCCESS);
    ASSERT_EQ(target->capacity, 8192);
    // Loading 9000 positions must itself grow the fresh cache, since its capacity is 8192.
    ASSERT_EQ(load_kv_cache(target, file.file, 9000), KR_STATUS_SUCCESS);
    EXPECT_EQ(target->capacity, 16384);
    EXPECT_TRUE(slots_hold_pattern(target, 9000));

    // A shorter load over a filled cache leaves the later slots alone.
    fill_slots(target, 9000);
    rewind(file.file);
    kv_cache_t *small = nullptr;
    ASSERT_EQ(create_kv_cache(fake.context, 32768, 2, 3, KV_CODES_U16, &small), KR_STATUS_SUCCESS);
    // `small` has the same shape as the target, so its first 10 slots carry the same pattern.
    // After the reload, slots 0..9 match and slots 10..8999 must be untouched.
    fill_slots(small, 100);
    byte_file ten({});
    ASSERT_EQ(save_kv_cache(small, ten.file, 10), KR_STATUS_SUCCESS);
    rewind(ten.file);
    ASSERT_EQ(load_kv_cache(target, ten.file, 10), KR_STATUS_SUCCESS);
    EXPECT_TRUE(slots_hold_pattern(target, 9000));
    destroy_kv_cache(small);
    destroy_kv_cache(target);
    destroy_kv_cache(source);
    // Every buffer of the three caches, including those replaced during growth, has been freed.
    EXPECT_EQ(fake.backend.buffers_alive, 0);
}

TEST(KvCache, LoadRefusesABadCountBeforeReading) {
    context_holder holder("cpu:1");
    kv_cache_t *cache = nullptr;
    ASSERT_EQ(create_kv_cache(holder.context, 100, 1, 4, KV_CODES_U8, &cache), KR_STATUS_SUCCESS);
    // Counts below 0 and above max_positions 100 are refused with code 210. The file has enough
    // bytes for 101 slots (2424), so position 0 shows the check happens before any read. Capacity
    // is not changed either.
    for (int32_t count : {-1, 101, INT32_MAX}) {
        byte_file file(model_bytes_t(4096, 7));
        error_stack_begin();
        EXPECT_EQ(load_kv_cache(cache, file.file, count), KR_STATUS_INVALID_ARGUMENT) << count;
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>({210})) << count;
        EXPECT_EQ(file.position(), 0) << count;
        EXPECT_EQ(cache->capacity, 100);
    }
    destroy_kv_cache(cache);
}

TEST(KvCache, ShortReadsAndWritesAreReported) {
    context_holder holder("cpu:1");
    kv_cache_t *cache = nullptr;
    ASSERT_EQ(create_kv_cache(holder.context, 100, 2, 4, KV_CODES_U8, &cache), KR_STATUS_SUCCESS);
    // A block cut inside the value slopes.
    byte_file file(model_bytes_t(2 * 2 * 10 * (4 + 8) - 3, 1));
    error_stack_begin();
    EXPECT_EQ(load_kv_cache(cache, file.file, 10), KR_STATUS_IO_ERROR);
    EXPECT_TRUE(io_test::stack_has_tag(take_error_stack(), "ff27ccb"));

    // Writes to /dev/full fail for lack of space. Unbuffered mode makes the failure appear in the
    // save's own writes, not in fclose. If the device cannot be opened, the write half is skipped.
    FILE *full = fopen("/dev/full", "wb");
    if (full != nullptr) {
        setvbuf(full, nullptr, _IONBF, 0);
        error_stack_begin();
        EXPECT_EQ(save_kv_cache(cache, full, 10), KR_STATUS_IO_ERROR);
        EXPECT_TRUE(io_test::stack_has_tag(take_error_stack(), "091b698"));
        fclose(full);
    }
    destroy_kv_cache(cache);
}

// ---- Failures that must leave the cache as it was ----------------------------------

buffer_alloc_fn real_alloc = nullptr;
// -1 never fails; n > 0 lets n more allocations through, then every later one fails.
int allocs_until_failure = -1;

// Replaces the test backend's allocator while installed. The real allocator must be saved in
// real_alloc first.
buffer_t *failing_alloc(void *backend, int32_t size, int32_t flags) {
    if (allocs_until_failure == 0) return nullptr;
    if (allocs_until_failure > 0) allocs_until_failure--;
    return real_alloc(backend, size, flags);
}

// Simulates a backend that cannot map a buffer to host memory.
void *null_map(void *, buffer_t *, bool) { return nullptr; }

TEST(KvCache, FailedGrowthLeavesTheCacheAsItWas) {
    // Fails each of the first six allocations a growth makes in turn. The test expects code 200
    // when the third fails and 804 otherwise.
    for (int fail_at = 0; fail_at < 6; fail_at++) {
        fake_context fake;
        kv_cache_t *cache = nullptr;
        ASSERT_EQ(create_kv_cache(fake.context, 32768, 2, 4, KV_CODES_U8, &cache), KR_STATUS_SUCCESS);
        fill_slots(cache, 8192);
        // A byte copy of the struct: memcmp then proves capacity and every buffer pointer are
        // unchanged.
        const kv_cache_t before = *cache;
        // Buffers allocated before the failure must be released, bringing the live count back to
        // this value.
        const int alive = fake.backend.buffers_alive;
        real_alloc = memory_ops.buffer_alloc[BACKEND_TEST];
        memory_ops.buffer_alloc[BACKEND_TEST] = failing_alloc;
        allocs_until_failure = fail_at;
        error_stack_begin();
        const kr_status_t status = grow_kv_cache(cache, 9000);
        // Restored right after the call, so destroy and later tests use the real allocator.
        memory_ops.buffer_alloc[BACKEND_TEST] = real_alloc;
        const std::vector<int64_t> codes = take_error_codes();
        EXPECT_EQ(status, KR_STATUS_OUT_OF_MEMORY) << "allocation " << fail_at;
        EXPECT_EQ(codes, std::vector<int64_t>({fail_at == 2 ? 200 : 804})) << "allocation " << fail_at;
        EXPECT_EQ(memcmp(&before, cache, sizeof(before)), 0) << "allocation " << fail_at;
        EXPECT_EQ(fake.backend.buffers_alive, alive) << "allocation " << fail_at;
        EXPECT_TRUE(slots_hold_pattern(cache, 8192)) << "allocation " << fail_at;
        destroy_kv_cache(cache);
        EXPECT_EQ(fake.backend.buffers_alive, 0);
    }
}

// Sizes past INT32_MAX bytes per buffer, computed in 64 bits, are refused
// as allocation failures instead of wrapping to a small buffer.
TEST(KvCache, BuffersAboveInt32MaxAreRefused) {
    fake_context fake;
    kv_cache_t *cache = nullptr;
    error_stack_begin();
    // At an initial 8192 slots, 64 heads × 4096 one-byte codes need 2^31 bytes per code buffer,
    // past INT32_MAX. Creation fails with 804 and allocates nothing.
    EXPECT_EQ(create_kv_cache(fake.context, 1 << 24, 64, 4096, KV_CODES_U8, &cache), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(cache, nullptr);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>({804}));
    EXPECT_EQ(fake.backend.buffer_allocs, 0);

    // This shape fits at the initial capacity. Reaching 2^24 slots with 8 heads × 128 two-byte
    // codes would need 2^35 bytes, so growth is refused before any allocation.
    ASSERT_EQ(create_kv_cache(fake.context, 1 << 24, 8, 128, KV_CODES_U16, &cache), KR_STATUS_SUCCESS);
    const kv_cache_t before = *cache;
    const int allocs = fake.backend.buffer_allocs;
    error_stack_begin();
    EXPECT_EQ(grow_kv_cache(cache, 1 << 24), KR_STATUS_OUT_OF_MEMORY);
    // The codes are discarded; the test checks only the status, the unchanged struct and the
    // allocation count.
    take_error_codes();
    EXPECT_EQ(memcmp(&before, cache, sizeof(before)), 0);
    EXPECT_EQ(fake.backend.buffer_allocs, allocs);
    destroy_kv_cache(cache);
    EXPECT_EQ(fake.backend.buffers_alive, 0);
}

TEST(KvCache, FailedMappingsEndSaveAndLoad) {
    fake_context fake;
    kv_cache_t *cache = nullptr;
    ASSERT_EQ(create_kv_cache(fake.context, 100, 1, 4, KV_CODES_U8, &cache), KR_STATUS_SUCCESS);
    buffer_map_fn real_map = memory_ops.buffer_map[BACKEND_TEST];
    memory_ops.buffer_map[BACKEND_TEST] = null_map;
    byte_file out({});
    error_stack_begin();
    // A failed mapping ends both save and load with code 803. Position 0 at the end shows the save
    // wrote nothing before failing.
    EXPECT_EQ(save_kv_cache(cache, out.file, 5), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>({803}));
    byte_file in(model_bytes_t(1000, 3));
    error_stack_begin();
    EXPECT_EQ(load_kv_cache(cache, in.file, 5), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>({803}));
    memory_ops.buffer_map[BACKEND_TEST] = real_map;
    EXPECT_EQ(out.position(), 0);
    destroy_kv_cache(cache);
}

}  // namespace
