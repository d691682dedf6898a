/*
 * Writes a transcript of the library's behaviour on one model: the hardware
 * list, greedy generations on the named devices (every token with its
 * log-probability and two alternatives), a context saved and loaded under
 * a non-ASCII file name in the current folder, and the statuses and
 * messages of a missing and a damaged model file. scripts/windows_check.sh runs it against the Linux
 * and the Windows library and compares the two transcripts: lines starting
 * with '#' may differ between the builds, numbers at the end of token lines
 * may differ by rounding.
 *
 * Usage: kr_windows_transcript MODEL MISSING DAMAGED DEVICE...
 * Exits non-zero when a call that must succeed fails.
 */
#include <stdio.h>
#include <string.h>

#include "kr_orrin.h"

static const char *const PROMPT = "And God said";
/* "orrin_cöntext_中.ctx" in UTF-8: the library takes UTF-8 paths on every
 * system (a Windows program's argv is in the ANSI code page, so the name is
 * written here). */
static const char *const CONTEXT_FILE = "orrin_c\xc3\xb6ntext_\xe4\xb8\xad.ctx";
static int g_failures = 0;

/* Prints text with every byte outside printable ASCII, and the quote and
 * backslash, as \xHH. */
static void print_escaped(const char *text) {
    const unsigned char *byte;
    putchar('"');
    for (byte = (const unsigned char *)text; *byte != '\0'; byte++) {
        if (*byte < 0x20 || *byte >= 0x7f || *byte == '"' || *byte == '\\') {
            printf("\\x%02x", *byte);
        } else {
            putchar(*byte);
        }
    }
    putchar('"');
}

static void print_messages(const char *prefix) {
    char **messages = NULL;
    int32_t depth = 0;
    int32_t i;
    if (kr_get_error_stack(&messages, &depth) != KR_STATUS_SUCCESS) return;
    for (i = 0; i < depth; i++) printf("%s  %s\n", prefix, messages[i]);
    kr_free_error_stack(messages);
}

static const char *status_name(kr_status_t status) {
    const char *name = kr_status_to_string(status);
    return name != NULL ? name : "?";
}

static void expect(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "failed: %s\n", what);
        g_failures++;
    }
}

typedef struct {
    char text[4096];
    size_t length;
} streamed_t;

static void collect(const char *text, void *context) {
    streamed_t *streamed = (streamed_t *)context;
    size_t size = strlen(text);
    if (streamed->length + size < sizeof(streamed->text)) {
        memcpy(streamed->text + streamed->length, text, size + 1);
        streamed->length += size;
    }
}

/* A greedy generation of `limit` tokens, printed token by token. */
static kr_status_t generate(kr_orrin_t *instance, const char *label, int32_t limit) {
    kr_orrin_usage_t usage;
    kr_orrin_endpoint_t endpoint = -1;
    kr_orrin_completion_token_t *tokens = NULL;
    int32_t count = 0;
    int32_t i;
    int32_t j;
    char *completion = NULL;
    streamed_t streamed;
    kr_status_t status;
    streamed.text[0] = '\0';
    streamed.length = 0;
    status = kr_orrin_generate(instance, PROMPT, limit, NULL, 0, 0, 0.0f, 0.0f, 0.0f, 1.0f, 2, collect, &streamed,
                               &usage, &endpoint, &tokens, &count, &completion);
    printf("%s generate: %s\n", label, status_name(status));
    if (status != KR_STATUS_SUCCESS) {
        print_messages(label);
        return status;
    }
    for (i = 0; i < count; i++) {
        printf("%s token %d ", label, i);
        print_escaped(tokens[i].token.token);
        for (j = 0; j < tokens[i].num_top_choices; j++) {
            putchar(' ');
            print_escaped(tokens[i].top_choices[j].token);
        }
        printf(" %.6f", tokens[i].token.log_prob);
        for (j = 0; j < tokens[i].num_top_choices; j++) printf(" %.6f", tokens[i].top_choices[j].log_prob);
        putchar('\n');
    }
    printf("%s usage %d %d endpoint %d\n%s completion ", label, usage.prompt_tokens, usage.completion_tokens,
           endpoint, label);
    print_escaped(completion);
    printf("\n%s streamed the completion: %s\n", label, strcmp(completion, streamed.text) == 0 ? "yes" : "no");
    kr_orrin_delete_completion_tokens(tokens, count);
    kr_orrin_delete_completion(completion);
    return status;
}

static void hardware_devices(void) {
    char **devices = NULL;
    int32_t count = 0;
    int32_t i;
    kr_status_t status = kr_orrin_list_hardware_devices(&devices, &count);
    printf("hardware devices: %s, %d\n", status_name(status), count);
    expect(status == KR_STATUS_SUCCESS, "listing the hardware devices");
    for (i = 0; i < count; i++) printf("hardware device %s\n", devices[i]);
    kr_orrin_free_hardware_devices(devices, count);
}

static void on_device(const char *model, const char *device) {
    kr_orrin_t *instance = NULL;
    char label[64];
    kr_status_t status = kr_orrin_init(model, device, false, &instance);
    snprintf(label, sizeof(label), "[%s]", device);
    printf("%s init: %s\n", label, status_name(status));
    /* "best" passes through GPU routes that differ between builds; after a
     * success the stack holds older messages (those of the hardware list). */
    if (strcmp(device, "best") == 0) {
        print_messages("#");
    } else if (status != KR_STATUS_SUCCESS) {
        print_messages(label);
    }
    expect(status == KR_STATUS_SUCCESS, "creating an instance");
    if (status != KR_STATUS_SUCCESS) return;
    expect(generate(instance, label, 20) == KR_STATUS_SUCCESS, "generating");
    kr_orrin_delete(instance);
}

/* Generates with context caching, saves the context, and continues from it
 * in a second instance: the same prompt then reuses the loaded tokens. */
static void context_file(const char *model, const char *context) {
    kr_orrin_t *first = NULL;
    kr_orrin_t *second = NULL;
    kr_status_t status;
    expect(kr_orrin_init(model, "cpu:2", true, &first) == KR_STATUS_SUCCESS, "creating a caching instance");
    if (first == NULL) return;
    expect(generate(first, "[saved]", 6) == KR_STATUS_SUCCESS, "generating before the save");
    status = kr_orrin_context_save(first, context);
    printf("context save: %s\n", status_name(status));
    if (status != KR_STATUS_SUCCESS) print_messages("context save");
    expect(status == KR_STATUS_SUCCESS, "saving the context");
    kr_orrin_delete(first);

    expect(kr_orrin_init(model, "cpu:2", true, &second) == KR_STATUS_SUCCESS, "creating a second caching instance");
    if (second == NULL) return;
    status = kr_orrin_context_load(second, context);
    printf("context load: %s\n", status_name(status));
    if (status != KR_STATUS_SUCCESS) print_messages("context load");
    expect(status == KR_STATUS_SUCCESS, "loading the context");
    expect(generate(second, "[loaded]", 6) == KR_STATUS_SUCCESS, "generating after the load");
    kr_orrin_delete(second);
}

static void bad_model(const char *label, const char *path) {
    kr_orrin_t *instance = NULL;
    kr_status_t status = kr_orrin_init(path, "cpu:1", false, &instance);
    printf("%s init: %s\n", label, status_name(status));
    print_messages(label);
    expect(status != KR_STATUS_SUCCESS && instance == NULL, "refusing a bad model file");
    kr_orrin_delete(instance);
}

int main(int argc, char **argv) {
    int i;
    if (argc < 5) {
        fprintf(stderr, "usage: %s MODEL MISSING DAMAGED DEVICE...\n", argv[0]);
        return 2;
    }
    kr_log_disable();
    printf("version %s\n", kr_orrin_version());
    hardware_devices();
    for (i = 4; i < argc; i++) on_device(argv[1], argv[i]);
    context_file(argv[1], CONTEXT_FILE);
    bad_model("[missing]", argv[2]);
    bad_model("[damaged]", argv[3]);
    printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
