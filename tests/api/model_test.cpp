// The interface over real model files: a tiny fixture written by the
// project's own writers (creation failures, generation against forward
// steps), and the committed scripture model (greedy text across thread counts
// and host-only arithmetic, seeds, stop phrases, interrupts from another
// thread). The scripture tests skip while models/ holds no model file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/cpu/cpu_device.h"
#include "core/device_select.h"
#include "core/platform.h"
#include "model/model_file.h"
#include "support/error_stack_helpers.h"
#include "tests/api/scripted_instance.h"
#include "tools/model_writer.h"
#include "tools/network_writer.h"
#include "tests/support/temp_files.h"

namespace {

// A model file of the fixture tokenizer (V = 21) and a small random decoder.
std::string fixture_model_path() {
    static const std::string path = [] {
        network_shape_t shape;
        shape.hidden = 32;
        shape.layers = 2;
        shape.vocab_rows = 32;
        shape.context_length = 12;
        shape.seed = 5;
        const network_desc_t network = make_network(shape);
        const model_bytes_t file = assemble_model_file(model_header_fields_t{},
                                                       scored_section_bytes(scored_bpe_fixture()),
                                                       write_network_section(network));
        const std::string out = temp_file_path("api_fixture", ".ornm");
        if (!write_bytes_to_path(out, file)) abort();
        return out;
    }();
    return path;
}

struct instance_holder {
    kr_orrin_t *instance = nullptr;
    ~instance_holder() { kr_orrin_delete(instance); }
};

std::vector<std::string> tags_of(const std::vector<std::string> &stack) {
    std::vector<std::string> tags;
    for (const std::string &line : stack) tags.push_back(line.substr(line.rfind(' ') + 1));
    return tags;
}

int64_t g_calls_left = -1;
void *calloc_failing_at(size_t count, size_t size) {
    if (g_calls_left == 0) return nullptr;
    if (g_calls_left > 0) g_calls_left--;
    return calloc(count, size);
}

TEST(FixtureModel, InitFailureMatrix) {
    const std::string path = fixture_model_path();
    // The instance buffers, in order: logits, sampler record, sampler work,
    // history, counts, penalised logits, log-probabilities.
    const std::vector<std::vector<std::string>> expected_tails = {
        {"Failed to allocate, out of memory.", "dcb76d5"},
        {"Failed to allocate, out of memory.", "c1fdf6c", "dcb76d5"},
        {"Failed to allocate, out of memory.", "c1fdf6c", "dcb76d5"},
        {"Failed to allocate, out of memory.", "dcb76d5"},
        {"Failed to allocate, out of memory.", "dcb76d5"},
        {"Failed to allocate, out of memory.", "dcb76d5"},
        {"Failed to allocate, out of memory.", "dcb76d5"},
    };
    api_calloc = calloc_failing_at;
    for (size_t k = 0; k <= expected_tails.size(); k++) {
        SCOPED_TRACE(k);
        g_calls_left = (int64_t)k;
        instance_holder holder;
        holder.instance = reinterpret_cast<kr_orrin_t *>(0x1);
        const kr_status_t status = kr_orrin_init(path.c_str(), "cpu:1", false, &holder.instance);
        g_calls_left = -1;
        if (k == expected_tails.size()) {
            EXPECT_EQ(status, KR_STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(status, KR_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(holder.instance, nullptr);
        std::vector<std::string> stack = take_error_stack();
        ASSERT_EQ(stack.size(), expected_tails[k].size());
        EXPECT_NE(stack[0].find(" 000000C8: Failed to allocate, out of memory."), std::string::npos) << stack[0];
        std::vector<std::string> tags = tags_of(stack);
        EXPECT_EQ(std::vector<std::string>(tags.begin() + 1, tags.end()),
                  std::vector<std::string>(expected_tails[k].begin() + 1, expected_tails[k].end()));
    }
    api_calloc = calloc;
}

TEST(FixtureModel, ALoadFailureIsTracedTwice) {
    // The fixture cut short inside the network section.
    FILE *in = fopen(fixture_model_path().c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<uint8_t> bytes(1 << 20);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), in));
    fclose(in);
    bytes.resize(bytes.size() - 100);
    const std::string path = temp_file_path("api_truncated", ".ornm");
    ASSERT_TRUE(write_bytes_to_path(path, bytes));
    instance_holder holder;
    const kr_status_t status = kr_orrin_init(path.c_str(), "cpu:1", false, &holder.instance);
    EXPECT_NE(status, KR_STATUS_SUCCESS);
    EXPECT_EQ(holder.instance, nullptr);
    std::vector<std::string> tags = tags_of(take_error_stack());
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[tags.size() - 2], "5c16c4e");
    EXPECT_EQ(tags.back(), "dcb76d5");
    unlink(path.c_str());
}

// The logits of running `tokens` one forward step at a time from position 0.
std::vector<float> forward_steps(kr_orrin_t *instance, const std::vector<int32_t> &tokens) {
    EXPECT_EQ(kr_orrin_reset(instance), KR_STATUS_SUCCESS);
    std::vector<float> last;
    for (int32_t token : tokens) {
        int32_t count = 0;
        float *logits = nullptr;
        EXPECT_EQ(kr_orrin_forward(instance, token, &count, &logits), KR_STATUS_SUCCESS);
        if (logits == nullptr) return {};
        last.assign(logits, logits + count);
        kr_orrin_delete_logits(logits);
    }
    return last;
}

int32_t first_maximum(const std::vector<float> &values) {
    return (int32_t)(std::max_element(values.begin(), values.end()) - values.begin());
}

TEST(FixtureModel, GreedyGenerationFollowsForwardSteps) {
    instance_holder holder;
    ASSERT_EQ(kr_orrin_init(fixture_model_path().c_str(), "cpu:1", false, &holder.instance), KR_STATUS_SUCCESS);
    kr_orrin_t *instance = holder.instance;
    const char *name = nullptr;
    ASSERT_EQ(kr_orrin_model(instance, &name), KR_STATUS_SUCCESS);
    EXPECT_STREQ(name, "fixture");

    generation_options_t options;
    options.num_top_choices = 3;
    generation_t result = run_generation(instance, "ab", options);  // <s> ab: 2 ids, up to 10 more
    ASSERT_EQ(result.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(result.usage.prompt_tokens, 2);
    EXPECT_TRUE(result.endpoint == ENDPOINT_COMPLETION_TOKEN_LIMIT || result.endpoint == ENDPOINT_END_OF_SEQUENCE);

    // The same tokens, chosen one forward step at a time; the generation left
    // the network at position 0, so the steps start from scratch.
    std::vector<int32_t> sequence = {TOKEN_BOS, 13};
    std::vector<std::string> texts;
    for (int32_t i = 0; i < result.usage.completion_tokens; i++) {
        const std::vector<float> logits = forward_steps(instance, sequence);
        const int32_t next = first_maximum(logits);
        char *text = nullptr;
        ASSERT_EQ(token_to_text(instance->tokenizer, next, &text), KR_STATUS_SUCCESS);
        texts.emplace_back(text);
        free(text);
        sequence.push_back(next);
    }
    EXPECT_EQ(result.token_texts, texts);
    for (size_t i = 0; i < result.log_probs.size(); i++) {
        EXPECT_LE(result.log_probs[i], 0.0f);
        ASSERT_EQ(result.top_choices[i].size(), 3u);
        EXPECT_EQ(result.top_choices[i][0], result.token_texts[i]);  // greedy: the chosen one is the most likely
    }
}

// ---- The committed scripture model ----------------------------------------------

// The first model file in models/ (KR_TEST_MODEL overrides it), or "".
std::string committed_model() {
    if (const char *path = getenv("KR_TEST_MODEL")) return path;
    const std::string folder = std::string(KR_SOURCE_DIR) + "/models";
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.substr(name.size() - 5) == ".ornm") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? "" : folder + "/" + names[0];
}

class ScriptureModel : public testing::Test {
protected:
    void SetUp() override {
        path_ = committed_model();
        if (path_.empty()) GTEST_SKIP() << "no model file in models/ yet";
    }
    kr_orrin_t *open(const char *device) {
        kr_orrin_t *instance = nullptr;
        EXPECT_EQ(kr_orrin_init(path_.c_str(), device, false, &instance), KR_STATUS_SUCCESS);
        return instance;
    }
    // An instance whose context runs only host implementations: the flag
    // must be set before the weights are read (they are repacked for the
    // backend that runs them), so this builds the instance the way
    // kr_orrin_init does.
    kr_orrin_t *open_host_only() {
        device_context_t *context = nullptr;
        if (select_device("cpu:1", &context) != KR_STATUS_SUCCESS) return nullptr;
        context->flags |= DEVICE_FLAG_GENERIC_ONLY;
        FILE *file = fopen(path_.c_str(), "rb");
        kr_orrin_t *instance = nullptr;
        const kr_status_t status = file ? load_model(context, false, file, &instance) : KR_STATUS_IO_ERROR;
        if (file) fclose(file);
        if (status != KR_STATUS_SUCCESS) {
            device_context_destroy(context);
            return nullptr;
        }
        instance->device_context = context;
        if (allocate_instance_buffers(instance) != KR_STATUS_SUCCESS) {
            kr_orrin_delete(instance);
            return nullptr;
        }
        return instance;
    }
    std::string path_;
};

generation_options_t greedy(int32_t tokens) {
    generation_options_t options;
    options.limit = tokens;
    return options;
}

TEST_F(ScriptureModel, GreedyTextIsTheSameOnEveryThreadCountAndOnHostArithmetic) {
    const char *prompts[] = {"And God said", "Blessed are"};
    instance_holder one, two, host;
    one.instance = open("cpu:1");
    two.instance = open("cpu:2");
    host.instance = open_host_only();
    ASSERT_TRUE(one.instance && two.instance && host.instance);
    for (const char *prompt : prompts) {
        SCOPED_TRACE(prompt);
        const generation_t reference = run_generation(one.instance, prompt, greedy(8));
        ASSERT_EQ(reference.status, KR_STATUS_SUCCESS);
        EXPECT_EQ(reference.usage.completion_tokens, 8);
        EXPECT_FALSE(reference.completion.empty());
        const generation_t threaded = run_generation(two.instance, prompt, greedy(8));
        EXPECT_EQ(threaded.token_texts, reference.token_texts);
        EXPECT_EQ(threaded.log_probs, reference.log_probs);
        // Host arithmetic differs in rounding only: the same greedy text.
        const generation_t hosted = run_generation(host.instance, prompt, greedy(8));
        EXPECT_EQ(hosted.token_texts, reference.token_texts);
        for (size_t i = 0; i < hosted.log_probs.size() && i < reference.log_probs.size(); i++)
            EXPECT_NEAR(hosted.log_probs[i], reference.log_probs[i], 1e-2f);
    }
}

// More threads than the processors run (oversubscribed) and give the same
// tokens and log-probabilities as one thread: the products' results do not
// depend on the thread count. The library is told of 2 processors, so the
// 3 threads are more than it counts here and more than a 2-processor
// machine has, without slowing a larger machine shared with other work
// (a pool waits for its slowest thread at every op); their pool's workers
// yield while they wait.
TEST_F(ScriptureModel, MoreThreadsThanProcessorsGiveTheSameTokens) {
    instance_holder one, many;
    one.instance = open("cpu:1");
    platform_set_processor_count_for_tests(2);
    many.instance = open("cpu:3");
    platform_set_processor_count_for_tests(-1);
    ASSERT_TRUE(one.instance && many.instance);
    EXPECT_EQ(static_cast<cpu_device_t *>(many.instance->device_context->backend)->thread_count, 3);
    EXPECT_EQ(static_cast<cpu_device_t *>(many.instance->device_context->backend)->pool_flags,
              uint32_t{PTHREADPOOL_FLAG_YIELD_WORKERS});
    const generation_t reference = run_generation(one.instance, "And God said", greedy(8));
    ASSERT_EQ(reference.status, KR_STATUS_SUCCESS);
    const generation_t oversubscribed = run_generation(many.instance, "And God said", greedy(8));
    ASSERT_EQ(oversubscribed.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(oversubscribed.token_texts, reference.token_texts);
    EXPECT_EQ(oversubscribed.log_probs, reference.log_probs);
}

TEST_F(ScriptureModel, KnownGreedyContinuation) {
    instance_holder holder;
    holder.instance = open("cpu:1");
    ASSERT_NE(holder.instance, nullptr);
    const generation_t result = run_generation(holder.instance, "And God said", greedy(8));
    ASSERT_EQ(result.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(result.completion.rfind(" unto him, Thou shalt not", 0), 0u) << result.completion;
    EXPECT_EQ(result.usage.prompt_tokens, 4);  // <s> And God said
}

TEST_F(ScriptureModel, ForwardAfterAGenerationStartsAtPositionZero) {
    instance_holder fresh, used;
    fresh.instance = open("cpu:1");
    used.instance = open("cpu:1");
    ASSERT_TRUE(fresh.instance && used.instance);
    ASSERT_EQ(run_generation(used.instance, "And God said", greedy(6)).status, KR_STATUS_SUCCESS);
    int32_t count = 0;
    float *after = nullptr;
    float *first = nullptr;
    ASSERT_EQ(kr_orrin_forward(used.instance, TOKEN_BOS, &count, &after), KR_STATUS_SUCCESS);
    ASSERT_EQ(kr_orrin_forward(fresh.instance, TOKEN_BOS, &count, &first), KR_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<float>(after, after + count), std::vector<float>(first, first + count));
    kr_orrin_delete_logits(after);
    kr_orrin_delete_logits(first);
}

TEST_F(ScriptureModel, SeedsStopPhrasesAndPenalties) {
    instance_holder holder;
    holder.instance = open("cpu:1");
    ASSERT_NE(holder.instance, nullptr);
    generation_options_t sampled;
    sampled.limit = 24;
    sampled.temperature = 0.8f;
    sampled.top_p = 0.9f;
    sampled.seed = 7;
    const generation_t first = run_generation(holder.instance, "And God said", sampled);
    const generation_t second = run_generation(holder.instance, "And God said", sampled);
    ASSERT_EQ(first.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(first.completion, second.completion);
    EXPECT_EQ(first.token_texts, second.token_texts);

    generation_options_t stopped = greedy(40);
    stopped.stop_phrases = {"Thou"};
    const generation_t stop = run_generation(holder.instance, "And God said", stopped);
    ASSERT_EQ(stop.status, KR_STATUS_SUCCESS);
    EXPECT_EQ(stop.endpoint, ENDPOINT_STOP_PHRASE);
    EXPECT_EQ(stop.completion, " unto him, Thou");

    // The greedy text loops ("to the place where thou goest" again and
    // again); a frequency penalty breaks the loop.
    const generation_t looping = run_generation(holder.instance, "And God said", greedy(40));
    generation_options_t penalised = greedy(40);
    penalised.frequency_penalty = 1.0f;
    const generation_t varied = run_generation(holder.instance, "And God said", penalised);
    ASSERT_EQ(varied.status, KR_STATUS_SUCCESS);
    EXPECT_NE(varied.completion, looping.completion);
    std::set<std::string> looping_tokens(looping.token_texts.begin(), looping.token_texts.end());
    std::set<std::string> varied_tokens(varied.token_texts.begin(), varied.token_texts.end());
    EXPECT_GT(varied_tokens.size(), looping_tokens.size());
}

TEST_F(ScriptureModel, AllocationFailuresDuringAGeneration) {
    instance_holder holder;
    holder.instance = open("cpu:1");
    ASSERT_NE(holder.instance, nullptr);
    generation_options_t options = greedy(6);
    options.num_top_choices = 2;
    const generation_t expected = run_generation(holder.instance, "And God said", options);
    ASSERT_EQ(expected.status, KR_STATUS_SUCCESS);
    // The generation's own allocations: records, completion text, then the
    // first token's top choices.
    api_calloc = calloc_failing_at;
    for (int64_t k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        g_calls_left = k;
        const generation_t failed = run_generation(holder.instance, "And God said", options);
        g_calls_left = -1;
        EXPECT_EQ(failed.status, KR_STATUS_OUT_OF_MEMORY);
        EXPECT_FALSE(failed.outputs_written);
        const generation_t again = run_generation(holder.instance, "And God said", options);
        EXPECT_EQ(again.completion, expected.completion);
        EXPECT_EQ(again.top_choices, expected.top_choices);
    }
    api_calloc = calloc;
}

// The stream callback holds the generation at its second piece until the
// other thread has interrupted it, so the interrupt lands during the call.
struct interrupt_watch_t {
    std::atomic<int> pieces{0};
    std::atomic<bool> interrupted{false};
};

void wait_for_interrupt(const char *, void *context) {
    interrupt_watch_t *watch = static_cast<interrupt_watch_t *>(context);
    if (++watch->pieces == 2) {
        while (!watch->interrupted.load()) std::this_thread::yield();
    }
}

TEST_F(ScriptureModel, InterruptFromAnotherThread) {
    instance_holder holder;
    holder.instance = open("cpu:1");
    ASSERT_NE(holder.instance, nullptr);
    interrupt_watch_t watch;
    kr_orrin_usage_t usage{};
    kr_orrin_endpoint_t endpoint = -1;
    kr_orrin_completion_token_t *tokens = nullptr;
    int32_t count = 0;
    char *completion = nullptr;
    kr_status_t status = -1;
    std::thread generation([&] {
        status = kr_orrin_generate(holder.instance, "And God said", -1, nullptr, 0, 3, 0, 0, 0.0f, 1.0f, 0,
                                   wait_for_interrupt, &watch, &usage, &endpoint, &tokens, &count, &completion);
    });
    while (watch.pieces.load() < 2) std::this_thread::yield();
    EXPECT_EQ(kr_orrin_interrupt(holder.instance), KR_STATUS_SUCCESS);
    watch.interrupted = true;
    generation.join();
    ASSERT_EQ(status, KR_STATUS_SUCCESS);
    EXPECT_EQ(endpoint, ENDPOINT_INTERRUPTED);
    EXPECT_EQ(watch.pieces.load(), 2);
    EXPECT_EQ(usage.completion_tokens, count);
    EXPECT_EQ(std::string(completion), " unto him");  // two greedy pieces
    kr_orrin_delete_completion_tokens(tokens, count);
    kr_orrin_delete_completion(completion);
}

}  // namespace
