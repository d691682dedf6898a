/*
 * A plain C99 program that includes only the public header, links the shared
 * library (no Node.js involved) and generates a few tokens.
 *
 * Usage: kr_c_program [MODEL_FILE]
 * Without a model file (or when it does not exist) it checks the calls that
 * need none and exits with 77, which CTest reports as skipped.
 */
#include <stdio.h>
#include <string.h>

#include "kr_orrin.h"

#define SKIPPED 77

static int g_pieces = 0;

static void count_piece(const char *text, void *context) {
    (void)context;
    if (text[0] != '\0') g_pieces++;
    fputs(text, stdout);
}

static int fail(const char *what, kr_status_t status) {
    char **messages = NULL;
    int32_t depth = 0;
    int32_t i;
    fprintf(stderr, "%s: %s\n", what, kr_status_to_string(status));
    kr_get_error_stack(&messages, &depth);
    for (i = 0; i < depth; i++) fprintf(stderr, "  %s\n", messages[i]);
    kr_free_error_stack(messages);
    return 1;
}

int main(int argc, char **argv) {
    kr_orrin_t *instance = NULL;
    kr_orrin_usage_t usage;
    kr_orrin_endpoint_t endpoint = -1;
    kr_orrin_completion_token_t *tokens = NULL;
    int32_t count = 0;
    char *completion = NULL;
    kr_status_t status;
    FILE *probe;

    if (strcmp(kr_orrin_version(), KR_ORRIN_VERSION) != 0 || kr_orrin_max_top_choices() != KR_ORRIN_MAX_TOP_CHOICES) {
        fprintf(stderr, "version or limit differs from the header\n");
        return 1;
    }
    status = kr_orrin_init("/nonexistent.ornm", "cpu:1", false, &instance);
    if (status != KR_STATUS_IO_ERROR || instance != NULL) {
        fprintf(stderr, "a missing model file gave %d\n", status);
        return 1;
    }

    probe = argc > 1 ? fopen(argv[1], "rb") : NULL;
    if (probe == NULL) {
        printf("skipped: no model file to generate with\n");
        return SKIPPED;
    }
    fclose(probe);

    status = kr_orrin_init(argv[1], "cpu:1", false, &instance);
    if (status != KR_STATUS_SUCCESS) return fail("kr_orrin_init", status);
    status = kr_orrin_generate(instance, "And God said", 8, NULL, 0, 1, 0.0f, 0.0f, 0.0f, 1.0f, 2, count_piece, NULL,
                               &usage, &endpoint, &tokens, &count, &completion);
    if (status != KR_STATUS_SUCCESS) {
        kr_orrin_delete(instance);
        return fail("kr_orrin_generate", status);
    }
    printf("\n%d prompt tokens, %d generated, endpoint %d\n", usage.prompt_tokens, usage.completion_tokens, endpoint);
    if (count != usage.completion_tokens || count < 1 || tokens[0].num_top_choices != 2 || g_pieces < 1 ||
        strlen(completion) == 0) {
        fprintf(stderr, "unexpected results\n");
        return 1;
    }
    kr_orrin_delete_completion_tokens(tokens, count);
    kr_orrin_delete_completion(completion);
    kr_orrin_delete(instance);
    return 0;
}
