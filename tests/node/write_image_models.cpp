// Writes the image-model files of the add-on's tests into the folder given
// as the only argument:
// - vision_language.ornm: the small vision-language model of the interface
//   tests (12 x 8 images stay at their size; 18 vision blocks and 3 text
//   layers report progress);
// - ocr.ornm: an OCR model whose greedy text is "a" repeated until its 1024
//   positions run out, so a request lasts until it is interrupted;
// - ocr_random.ornm: an OCR model with random weights throughout, whose text
//   depends on the image;
// - expected.json: requests on these models with the C interface's answers
//   (endpoint, completion and progress values), which the add-on must
//   reproduce:
//     {"vision_language": [{"prompt", "width", "height", "image", "limit",
//                           "endpoint", "completion", "progress"}],
//      "ocr_random": [{"width", "height", "image", "limit", "endpoint",
//                      "completion", "progress"}]}
//   "image" and "completion" are the bytes in hexadecimal. The
//   vision-language requests are greedy (seed -1, no penalties, temperature
//   0, top_p 1, 2 top choices); every instance runs on "cpu:1" without
//   context caching, as the add-on tests open them.
//
// The images are not square, and the program fails when a request with
// width and height exchanged gives the same answer, or when the two OCR
// images give the same text: the add-on tests could not tell a mix-up of the
// image arguments from a correct call then.
#include <stdio.h>

#include <iterator>
#include <string>
#include <vector>

#include "api/kr_orrin.h"
#include "tests/api/image_model_files.h"

namespace {

struct request_t {
    std::string model;  // file stem
    const char *prompt;  // null: OCR
    int32_t width, height, limit;
    std::vector<uint8_t> image;
};

struct answer_t {
    kr_status_t status = KR_STATUS_RUNTIME_ERROR;
    kr_orrin_endpoint_t endpoint = static_cast<kr_orrin_endpoint_t>(-1);
    std::string completion;
    std::vector<double> progress;
};

std::vector<uint8_t> pattern_image(int32_t width, int32_t height, uint32_t multiplier, uint32_t offset) {
    std::vector<uint8_t> image(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>((i * multiplier + offset) & 0xFF);
    return image;
}

void record_progress(float value, void *context) {
    static_cast<std::vector<double> *>(context)->push_back(value);
}

// The C interface's answer to `r` on a fresh instance, with width and
// height exchanged when `swapped`.
answer_t ask(const std::string &folder, const request_t &r, bool swapped) {
    answer_t a;
    const std::string path = folder + "/" + r.model + ".ornm";
    kr_orrin_t *instance = nullptr;
    a.status = kr_orrin_init(path.c_str(), "cpu:1", false, &instance);
    if (a.status != KR_STATUS_SUCCESS) return a;
    const int32_t width = swapped ? r.height : r.width, height = swapped ? r.width : r.height;
    char *completion = nullptr;
    if (r.prompt != nullptr) {
        kr_orrin_usage_t usage = {};
        kr_orrin_completion_token_t *tokens = nullptr;
        int32_t count = 0;
        a.status = kr_orrin_generate_with_image(instance, r.prompt, width, height, r.image.data(), r.limit, nullptr, 0,
                                                -1, 0.0f, 0.0f, 0.0f, 1.0f, 2, nullptr, nullptr, record_progress,
                                                &a.progress, &usage, &a.endpoint, &tokens, &count, &completion);
        if (a.status == KR_STATUS_SUCCESS) kr_orrin_delete_completion_tokens(tokens, count);
    } else {
        a.status = kr_orrin_generate_ocr(instance, width, height, r.image.data(), r.limit, nullptr, nullptr,
                                         record_progress, &a.progress, &a.endpoint, &completion);
    }
    if (completion != nullptr) a.completion = completion;
    kr_orrin_delete_completion(completion);
    kr_orrin_delete(instance);
    return a;
}

// Whether `text` is valid UTF-8: only then does a JavaScript string hold the
// same bytes.
bool valid_utf8(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; k++) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::string hex(const void *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        const unsigned char b = static_cast<const unsigned char *>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string json_entry(const request_t &r, const answer_t &a) {
    std::string out = "{";
    if (r.prompt != nullptr) out += "\"prompt\": \"" + std::string(r.prompt) + "\", ";
    out += "\"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) + ", \"image\": \"" +
           hex(r.image.data(), r.image.size()) + "\", \"limit\": " + std::to_string(r.limit) +
           ", \"endpoint\": " + std::to_string(static_cast<int>(a.endpoint)) + ", \"completion\": \"" +
           hex(a.completion.data(), a.completion.size()) + "\", \"progress\": [";
    // 17 significant digits give back the same double, which is what the
    // add-on hands to JavaScript for each float.
    for (size_t i = 0; i < a.progress.size(); i++) {
        char number[32];
        snprintf(number, sizeof number, "%.17g", a.progress[i]);
        out += (i > 0 ? ", " : "") + std::string(number);
    }
    return out + "]}";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const model_bytes_t vision_language = vision_language_model_file(reference::make_vl_fixture(31));
    const model_bytes_t ocr =
        ocr_model_file(ocr_model_shape({{OCR_LAST_PROMPT_ID, FIXTURE_A}, {FIXTURE_A, FIXTURE_A}}, 1024));
    const model_bytes_t ocr_random = ocr_model_file(ocr_model_shape({}));
    if (!write_bytes_to_path(folder + "/vision_language.ornm", vision_language) ||
        !write_bytes_to_path(folder + "/ocr.ornm", ocr) ||
        !write_bytes_to_path(folder + "/ocr_random.ornm", ocr_random)) {
        fprintf(stderr, "cannot write the model files into %s\n", folder.c_str());
        return 1;
    }

    // The prompt is plain ASCII without quotes or backslashes, so it goes
    // into the JSON text as it is.
    const request_t vision_language_requests[] = {
        {"vision_language", "ab a", 12, 8, 4, pattern_image(12, 8, 37, 11)},
    };
    const request_t ocr_requests[] = {
        // Read as one view, then as a view and two tiles.
        {"ocr_random", nullptr, 16, 12, 6, pattern_image(16, 12, 101, 59)},
        {"ocr_random", nullptr, 40, 20, 6, pattern_image(40, 20, 37, 11)},
    };
    std::string json = "{\n  \"vision_language\": [";
    std::vector<std::string> ocr_texts;
    auto answer_all = [&](const request_t *requests, size_t count, std::string *entries,
                          std::vector<std::string> *texts) {
        for (size_t i = 0; i < count; i++) {
            const request_t &r = requests[i];
            const answer_t a = ask(folder, r, false), swapped = ask(folder, r, true);
            if (a.status != KR_STATUS_SUCCESS || swapped.status != KR_STATUS_SUCCESS) {
                fprintf(stderr, "%s, %d x %d: status %d, exchanged %d\n", r.model.c_str(), r.width, r.height,
                        static_cast<int>(a.status), static_cast<int>(swapped.status));
                return false;
            }
            if (!valid_utf8(a.completion)) {
                fprintf(stderr, "%s, %d x %d: the completion is not valid UTF-8\n", r.model.c_str(), r.width,
                        r.height);
                return false;
            }
            if (swapped.completion == a.completion) {
                fprintf(stderr, "%s, %d x %d: exchanging width and height gives the same text \"%s\"\n",
                        r.model.c_str(), r.width, r.height, a.completion.c_str());
                return false;
            }
            printf("%s, %d x %d: \"%s\" (exchanged: \"%s\")\n", r.model.c_str(), r.width, r.height,
                   a.completion.c_str(), swapped.completion.c_str());
            *entries += (i > 0 ? ",\n    " : "\n    ") + json_entry(r, a);
            if (texts != nullptr) texts->push_back(a.completion);
        }
        return true;
    };
    std::string ocr_entries;
    if (!answer_all(vision_language_requests, std::size(vision_language_requests), &json, nullptr) ||
        !answer_all(ocr_requests, std::size(ocr_requests), &ocr_entries, &ocr_texts)) {
        return 1;
    }
    if (ocr_texts[0] == ocr_texts[1]) {
        fprintf(stderr, "both OCR images give the same text \"%s\"\n", ocr_texts[0].c_str());
        return 1;
    }
    json += "\n  ],\n  \"ocr_random\": [" + ocr_entries + "\n  ]\n}\n";
    const model_bytes_t bytes(json.begin(), json.end());
    if (!write_bytes_to_path(folder + "/expected.json", bytes)) {
        fprintf(stderr, "cannot write expected.json into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
