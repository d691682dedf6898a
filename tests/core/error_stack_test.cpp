/*
 * Tests the per-thread error stack: messages built from a descriptor's 64-bit code and optional
 * printf format, kept per request, and handed out as strings the caller frees. A thread without
 * messages has nothing to fetch. error_stack_begin opens a request and recreates the hand-out
 * buffer when it is missing, and kr_get_error_stack hands the messages out and releases the
 * thread's slot. The tests cover formatting and truncation, the depth limit, slot exhaustion and
 * reuse, and allocation failure via error_stack_malloc. They also check log_printf's enable switch
 * and string_format.
 */
#include "core/error_stack.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "support/error_stack_helpers.h"

namespace {

// No text: the line gets a fixed default text.
constexpr error_descriptor_t NO_TEXT_300 = {300, nullptr};
// A code wider than 32 bits.
constexpr error_descriptor_t WIDE_CODE = {0x123456789ABCLL, "wide"};
constexpr error_descriptor_t WITH_TEXT = {42, "value %d of %s"};
constexpr error_descriptor_t COUNTED = {7, "message %d"};

// Expected start of a line: the build tag, the code as 8 upper-case hex digits, and a colon.
std::string prefix(unsigned code) {
    char text[64];
    snprintf(text, sizeof(text), "%s %08X: ", ERROR_BUILD_TAG, code);
    return text;
}

TEST(ErrorStack, FormatsMessageLines) {
    static const std::string long_text(600, 'x');
    static constexpr error_descriptor_t PLAIN_TEXT = {9, "%s"};
    struct {
        void (*push)();
        std::string expected;
    } cases[] = {
        {[] { error_stack_push(&NO_TEXT_300); }, std::string(ERROR_BUILD_TAG) + " 0000012C: Korvane Error."},
        // The code is 64 bits wide; its low 32 bits are printed.
        {[] { error_stack_push(&WIDE_CODE); }, prefix(0x56789ABC) + "wide"},
        {[] { error_stack_push(&WITH_TEXT, 3, "cpu"); }, prefix(42) + "value 3 of cpu"},
        // Caller text is an argument, never the format.
        {[] { error_stack_push(&PLAIN_TEXT, "100%s%n"); }, prefix(9) + "100%s%n"},
        {[] { error_stack_push(&PLAIN_TEXT, long_text.c_str()); },
         prefix(9) + std::string(ERROR_TEXT_MAX_LENGTH, 'x')},
    };
    // Each case opens its own request, so the fetched stack holds its line alone; for example code
    // 300 is 0x12C and prints as "0000012C", and WIDE_CODE keeps only 0x56789ABC.
    for (const auto &c : cases) {
        error_stack_begin();
        c.push();
        std::vector<std::string> stack = take_error_stack();
        ASSERT_EQ(stack.size(), 1u);
        EXPECT_EQ(stack[0], c.expected);
        // The 509-character bound holds even for the truncated 600-character text.
        EXPECT_LE(stack[0].size(), 509u);
    }
}

TEST(ErrorStack, KeepsTheFirstEightMessagesOfTheLatestRequest) {
    error_stack_begin();
    // This message is dropped once the next request pushes its first one.
    error_stack_push(&COUNTED, 100);  // an earlier failing request
    error_stack_begin();
    for (int i = 0; i < 10; i++) error_stack_push(&COUNTED, i);

    char **messages = nullptr;
    int32_t depth = -1;
    ASSERT_EQ(kr_get_error_stack(&messages, &depth), KR_STATUS_SUCCESS);
    // Ten pushes keep the first eight, so later messages are lost rather than the oldest.
    ASSERT_EQ(depth, 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(std::string(messages[i]), prefix(7) + "message " + std::to_string(i));
    kr_free_error_stack(messages);

    // The slot was released with the hand-out: nothing is left to fetch.
    EXPECT_EQ(kr_get_error_stack(&messages, &depth), KR_STATUS_INVALID_STATE);
    EXPECT_EQ(messages, nullptr);
    // A failed fetch resets both outputs.
    EXPECT_EQ(depth, 0);
}

TEST(ErrorStack, HandsOutEmptyStringsBeyondTheDepth) {
    error_stack_begin();
    error_stack_push(&COUNTED, 1);
    char **messages = nullptr;
    int32_t depth = 0;
    ASSERT_EQ(kr_get_error_stack(&messages, &depth), KR_STATUS_SUCCESS);
    ASSERT_EQ(depth, 1);
    // The handed-out array holds 8 entries; those past the depth are empty strings.
    for (int i = 1; i < 8; i++) EXPECT_STREQ(messages[i], "");
    kr_free_error_stack(messages);
}

TEST(ErrorStack, StaleMessagesStayUntilTheNextPush) {
    error_stack_begin();
    error_stack_push(&COUNTED, 1);
    error_stack_begin();  // a request that then succeeds without pushing
    // Beginning alone clears nothing, so the earlier message is still fetched.
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{7});
}

TEST(ErrorStack, AThreadThatNeverPushedHasNothingToFetch) {
    std::thread([] {
        error_stack_begin();
        char **messages = nullptr;
        int32_t depth = 0;
        // The thread holds no slot, so the fetch fails even after a begin.
        EXPECT_EQ(kr_get_error_stack(&messages, &depth), KR_STATUS_INVALID_STATE);
    }).join();
}

TEST(ErrorStack, WithoutAHandOutBufferTheSlotKeepsItsMessages) {
    error_stack_begin();
    error_stack_push(&COUNTED, 1);
    // Drops the hand-out buffer, not the slot's messages.
    error_stack_shutdown();
    char **messages = nullptr;
    int32_t depth = 0;
    EXPECT_EQ(kr_get_error_stack(&messages, &depth), KR_STATUS_INVALID_STATE);
    error_stack_begin();  // recreates the buffer; the messages are still there
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{7});
}

// Allocator that always fails, for error_stack_malloc.
void *always_fail(size_t) { return nullptr; }

TEST(ErrorStack, AFailedReplacementBufferStillHandsOutTheMessages) {
    error_stack_begin();
    error_stack_push(&COUNTED, 1);
    error_stack_malloc = always_fail;
    char **messages = nullptr;
    int32_t depth = 0;
    // The messages are still handed out, with depth 1, but no replacement buffer can be made, so
    // the status is KR_STATUS_OUT_OF_MEMORY and the caller still frees them.
    EXPECT_EQ(kr_get_error_stack(&messages, &depth), KR_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(depth, 1);
    kr_free_error_stack(messages);

    error_stack_push(&COUNTED, 2);
    // Without a buffer nothing can be fetched, even with a message pushed.
    EXPECT_EQ(kr_get_error_stack(&messages, &depth), KR_STATUS_INVALID_STATE);
    error_stack_begin();  // still failing: no buffer
    EXPECT_EQ(kr_get_error_stack(&messages, &depth), KR_STATUS_INVALID_STATE);
    // The allocator is restored before the begin that recreates the buffer; one message with code
    // 7 is still there.
    error_stack_malloc = malloc;
    error_stack_begin();
    EXPECT_EQ(take_error_codes(), std::vector<int64_t>{7});
}

// With every slot owned by a live thread, one more thread loses its messages;
// once a thread fetches, a new thread gets a slot again.
TEST(ErrorStack, TheThreadBeyondTheSlotCountLosesItsMessages) {
    error_stack_begin();
    // Slots already owned are subtracted, so exactly one thread is left out.
    const int free_slots = ERROR_STACK_MAX_THREADS - error_stack_owned_slots();
    const int threads = free_slots + 1;
    std::barrier pushed(threads);
    std::atomic<int> without_slot{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            error_stack_push(&COUNTED, 1);
            // The barrier keeps every thread holding its slot until all have pushed, so no slot is
            // given back and reused in between.
            pushed.arrive_and_wait();
            char **messages = nullptr;
            int32_t depth = 0;
            kr_status_t status = kr_get_error_stack(&messages, &depth);
            if (status == KR_STATUS_INVALID_STATE) without_slot++;
            kr_free_error_stack(messages);
        });
    }
    for (std::thread &thread : pool) thread.join();
    EXPECT_EQ(without_slot.load(), 1);
}

// Exited threads give their slots back, so short-lived failing threads never
// exhaust the table, and a new thread never inherits an old thread's messages.
TEST(ErrorStack, ExitedThreadsReleaseTheirSlots) {
    const int owned_before = error_stack_owned_slots();
    for (int batch = 0; batch < 10; batch++) {
        std::vector<std::thread> pool;
        // 1000 short-lived threads in batches of 100 each push once and exit.
        for (int t = 0; t < 100; t++) pool.emplace_back([] { error_stack_push(&COUNTED, 1); });
        for (std::thread &thread : pool) thread.join();
    }
    // The owned-slot count is back where it was.
    EXPECT_EQ(error_stack_owned_slots(), owned_before);
    std::thread([] {
        error_stack_begin();
        char **messages = nullptr;
        int32_t depth = 0;
        EXPECT_EQ(kr_get_error_stack(&messages, &depth), KR_STATUS_INVALID_STATE);
        error_stack_push(&COUNTED, 5);
        // The new thread's own push is the only message.
        EXPECT_EQ(take_error_codes(), std::vector<int64_t>{7});
    }).join();
}

std::string capture_stdout(void (*body)()) {
    // Flushing first keeps earlier buffered output out of the capture.
    fflush(stdout);
    FILE *capture = tmpfile();
    const int saved = dup(STDOUT_FILENO);
    // Points descriptor 1 at the temporary file, so the body's output goes there.
    dup2(fileno(capture), STDOUT_FILENO);
    body();
    // Flushing before restoring makes sure the body's output reaches the file.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    rewind(capture);
    for (int c; (c = fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
    fclose(capture);
    return text;
}

TEST(Logging, PrintsOnlyWhileEnabled) {
    EXPECT_TRUE(log_enabled());
    EXPECT_EQ(capture_stdout([] { log_printf("warn %d", 1); }), "warn 1");
    EXPECT_EQ(capture_stdout([] {
                  kr_log_disable();
                  log_printf("warn %d", 2);
                  // Logging is turned back on inside the body, so later tests still print.
                  kr_log_enable();
              }),
              "");
}

TEST(StringFormat, FormatsOntoTheHeap) {
    char *text = string_format("%s-%d", "cpu", 8);
    EXPECT_STREQ(text, "cpu-8");
    // The text is on the heap, and the caller frees it with free.
    free(text);
}

}  // namespace
