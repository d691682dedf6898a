#include "core/error_stack.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#ifdef _WIN32
#include "platform/windows/windows_platform.h"
#endif

namespace {

struct error_stack_slot_t {
    std::atomic<uint64_t> owner;  // thread id of the owner; 0 = free
    bool clear_pending;           // stored messages are stale
    int32_t count;                // messages stored, 0..8
    char messages[ERROR_STACK_MAX_MESSAGES][ERROR_MESSAGE_MAX_LENGTH];
};

struct error_stack_t {
    error_stack_slot_t slots[ERROR_STACK_MAX_THREADS];
    // Guards claiming and releasing slots and the hand-out buffer. It is never
    // destroyed: threads may still push while the process exits.
    pthread_mutex_t mutex;
    // 8 strings of 512 bytes, allocated ahead of the next hand-out.
    char **handout;
};

error_stack_t g_stack = {{}, PTHREAD_MUTEX_INITIALIZER, nullptr};

std::atomic<uint64_t> g_next_thread_id{1};
std::atomic<bool> g_log_enabled{true};

// Thread ids are never reused (unlike pthread_t values), so a new thread can
// never inherit the messages of one that exited.
uint64_t current_thread_id() {
    thread_local uint64_t id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    return id;
}

error_stack_slot_t *find_slot(uint64_t id) {
    for (error_stack_slot_t &slot : g_stack.slots) {
        if (slot.owner.load(std::memory_order_acquire) == id) return &slot;
    }
    return nullptr;
}

void clear_slot_messages(error_stack_slot_t *slot) {
    slot->count = 0;
    slot->clear_pending = false;
    memset(slot->messages, 0, sizeof(slot->messages));
}

// Releases the slot of an exiting thread, so exited threads never keep slots.
void release_slot_of(uint64_t id) {
    pthread_mutex_lock(&g_stack.mutex);
    error_stack_slot_t *slot = find_slot(id);
    if (slot != nullptr) {
        clear_slot_messages(slot);
        slot->owner.store(0, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_stack.mutex);
}

struct slot_release_at_exit_t {
    uint64_t id = 0;
    ~slot_release_at_exit_t() {
        if (id != 0) release_slot_of(id);
    }
};

// Registers the release of the calling thread's slot at thread exit. Touched
// only when the thread claims a slot, so threads that never push pay nothing.
void arm_release_at_exit(uint64_t id) {
    thread_local slot_release_at_exit_t guard;
    guard.id = id;
}

void free_handout(char **handout) {
    if (handout == nullptr) return;
    for (int i = 0; i < ERROR_STACK_MAX_MESSAGES; i++) free(handout[i]);
    free(handout);
}

// Allocates 8 pointers and 8 zero-filled strings of 512 bytes; null if any
// allocation fails (nothing is left allocated). Called with the mutex held.
char **allocate_handout() {
    char **handout = static_cast<char **>(error_stack_malloc(ERROR_STACK_MAX_MESSAGES * sizeof(char *)));
    if (handout == nullptr) return nullptr;
    for (int i = 0; i < ERROR_STACK_MAX_MESSAGES; i++) handout[i] = nullptr;
    for (int i = 0; i < ERROR_STACK_MAX_MESSAGES; i++) {
        handout[i] = static_cast<char *>(error_stack_malloc(ERROR_MESSAGE_MAX_LENGTH));
        if (handout[i] == nullptr) {
            free_handout(handout);
            return nullptr;
        }
        memset(handout[i], 0, ERROR_MESSAGE_MAX_LENGTH);
    }
    return handout;
}

}  // namespace

void *(*error_stack_malloc)(size_t size) = malloc;

void error_stack_push_v(const error_descriptor_t *descriptor, va_list args) {
    const uint64_t id = current_thread_id();
    error_stack_slot_t *slot = find_slot(id);
    if (slot == nullptr) {
        pthread_mutex_lock(&g_stack.mutex);
        for (error_stack_slot_t &candidate : g_stack.slots) {
            if (candidate.owner.load(std::memory_order_relaxed) == 0) {
                slot = &candidate;
                clear_slot_messages(slot);
                slot->owner.store(id, std::memory_order_release);
                break;
            }
        }
        pthread_mutex_unlock(&g_stack.mutex);
        if (slot == nullptr) return;  // all slots owned: the message is lost
        arm_release_at_exit(id);
    }
    if (slot->clear_pending) clear_slot_messages(slot);
    if (slot->count >= ERROR_STACK_MAX_MESSAGES) return;

    char *line = slot->messages[slot->count];
    // The code is int64; its low 32 bits are printed.
    const unsigned code = static_cast<unsigned>(descriptor->code & 0xFFFFFFFF);
    if (descriptor->format != nullptr) {
        char text[ERROR_TEXT_MAX_LENGTH + 1];
        vsnprintf(text, sizeof(text), descriptor->format, args);
        snprintf(line, ERROR_MESSAGE_MAX_LENGTH, "%s %08X: %s", ERROR_BUILD_TAG, code, text);
    } else {
        snprintf(line, ERROR_MESSAGE_MAX_LENGTH, "%s %08X: Korvane Error.", ERROR_BUILD_TAG, code);
    }
    slot->count++;
}

void error_stack_push(const error_descriptor_t *descriptor, ...) {
    va_list args;
    va_start(args, descriptor);
    error_stack_push_v(descriptor, args);
    va_end(args);
}

void error_stack_begin(void) {
    pthread_mutex_lock(&g_stack.mutex);
    if (g_stack.handout == nullptr) g_stack.handout = allocate_handout();
    pthread_mutex_unlock(&g_stack.mutex);

    error_stack_slot_t *slot = find_slot(current_thread_id());
    if (slot != nullptr) slot->clear_pending = true;
}

kr_status_t kr_get_error_stack(char ***message_stack, int32_t *message_stack_depth) {
    if (message_stack_depth != nullptr) *message_stack_depth = 0;
    if (message_stack != nullptr) *message_stack = nullptr;
    if (message_stack == nullptr || message_stack_depth == nullptr) return KR_STATUS_INVALID_ARGUMENT;

    error_stack_slot_t *slot = find_slot(current_thread_id());
    if (slot == nullptr) return KR_STATUS_INVALID_STATE;

    pthread_mutex_lock(&g_stack.mutex);
    char **handout = g_stack.handout;
    if (handout == nullptr) {
        pthread_mutex_unlock(&g_stack.mutex);
        return KR_STATUS_INVALID_STATE;
    }
    for (int i = 0; i < ERROR_STACK_MAX_MESSAGES; i++) {
        memset(handout[i], 0, ERROR_MESSAGE_MAX_LENGTH);
        if (i < slot->count) memcpy(handout[i], slot->messages[i], ERROR_MESSAGE_MAX_LENGTH - 1);
    }
    *message_stack_depth = slot->count;
    *message_stack = handout;

    clear_slot_messages(slot);
    slot->owner.store(0, std::memory_order_release);

    g_stack.handout = allocate_handout();
    const bool replaced = g_stack.handout != nullptr;
    pthread_mutex_unlock(&g_stack.mutex);
    return replaced ? KR_STATUS_SUCCESS : KR_STATUS_OUT_OF_MEMORY;
}

void kr_free_error_stack(char **message_stack) { free_handout(message_stack); }

void error_stack_shutdown(void) {
    pthread_mutex_lock(&g_stack.mutex);
    free_handout(g_stack.handout);
    g_stack.handout = nullptr;
    pthread_mutex_unlock(&g_stack.mutex);
}

int error_stack_owned_slots(void) {
    int owned = 0;
    for (error_stack_slot_t &slot : g_stack.slots) {
        if (slot.owner.load(std::memory_order_acquire) != 0) owned++;
    }
    return owned;
}

// Frees the hand-out buffer when the library is unloaded or the process exits.
__attribute__((destructor)) static void error_stack_at_unload(void) { error_stack_shutdown(); }

// ---- Logging and string formatting ----------------------------------------

void kr_log_enable(void) { g_log_enabled.store(true); }
void kr_log_disable(void) { g_log_enabled.store(false); }
bool log_enabled(void) { return g_log_enabled.load(); }

void log_printf(const char *format, ...) {
    if (!g_log_enabled.load()) return;
#ifdef _WIN32
    // Messages carry UTF-8 (file names, model text); the console shows them
    // in its output code page, which the host may have changed since the
    // last print.
    windows_console_utf8();
#endif
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

char *string_format_v(const char *format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return nullptr;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return nullptr;
    vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    return text;
}

char *string_format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = string_format_v(format, args);
    va_end(args);
    return text;
}
