// One table of argument checks across the exports: the status, the exact
// message, and whether the function may touch the error stack at all.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>

#include "support/error_stack_helpers.h"
#include "tests/api/scripted_instance.h"

namespace {

// The arguments of kr_orrin_generate, valid by default.
struct generate_call_t {
    // Left unset here; generate_with fills it in before any change is applied, so every case can
    // choose a null, text or embedding instance.
    kr_orrin_t *object;
    // A one-character prompt, because the table shows an empty prompt is rejected with the same
    // message as a null one.
    const char *prompt = "a";
    // Two passes the limit check, whose minimum is 1 according to the limit cases.
    int32_t limit = 2;
    const char **stop_phrases = nullptr;
    int32_t num_stop_phrases = 0;
    // Zero is above the seed minimum of -1, so the default call never fails on seed.
    int32_t seed = 0;
    float presence = 0.0f;
    float frequency = 0.0f;
    float temperature = 0.0f;
    // One is accepted, while the table shows 0.0 and 1.5 are both rejected for top_p.
    float top_p = 1.0f;
    // Zero lies inside the accepted range [0, 128] reported by the num_top_choices cases.
    int32_t num_top_choices = 0;
    // Storage for the outputs; the pointer members below point into these fields of the same
    // object.
    kr_orrin_usage_t usage_value{};
    kr_orrin_endpoint_t endpoint_value = 0;
    kr_orrin_completion_token_t *tokens_value = nullptr;
    int32_t count_value = 0;
    char *completion_value = nullptr;
    // Every output pointer starts non-null, so a case fails on one output only by setting that
    // pointer to nullptr. The object is built and run inside one lambda call and never copied, so
    // these addresses stay valid for run().
    kr_orrin_usage_t *usage = &usage_value;
    kr_orrin_endpoint_t *endpoint = &endpoint_value;
    kr_orrin_completion_token_t **tokens = &tokens_value;
    int32_t *count = &count_value;
    char **completion = &completion_value;

    // Forwards every field in the export's order; the two arguments after num_top_choices are
    // always passed as nullptr by this helper.
    kr_status_t run() {
        return kr_orrin_generate(object, prompt, limit, stop_phrases, num_stop_phrases, seed, presence, frequency,
                                 temperature, top_p, num_top_choices, nullptr, nullptr, usage, endpoint, tokens,
                                 count, completion);
    }
};

// One table row: a call to make, the status it must return, and either the single error it must
// push or, with code 0, the demand that the stack be left as it was.
struct argument_case_t {
    const char *name;
    // Each call returns a status; calls to void functions wrap them and return 0.
    std::function<kr_status_t()> call;
    kr_status_t status;
    int64_t code;         // 0: the function must leave the error stack alone
    std::string message;  // the text after "tag code: "
};

// Captures object and change by value, so the returned callable outlives this helper. Each call
// starts from a fresh default generate_call_t and applies the change, so no case's edits leak into
// the next run or the next case.
std::function<kr_status_t()> generate_with(kr_orrin_t *object, std::function<void(generate_call_t &)> change) {
    return [object, change]() {
        generate_call_t call;
        call.object = object;
        change(call);
        return call.run();
    };
}

// Runs every case against one marker-armed error stack and checks the status, the single message
// and that out-pointers are not written on failure.
TEST(Arguments, EveryExportChecksInOrder) {
    scripted_instance text;
    // The second instance is used only to show that generate refuses an embedding model.
    scripted_instance embedding(16, NETWORK_EMBEDDING);
    kr_orrin_t *o = text.instance;
    // Static arrays can be named inside the captureless lambdas in the table; a local array would
    // need a capture.
    static const char *one_null[] = {"stop", nullptr};
    // Index 0 is an empty string, which the export reports with the same "is NULL" wording as a
    // null entry.
    static const char *first_empty[] = {"", "stop"};
    static const char *phrases[] = {"stop"};
    static const uint8_t pixel[3] = {};
    // Scratch output shared by many cases; its address also serves as the sentinel stored in
    // created.
    int32_t i32 = 0;
    int32_t *ids = nullptr;
    float *floats = nullptr;
    const char *name = nullptr;
    // Reset to a sentinel before each case; the init cases pass &created and must not overwrite it
    // when they fail.
    kr_orrin_t *created = nullptr;
    kr_orrin_endpoint_t endpoint = 0;
    char *completion = nullptr;

    // Order of checks matters and differs between exports. Generate refuses an embedding model
    // before reading the prompt, so a null prompt still yields 211. OCR, embeddings and context
    // calls reject bad arguments first and report 211 only when every argument is valid. The
    // forward messages imply FIXTURE_VOCABULARY is 21, giving the range [0, 20].
    const argument_case_t cases[] = {
        // kr_orrin_init
        {"init model_path", [&] { return kr_orrin_init(nullptr, "cpu", false, &created); }, 3, 100,
         "Argument `model_path` is NULL."},
        {"init device_string", [&] { return kr_orrin_init("x", nullptr, false, &created); }, 3, 100,
         "Argument `device_string` is NULL."},
        {"init object", [&] { return kr_orrin_init("x", "cpu", false, nullptr); }, 3, 100,
         "Argument `object` is NULL."},
        // kr_orrin_generate
        {"generate object", generate_with(nullptr, [](generate_call_t &) {}), 3, 100, "Argument `object` is NULL."},
        {"generate on an embedding model", generate_with(embedding.instance, [](generate_call_t &c) { c.prompt = nullptr; }),
         3, 211, "This Orrin model doesn't support `kr_orrin_generate`"},
        {"generate prompt NULL", generate_with(o, [](generate_call_t &c) { c.prompt = nullptr; }), 3, 100,
         "Argument `prompt` is NULL."},
        {"generate prompt empty", generate_with(o, [](generate_call_t &c) { c.prompt = ""; }), 3, 100,
         "Argument `prompt` is NULL."},
        {"generate limit 0", generate_with(o, [](generate_call_t &c) { c.limit = 0; }), 3, 101,
         "Argument `completion_token_limit` value `0` is less than the minimum acceptable value of `1`."},
        {"generate limit -2", generate_with(o, [](generate_call_t &c) { c.limit = -2; }), 3, 101,
         "Argument `completion_token_limit` value `-2` is less than the minimum acceptable value of `1`."},
        {"generate num_stop_phrases -1", generate_with(o, [](generate_call_t &c) { c.num_stop_phrases = -1; }), 3, 101,
         "Argument `num_stop_phrases` value `-1` is less than the minimum acceptable value of `0`."},
        {"generate stop_phrases NULL", generate_with(o, [](generate_call_t &c) { c.num_stop_phrases = 1; }), 3, 100,
         "Argument `stop_phrases` is NULL."},
        {"generate stop phrase NULL",
         generate_with(o,
                       [](generate_call_t &c) {
                           // The count of 2 makes the export read index 1, which is null, so the
                           // message names index 1.
                           c.stop_phrases = one_null;
                           c.num_stop_phrases = 2;
                       }),
         3, 100, "Argument `stop_phrases` at index `1` is NULL."},
        {"generate stop phrase empty",
         generate_with(o,
                       [](generate_call_t &c) {
                           // Only index 0 is inspected before failing, because the empty phrase is
                           // reported at once.
                           c.stop_phrases = first_empty;
                           c.num_stop_phrases = 2;
                       }),
         3, 100, "Argument `stop_phrases` at index `0` is NULL."},
        {"generate phrases without a count", generate_with(o, [](generate_call_t &c) { c.stop_phrases = phrases; }), 3,
         101, "Argument `num_stop_phrases` is invalid."},
        {"generate seed -2", generate_with(o, [](generate_call_t &c) { c.seed = -2; }), 3, 101,
         "Argument `seed` value `-2` is less than the minimum acceptable value of `-1`."},
        {"generate presence -0.5", generate_with(o, [](generate_call_t &c) { c.presence = -0.5f; }), 3, 101,
         "Argument `presence_penalty` value `-0.50` is less than the minimum acceptable value of `0.00`."},
        {"generate presence NaN", generate_with(o, [](generate_call_t &c) { c.presence = NAN; }), 3, 101,
         "Argument `presence_penalty` value `nan` is not finite."},
        {"generate presence infinity", generate_with(o, [](generate_call_t &c) { c.presence = INFINITY; }), 3,
         101, "Argument `presence_penalty` value `inf` is not finite."},
        {"generate frequency NaN", generate_with(o, [](generate_call_t &c) { c.frequency = NAN; }), 3, 101,
         "Argument `frequency_penalty` value `nan` is not finite."},
        {"generate frequency infinity", generate_with(o, [](generate_call_t &c) { c.frequency = INFINITY; }), 3,
         101, "Argument `frequency_penalty` value `inf` is not finite."},
        {"generate frequency -infinity", generate_with(o, [](generate_call_t &c) { c.frequency = -INFINITY; }), 3,
         101, "Argument `frequency_penalty` value `-inf` is not finite."},
        {"generate temperature -1", generate_with(o, [](generate_call_t &c) { c.temperature = -1.0f; }), 3, 101,
         "Argument `temperature` value `-1.00` is less than the minimum acceptable value of `0.00`."},
        {"generate temperature NaN", generate_with(o, [](generate_call_t &c) { c.temperature = NAN; }), 3, 101,
         "Argument `temperature` value `nan` is not finite."},
        {"generate temperature infinity", generate_with(o, [](generate_call_t &c) { c.temperature = INFINITY; }),
         3, 101, "Argument `temperature` value `inf` is not finite."},
        {"generate top_p 0", generate_with(o, [](generate_call_t &c) { c.top_p = 0.0f; }), 3, 101,
         "Argument `top_p` value `0.00` is out of range [0.00, 1.00]."},
        {"generate top_p 1.5", generate_with(o, [](generate_call_t &c) { c.top_p = 1.5f; }), 3, 101,
         "Argument `top_p` value `1.50` is out of range [0.00, 1.00]."},
        {"generate top_p NaN", generate_with(o, [](generate_call_t &c) { c.top_p = NAN; }), 3, 101,
         "Argument `top_p` value `nan` is not finite."},
        {"generate top_p infinity", generate_with(o, [](generate_call_t &c) { c.top_p = INFINITY; }), 3, 101,
         "Argument `top_p` value `inf` is not finite."},
        {"generate num_top_choices 129", generate_with(o, [](generate_call_t &c) { c.num_top_choices = 129; }), 3, 101,
         "Argument `num_top_choices` value `129` is out of range [0, 128]."},
        {"generate num_top_choices -1", generate_with(o, [](generate_call_t &c) { c.num_top_choices = -1; }), 3, 101,
         "Argument `num_top_choices` value `-1` is out of range [0, 128]."},
        {"generate usage", generate_with(o, [](generate_call_t &c) { c.usage = nullptr; }), 3, 100,
         "Argument `usage` is NULL."},
        {"generate endpoint", generate_with(o, [](generate_call_t &c) { c.endpoint = nullptr; }), 3, 100,
         "Argument `endpoint` is NULL."},
        {"generate completion_tokens", generate_with(o, [](generate_call_t &c) { c.tokens = nullptr; }), 3, 100,
         "Argument `completion_tokens` is NULL."},
        {"generate num_completion_tokens", generate_with(o, [](generate_call_t &c) { c.count = nullptr; }), 3, 100,
         "Argument `num_completion_tokens` is NULL."},
        {"generate completion", generate_with(o, [](generate_call_t &c) { c.completion = nullptr; }), 3, 100,
         "Argument `completion` is NULL."},
        {"generate: the first failing check wins",
         generate_with(o,
                       [](generate_call_t &c) {
                           // Three arguments are bad, but only the seed message is expected and
                           // the stack must hold exactly one entry. So seed is checked before
                           // top_p and completion, and checking stops at the first failure.
                           c.seed = -5;
                           c.top_p = 2.0f;
                           c.completion = nullptr;
                       }),
         3, 101, "Argument `seed` value `-5` is less than the minimum acceptable value of `-1`."},
        // kr_orrin_generate_with_image
        {"with image object",
         [&] {
             // The object check comes first; the many null pointers after it are never reached.
             return kr_orrin_generate_with_image(nullptr, "a", 1, 1, pixel, 1, nullptr, 0, 0, 0, 0, 0, 1, 0, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         3, 100, "Argument `object` is NULL."},
        {"with image on a text model",
         [&] {
             // Later pointer arguments are null, yet the status is 211, so the model-support check
             // runs before those pointer checks.
             return kr_orrin_generate_with_image(o, "a", 1, 1, pixel, 1, nullptr, 0, 0, 0, 0, 0, 1, 0, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         3, 211, "This Orrin model doesn't support `kr_orrin_generate_with_image`"},
        // kr_orrin_generate_ocr
        {"ocr object",
         [&] {
             // Valid endpoint and completion pointers isolate the object check.
             return kr_orrin_generate_ocr(nullptr, 1, 1, pixel, 1, nullptr, nullptr, nullptr, nullptr, &endpoint,
                                          &completion);
         },
         3, 100, "Argument `object` is NULL."},
        {"ocr width",
         [&] {
             // Width 0 fails against the minimum of 1 before height or image are considered.
             return kr_orrin_generate_ocr(o, 0, 1, pixel, 1, nullptr, nullptr, nullptr, nullptr, &endpoint, &completion);
         },
         3, 101, "Argument `image_width` value `0` is less than the minimum acceptable value of `1`."},
        {"ocr height",
         [&] {
             // Width is valid here, so the negative height is what gets reported.
             return kr_orrin_generate_ocr(o, 1, -3, pixel, 1, nullptr, nullptr, nullptr, nullptr, &endpoint,
                                          &completion);
         },
         3, 101, "Argument `image_height` value `-3` is less than the minimum acceptable value of `1`."},
        {"ocr image",
         [&] {
             // The image pointer is checked after both dimensions.
             return kr_orrin_generate_ocr(o, 1, 1, nullptr, 1, nullptr, nullptr, nullptr, nullptr, &endpoint,
                                          &completion);
         },
         3, 100, "Argument `image` is NULL."},
        {"ocr limit",
         [&] {
             // A limit of 0 is rejected with the minimum of 1.
             return kr_orrin_generate_ocr(o, 1, 1, pixel, 0, nullptr, nullptr, nullptr, nullptr, &endpoint, &completion);
         },
         3, 101, "Argument `completion_token_limit` value `0` is less than the minimum acceptable value of `1`."},
        {"ocr endpoint",
         [&] {
             // From here on the limit is -1, and the reported error concerns a later argument, so
             // -1 gets past the limit check that 0 fails.
             return kr_orrin_generate_ocr(o, 1, 1, pixel, -1, nullptr, nullptr, nullptr, nullptr, nullptr, &completion);
         },
         3, 100, "Argument `endpoint` is NULL."},
        {"ocr completion",
         [&] { return kr_orrin_generate_ocr(o, 1, 1, pixel, -1, nullptr, nullptr, nullptr, nullptr, &endpoint, nullptr); },
         3, 100, "Argument `completion` is NULL."},
        {"ocr on a text model",
         [&] {
             // With every argument valid, OCR reaches its model-support check last and returns 211
             // for the text instance.
             return kr_orrin_generate_ocr(o, 1, 1, pixel, -1, nullptr, nullptr, nullptr, nullptr, &endpoint,
                                          &completion);
         },
         3, 211, "This Orrin model doesn't support `kr_orrin_generate_ocr`"},
        // kr_orrin_generate_embeddings
        {"embeddings object", [&] { return kr_orrin_generate_embeddings(nullptr, "a", &i32, &floats); }, 3, 100,
         "Argument `object` is NULL."},
        {"embeddings prompt", [&] { return kr_orrin_generate_embeddings(o, "", &i32, &floats); }, 3, 100,
         "Argument `prompt` is NULL."},
        {"embeddings count", [&] { return kr_orrin_generate_embeddings(o, "a", nullptr, &floats); }, 3, 100,
         "Argument `num_embeddings` is NULL."},
        {"embeddings array", [&] { return kr_orrin_generate_embeddings(o, "a", &i32, nullptr); }, 3, 100,
         "Argument `embeddings` is NULL."},
        {"embeddings on a text model", [&] { return kr_orrin_generate_embeddings(o, "a", &i32, &floats); }, 3, 211,
         "This Orrin model doesn't support `kr_orrin_generate_embeddings`"},
        // kr_orrin_tokenize
        {"tokenize object", [&] { return kr_orrin_tokenize(nullptr, "a", true, false, &i32, &ids); }, 3, 100,
         "Argument `object` is NULL."},
        {"tokenize text", [&] { return kr_orrin_tokenize(o, nullptr, true, false, &i32, &ids); }, 3, 100,
         "Argument `text` is NULL."},
        {"tokenize num_tokens", [&] { return kr_orrin_tokenize(o, "a", true, false, nullptr, &ids); }, 3, 100,
         "Argument `num_tokens` is NULL."},
        {"tokenize tokens", [&] { return kr_orrin_tokenize(o, "a", true, false, &i32, nullptr); }, 3, 100,
         "Argument `tokens` is NULL."},
        // kr_orrin_forward
        {"forward object", [&] { return kr_orrin_forward(nullptr, 0, &i32, &floats); }, 3, 100,
         "Argument `object` is NULL."},
        {"forward token V", [&] { return kr_orrin_forward(o, FIXTURE_VOCABULARY, &i32, &floats); }, 3, 101,
         "Argument `token` value `21` is out of range [0, 20]."},
        {"forward token -1", [&] { return kr_orrin_forward(o, -1, nullptr, nullptr); }, 3, 101,
         "Argument `token` value `-1` is out of range [0, 20]."},
        {"forward num_logits", [&] { return kr_orrin_forward(o, 0, nullptr, &floats); }, 3, 100,
         "Argument `num_logits` is NULL."},
        {"forward logits", [&] { return kr_orrin_forward(o, 0, &i32, nullptr); }, 3, 100, "Argument `logits` is NULL."},
        // kr_orrin_reset, kr_orrin_model, kr_orrin_context_length
        {"reset object", [&] { return kr_orrin_reset(nullptr); }, 3, 100, "Argument `object` is NULL."},
        {"model object", [&] { return kr_orrin_model(nullptr, &name); }, 3, 100, "Argument `object` is NULL."},
        {"model model", [&] { return kr_orrin_model(o, nullptr); }, 3, 100, "Argument `model` is NULL."},
        {"context_length object", [&] { return kr_orrin_context_length(nullptr, &i32); }, 3, 100,
         "Argument `object` is NULL."},
        {"context_length out", [&] { return kr_orrin_context_length(o, nullptr); }, 3, 100,
         "Argument `context_length` is NULL."},
        // kr_orrin_context_save, kr_orrin_context_load
        {"context_save object", [&] { return kr_orrin_context_save(nullptr, "f"); }, 3, 100,
         "Argument `object` is NULL."},
        {"context_save path", [&] { return kr_orrin_context_save(o, nullptr); }, 3, 100,
         "Argument `context_path` is NULL."},
        {"context_save on a text model", [&] { return kr_orrin_context_save(o, "f"); }, 3, 211,
         "This Orrin model doesn't support `kr_orrin_context_save`"},
        {"context_load object", [&] { return kr_orrin_context_load(nullptr, "f"); }, 3, 100,
         "Argument `object` is NULL."},
        {"context_load path", [&] { return kr_orrin_context_load(o, nullptr); }, 3, 100,
         "Argument `context_path` is NULL."},
        {"context_load on a text model", [&] { return kr_orrin_context_load(o, "f"); }, 3, 211,
         "This Orrin model doesn't support `kr_orrin_context_load`"},
        // kr_orrin_list_hardware_devices
        {"devices list", [&] { return kr_orrin_list_hardware_devices(nullptr, &i32); }, 3, 100,
         "Argument `hardware_devices` is NULL."},
        // Functions that never touch the error stack.
        {"interrupt NULL", [] { return kr_orrin_interrupt(nullptr); }, 3, 0, ""},
        {"delete NULL",
         [] {
             // kr_orrin_delete returns nothing, so the wrapper supplies 0 to match the expected
             // status. Code 0 demands that the stack still equal the marker.
             kr_orrin_delete(nullptr);
             return 0;
         },
         0, 0, ""},
        {"release functions with NULL",
         [] {
             // Each release function receives null and must neither crash nor push or clear an
             // error; the nonzero counts show a count does not make a null pointer an error.
             kr_orrin_delete_completion_tokens(nullptr, 3);
             kr_orrin_delete_completion(nullptr);
             kr_orrin_delete_tokens(nullptr);
             kr_orrin_delete_logits(nullptr);
             kr_orrin_delete_embeddings(nullptr);
             kr_orrin_free_hardware_devices(nullptr, 2);
             kr_free_error_stack(nullptr);
             kr_free(nullptr);
             return 0;
         },
         0, 0, ""},
        {"constants",
         [] {
             // The runtime string must equal both the literal and the header macro, so the two
             // can't drift apart.
             EXPECT_STREQ(kr_orrin_version(), "2.1.0");
             EXPECT_STREQ(kr_orrin_version(), KR_ORRIN_VERSION);
             EXPECT_EQ(kr_orrin_max_top_choices(), 128);
             EXPECT_EQ(kr_sample_rate(), 16000);
             // Status 9 has no string form, so the lookup yields nullptr rather than text.
             EXPECT_EQ(kr_status_to_string(9), nullptr);
             return 0;
         },
         0, 0, ""},
    };

    // Each case runs alone against a stack holding exactly one known marker message.
    for (const argument_case_t &c : cases) {
        // Failures inside the loop are tagged with the case name, so a broken row can be
        // identified.
        SCOPED_TRACE(c.name);
        // A marker message that only an arming function may drop.
        ASSERT_EQ(kr_orrin_reset(nullptr), KR_STATUS_INVALID_ARGUMENT);
        // The first reset produces the marker text for later comparison; the second arms the stack
        // with the same marker for the case itself.
        const std::vector<std::string> marker = take_error_stack();
        ASSERT_EQ(kr_orrin_reset(nullptr), KR_STATUS_INVALID_ARGUMENT);

        // The sentinel is i32's address, which nothing in the shown code dereferences through
        // created; it only detects whether a failing init wrote to its output.
        created = reinterpret_cast<kr_orrin_t *>(&i32);  // must stay untouched by the NULL checks
        // Interrupt with null still returns status 3 while its code of 0 demands an untouched
        // stack, so status and stack are checked separately.
        EXPECT_EQ(c.call(), c.status);
        const std::vector<std::string> stack = take_error_stack();
        // Equality with the marker proves the function neither pushed a message nor cleared the
        // existing one.
        if (c.code == 0) {
            EXPECT_EQ(stack, marker);
            continue;
        }
        // Exactly one entry means the failing call dropped the marker and pushed a single message:
        // one per failure, not one per bad argument.
        ASSERT_EQ(stack.size(), 1u);
        char expected[600];
        // The code is printed as eight uppercase hex digits, for example 100 as "00000064", 101 as
        // "00000065" and 211 as "000000D3". Messages longer than the buffer would be cut off by
        // snprintf.
        snprintf(expected, sizeof(expected), "%08X: %s", (unsigned)c.code, c.message.c_str());
        // Drops everything up to and including the first space, so only the code and message are
        // compared. With no space, find returns npos, npos + 1 wraps to 0, and the whole entry is
        // compared.
        EXPECT_EQ(stack[0].substr(stack[0].find(' ') + 1), expected);
        // Checked only for failing cases, because code-0 cases continue before reaching this line.
        EXPECT_EQ(created, reinterpret_cast<kr_orrin_t *>(&i32));
    }
}

}  // namespace
