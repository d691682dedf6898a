// The CPU execution layer itself: barriers order the phases of a group,
// a missing barrier shows up as a difference between the two schedules,
// SIMD exchanges deliver the right lanes, and divergence aborts loudly.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "gpu/emulator/fiber_group.h"

namespace {

struct neighbour_t {
    std::vector<int32_t> shared;
    std::vector<int32_t> seen;
    bool with_barrier;
};

// Each thread writes its slot, (optionally) waits, then reads its
// neighbour's.
void neighbour_body(void *context, int32_t thread) {
    neighbour_t *work = static_cast<neighbour_t *>(context);
    const int32_t n = static_cast<int32_t>(work->shared.size());
    work->shared[thread] = thread + 100;
    if (work->with_barrier) kr_emu::barrier();
    work->seen[thread] = work->shared[(thread + 1) % n];
}

std::vector<int32_t> run_neighbours(bool with_barrier, bool reverse) {
    neighbour_t work{std::vector<int32_t>(40, -1), std::vector<int32_t>(40, 0), with_barrier};
    kr_emu::run_group({40, 32, reverse}, neighbour_body, &work);
    return work.seen;
}

TEST(FiberGroup, BarrierOrdersPhasesAndAMissingOneChangesTheResult) {
    std::vector<int32_t> expected(40);
    for (int32_t t = 0; t < 40; t++) expected[t] = (t + 1) % 40 + 100;
    EXPECT_EQ(run_neighbours(true, false), expected);
    EXPECT_EQ(run_neighbours(true, true), expected);
    // Without the barrier each fiber runs to its end: the forward schedule
    // reads the next slot before it is written, the reverse one after.
    EXPECT_NE(run_neighbours(false, false), run_neighbours(false, true));
}

void butterfly_body(void *context, int32_t thread) {
    std::vector<int64_t> *sums = static_cast<std::vector<int64_t> *>(context);
    int64_t value = thread * thread;
    for (int32_t offset = 16; offset > 0; offset >>= 1) {
        const int32_t source = kr_emu::simd_lane() ^ offset;
        const unsigned char *table = kr_emu::simd_exchange(&value, sizeof(value), 0xffffffffu, 1);
        int64_t other;
        memcpy(&other, table + 16 * source, sizeof(other));
        value += other;
    }
    (*sums)[thread] = value;
}

TEST(FiberGroup, ExchangesDeliverEveryLaneOfItsOwnSimdGroup) {
    for (bool reverse : {false, true}) {
        std::vector<int64_t> sums(64);
        kr_emu::run_group({64, 32, reverse}, butterfly_body, &sums);
        int64_t first = 0, second = 0;
        for (int64_t t = 0; t < 32; t++) first += t * t;
        for (int64_t t = 32; t < 64; t++) second += t * t;
        for (int32_t t = 0; t < 64; t++) EXPECT_EQ(sums[t], t < 32 ? first : second) << t;
    }
}

void early_exit_body(void *context, int32_t thread) {
    int32_t *arrived = static_cast<int32_t *>(context);
    if (thread % 3 == 0) return;  // exited threads count as arrived
    kr_emu::barrier();
    (*arrived)++;
}

TEST(FiberGroup, ExitedThreadsDoNotHoldABarrier) {
    int32_t arrived = 0;
    kr_emu::run_group({10, 32, false}, early_exit_body, &arrived);
    EXPECT_EQ(arrived, 6);
}

void divergent_kinds_body(void *, int32_t thread) {
    const int32_t value = thread;
    kr_emu::simd_exchange(&value, sizeof(value), 0xffffffffu, thread == 5 ? 2 : 1);
}

void exiting_lane_body(void *, int32_t thread) {
    if (thread == 7) return;
    const int32_t value = thread;
    kr_emu::simd_exchange(&value, sizeof(value), 0xffffffffu, 1);
}

void barrier_against_exchange_body(void *, int32_t thread) {
    const int32_t value = thread;
    if (thread == 3) {
        kr_emu::barrier();
    } else {
        kr_emu::simd_exchange(&value, sizeof(value), 0xffffffffu, 1);
    }
}

void missing_lane_body(void *, int32_t thread) {
    const int32_t value = thread;
    kr_emu::simd_exchange(&value, sizeof(value), 0xffffffffu, 1);
}

TEST(FiberGroupDeathTest, DivergenceAbortsLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(kr_emu::run_group({32, 32, false}, divergent_kinds_body, nullptr), "divergent lanes");
    EXPECT_DEATH(kr_emu::run_group({32, 32, true}, exiting_lane_body, nullptr), "exited");
    EXPECT_DEATH(kr_emu::run_group({32, 32, false}, barrier_against_exchange_body, nullptr), "deadlock");
    // A full mask in a group of 16 threads names lanes that do not exist.
    EXPECT_DEATH(kr_emu::run_group({16, 32, false}, missing_lane_body, nullptr), "does not exist");
}

}  // namespace
